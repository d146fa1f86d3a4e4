# The policy package the rules of this policy live in and that is installed
# on the gateway (main.tf).

resource "zelvor_management_package" "main" {
  name                 = "Main"
  threat_prevention    = false
  installation_targets = ["gw1"]
  comments             = "managed by Terraform"
}
