// zelvor_management_address_range: a first-to-last span of IPv4 and/or IPv6
// addresses. It follows the object pattern; its read also logs the reply.
#include "zelvor/object_resource.h"
#include "zelvor/resources.h"
#include "zelvor/validation.h"

namespace zelvor {

using namespace object;

// The four addresses are separate optional strings, so a range may give one family and leave out
// the other. Each is checked alone by the validator of its family; a rule that spans several of
// them belongs in addressRangeOrder, which is attached to the whole kind.
const ObjectKind& addressRangeKind() {
  // Built on the first call and then shared: every caller gets a reference to the same constant
  // table, which stays valid until the process's statics are destroyed.
  static const ObjectKind kind = table({
      .word = "address-range",
      .logWord = "Address Range",
      .logRead = true,
      .description =
          "An address range object: every address from a first to a last IPv4 and/or IPv6 address.",
      .fields =
          {
              nameField(),
              plainField("ipv4_address_first", "ipv4-address-first",
                         checked(optionalString("First IPv4 address in the range."), ipv4Address())),
              plainField("ipv6_address_first", "ipv6-address-first",
                         checked(optionalString("First IPv6 address in the range."), ipv6Address())),
              plainField("ipv4_address_last", "ipv4-address-last",
                         checked(optionalString("Last IPv4 address in the range."), ipv4Address())),
              plainField("ipv6_address_last", "ipv6-address-last",
                         checked(optionalString("Last IPv6 address in the range."), ipv6Address())),
              commentsField(),
              colorField(),
              natSettingsField(true),
              groupsField(),
              tagsField(),
              ignoreErrorsField(),
              ignoreWarningsField(),
          },
      .checkConfig = addressRangeOrder,
      .list = {.command = "show-address-ranges"},
  });
  return kind;
}

// The callbacks: the object pattern's, bound to this table.
constexpr auto createManagementAddressRange = &Bound<addressRangeKind>::create;
constexpr auto readManagementAddressRange = &Bound<addressRangeKind>::read;
constexpr auto updateManagementAddressRange = &Bound<addressRangeKind>::update;
constexpr auto deleteManagementAddressRange = &Bound<addressRangeKind>::remove;

tfplugin::Resource resourceManagementAddressRange() {
  return definition(addressRangeKind(), createManagementAddressRange, readManagementAddressRange,
                    updateManagementAddressRange, deleteManagementAddressRange);
}

}  // namespace zelvor
