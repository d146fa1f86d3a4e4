// zelvor_management_network: an IPv4 and/or IPv6 subnet. It follows the
// object pattern throughout; this file holds its table.
#include "zelvor/object_resource.h"
#include "zelvor/resources.h"
#include "zelvor/validation.h"

namespace zelvor {

using namespace object;

// Pairs configuration attributes with the server's keys in one table, such as mask_length4 with
// mask-length4, and leaves the work on it to the shared object code. The callbacks and the
// resource definition both go through networkKind, so schema and operations can't drift apart: a
// field is added or changed here alone.
const ObjectKind& networkKind() {
  // Built on the first call and shared by later ones; C++ makes this initialisation run once even
  // when threads call together.
  static const ObjectKind kind = table({
      .word = "network",
      .logWord = "Network",
      .description =
          "A network object: an IPv4 and/or IPv6 subnet with its mask, for use in groups and access rules.",
      .fields =
          {
              nameField(),
              plainField("subnet4", "subnet4",
                         checked(optionalString("IPv4 network address."), ipv4Address())),
              plainField("subnet6", "subnet6",
                         checked(optionalString("IPv6 network address."), ipv6Address())),
              plainField("mask_length4", "mask-length4",
                         checked(optionalInt("IPv4 network mask length."), maskLength4())),
              plainField("mask_length6", "mask-length6",
                         checked(optionalInt("IPv6 network mask length."), maskLength6())),
              plainField("broadcast", "broadcast",
                         optionalString("Allow broadcast address inclusion.", "allow")),
              commentsField(),
              colorField(),
              natSettingsField(false),
              groupsField(),
              tagsField(),
              ignoreErrorsField(),
              ignoreWarningsField(),
          },
      .list = {.command = "show-networks"},
  });
  // The reference stays valid after return only because kind is static.
  return kind;
}

// The callbacks: the object pattern's, bound to this table.
constexpr auto createManagementNetwork = &Bound<networkKind>::create;
// Bound takes the function, not the table it returns: a template argument must be a constant,
// while the table is built at run time.
constexpr auto readManagementNetwork = &Bound<networkKind>::read;
constexpr auto updateManagementNetwork = &Bound<networkKind>::update;
constexpr auto deleteManagementNetwork = &Bound<networkKind>::remove;

tfplugin::Resource resourceManagementNetwork() {
  return definition(networkKind(), createManagementNetwork, readManagementNetwork, updateManagementNetwork,
                    deleteManagementNetwork);
}

}  // namespace zelvor
