// The server's TLS identity: a freshly generated CA and a leaf certificate it
// signs, presented leaf first, or a chain and key an administrator made
// (files given at start). A rotation swaps in a new chain for the
// connections accepted from then on: a fresh one, or the given files read
// again.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace zsim {

class CertStore {
 public:
  // Generates a chain for `host` (or, with chainFile and keyFile, reads the
  // chain to present, leaf first, and its key) and writes ca.pem (the
  // chain's last certificate), leaf.pem and leaf-key.pem into dir.
  CertStore(std::string dir, std::string host, std::string chainFile = "", std::string keyFile = "");
  void rotate();
  std::shared_ptr<boost::asio::ssl::context> current();
  // Bumped by every rotation, so that connections still on an old chain can tell.
  unsigned generation() const { return generation_.load(); }

 private:
  void generate();
  std::string dir_, host_, chainFile_, keyFile_;
  std::mutex genMu_;  // one generation at a time: they write the same files
  std::mutex mu_;
  std::shared_ptr<boost::asio::ssl::context> ctx_;
  std::atomic<unsigned> generation_{0};
};

}  // namespace zsim
