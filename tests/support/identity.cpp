// Certificates for the launcher's mutual TLS.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "internal.h"
#include "tfclient.h"

namespace tfclient {

namespace internal {

// Restores the missing padding, decodes whole groups of four, then cuts off the bytes that stand
// for padding. "TWE" becomes "TWE=", decodes to 3 bytes, and loses 1 to give "Ma". `out` is
// written only on success.
bool DecodeBase64(const std::string& text, std::string* out) {
  std::string padded = text;
  while (padded.size() % 4) padded.push_back('=');
  // Three bytes for every four characters, plus three spare.
  std::string buf(padded.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                          reinterpret_cast<const unsigned char*>(padded.data()), int(padded.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as zero bytes.
  size_t pad = 0;
  // Counts at most two trailing signs, the most a valid final group can have.
  for (size_t i = padded.size(); i > 0 && padded[i - 1] == '=' && pad < 2; --i) ++pad;
  // Without this check the subtraction below could wrap around and ask for an enormous string.
  if (size_t(n) < pad) return false;
  buf.resize(size_t(n) - pad);
  *out = std::move(buf);
  return true;
}

// Parses the certificate and encodes it again, so text around the PEM block does not reach the
// result.
std::string PemToDer(const std::string& pem) {
  // The BIO reads straight from `pem` without copying it, so it must not outlive that string.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  if (!cert) return "";
  // Starting from null makes i2d_X509 allocate the buffer itself, which is why it has to be
  // released with OPENSSL_free below.
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return "";
  std::string out(reinterpret_cast<char*>(der), size_t(n));
  OPENSSL_free(der);
  return out;
}

std::string DerToPem(const std::string& der) {
  // d2i_X509 moves the pointer it is given past what it read, so it gets this separate one.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, long(der.size())), X509_free);
  if (!cert) return "";
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The data still belongs to the BIO, so it is copied out before the BIO is freed on return.
  return std::string(data, size_t(n));
}

}  // namespace internal

namespace {

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, size_t(n));
}

// Adds one extension, with `value` in OpenSSL's configuration syntax. Throws when the text cannot
// be turned into an extension.
void addExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("certificate extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores its own copy, so this one must still be freed.
  X509_EXTENSION_free(ext);
}

}  // namespace

// The same shape as the launcher's own: EC P-521, self-signed CA, SAN
// localhost, for client and server authentication.
Identity Identity::Generate() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-521"), EVP_PKEY_free);
  if (!key) throw std::runtime_error("EC key generation failed");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial below 2^127, so its signed DER encoding fits in 16
  // bytes.
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
  // Starting 30 seconds in the past keeps a slightly slow clock from seeing the certificate as not
  // yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -30);
  // 262980 hours are 10957.5 days, or 30 years of 365.25 days.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 262980L * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tfclient"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                             -1, -1, 0);
  // Issuer and subject are the same name, as self-signing requires; both name entries must be in
  // place before this copy is taken.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  addExt(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExt(cert.get(), NID_key_usage, "digitalSignature,keyEncipherment,keyAgreement,keyCertSign");
  addExt(cert.get(), NID_ext_key_usage, "clientAuth,serverAuth");
  addExt(cert.get(), NID_subject_alt_name, "DNS:localhost");
  // Signing comes last because the signature covers the names, key, dates and extensions; a later
  // change to any of them would invalidate it.
  if (!X509_sign(cert.get(), key.get(), EVP_sha512())) throw std::runtime_error("certificate signing failed");

  Identity id;
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(cb.get(), cert.get());
  id.certPem = bioText(cb.get());
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new(BIO_s_mem()), BIO_free);
  // No cipher is given, so the key text can be read back without a passphrase.
  PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  id.keyPem = bioText(kb.get());
  return id;
}

}  // namespace tfclient
