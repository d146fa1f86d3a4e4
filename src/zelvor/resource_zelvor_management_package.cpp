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
  static const ObjectKind kind{
      .word = "package",
      .logWord = "Package",
      .logRead = true,
      .description =
          "A policy package: the access, threat-prevention and other policies installed together on "
          "gateways.",
      .schema =
          {
              {"name", nameAttr()},
              {"access", optionalBool("True - enables, False - disables access & NAT policies, empty - "
                                      "nothing is changed.",
                                      true)},
              {"desktop_security",
               optionalBool("True - enables, False - disables Desktop security policy, empty - "
                            "nothing is changed.",
                            false)},
              {"installation_targets",
               stringSet("Which Gateways identified by the name or UID to install the policy on.")},
              {"qos", optionalBool("True - enables, False - disables QoS policy, empty - nothing is "
                                   "changed.",
                                   false)},
              {"qos_policy_type", optionalString("QoS policy type.", "recommended")},
              {"threat_prevention",
               optionalBool("True - enables, False - disables Threat policy, empty - nothing is "
                            "changed.",
                            true)},
              {"vpn_traditional_mode",
               optionalBool("True - enables, False - disables VPN traditional mode, empty - "
                            "nothing is changed.",
                            false)},
              {"ignore_warnings", ignoreWarningsAttr()},
              {"ignore_errors", ignoreErrorsAttr()},
              {"color", colorAttr()},
              {"comments", commentsAttr()},
              {"tags", tagsAttr()},
          },
      .fields =
          {
              nameField(),
              switchField("access", "access"),
              switchField("desktop_security", "desktop-security"),
              placeholderSetField("installation_targets", "installation-targets", "all"),
              switchField("qos", "qos"),
              plainField("qos_policy_type", "qos-policy-type"),
              switchField("threat_prevention", "threat-prevention"),
              switchField("vpn_traditional_mode", "vpn-traditional-mode"),
              plainField("comments", "comments"),
              plainField("color", "color"),
              refSetField("tags", "tags"),
              requestFlag("ignore_errors", "ignore-errors"),
              requestFlag("ignore_warnings", "ignore-warnings"),
          },
      .list = {.command = "show-packages"},
  };
  return kind;
}

}  // namespace zelvor
