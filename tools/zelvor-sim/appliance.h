// The Orvo appliance's operating-system API: its own sessions, host name,
// files and physical interfaces. Changes take effect at once; there is no
// publish step on an appliance.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "mgmt.h"
#include "reply.h"

namespace zsim {

class Appliance {
 public:
  explicit Appliance(Settings s);
  Reply handle(const std::string& command, const json& body, const std::string* sid);
  void setPort(int port) {
    std::lock_guard<std::mutex> g(mu_);
    st_.port = port;
  }
  json dump();
  // Test hook: overwrites keys of an interface as stored (null removes one),
  // so that tests can meet reply shapes a real appliance may give.
  Reply shapeInterface(const json& body);
  void dropSessions();
  void reset();

 private:
  using Clock = std::chrono::steady_clock;
  struct Session {
    int timeoutS = 600;
    Clock::time_point lastUsed;
  };
  Reply login(const json& body);
  Reply setInterface(const json& body);
  json renderInterface(const json& i) const;
  void seed();

  Settings st_;
  std::mutex mu_;
  std::unordered_map<std::string, Session> sessions_;
  std::string hostname_;
  std::map<std::string, std::string> files_;
  std::map<std::string, json> interfaces_;
};

}  // namespace zsim
