// The launcher's automatic mutual TLS: a throw-away server certificate per
// process, and the check that the peer is the launcher that started us.
#pragma once

#include <string>

namespace tfplugin {

struct ServerCert {
  std::string certPem;
  std::string keyPem;
  std::string certDer;
};

// A fresh self-signed EC P-256 certificate for "localhost". Empty certPem on failure.
ServerCert GenerateServerCert();

// DER of the first certificate in `pem`; empty when there is none.
std::string PemToDer(const std::string& pem);

// Standard base64 without padding, as the handshake line carries the certificate.
std::string Base64NoPad(const std::string& bytes);

}  // namespace tfplugin
