/*
 * Turns what a user writes about a proxy, a NO_PROXY list, a CA certificate or a fingerprint into
 * checked values, or a reason why it cannot be used. ChooseProxy only picks a URL text, from the
 * setting or the environment, and asks NoProxyNames whether the server is exempt; it parses no
 * proxy URL itself. SetProxy takes such a text through ParseProxyUrl and copies the parts into the
 * client's arguments. The URL and the list share the same host, port and address helpers, and
 * nothing is kept between calls: the environment is read afresh each time.
 */
#include "APIFiles/connection_settings.h"

#include "APIFiles/HTTPConnection.h"
#include "common/environment.h"
#include "common/platform_net.h"
#ifdef _WIN32
#include "common/state_file.h"
#endif

#include <cctype>
#include <cstdlib>
#include <cstring>
#ifdef _WIN32
#include <filesystem>
#endif
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>

namespace api {

namespace {

// The cast to unsigned char matters: tolower is undefined for negative values, which a plain char
// above 127 can be.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An unset variable and an empty one look the same to the callers, which treat both as not set.
std::string env(const char* name) { return zplatform::GetEnv(name).value_or(""); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes %XX pairs and leaves other characters alone, "+" included: "p%40ss" gives "p@ss". Fails
// on an escape cut short ("%4") or with a non-hex digit; *out then holds only what was decoded so
// far.
bool percentDecode(const std::string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    const int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// Digits only, so signs and spaces are refused. The cap of five characters keeps atoi within int:
// at most 99999, which the range check then rejects. *port is written only on success, which lets
// callers preset a default.
bool parsePort(const std::string& s, int* port) {
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  const int p = std::atoi(s.c_str());
  if (p < 1 || p > 65535) return false;
  *port = p;
  return true;
}

// host[:port] or [v6][:port]; the port stays as it was when absent.
bool splitHostPort(const std::string& s, std::string* host, int* port) {
  if (s.empty()) return false;
  // "[::1]:3128" gives host "::1" and port 3128; after the bracket only nothing or ":port" may
  // follow.
  if (s[0] == '[') {
    const size_t close = s.find(']');
    if (close == std::string::npos) return false;
    *host = s.substr(1, close - 1);
    const std::string rest = s.substr(close + 1);
    if (rest.empty()) return !host->empty();
    return rest[0] == ':' && parsePort(rest.substr(1), port) && !host->empty();
  }
  const size_t colon = s.rfind(':');
  if (colon == std::string::npos) {
    *host = s;
  } else {
    if (s.find(':') != colon) return false;  // a bare IPv6 address needs brackets
    *host = s.substr(0, colon);
    // A colon with nothing after it ("proxy:") fails here, as parsePort refuses empty text.
    if (!parsePort(s.substr(colon + 1), port)) return false;
  }
  if (host->empty()) return false;
  for (unsigned char c : *host)
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return false;
  return true;
}

// An address with a prefix length. The bytes are in network order, an IPv4 address filling the
// first four; a single address has all its bits (32 or 128) as prefix.
struct Block {
  int family = 0;
  unsigned char bytes[16] = {};
  int bits = 0;
};

// Takes a bare literal, without brackets or port. Setting bits to the full length makes inBlock an
// exact comparison until a caller shortens the prefix.
bool parseAddress(const std::string& s, Block* out) {
  if (::inet_pton(AF_INET, s.c_str(), out->bytes) == 1) {
    out->family = AF_INET;
    out->bits = 32;
    return true;
  }
  if (::inet_pton(AF_INET6, s.c_str(), out->bytes) == 1) {
    out->family = AF_INET6;
    out->bits = 128;
    return true;
  }
  return false;
}

bool inBlock(const Block& block, const Block& addr) {
  if (block.family != addr.family) return false;
  int bits = block.bits;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((block.bytes[i] & mask) != (addr.bytes[i] & mask)) return false;
  }
  return true;
}

}  // namespace

std::string ProxyUrl::shown() const { return hostPort(host, port); }

// Peels the URL from the outside in: scheme, one trailing slash, user information, and what is
// left must be host and port.
std::optional<ProxyUrl> ParseProxyUrl(const std::string& url, std::string* error) {
  std::string rest = url;
  const size_t scheme = rest.find("://");
  if (scheme != std::string::npos) {
    const std::string name = lower(rest.substr(0, scheme));
    if (name != "http") {
      *error = "the proxy URL's scheme is \"" + name +
               "\": only http:// proxies are supported (the TLS session to the server runs through "
               "the proxy's CONNECT tunnel)";
      return std::nullopt;
    }
    rest = rest.substr(scheme + 3);
  }
  // A trailing "/" (as in "http://proxy:3128/") is common and harmless;
  // a path beyond it is not something a proxy URL has.
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  ProxyUrl out;
  // The last "@" ends the user information, so an unescaped one in the password survives:
  // "u:p@ss@proxy:3128" gives password "p@ss" and host "proxy".
  const size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    const std::string userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    // The first colon splits user from password, so a password may hold colons itself. Splitting
    // comes before decoding, so that an escaped colon (%3A) in the user name is not taken for the
    // separator.
    const size_t colon = userinfo.find(':');
    const std::string user = userinfo.substr(0, colon);
    const std::string pass = colon == std::string::npos ? "" : userinfo.substr(colon + 1);
    if (!percentDecode(user, &out.user) || !percentDecode(pass, &out.password)) {
      *error = "the user name or password of the proxy URL holds a malformed %-escape";
      return std::nullopt;
    }
    out.hasCredentials = true;
  }
  // out.port keeps its default of 80 when the URL names none.
  if (rest.find_first_of("/?#") != std::string::npos || !splitHostPort(rest, &out.host, &out.port)) {
    *error = "the proxy URL does not have the form http://[user:password@]host[:port]";
    return std::nullopt;
  }
  return out;
}

// Goes through the comma-separated entries until one matches; an entry that cannot be read is
// passed over and does not spoil the rest of the list.
bool NoProxyNames(const std::string& list, const std::string& hostIn, int port) {
  const std::string host = lower(hostIn);
  Block hostAddr;
  // Addresses are compared as bytes, so different spellings of one IPv6 address ("::1" and
  // "0:0:0:0:0:0:0:1") match.
  const bool hostIsAddress = parseAddress(host, &hostAddr);
  std::stringstream items(list);
  std::string item;
  while (std::getline(items, item, ',')) {
    const size_t first = item.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    item = lower(item.substr(first, item.find_last_not_of(" \t") - first + 1));
    if (item == "*") return true;
    // An address block.
    if (const size_t slash = item.find('/'); slash != std::string::npos) {
      Block block;
      int bits = -1;
      const std::string len = item.substr(slash + 1);
      if (!hostIsAddress || !parseAddress(item.substr(0, slash), &block) || len.empty() ||
          len.find_first_not_of("0123456789") != std::string::npos)
        continue;
      bits = std::atoi(len.c_str());
      if (bits > block.bits) continue;
      // Shortens the prefix from the full address length to the one written, which inBlock then
      // honours.
      block.bits = bits;
      if (inBlock(block, hostAddr)) return true;
      continue;
    }
    // An address on its own (a bare IPv6 one has colons of its own).
    if (Block a; parseAddress(item, &a)) {
      if (hostIsAddress && inBlock(a, hostAddr)) return true;
      continue;
    }
    std::string name = item;
    int itemPort = -1;
    // Must come after the bare address test, since splitHostPort refuses an IPv6 address without
    // brackets. itemPort stays -1 when the entry has no port, and the entry then holds for any
    // port.
    if (!splitHostPort(item, &name, &itemPort)) continue;
    if (itemPort != -1 && itemPort != port) continue;
    if (Block a; parseAddress(name, &a)) {
      if (hostIsAddress && inBlock(a, hostAddr)) return true;
      continue;
    }
    if (!name.empty() && name[0] == '.') name = name.substr(1);
    if (name.empty()) continue;
    if (host == name) return true;
    // A suffix counts only at a label boundary: "example.com" covers "a.example.com" but not
    // "notexample.com".
    if (host.size() > name.size() && host.compare(host.size() - name.size(), name.size(), name) == 0 &&
        host[host.size() - name.size() - 1] == '.')
      return true;
  }
  return false;
}

// The arguments are touched only after the whole URL has parsed, so a failure leaves the earlier
// proxy settings in place.
bool SetProxy(const std::string& url, ApiClientArgs* args, std::string* error) {
  auto parsed = ParseProxyUrl(url, error);
  if (!parsed) return false;
  args->ProxyHost = parsed->host;
  args->ProxyPort = parsed->port;
  args->ProxyUser = parsed->user;
  args->ProxyPassword = parsed->password;
  args->ProxyEveryCall = true;
  return true;
}

ProxyChoice ChooseProxy(const std::string& configured, const std::string& server, int port) {
  if (!configured.empty()) return {configured, "the proxy setting"};
  std::string url, source;
  for (const char* name : {"HTTPS_PROXY", "https_proxy"}) {
    url = env(name);
    if (!url.empty()) {
      source = name;
      break;
    }
  }
  if (url.empty()) return {"", "no proxy is set"};
  // The first list that is not empty decides alone: no_proxy is consulted only when NO_PROXY is
  // unset or empty.
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const std::string list = env(name);
    if (list.empty()) continue;
    if (NoProxyNames(list, server, port))
      return {"", std::string(name) + " names " + server + ", so " + source + " is not used"};
    break;
  }
  return {url, source};
}

std::optional<std::string> LoadCaCertificate(const std::string& textOrPath, std::string* error) {
  std::string pem = textOrPath;
  // The PEM marker tells text from path; anything without it is opened as a file.
  if (textOrPath.find("-----BEGIN") == std::string::npos) {
#ifdef _WIN32
    // The setting is UTF-8; the narrow name would be taken in the user's
    // code page, and a path outside it never found.
    std::ifstream f(std::filesystem::path(zcommon::WidePath(textOrPath)), std::ios::binary);
#else
    std::ifstream f(textOrPath, std::ios::binary);
#endif
    if (!f) {
      *error =
          "neither PEM text nor a readable file: cannot open \"" + textOrPath + "\": " + std::strerror(errno);
      return std::nullopt;
    }
    std::ostringstream all;
    all << f.rdbuf();
    pem = all.str();
  }
  // The BIO reads pem's buffer in place without copying it, so pem must not change while the BIO
  // is in use.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                BIO_free);
  int certs = 0;
  // Parses only to count: each certificate is freed at once, and the caller gets the PEM text
  // whole. Blocks of other kinds are skipped by the reader.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++certs;
  }
  if (certs == 0) {
    *error = textOrPath.find("-----BEGIN") == std::string::npos
                 ? "the file \"" + textOrPath + "\" holds no PEM certificate"
                 : "the PEM text holds no certificate that can be read";
    return std::nullopt;
  }
  return pem;
}

bool FingerprintWellFormed(const std::string& fingerprint) {
  size_t digits = 0;
  for (unsigned char c : fingerprint) {
    if (c == ':') continue;
    if (!std::isxdigit(c)) return false;
    ++digits;
  }
  // Whole digests only: 40 or 80 digits pass, 41 do not, and text that is empty or all colons is
  // refused.
  return digits > 0 && digits % 40 == 0;
}

}  // namespace api
