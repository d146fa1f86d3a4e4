# Objects that Terraform does not manage, read through data sources: a
# predefined gateway and a network that another team owns, used in a group of
# this configuration and as the target of a policy installation. Against the
# bundled simulator (which has the gateways gw1..gw3 and the package Standard):
#   zelvor-sim --host 127.0.0.2 --port 443 --cert-dir /tmp/sim --password secret
#   (create and publish a network "shared-net" there first, or change its name)
#   ZELVOR_PASSWORD=secret terraform apply
terraform {
  required_providers {
    zelvor = {
      source  = "zelvor/zelvor"
      version = "0.1.0"
    }
  }
}

provider "zelvor" {
  server   = "127.0.0.2"
  username = "admin"
}

# Every gateway whose name holds "gw1", over every page of the server's list.
data "zelvor_management_objects" "gateway" {
  type   = "simple-gateway"
  filter = "gw1"
}

# One network looked up by name (or by uid instead).
data "zelvor_management_network" "shared" {
  name = "shared-net"
}

resource "zelvor_management_group" "managed" {
  name    = "managed-with-shared"
  members = [data.zelvor_management_network.shared.name]
}

resource "zelvor_management_publish" "publish" {
  depends_on = [zelvor_management_group.managed]
}

resource "zelvor_management_install_policy" "install" {
  policy_package = "Standard"
  targets        = [for gw in data.zelvor_management_objects.gateway.objects : gw.name]
  depends_on     = [zelvor_management_publish.publish]
}

output "shared_net" {
  value = "${data.zelvor_management_network.shared.subnet4}/${data.zelvor_management_network.shared.mask_length4} (${data.zelvor_management_network.shared.uid})"
}
