# Creates a network in the management session and publishes the session.
#
# Credentials come from the environment so they stay out of the file:
#   export ZELVOR_SERVER=127.0.0.2 ZELVOR_USERNAME=admin ZELVOR_PASSWORD=...
# Successive runs in this directory continue one management session, kept in
# "sid.json" in the working directory Terraform runs in (owner-only; do not
# commit it).

terraform {
  required_providers {
    zelvor = {
      source = "zelvor/zelvor"
    }
  }
}

provider "zelvor" {
  # server, username and password from ZELVOR_SERVER, ZELVOR_USERNAME and
  # ZELVOR_PASSWORD; context defaults to "web_api" (ZELVOR_CONTEXT).
  context = "web_api"
}

# Publishes when destroyed: the network depends on it, so `terraform destroy`
# destroys it last, after the network, and the deletion is published in the
# same run. (Its creation publishes too, before the network exists.)
resource "zelvor_management_publish" "deletions" {
  publish_on_destroy = true
}

resource "zelvor_management_network" "lab" {
  name         = "lab-net"
  subnet4      = "10.20.0.0"
  mask_length4 = 24
  depends_on   = [zelvor_management_publish.deletions]
}

# Runs "publish" when created, after the network exists, and again in every
# apply that changes the network: its triggers follow the network, and a
# changed trigger replaces this resource, whose creation publishes.
resource "zelvor_management_publish" "lab" {
  triggers = {
    objects = sha1(jsonencode([zelvor_management_network.lab]))
  }
}
