# Two services for the rules of this policy (main.tf holds the provider block
# and the rules that use them).

resource "zelvor_management_service_tcp" "web" {
  name     = "web-8080"
  port     = "8080"
  comments = "internal web applications"
  # All four settings: the server reports all of them.
  aggressive_aging = {
    enable              = "true"
    timeout             = "300"
    use_default_timeout = "false"
    default_timeout     = "0"
  }
  # Its membership in the "apps" service group is declared on the group (main.tf).
}

resource "zelvor_management_service_udp" "syslog" {
  name            = "syslog-514"
  port            = "514"
  session_timeout = 120
  accept_replies  = false
}
