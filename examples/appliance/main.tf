# Configures an appliance through its operating-system API: its host name, a
# file, and one interface.
#
# Credentials come from the environment so they stay out of the file:
#   export ZELVOR_SERVER=127.0.0.2 ZELVOR_USERNAME=admin ZELVOR_PASSWORD=...
# In context "orvo_api" every run logs in afresh; no "sid.json" is kept.

terraform {
  required_providers {
    zelvor = {
      source = "zelvor/zelvor"
    }
  }
}

provider "zelvor" {
  context = "orvo_api"
}

resource "zelvor_hostname" "gw" {
  name = "branch-gw-1"
}

resource "zelvor_put_file" "motd" {
  file_name    = "/etc/motd"
  text_content = "Managed by Terraform\n"
  override     = true
}

# Only what is given here is sent; every other setting stays as the appliance
# has it (and is shown in the state after the first apply).
resource "zelvor_physical_interface" "uplink" {
  name             = "eth1"
  enabled          = true
  ipv4_address     = "198.51.100.1"
  ipv4_mask_length = 24
  mtu              = 9000
  comments         = "uplink"
}
