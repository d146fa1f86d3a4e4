// One HTTP/2 connection of the plug-in's endpoint, over TLS (OpenSSL) or
// plain: its socket, the nghttp2 session, the streams (calls) on it, the
// bytes each way, and the gRPC answers written into it.
//
// Locking: Conn::mu guards every member below it and the session; the loop's
// thread takes it to read and write, a worker to write its answer. The
// nghttp2 callbacks run inside mem_recv/mem_send, so with mu held. The
// members above mu are set before the connection is shared and then only
// read (fd, ssl, h2, poller), or belong to the loop's thread alone
// (deadline, revisit).
//
// Memory: what a connection holds for its calls (requests being received
// or run, answers not yet taken by the socket) is counted in `held` and in
// its Budget, which the server shares among its connections. A request is
// refused when its length prefix would take either over its limit, and a
// call is not run while they are over it, so a peer that sends faster than
// it reads cannot make the plug-in hold more than the budget.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "tfplugin/poller.h"
#include "tfplugin/rpc_status.h"

struct ssl_st;
struct nghttp2_session;
struct nghttp2_session_callbacks;
struct nghttp2_option;

namespace tfplugin {

namespace rpc {
struct Method;
}

namespace h2 {

using Clock = std::chrono::steady_clock;

// What a peer's request headers may hold at most (RFC 9113 §6.5.2: names,
// values and 32 bytes a field), advertised in our SETTINGS. Terraform's are
// a few hundred bytes; the limit stops header blocks that HPACK expands to
// hundreds of MB, which would cost the loop seconds of CPU.
constexpr uint32_t kMaxHeaderList = 16 * 1024;

// What the connections of one server may hold at once for their calls, in
// request and answer bytes; shared by the loop's thread and the workers.
struct Budget {
  size_t perConnection = 0;  // EndpointLimits::connectionBudget
  size_t perProcess = 0;     // EndpointLimits::processBudget
  std::atomic<size_t> held{0};
  std::atomic<size_t> peak{0};  // the most held at once
};

struct Conn;

// Why a request was refused while it was coming in.
enum class Refusal : uint8_t {
  None,
  TooLarge,    // its prefix declared more than a message may hold
  OverBudget,  // its message would take the connection or the plug-in over its budget
  Excess,      // bytes beyond its one message
};

// One HTTP/2 stream: a call.
struct Stream {
  explicit Stream(Conn* owner) : conn(owner) {}
  ~Stream();  // gives back what it held
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  Conn* const conn;
  int32_t id = 0;
  std::string path;
  bool post = false;
  bool grpcContent = false;
  std::string encoding;  // grpc-encoding as sent
  std::string timeout;   // grpc-timeout as sent
  bool hasTimeout = false;
  std::optional<Clock::time_point> deadline;  // from grpc-timeout, once checked
  size_t headerBytes = 0;                     // header list size so far

  std::string in;                   // the request's gRPC frame
  uint64_t declared = 0;            // its message's length, once its prefix came
  size_t reserved = 0;              // budget taken for the frame, from its prefix on
  Refusal refused = Refusal::None;  // refused as it came; what else comes is dropped
  bool remoteClosed = false;        // the client's END_STREAM came

  bool checked = false;  // the headers were looked at (method, type, timeout)
  const rpc::Method* method = nullptr;
  bool answered = false;         // an answer was submitted; what else comes is dropped
  bool stopAfterAnswer = false;  // refused before the request ended

  // The answer's message frame, handed to nghttp2 from `off`; what is left
  // of it counts as held.
  std::string out;
  size_t off = 0;
  const rpc::Method* held = nullptr;  // a held stream, open until shutdown
  bool ending = false;                // a held stream's trailers are due

  // The cancellation of the call running for this stream (inline or on a
  // worker); cancelled when the stream closes before its answer went out.
  std::shared_ptr<zcommon::Cancellation> cancel;
};

struct Conn {
  int fd = -1;
  ssl_st* ssl = nullptr;
  nghttp2_session* h2 = nullptr;
  Poller* poller = nullptr;

  // The loop's thread only: when the connection is dropped unless it made
  // progress (the TLS handshake, its first stream); max(): no deadline.
  Clock::time_point deadline = Clock::time_point::max();
  bool revisit = false;  // bytes left in TLS's buffer after a read budget
  uint64_t serial = 0;   // the order of acceptance: the oldest goes first

  Budget* budget = nullptr;     // set before the connection is shared; null: unbounded
  std::atomic<size_t> held{0};  // request and answer bytes of this connection

  std::mutex mu;
  bool handshaken = false;
  bool everStream = false;  // a stream was ever opened
  bool closed = false;
  bool readDone = false;  // the peer sent no more (EOF): only answers go out
  // The socket took less than was written (writeBlocked), or TLS must write
  // before it can read on (readBlocked, a KeyUpdate to answer): the poller then
  // waits for writability only. A peer that does not read is not read
  // either, and no read is retried while it cannot succeed.
  bool writeBlocked = false;
  bool readBlocked = false;
  uint32_t events = 0;  // what the poller waits for
  int inFlight = 0;     // calls on workers whose answer is still due
  std::map<int32_t, std::unique_ptr<Stream>> streams;
  std::vector<int32_t> ready;  // streams the bytes just read moved on
  std::string pending;         // plaintext not yet taken by the socket
  size_t pendingOff = 0;

  ~Conn();
  Stream* find(int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }

  // Starts the session: our SETTINGS (header list limit included) and the
  // connection's window. False when nghttp2 cannot.
  bool start(nghttp2_session_callbacks* callbacks, nghttp2_option* options);

  // Hands what nghttp2 has to send to the socket, as far as it takes it;
  // nothing while the socket is known to be full (writable() goes on). False
  // when the connection failed. mu held.
  bool flush();
  // The socket is writable again: what TLS or nghttp2 has waiting goes out.
  // mu held.
  bool writable();

  // Budget: takes `n` bytes for a request when they fit (a connection or a
  // plug-in that holds nothing else takes any one message); counts `n`
  // bytes of an answer whatever they are; gives `n` back. Any thread.
  bool reserve(size_t n);
  void charge(size_t n);
  void release(size_t n);
  // Whether the connection or the plug-in holds more than its budget
  // besides `own` bytes (a call's own request).
  bool overBudget(size_t own) const;

  // Drives the TLS handshake; Done when it completed now or before, Wait
  // for more bytes, Fail when the peer is not the launcher or not TLS.
  enum class Handshake { Done, Wait, Fail };
  Handshake handshake();  // mu held

  // Reads into buf: > 0 bytes, 0 when nothing is there now, -1 on EOF, -2
  // when the connection broke. mu held.
  ssize_t read(char* buf, size_t cap);
  bool bufferedInput() const;  // TLS holds bytes already read from the socket; mu held

  // Sets what the poller waits for from `readDone` and the blocked flags. mu held.
  void updateEvents();

  // Marks the connection failed, cancels its calls; the loop drops it on
  // the hang-up it sees. mu held.
  void closeLocked(const char* why);
  // Cancels every call still running for the connection's streams. mu held.
  void cancelCalls(const std::string& why);
  // Whether nothing is left to answer after the peer's EOF. mu held.
  bool drained() const { return inFlight == 0 && pendingOff == pending.size(); }
  // Whether the connection opened no stream that is still open and runs no
  // call: one that may go to make room for another. mu held.
  bool idle() const { return streams.empty() && inFlight == 0; }
};

// The callbacks every session shares (they find their Conn in user data).
nghttp2_session_callbacks* MakeCallbacks();
nghttp2_option* MakeOptions();

// --- answers (mu of the stream's connection held) ---------------------------

// A call answered by one HEADERS frame that carries the status (gRPC's
// trailers-only form): failed calls, and held streams that sent nothing.
// `acceptEncoding` adds grpc-accept-encoding (the encodings we take).
void TrailersOnly(Conn* c, Stream* s, const rpc::Status& st, const char* acceptEncoding = nullptr);
// Headers, then the message frame and the OK trailer as nghttp2 takes them.
void AnswerMessage(Conn* c, Stream* s, std::string frame);
void Answer(Conn* c, Stream* s, const rpc::Status& st, std::string frame);
// An HTTP status without gRPC's (for what is not a gRPC request at all).
void AnswerHttp(Conn* c, Stream* s, int status);
// Ends a held stream with the OK status.
void EndHeld(Conn* c, Stream* s);
// Asks the client to stop sending a request already answered (RFC 9113
// §8.1: RST_STREAM with NO_ERROR after the complete response).
void StopRequest(Conn* c, Stream* s);

}  // namespace h2
}  // namespace tfplugin
