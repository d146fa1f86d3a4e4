// zelvor_management_install_policy: installs a policy package on gateways.
#include "zelvor/command_resource.h"
#include "zelvor/resources.h"

namespace zelvor {

namespace {

using tfplugin::AttrKind;
using tfplugin::ResourceState;
using tfplugin::Schema;

// False is indistinguishable from unset here, so a bool the user set to false
// is not sent and the server's own default for the package applies.
const char* const kBoolKeys[][2] = {
    {"access", "access"},
    {"desktop_security", "desktop-security"},
    {"qos", "qos"},
    {"threat_prevention", "threat-prevention"},
    {"install_on_all_cluster_members_or_fail", "install-on-all-cluster-members-or-fail"},
};

// Copies into the request only what valueIfSet reports as set. For example, policy_package
// "Standard", targets {"gw1"}, access true, qos false and install_on_all_cluster_members_or_fail
// true give {"policy-package": "Standard", "targets": ["gw1"], "access": true,
// "install-on-all-cluster-members-or-fail": true}: qos leaves no trace.
api::json installPolicyParseSchemaToMap(const ResourceState& d) {
  // An explicit object keeps the payload {} and not null when nothing is set.
  api::json payload = api::json::object();
  if (auto [v, set] = d.valueIfSet("policy_package"); set) payload["policy-package"] = v.asString();
  if (auto [v, set] = d.valueIfSet("targets"); set) payload["targets"] = v.asStringList();
  // The first name of a pair must match the schema's attribute and the second is the request's
  // hyphenated key, so a new bool of this sort needs a pair here and a schema entry below.
  for (const auto& [attr, key] : kBoolKeys) {
    // The literal true loses nothing, since a bool counts as set only when it is true.
    if (auto [v, set] = d.valueIfSet(attr); set) payload[key] = true;
  }
  if (auto [v, set] = d.valueIfSet("revision"); set) payload["revision"] = v.asString();
  // Only a prepared installation is asked for when set; false sends nothing,
  // which is the server's own default (install).
  if (d.valueIfSet("prepare_only").second) payload["prepare-only"] = true;
  // The triggers attribute is not copied: it decides when the command runs again and is no part of
  // what is asked of the server.
  return payload;
}

}  // namespace

// Three attributes are prepared as locals because they need an element kind or a default that
// commandAttr is not given; they must be complete before the schema below copies them.
tfplugin::Resource resourceManagementInstallPolicy() {
  Schema targets = commandAttr(AttrKind::Set, true,
                               "On what targets to execute this command. Targets may be identified by "
                               "their name, or object unique identifier.");
  // The elements are strings, which is how the payload builder reads them through asStringList.
  targets.elemKind = AttrKind::String;
  Schema allMembers = commandAttr(AttrKind::Bool, false,
                                  "Relevant for the gateway clusters. If true, the policy is installed on "
                                  "all the cluster members. If the installation on a cluster member "
                                  "fails, don't install on that cluster.");
  // Left out of the configuration, this attribute is true, while the other bools of kBoolKeys are
  // given no default here. An explicit false sends no key.
  allMembers.defaultValue = tfplugin::Value::Bool(true);
  Schema prepareOnly = commandAttr(AttrKind::Bool, false,
                                   "If true, prepares the policy for the installation, but doesn't "
                                   "install it on an installation target.");
  // With this default, leaving the attribute out and writing false come to the same request, one
  // without "prepare-only".
  prepareOnly.defaultValue = tfplugin::Value::Bool(false);
  // The payload builder supplies the request, and finishedTaskId takes the resource's id from the
  // reply. The id therefore names a task, not the policy package, and missingId is the message for
  // a reply that yields none.
  return commandResource({
      .description = "Installs a policy package on gateways and waits for the installation tasks to end. "
                     "The command runs when the resource is created or replaced (a change of `triggers` "
                     "replaces it); it is never imported.",
      .schema =
          {
              {"policy_package",
               commandAttr(AttrKind::String, true, "The name of the Policy Package to be installed.")},
              {"targets", targets},
              {"access",
               commandAttr(
                   AttrKind::Bool, false,
                   "Set to be true in order to install the Access Control policy. By default, the value "
                   "is true if Access Control policy is enabled on the input policy package, otherwise "
                   "false.")},
              {"desktop_security",
               commandAttr(AttrKind::Bool, false,
                           "Set to be true in order to install the Desktop Security policy. By default, the "
                           "value is true if desktop security policy is enabled on the input policy package, "
                           "otherwise false.")},
              {"qos",
               commandAttr(
                   AttrKind::Bool, false,
                   "Set to be true in order to install the QoS policy. By default, the value is true if "
                   "Quality-of-Service policy is enabled on the input policy package, otherwise "
                   "false.")},
              {"threat_prevention",
               commandAttr(
                   AttrKind::Bool, false,
                   "Set to be true in order to install the Threat Prevention policy. By default, the "
                   "value is true if Threat Prevention policy is enabled on the input policy package, "
                   "otherwise false.")},
              {"install_on_all_cluster_members_or_fail", allMembers},
              {"prepare_only", prepareOnly},
              {"triggers", triggersAttr()},
              {"revision",
               commandAttr(AttrKind::String, false, "The UID of the revision of the policy to install.")},
          },
      .command = "install-policy",
      .request = payloadOf(installPolicyParseSchemaToMap),
      // A failed installation task leaves the reply unsuccessful with no
      // text: callFailure says which task failed.
      .idOf = finishedTaskId,
      .missingId = "the policy installation ended, but the server's reply names no task to identify this "
                   "resource",
  });
}

}  // namespace zelvor
