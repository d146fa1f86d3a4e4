/*
 * Turns rules about configured values into check functions that a schema can carry. The factories
 * return closures that stay silent on a value of another kind and on one that passes, and
 * otherwise add one diagnostic. The IPv4 and IPv6 factories share one closure builder, as do the
 * two mask lengths, and differ only in the family, limit and wording they hand over. The order
 * check for address ranges works on a whole configuration instead, and relies on the single-value
 * checks to report a malformed end.
 */
#include "zelvor/validation.h"

#include "common/platform_net.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <tuple>
#include <vector>

#include "tfplugin/resource_state.h"

namespace zelvor {

namespace {

// JSON-style quoting, so that blanks and control characters in the value show.
std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

// `what` is captured as a bare pointer, so it must outlive the returned function; the callers here
// pass string literals.
tfplugin::ValidateFunc address(int family, const char* what,
                               std::initializer_list<const char*> alsoAccepted) {
  // The array behind an initializer_list ends with the caller's expression, so the texts are
  // copied for the closure to own.
  std::vector<std::string> accepted(alsoAccepted.begin(), alsoAccepted.end());
  return [family, what, accepted](const tfplugin::Value& v, tfplugin::Diagnostics& diags) {
    if (v.kind() != tfplugin::Value::Kind::String) return;
    const std::string& text = v.asString();
    if (text.empty()) return;
    for (const auto& a : accepted)
      if (text == a) return;
    unsigned char buf[16];
    if (::inet_pton(family, text.c_str(), buf) == 1 && text.find('\0') == std::string::npos) return;
    diags.addError(quoted(text) + " is not " + what);
  };
}

// Both bounds are inclusive: with a max of 32, 0 and 32 pass and 33 is refused with "(0 to 32)" in
// the message.
tfplugin::ValidateFunc maskLength(int64_t max, const char* what) {
  return [max, what](const tfplugin::Value& v, tfplugin::Diagnostics& diags) {
    int64_t n;
    // A fraction is refused by the host's own check of int attributes.
    if (v.kind() != tfplugin::Value::Kind::Number || !v.exactInt(&n)) return;
    if (n >= 0 && n <= max) return;
    diags.addError(v.asString() + " is not " + what + " (0 to " + std::to_string(max) + ")");
  };
}

// A decimal port number 1 to 65535, nothing else (no sign, blank or zero
// padding beyond the number itself).
std::optional<int> portNumber(const std::string& s) {
  // Five characters keep the sum below at 99999 or less, so it cannot overflow an int.
  if (s.empty() || s.size() > 5) return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535) return std::nullopt;
  return n;
}

}  // namespace

// The type is tested first because get_ref throws on a value that is no string; a null code simply
// gives false.
bool objectNotFound(const nlohmann::json& code) {
  return code.is_string() && code.get_ref<const std::string&>() == "generic_err_object_not_found";
}

tfplugin::ValidateFunc ipv4Address(std::initializer_list<const char*> alsoAccepted) {
  return address(AF_INET, "an IPv4 address", alsoAccepted);
}

tfplugin::ValidateFunc ipv6Address(std::initializer_list<const char*> alsoAccepted) {
  return address(AF_INET6, "an IPv6 address", alsoAccepted);
}

tfplugin::ValidateFunc maskLength4() { return maskLength(32, "an IPv4 mask length"); }
tfplugin::ValidateFunc maskLength6() { return maskLength(128, "an IPv6 mask length"); }

tfplugin::ValidateFunc portOrRange() {
  return [](const tfplugin::Value& v, tfplugin::Diagnostics& diags) {
    if (v.kind() != tfplugin::Value::Kind::String) return;
    const std::string& text = v.asString();
    if (text.empty()) return;
    // The split is at the first dash: "1-2-3" gives "1" and "2-3", and the second is refused for
    // its dash. "80-" gives an empty upper end, refused as well.
    const size_t dash = text.find('-');
    if (dash == std::string::npos) {
      if (!portNumber(text))
        diags.addError(quoted(text) + " is not a port (1 to 65535) or a range of two joined by \"-\"");
      return;
    }
    auto low = portNumber(text.substr(0, dash));
    auto high = portNumber(text.substr(dash + 1));
    if (!low || !high) {
      diags.addError(quoted(text) +
                     " is not a port range: both ends must be ports from 1 to 65535, as in \"44-55\"");
    } else if (*low > *high) {
      // Equal ends pass, so "80-80" is a valid range.
      diags.addError(quoted(text) + " is not a port range: its first port is above its last");
    }
  };
}

void addressRangeOrder(const tfplugin::ResourceState& config, tfplugin::Diagnostics& diags) {
  for (const auto& [family, first, last] :
       {std::tuple{AF_INET, "ipv4_address_first", "ipv4_address_last"},
        std::tuple{AF_INET6, "ipv6_address_first", "ipv6_address_last"}}) {
    auto [a, aSet] = config.valueIfSet(first);
    auto [b, bSet] = config.valueIfSet(last);
    if (!aSet || !bSet) continue;
    unsigned char x[16], y[16];
    // An end that is no address is refused by its own check.
    if (::inet_pton(family, a.asString().c_str(), x) != 1 ||
        ::inet_pton(family, b.asString().c_str(), y) != 1)
      continue;
    // Both are in network byte order: bytewise order is address order.
    const size_t n = family == AF_INET ? 4 : 16;
    if (std::memcmp(x, y, n) > 0) {
      diags.addError(std::string(first) + ": " + quoted(a.asString()) + " is above " + last + " " +
                         quoted(b.asString()) + ": a range's first address must not lie above its last",
                     "", first);
    }
  }
}

const std::vector<std::string>& knownObjectTypes() {
  static const std::vector<std::string> types = {
      // The kinds this provider manages.
      "network",
      "host",
      "address-range",
      "group",
      "service-tcp",
      "service-udp",
      "service-group",
      "package",
      "access-rule",
      "threat-indicator",
      // What the server holds beside them and rules and installations name.
      "tag",
      "simple-gateway",
      "access-layer",
      "time",
      "data-type",
      "vpn-community",
      "RulebaseAction",
      "Track",
      "UserCheckInteraction",
      "CpmiAnyObject",
      "Global",
  };
  return types;
}

tfplugin::ValidateFunc knownObjectType() {
  return [](const tfplugin::Value& v, tfplugin::Diagnostics& diags) {
    if (v.kind() != tfplugin::Value::Kind::String) return;
    const std::string& text = v.asString();
    const auto& known = knownObjectTypes();
    // The match is exact and case-sensitive, and the empty text is refused too, unlike in the
    // address and port checks.
    if (std::find(known.begin(), known.end(), text) != known.end()) return;
    std::string list;
    for (const auto& t : known) list += (list.empty() ? "" : ", ") + quoted(t);
    diags.addError(quoted(text) + " is not an object type the management server knows; it knows " + list);
  };
}

// The check replaces one the schema already carries; the two are not chained. The schema is taken
// by value, so a caller's own copy stays as it was.
tfplugin::Schema checked(tfplugin::Schema s, tfplugin::ValidateFunc check) {
  s.validate = std::move(check);
  return s;
}

}  // namespace zelvor
