# A small policy: networks, a service group, three access rules in order in
# the layer of the "Main" package, a threat indicator, then a publish and an
# install on a gateway. The services are in services.tf, the package in
# package.tf. Against the bundled simulator:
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

resource "zelvor_management_network" "office" {
  name         = "office"
  subnet4      = "10.1.0.0"
  mask_length4 = 16
}

resource "zelvor_management_network" "servers" {
  name         = "servers"
  subnet4      = "10.9.0.0"
  mask_length4 = 24
}

resource "zelvor_management_service_group" "apps" {
  name    = "apps"
  members = [zelvor_management_service_tcp.web.name]
}

locals {
  # A package with access policy gets an access layer of this name.
  layer = "${zelvor_management_package.main.name} Network"
}

# The rules are chained: each is placed below the one before it, so they are
# created one after the other, in this order.
resource "zelvor_management_access_rule" "web" {
  layer       = local.layer
  position    = { top = "top" }
  name        = "office to apps"
  source      = [zelvor_management_network.office.name]
  destination = [zelvor_management_network.servers.name]
  service     = [zelvor_management_service_group.apps.name]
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

resource "zelvor_management_access_rule" "syslog" {
  layer       = local.layer
  position    = { below = zelvor_management_access_rule.web.id }
  name        = "servers log to office"
  source      = [zelvor_management_network.servers.name]
  destination = [zelvor_management_network.office.name]
  service     = [zelvor_management_service_udp.syslog.name]
  action      = "Accept"
}

resource "zelvor_management_access_rule" "cleanup" {
  layer    = local.layer
  position = { below = zelvor_management_access_rule.syslog.id }
  name     = "cleanup"
  action   = "Drop"
  comments = "everything else"
}

resource "zelvor_management_threat_indicator" "feed" {
  name   = "known bad"
  action = "Prevent"
  observables {
    name = "bad download"
    url  = "http://malware.example/payload"
  }
  observables {
    name = "bad file"
    md5  = "8743b52063cd84097a65d1633f5c74f5"
  }
}

# Publishes the session's changes (and again on every refresh).
resource "zelvor_management_publish" "policy" {
  depends_on = [
    zelvor_management_access_rule.web,
    zelvor_management_access_rule.syslog,
    zelvor_management_access_rule.cleanup,
    zelvor_management_threat_indicator.feed,
  ]
}

resource "zelvor_management_install_policy" "gw1" {
  policy_package = zelvor_management_package.main.name
  targets        = ["gw1"]
  depends_on     = [zelvor_management_publish.policy]
}
