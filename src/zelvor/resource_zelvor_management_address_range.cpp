// zelvor_management_address_range: a first-to-last span of IPv4 and/or IPv6
// addresses. It follows the object pattern; its read also logs the reply.
#include "zelvor/object_resource.h"
#include "zelvor/resources.h"
#include "zelvor/validation.h"

namespace zelvor {

using namespace object;

const ObjectKind& addressRangeKind() {
  static const ObjectKind kind{
      .word = "address-range",
      .logWord = "Address Range",
      .logRead = true,
      .description =
          "An address range object: every address from a first to a last IPv4 and/or IPv6 address.",
      .schema =
          {
              {"name", nameAttr()},
              {"ipv4_address_first",
               checked(optionalString("First IPv4 address in the range."), ipv4Address())},
              {"ipv6_address_first",
               checked(optionalString("First IPv6 address in the range."), ipv6Address())},
              {"ipv4_address_last",
               checked(optionalString("Last IPv4 address in the range."), ipv4Address())},
              {"ipv6_address_last",
               checked(optionalString("Last IPv6 address in the range."), ipv6Address())},
              {"nat_settings", natSettingsAttr(true)},
              {"ignore_warnings", ignoreWarningsAttr()},
              {"ignore_errors", ignoreErrorsAttr()},
              {"color", colorAttr()},
              {"comments", commentsAttr()},
              {"groups", groupsAttr()},
              {"tags", tagsAttr()},
          },
      .fields =
          {
              nameField(),
              plainField("ipv4_address_first", "ipv4-address-first"),
              plainField("ipv6_address_first", "ipv6-address-first"),
              plainField("ipv4_address_last", "ipv4-address-last"),
              plainField("ipv6_address_last", "ipv6-address-last"),
              plainField("comments", "comments"),
              plainField("color", "color"),
              natSettingsField(),
              membershipField("groups"),
              refSetField("tags", "tags"),
              requestFlag("ignore_errors", "ignore-errors"),
              requestFlag("ignore_warnings", "ignore-warnings"),
          },
      .checkConfig = addressRangeOrder,
      .list = {.command = "show-address-ranges"},
  };
  return kind;
}

}  // namespace zelvor
