// The services the plug-in's endpoint serves and how each method is run:
// the tfplugin5.Provider methods (ProviderServer's handlers) and what the
// launcher uses besides (controller Shutdown, health Check and Watch, the
// stdio and broker streams, which carry nothing here).
//
// The table is built once, before the first call, and only read after: it
// may be used from any thread without a lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/cancel.h"
#include "tfplugin/rpc_status.h"

namespace tfplugin {

class ProviderServer;

namespace rpc {

enum class Kind {
  Unary,       // one request, one answer
  HeldStream,  // one request; the answer stream stays open until shutdown
  Broker,      // the launcher's broker: read until the client closes
};

// Where a unary call runs: on the loop's thread (calls that never wait on
// the network), or on a worker (those that may wait for minutes).
enum class Where { Inline, Worker };

struct Method {
  Kind kind = Kind::Unary;
  Where where = Where::Inline;
  // Unary: the request message in, the answer's frame out, under the call's
  // cancellation. HeldStream: the frame of the stream's first message (none
  // when it returns false).
  std::function<rpc::Status(const zcommon::Cancellation& cancel, std::string_view in, std::string* frame)>
      unary;
  std::function<bool(std::string_view in, std::string* frame)> first;
  bool shutdownCall = false;  // the controller's Shutdown
};

using MethodTable = std::unordered_map<std::string, Method>;

// Keyed by the request's :path.
MethodTable BuildMethods(ProviderServer* provider);

}  // namespace rpc
}  // namespace tfplugin
