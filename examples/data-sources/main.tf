# Objects that Terraform does not manage, read through data sources: a
# predefined gateway, a network that another team owns and the standard
# policy package, used in an access rule of this configuration and as the
# target of a policy installation. Against the bundled simulator (which has
# the gateways gw1..gw3 and the package Standard with its layer Network):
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

data "zelvor_management_package" "standard" {
  name = "Standard"
}

resource "zelvor_management_network" "office" {
  name         = "office"
  subnet4      = "10.1.0.0"
  mask_length4 = 16
}

resource "zelvor_management_access_rule" "office_to_shared" {
  layer       = "Network" # the access layer of the package Standard
  position    = { top = "top" }
  name        = "office to shared"
  source      = [zelvor_management_network.office.name]
  destination = [data.zelvor_management_network.shared.name]
  install_on  = [for gw in data.zelvor_management_objects.gateway.objects : gw.name]
  action      = "Accept"
  # All six keys: the server reports all of them.
  track = {
    type                    = "Log"
    accounting              = "false"
    alert                   = "none"
    enable_firewall_session = "false"
    per_connection          = "true"
    per_session             = "false"
  }
}

resource "zelvor_management_publish" "publish" {
  depends_on = [zelvor_management_access_rule.office_to_shared]
}

resource "zelvor_management_install_policy" "install" {
  policy_package = data.zelvor_management_package.standard.name
  targets        = [for gw in data.zelvor_management_objects.gateway.objects : gw.name]
  depends_on     = [zelvor_management_publish.publish]
}

output "shared_net" {
  value = "${data.zelvor_management_network.shared.subnet4}/${data.zelvor_management_network.shared.mask_length4} (${data.zelvor_management_network.shared.uid})"
}
