# Networks, a host with interfaces and server roles, an address range and a
# group of them, published at the end. Against the bundled simulator:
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

resource "zelvor_management_network" "lan" {
  name         = "lan"
  subnet4      = "10.1.0.0"
  mask_length4 = 16
  comments     = "office LAN"
  nat_settings = {
    auto_rule = "true"
    method    = "hide"
  }
}

resource "zelvor_management_host" "web1" {
  name         = "web1"
  ipv4_address = "10.1.0.5"
  interfaces {
    name         = "eth0"
    subnet4      = "10.1.0.5"
    mask_length4 = 24
  }
  host_servers {
    dns_server = true
    web_server = true
    web_server_config {
      operating_system = "linux"
      protected_by     = "mgmt-gw"
    }
  }
}

resource "zelvor_management_address_range" "pool" {
  name               = "pool"
  ipv4_address_first = "10.2.0.1"
  ipv4_address_last  = "10.2.0.99"
}

resource "zelvor_management_group" "servers" {
  name = "servers"
  members = [
    zelvor_management_network.lan.name,
    zelvor_management_host.web1.name,
    zelvor_management_address_range.pool.name,
  ]
}

# Publishes the session's changes (and again on every refresh).
resource "zelvor_management_publish" "publish" {
  depends_on = [
    zelvor_management_group.servers,
  ]
}
