// How a client reaches its server, from what a user writes: the HTTP proxy
// (a URL of its own, or the one the environment names for HTTPS), and the
// CA certificate that the server's chain must verify against.
//
// The provider and the exporter take the same settings; both resolve them
// here, so that a setting means one thing whichever of them reads it.
#pragma once

#include <optional>
#include <string>

#include "APIFiles/APIClient.h"

namespace api {

// An HTTP proxy as a URL gives it: "http://[user:password@]host[:port]".
struct ProxyUrl {
  std::string host;
  int port = 80;
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded; never written to a log
  bool hasCredentials = false;

  // "host:port", for messages and logs: never the credentials.
  std::string shown() const;
};

// Parses a proxy URL. The scheme may be left out ("host:port"); any other
// scheme than "http" is refused, since the client speaks plain HTTP to the
// proxy and tunnels TLS through it. On failure *error says why, with
// nothing of the credentials in it.
std::optional<ProxyUrl> ParseProxyUrl(const std::string& url, std::string* error);

// Sets the client's proxy from a proxy URL: every call then goes through
// it. False, with *error saying why, for a URL that does not parse.
bool SetProxy(const std::string& url, ApiClientArgs* args, std::string* error);

// Which proxy serves a call to `server`, and why.
struct ProxyChoice {
  std::string url;  // empty: direct
  // Where it came from, for the debug log: "the proxy setting",
  // "HTTPS_PROXY", "https_proxy", or why there is none ("NO_PROXY names
  // <server>", "no proxy is set").
  std::string source;
};

// The configured proxy when there is one; else the environment's HTTPS
// proxy (HTTPS_PROXY, then https_proxy) unless NO_PROXY (or no_proxy) names
// the server. A configured proxy is a deliberate choice for this server and
// so is used whatever NO_PROXY says.
ProxyChoice ChooseProxy(const std::string& configured, const std::string& server, int port);

// Whether a NO_PROXY list names host (on port): "*", a host name or address,
// a domain (".example.com" or "example.com" cover its subdomains too), an
// address block ("10.0.0.0/8", "fd00::/8"), each optionally with ":port".
bool NoProxyNames(const std::string& list, const std::string& host, int port);

// The CA certificate(s) of a setting that holds either PEM text or the path
// of a PEM file. On success the PEM text; on failure *error says what is
// wrong (an unreadable file, no certificate in it).
std::optional<std::string> LoadCaCertificate(const std::string& textOrPath, std::string* error);

// Whether a fingerprint as a user writes it is well formed: SHA-1 digests of
// 40 hexadecimal digits each, leaf first, colons anywhere allowed.
bool FingerprintWellFormed(const std::string& fingerprint);

}  // namespace api
