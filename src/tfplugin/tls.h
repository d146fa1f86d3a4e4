// The launcher's automatic mutual TLS: a throw-away server certificate per
// process, and the check that the peer is the launcher that started us.
#pragma once

#include <future>
#include <memory>
#include <string>

struct evp_pkey_st;  // OpenSSL's EVP_PKEY
struct x509_st;      // OpenSSL's X509
struct ssl_ctx_st;   // OpenSSL's SSL_CTX

namespace tfplugin {

// The key and certificate are handed on as OpenSSL objects: read back from
// PEM, OpenSSL 3 would set up its decoders for each (some 8 M instructions,
// 2 ms of a start that Terraform waits for). The key never exists as text.
struct ServerCert {
  std::string certDer;  // for the handshake line
  std::shared_ptr<x509_st> cert;
  std::shared_ptr<evp_pkey_st> key;
};

// OpenSSL set up for the plug-in, without the system configuration file.
// Idempotent; must be the first initialisation of OpenSSL in the process.
void InitOpenSsl();

// A fresh self-signed EC P-256 certificate for "localhost". No cert on failure.
ServerCert GenerateServerCert();

// DER of the first certificate in `pem`; empty when there is none.
std::string PemToDer(const std::string& pem);

// What the handshake needs: our certificate and the launcher's, as DER.
struct TlsMaterial {
  ServerCert server;
  std::string clientDer;
};
TlsMaterial MakeTlsMaterial(std::string clientPem);

// The server's TLS context: our certificate and key, the launcher's exact
// certificate (`launcherDer`, which must outlive the context) as the only
// one accepted, ALPN "h2". Null, with the reason in *error, when it cannot
// be made.
ssl_ctx_st* MakeTlsContext(x509_st* cert, evp_pkey_st* key, const std::string* launcherDer,
                           std::string* error);

// OpenSSL's first use costs milliseconds that Terraform waits for. When the
// process starts as a plug-in with mutual TLS, the material is made on a
// thread started before main; this hands it over (invalid when none was
// started, or on a second call).
std::future<TlsMaterial> TakeEarlyTls();

// Standard base64 without padding, as the handshake line carries the certificate.
std::string Base64NoPad(const std::string& bytes);

}  // namespace tfplugin
