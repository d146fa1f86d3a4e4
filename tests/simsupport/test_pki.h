// Certificates made with the openssl command, as an administrator makes
// them: a CA of the test's own and server certificates it signs.
#pragma once

#include <string>
#include <vector>

namespace simtest {

class TestPki {
 public:
  // Why these tests cannot run here, or empty when they can.
  static std::string Missing();

  // Makes a directory and a CA in it (ca.pem, ca-key.pem) named `caName`;
  // throws std::runtime_error when openssl fails.
  explicit TestPki(const std::string& caName = "Test CA");
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::string& dir() const { return dir_; }
  std::string caFile() const { return dir_ + "/ca.pem"; }
  std::string caPem() const;

  // A server certificate signed by this CA, for the subject alternative
  // names `san` ("IP:127.0.0.2,DNS:localhost"). Writes <name>.pem (the
  // certificate, then the CA's: the chain a server presents) and
  // <name>-key.pem; returns their paths.
  struct Issued {
    std::string chainFile, keyFile;
  };
  Issued issue(const std::string& name, const std::string& san);

 private:
  void run(const std::string& command);
  std::string dir_;
};

std::string ReadWholeFile(const std::string& path);

// The fingerprint of a chain as the client pins it: SHA-1 of each
// certificate's DER in these PEM files, leaf first, as lower-case hex.
std::string ChainFingerprint(const std::vector<std::string>& pemFiles);

}  // namespace simtest
