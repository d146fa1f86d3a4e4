# Objects that Terraform does not manage, read through data sources: a
# predefined gateway, a service every management server ships with and the
# standard policy package, used in an access rule of this configuration and
# as the target of a policy installation. Against the bundled simulator
# (which has the gateways gw1..gw3, the shipped services and the package
# Standard with its layer Network):
#   zelvor-sim --host 127.0.0.2 --port 443 --cert-dir /tmp/sim --password secret
#   export ZELVOR_SERVER=127.0.0.2 ZELVOR_USERNAME=admin ZELVOR_PASSWORD=secret
#   terraform init && terraform apply
terraform {
  required_providers {
    zelvor = {
      source  = "zelvor/zelvor"
      version = "0.1.0"
    }
  }
}

provider "zelvor" {
  # server, username and password from ZELVOR_SERVER, ZELVOR_USERNAME and
  # ZELVOR_PASSWORD; context defaults to "web_api" (ZELVOR_CONTEXT).
}

# Every gateway whose name holds "gw1", over every page of the server's list.
data "zelvor_management_objects" "gateway" {
  type   = "simple-gateway"
  filter = "gw1"
}

# One service looked up by name (or by uid instead).
data "zelvor_management_service_tcp" "https" {
  name = "https"
}

data "zelvor_management_package" "standard" {
  name = "Standard"
}

resource "zelvor_management_network" "office" {
  name         = "office"
  subnet4      = "10.1.0.0"
  mask_length4 = 16
}

resource "zelvor_management_access_rule" "office_https" {
  layer       = "Network" # the access layer of the package Standard
  position    = { top = "top" }
  name        = "office to https"
  source      = [zelvor_management_network.office.name]
  service     = [data.zelvor_management_service_tcp.https.name]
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
  depends_on = [zelvor_management_access_rule.office_https]
}

resource "zelvor_management_install_policy" "install" {
  policy_package = data.zelvor_management_package.standard.name
  targets        = [for gw in data.zelvor_management_objects.gateway.objects : gw.name]
  depends_on     = [zelvor_management_publish.publish]
}

output "https_port" {
  value = "${data.zelvor_management_service_tcp.https.name} is TCP ${data.zelvor_management_service_tcp.https.port} (${data.zelvor_management_service_tcp.https.uid})"
}
