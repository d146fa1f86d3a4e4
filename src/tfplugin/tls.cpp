// EC_KEY is deprecated in OpenSSL 3 in favour of the provider API, which is
// slower to start (see newEcKey).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "tfplugin/tls.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/environment.h"
#include "common/interrupts.h"

namespace tfplugin {

namespace {

struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

bool addExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A fresh P-256 key. OpenSSL 3's provider route (EVP_EC_gen) first looks
// up and builds its key-management and encoder methods, which with the
// first X509_set_pubkey cost about 3 ms of a start that Terraform waits
// for; the EC_KEY route makes the same key without them.
EVP_PKEY* newEcKey() {
  EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  if (!ec || EC_KEY_generate_key(ec) != 1) {
    EC_KEY_free(ec);
    return nullptr;
  }
  EVP_PKEY* key = EVP_PKEY_new();
  if (!key || EVP_PKEY_assign_EC_KEY(key, ec) != 1) {
    EVP_PKEY_free(key);
    EC_KEY_free(ec);
    return nullptr;
  }
  return key;
}

// Accepts the handshake only from the peer that presented exactly the
// launcher's certificate: TLS alone would let through any certificate the
// launcher's key signed. Once per connection; calls on it cost nothing more.
int verifyLauncher(int, X509_STORE_CTX* store) {
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;  // the leaf decides
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (!cert || !ssl) return 0;
  const auto* want = static_cast<const std::string*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  bool same = len > 0 && want && !want->empty() && static_cast<size_t>(len) == want->size() &&
              std::memcmp(der, want->data(), want->size()) == 0;
  OPENSSL_free(der);
  return same ? 1 : 0;
}

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  for (unsigned int i = 0; i < inlen;) {
    unsigned int len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == 2 && std::memcmp(in + i + 1, "h2", 2) == 0) {
      *out = in + i + 1;
      *outlen = 2;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

void InitOpenSsl() {
  // The plug-in's TLS is a private channel to the launcher that started it,
  // with a throw-away key and the peer's certificate pinned; the system's
  // openssl.cnf has nothing to add to it, and reading it (with the provider
  // set-up it asks for) was a large part of OpenSSL's start. Whoever
  // initialises OpenSSL first decides, so this runs before gRPC's own
  // initialisation of it (which would load the file).
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

ServerCert GenerateServerCert() {
  ServerCert out;
  InitOpenSsl();
  Owned<EVP_PKEY> key(newEcKey());
  Owned<X509> cert(X509_new());
  if (!key || !cert) return out;
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return out;
  serial[0] &= 0x7f;  // positive
  Owned<BIGNUM> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) return out;
  // A little slack before now for clocks that disagree; the key lives only
  // as long as this process, so the far end date costs nothing.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -30);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365 * 30);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("terraform-plugin"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  if (!addExt(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign") ||
      !addExt(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth") ||
      !addExt(cert.get(), NID_subject_alt_name, "DNS:localhost") ||
      !addExt(cert.get(), NID_subject_key_identifier, "hash"))
    return out;
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return out;

  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return out;
  out.certDer.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  out.cert.reset(cert.release(), X509_free);
  out.key.reset(key.release(), EVP_PKEY_free);
  return out;
}

std::string PemToDer(const std::string& pem) {
  Owned<BIO> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!b) return "";
  Owned<X509> cert(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  if (!cert) return "";
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return "";
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

TlsMaterial MakeTlsMaterial(std::string clientPem) {
  InitOpenSsl();
  TlsMaterial m;
  m.server = GenerateServerCert();
  m.clientDer = PemToDer(clientPem);
  return m;
}

namespace {

struct EarlyTls {
  std::mutex mu;
  std::future<TlsMaterial> pending;
  EarlyTls() {
    const std::optional<std::string> cookie = zplatform::GetEnv("TF_PLUGIN_MAGIC_COOKIE");
    const std::optional<std::string> client = zplatform::GetEnv("PLUGIN_CLIENT_CERT");
    if (!cookie || cookie->empty() || !client || client->empty()) return;
    // Serve takes interrupts on a thread of its own, with them blocked in
    // every other; this thread starts before that and must not take one
    // either (SIGINT would end the process).
    zcommon::HoldInterrupts held;
    pending = std::async(std::launch::async, MakeTlsMaterial, *client);
  }
  ~EarlyTls() {
    if (pending.valid()) pending.wait();
  }
};

EarlyTls& early() {
  static EarlyTls e;
  return e;
}

// Starts the work during static initialisation.
[[maybe_unused]] const bool kEarlyStarted = (early(), true);

}  // namespace

ssl_ctx_st* MakeTlsContext(x509_st* cert, evp_pkey_st* key, const std::string* launcherDer,
                           std::string* error) {
  SSL_CTX* tls = SSL_CTX_new(TLS_server_method());
  if (!tls) {
    *error = "cannot set up TLS";
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION);
  // A peer that ends its side of the socket without close_notify has only
  // half-closed it, as with one: its answers must still go out, which
  // OpenSSL 3 would refuse after taking the EOF as a fatal error.
  SSL_CTX_set_options(
      tls, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_num_tickets(tls, 0);
  SSL_CTX_set_session_cache_mode(tls, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_mode(tls, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_read_ahead(tls, 1);
  // The context takes its own references to both.
  const bool ok = cert && key && SSL_CTX_use_certificate(tls, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(tls, key) == 1 && SSL_CTX_check_private_key(tls) == 1;
  if (!ok) {
    *error = "cannot use the server certificate";
    SSL_CTX_free(tls);
    return nullptr;
  }
  SSL_CTX_set_app_data(tls, const_cast<std::string*>(launcherDer));
  SSL_CTX_set_verify(tls, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verifyLauncher);
  SSL_CTX_set_alpn_select_cb(tls, selectAlpn, nullptr);
  return tls;
}

std::future<TlsMaterial> TakeEarlyTls() {
  std::lock_guard<std::mutex> lock(early().mu);
  return std::move(early().pending);
}

std::string Base64NoPad(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

}  // namespace tfplugin
