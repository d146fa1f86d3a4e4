#include "zelvor/validation.h"

#include <arpa/inet.h>

#include <vector>

namespace zelvor {

namespace {

// JSON-style quoting, so that blanks and control characters in the value show.
std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

tfplugin::ValidateFunc address(int family, const char* what,
                               std::initializer_list<const char*> alsoAccepted) {
  std::vector<std::string> accepted(alsoAccepted.begin(), alsoAccepted.end());
  return [family, what, accepted](const tfplugin::Value& v) -> std::optional<std::string> {
    if (v.kind() != tfplugin::Value::Kind::String) return std::nullopt;
    const std::string& text = v.asString();
    if (text.empty()) return std::nullopt;
    for (const auto& a : accepted)
      if (text == a) return std::nullopt;
    unsigned char buf[16];
    if (::inet_pton(family, text.c_str(), buf) == 1 && text.find('\0') == std::string::npos)
      return std::nullopt;
    return quoted(text) + " is not " + what;
  };
}

tfplugin::ValidateFunc maskLength(int64_t max, const char* what) {
  return [max, what](const tfplugin::Value& v) -> std::optional<std::string> {
    int64_t n;
    // A fraction is refused by the host's own check of int attributes.
    if (v.kind() != tfplugin::Value::Kind::Number || !v.exactInt(&n)) return std::nullopt;
    if (n >= 0 && n <= max) return std::nullopt;
    return v.asString() + " is not " + what + " (0 to " + std::to_string(max) + ")";
  };
}

}  // namespace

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

tfplugin::Schema checked(tfplugin::Schema s, tfplugin::ValidateFunc check) {
  s.validate = std::move(check);
  return s;
}

}  // namespace zelvor
