// zelvor_management_service_udp: the TCP service's table (see
// resource_zelvor_management_service_tcp.cpp) under the command word
// "service-udp", with "accept-replies" as a further service flag and a
// default session time-out of 40 seconds.
#include "zelvor/object_resource.h"
#include "zelvor/resources.h"

namespace zelvor {

using namespace object;

const ObjectKind& serviceUdpKind() {
  static const ObjectKind kind = serviceKind(
      "service-udp", "Service Udp",
      "A UDP service: a destination port or port range, and how its sessions are handled.", 40, true);
  return kind;
}

// The callbacks: the object pattern's, bound to this table.
constexpr auto createManagementServiceUdp = &Bound<serviceUdpKind>::create;
constexpr auto readManagementServiceUdp = &Bound<serviceUdpKind>::read;
constexpr auto updateManagementServiceUdp = &Bound<serviceUdpKind>::update;
constexpr auto deleteManagementServiceUdp = &Bound<serviceUdpKind>::remove;

tfplugin::Resource resourceManagementServiceUdp() {
  return definition(serviceUdpKind(), createManagementServiceUdp, readManagementServiceUdp,
                    updateManagementServiceUdp, deleteManagementServiceUdp);
}

}  // namespace zelvor
