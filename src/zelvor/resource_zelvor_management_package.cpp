// zelvor_management_package: a policy package, the policy types it holds and
// the gateways it is meant for. It follows the object pattern except where
// noted below:
//  - the five policy-type switches go on every create, and on update only
//    when changed;
//  - read logs the reply;
//  - "installation-targets" comes back as "all" or as gateway objects; an
//    unconfigured set keeps the server's "all" out;
//  - no groups.
#include "zelvor/object_resource.h"
#include "zelvor/resources.h"

namespace zelvor {

using namespace object;

const ObjectKind& packageKind() {
  static const ObjectKind kind = table({
      .word = "package",
      .logWord = "Package",
      .logRead = true,
      .description =
          "A policy package: the access, threat-prevention and other policies installed together on "
          "gateways.",
      .fields =
          {
              nameField(),
              switchField("access", "access",
                          optionalBool("True - enables, False - disables access & NAT policies, empty - "
                                       "nothing is changed.",
                                       true)),
              switchField("desktop_security", "desktop-security",
                          optionalBool("True - enables, False - disables Desktop security policy, empty - "
                                       "nothing is changed.",
                                       false)),
              placeholderSetField("installation_targets", "installation-targets", "all",
                                  stringSet("Which Gateways identified by the name or UID to install the "
                                            "policy on.")),
              switchField("qos", "qos",
                          optionalBool("True - enables, False - disables QoS policy, empty - nothing is "
                                       "changed.",
                                       false)),
              plainField("qos_policy_type", "qos-policy-type",
                         optionalString("QoS policy type.", "recommended")),
              switchField("threat_prevention", "threat-prevention",
                          optionalBool("True - enables, False - disables Threat policy, empty - nothing is "
                                       "changed.",
                                       true)),
              switchField("vpn_traditional_mode", "vpn-traditional-mode",
                          optionalBool("True - enables, False - disables VPN traditional mode, empty - "
                                       "nothing is changed.",
                                       false)),
              commentsField(),
              colorField(),
              tagsField(),
              ignoreErrorsField(),
              ignoreWarningsField(),
          },
      .list = {.command = "show-packages"},
  });
  return kind;
}

// The callbacks: the object pattern's, bound to this table.
constexpr auto createManagementPackage = &Bound<packageKind>::create;
constexpr auto readManagementPackage = &Bound<packageKind>::read;
constexpr auto updateManagementPackage = &Bound<packageKind>::update;
constexpr auto deleteManagementPackage = &Bound<packageKind>::remove;

tfplugin::Resource resourceManagementPackage() {
  return definition(packageKind(), createManagementPackage, readManagementPackage, updateManagementPackage,
                    deleteManagementPackage);
}

}  // namespace zelvor
