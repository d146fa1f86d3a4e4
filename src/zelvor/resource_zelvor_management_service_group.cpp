// zelvor_management_service_group: the group's table under the command word
// "service-group" (see resource_zelvor_management_group.cpp).
#include "zelvor/object_resource.h"
#include "zelvor/resources.h"

namespace zelvor {

using namespace object;

const ObjectKind& serviceGroupKind() {
  static const ObjectKind kind =
      collectionKind("service-group", "Service Group",
                     "A group of services (TCP, UDP, other service groups), named as one in access rules.");
  return kind;
}

// The callbacks: the object pattern's, bound to this table.
constexpr auto createManagementServiceGroup = &Bound<serviceGroupKind>::create;
constexpr auto readManagementServiceGroup = &Bound<serviceGroupKind>::read;
constexpr auto updateManagementServiceGroup = &Bound<serviceGroupKind>::update;
constexpr auto deleteManagementServiceGroup = &Bound<serviceGroupKind>::remove;

tfplugin::Resource resourceManagementServiceGroup() {
  return definition(serviceGroupKind(), createManagementServiceGroup, readManagementServiceGroup,
                    updateManagementServiceGroup, deleteManagementServiceGroup);
}

}  // namespace zelvor
