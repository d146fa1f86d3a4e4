/*
 * Drives the openssl command through a shell to make a short-lived CA and server certificates in a
 * temporary directory. The constructor creates the CA first, because issue() signs with its key
 * and appends its certificate to each chain. Commands run inside that directory, so they use bare
 * file names, while paths handed to callers are absolute.
 */
#include "test_pki.h"

#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace simtest {

namespace {

std::string opensslBinary() {
  for (const char* p : {"/usr/bin/openssl", "/usr/local/bin/openssl"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

}  // namespace

// A file that cannot be opened reads as an empty string, not as an error.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream os;
  os << f.rdbuf();
  return os.str();
}

std::string TestPki::Missing() {
  if (!opensslBinary().empty()) return "";
  return "the openssl command is not installed (apt-get install openssl)";
}

TestPki::TestPki(const std::string& caName) {
  char tmpl[] = "/tmp/zelvor-pki-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  run("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca-key.pem -out ca.pem -days 2 "
      "-subj '/CN=" +
      caName +
      "' -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign'");
}

TestPki::~TestPki() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TestPki::caPem() const { return ReadWholeFile(caFile()); }

// Output is appended to openssl.log, so a failure message also carries the output of the earlier
// commands.
void TestPki::run(const std::string& command) {
  const std::string line = "cd '" + dir_ + "' && " + opensslBinary() + " " + command + " >>openssl.log 2>&1";
  if (std::system(line.c_str()) != 0)
    throw std::runtime_error("openssl " + command + " failed: " + ReadWholeFile(dir_ + "/openssl.log"));
}

// PEM_read_X509 takes one certificate per file, so a chain file counts for its leaf alone; pass
// the leaf and the CA as separate files. Each SHA-1 digest is 20 bytes, so two files give 80
// characters with no separator.
std::string ChainFingerprint(const std::vector<std::string>& pemFiles) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (const auto& file : pemFiles) {
    FILE* f = std::fopen(file.c_str(), "r");
    X509* cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    if (!cert) throw std::runtime_error("no certificate in " + file);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    X509_digest(cert, EVP_sha1(), md, &len);
    X509_free(cert);
    for (unsigned i = 0; i < len; ++i) {
      // High half first: byte 0xa7 becomes "a7".
      out.push_back(hex[md[i] >> 4]);
      out.push_back(hex[md[i] & 15]);
    }
  }
  return out;
}

// Key and request first, then the CA's signature with the extensions from the .ext file, then the
// chain.
TestPki::Issued TestPki::issue(const std::string& name, const std::string& san) {
  {
    std::ofstream ext(dir_ + "/" + name + ".ext");
    ext << "subjectAltName=" << san
        << "\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
           "extendedKeyUsage=serverAuth\n";
  }
  run("req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name + "-key.pem -out " + name +
      ".csr -subj '/CN=" + name + "'");
  run("x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 -extfile " + name +
      ".ext -out " + name + "-leaf.pem");
  const std::string chain = dir_ + "/" + name + ".pem";
  {
    std::ofstream out(chain);
    // Leaf before CA, the order in which a server presents its chain.
    out << ReadWholeFile(dir_ + "/" + name + "-leaf.pem") << ReadWholeFile(caFile());
  }
  return {chain, dir_ + "/" + name + "-key.pem"};
}

}  // namespace simtest
