// zelvor_management_network: an IPv4 and/or IPv6 subnet. It follows the
// object pattern throughout; this file holds its schema and field table.
#include "zelvor/object_resource.h"
#include "zelvor/resources.h"
#include "zelvor/validation.h"

namespace zelvor {

using namespace object;

const ObjectKind& networkKind() {
  static const ObjectKind kind{
      .word = "network",
      .logWord = "Network",
      .description =
          "A network object: an IPv4 and/or IPv6 subnet with its mask, for use in groups and access rules.",
      .schema =
          {
              {"name", nameAttr()},
              {"subnet4", checked(optionalString("IPv4 network address."), ipv4Address())},
              {"subnet6", checked(optionalString("IPv6 network address."), ipv6Address())},
              {"mask_length4", checked(optionalInt("IPv4 network mask length."), maskLength4())},
              {"mask_length6", checked(optionalInt("IPv6 network mask length."), maskLength6())},
              {"nat_settings", natSettingsAttr(false)},
              {"tags", tagsAttr()},
              {"broadcast", optionalString("Allow broadcast address inclusion.", "allow")},
              {"color", colorAttr()},
              {"comments", commentsAttr()},
              {"groups", groupsAttr()},
              {"ignore_warnings", ignoreWarningsAttr()},
              {"ignore_errors", ignoreErrorsAttr()},
          },
      .fields =
          {
              nameField(),
              plainField("subnet4", "subnet4"),
              plainField("subnet6", "subnet6"),
              plainField("mask_length4", "mask-length4"),
              plainField("mask_length6", "mask-length6"),
              plainField("broadcast", "broadcast"),
              plainField("comments", "comments"),
              plainField("color", "color"),
              natSettingsField(),
              membershipField("groups"),
              refSetField("tags", "tags"),
              requestFlag("ignore_errors", "ignore-errors"),
              requestFlag("ignore_warnings", "ignore-warnings"),
          },
      .list = {.command = "show-networks"},
  };
  return kind;
}

}  // namespace zelvor
