/*
 * Builds the TLS context that the server presents and replaces it as a whole. generate() makes a
 * CA and a leaf signed by it, or reads a given chain and key, loads them into a fresh context and
 * writes the PEM files; the last step, under mu_, swaps the context in and raises generation_. The
 * constructor runs it once, so current() has a context from the start, and rotate() runs it again.
 * A failed step throws before the swap, which leaves the earlier context in use.
 */
#include "certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace zsim {

namespace {

struct Deleters {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509V3_CTX*) const {}
};
using Key = std::unique_ptr<EVP_PKEY, Deleters>;
using Cert = std::unique_ptr<X509, Deleters>;
using Bio = std::unique_ptr<BIO, Deleters>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("certificate generation failed: ") + what);
}

Key newKey() {
  Key k(EVP_EC_gen("P-256"));
  check(k != nullptr, "EVP_EC_gen");
  return k;
}

// Builds one extension from its text form. The context names issuer and subject because a value
// such as "hash" is computed from the subject's public key, so the key must be set on cert before
// this is called. X509_add_ext stores a copy, which is why ext is freed here.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey, bool ca,
              const std::string& san) {
  Cert c(X509_new());
  check(c != nullptr, "X509_new");
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial is a positive number that fits its 16 bytes; otherwise the
  // DER integer would need a leading zero byte.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 60L * 60 * 24 * 365);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zelvor-sim"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  // No issuer means self-signed: the certificate's own subject name, filled in just above, is
  // used, and issuerKey must then be its own key.
  X509* iss = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(iss));
  if (ca) {
    addExt(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    addExt(c.get(), iss, NID_key_usage, "critical,digitalSignature");
    addExt(c.get(), iss, NID_ext_key_usage, "serverAuth");
    addExt(c.get(), iss, NID_subject_alt_name, san.c_str());
  }
  addExt(c.get(), iss, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the names, dates and extensions set before it.
  check(X509_sign(c.get(), issuerKey, EVP_sha256()) > 0, "X509_sign");
  return c;
}

std::string pemOf(X509* c) {
  Bio b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), c);
  char* data;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string pemOf(EVP_PKEY* k) {
  Bio b(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + tmp);
    f << text;
  }
  ::chmod(tmp.c_str(), mode);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot write " + path);
}

bool isIp(const std::string& h) {
  return h.find_first_not_of("0123456789.") == std::string::npos || h.find(':') != std::string::npos;
}

}  // namespace

CertStore::CertStore(std::string dir, std::string host, std::string chainFile, std::string keyFile)
    : dir_(std::move(dir)),
      host_(std::move(host)),
      chainFile_(std::move(chainFile)),
      keyFile_(std::move(keyFile)) {
  generate();
}

namespace {

// The certificates of a PEM file, in its order, and the key of another.
void readGiven(const std::string& chainFile, const std::string& keyFile, std::vector<Cert>* chain, Key* key) {
  Bio certs(BIO_new_file(chainFile.c_str(), "r"));
  if (!certs) throw std::runtime_error("cannot read --tls-cert " + chainFile);
  while (X509* x = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) chain->emplace_back(x);
  if (chain->empty()) throw std::runtime_error("--tls-cert " + chainFile + " holds no PEM certificate");
  Bio keyBio(BIO_new_file(keyFile.c_str(), "r"));
  if (!keyBio) throw std::runtime_error("cannot read --tls-key " + keyFile);
  key->reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!*key) throw std::runtime_error("--tls-key " + keyFile + " holds no PEM private key");
}

}  // namespace

void CertStore::generate() {
  // Held for the whole run, while mu_ is taken just for the swap, so current() does not wait for
  // key generation or file writes.
  std::lock_guard<std::mutex> one(genMu_);
  std::vector<Cert> chain;  // leaf first
  Key leafKey;
  if (!chainFile_.empty()) {
    readGiven(chainFile_, keyFile_, &chain, &leafKey);
  } else {
    Key caKey = newKey();
    Cert ca = makeCert(caKey.get(), "zelvor-sim CA", nullptr, caKey.get(), true, "");
    leafKey = newKey();
    std::string san = (isIp(host_) ? "IP:" : "DNS:") + host_ + ",DNS:localhost";
    chain.push_back(makeCert(leafKey.get(), host_, ca.get(), caKey.get(), false, san));
    chain.push_back(std::move(ca));
  }

  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  check(SSL_CTX_use_certificate(native, chain.front().get()) == 1, "use_certificate");
  check(SSL_CTX_use_PrivateKey(native, leafKey.get()) == 1, "use_PrivateKey");
  // The leaf at index 0 is already set. add1 takes a reference of its own, so the chain's handles
  // still free theirs.
  for (size_t i = 1; i < chain.size(); ++i)
    check(SSL_CTX_add1_chain_cert(native, chain[i].get()) == 1, "add1_chain_cert");
  check(SSL_CTX_check_private_key(native) == 1, "check_private_key");

  writeFile(dir_ + "/ca.pem", pemOf(chain.back().get()), 0644);
  writeFile(dir_ + "/leaf.pem", pemOf(chain.front().get()), 0644);
  writeFile(dir_ + "/leaf-key.pem", pemOf(leafKey.get()), 0600);

  std::lock_guard<std::mutex> g(mu_);
  ctx_ = std::move(ctx);
  ++generation_;
}

void CertStore::rotate() { generate(); }

std::shared_ptr<boost::asio::ssl::context> CertStore::current() {
  std::lock_guard<std::mutex> g(mu_);
  return ctx_;
}

}  // namespace zsim
