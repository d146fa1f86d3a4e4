/*
 * Serves JSON commands over HTTPS and can spoil its own answers on request, so that a client's
 * handling of failures can be tried out. An accept loop gives each connection a strand of its own,
 * where the TLS handshake, reading, processing and writing follow one another as callbacks.
 * Processing routes a request by its path to the management domains, the appliance or the
 * simulator's own controls, and returns an outcome: the response, a delay and where to cut it. The
 * connection then carries that outcome out. Faults and latency are shared by all connections under
 * one mutex, the request log under another.
 */
#include "server.h"

#include "util.h"

#include "common/text_limits.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>

namespace zsim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// A kept-alive connection with no request for this long is closed, and a
// request's header and body must arrive within it: idle clients cannot hold
// descriptors for long.
constexpr auto kIdle = std::chrono::seconds(30);
constexpr auto kHandshake = std::chrono::seconds(10);
// After a 413 the unread body is drained, up to this much, so that the
// client's write completes and it reads the reply instead of a reset.
constexpr size_t kDrainBytes = 16 * kMaxBodyBytes;
// How long accepting pauses when the process is out of descriptors.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// The request log keeps a body up to this size whole.
constexpr size_t kLogBodyBytes = 64 * 1024;
// What the request log holds in place of a login's password.
constexpr const char* kRedacted = "(redacted)";

// Version and keep-alive follow the request, so the caller must still hold it; callers that want
// the connection to end switch keep-alive off afterwards. Text that is not valid UTF-8 is replaced
// rather than making dump() throw.
http::response<http::string_body> jsonResponse(const http::request<http::string_body>& req, const Reply& r) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
  res.set(http::field::server, "zelvor-sim");
  res.set(http::field::content_type, "application/json");
  res.keep_alive(req.keep_alive());
  res.body() = r.body.dump(-1, ' ', false, json::error_handler_t::replace);
  // Sets Content-Length from the body, so it has to come after the body is filled in. Code that
  // changes the body later must call it again.
  res.prepare_payload();
  return res;
}

std::string isoNow() { return isoTime(std::chrono::system_clock::now()); }

// One client connection: TLS handshake, then requests on keep-alive until
// the peer closes, the idle limit passes or a fault cuts it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The context is moved into ctx_ first and stream_ is built from *ctx_, which works because
  // members are initialised in the order they are declared: ctx_ has to stay above stream_, and
  // stream_ above timer_, which takes its executor.
  Connection(tcp::socket&& socket, std::shared_ptr<ssl::context> ctx, unsigned generation, Server& server)
      : ctx_(std::move(ctx)),
        generation_(generation),
        stream_(std::move(socket), *ctx_),
        server_(server),
        timer_(stream_.get_executor()) {}

  void run() {
    // The accept callback runs on the acceptor's strand, so the work is first moved to this
    // connection's own. Every callback holds self, which keeps the object alive for as long as an
    // operation is pending.
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      beast::get_lowest_layer(self->stream_).expires_after(kHandshake);
      self->stream_.async_handshake(ssl::stream_base::server,
                                    [self](beast::error_code ec) { self->onHandshake(ec); });
    });
  }

 private:
  void onHandshake(beast::error_code ec) {
    // No new operation is started, so the last reference goes with this callback and the
    // destructor closes the socket.
    if (ec) return;
    read();
  }

  void read() {
    // A parser handles one message only, hence a fresh one, with its limit set again, for each
    // request. buffer_ is kept, since it may already hold the first bytes of the next request.
    parser_.emplace();
    parser_->body_limit(kMaxBodyBytes);
    // One deadline for header and body together: onHeader() goes on reading without renewing it.
    beast::get_lowest_layer(stream_).expires_after(kIdle);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  // The parser checks an announced length against the limit as soon as
  // the header is complete, before any of the body is read.
  void onHeader(beast::error_code ec) {
    if (ec == http::error::body_limit) return tooLarge();
    if (ec) return close();
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  // Reached from onHeader() for an announced length and from onRead() for a chunked body. Either
  // way part of the body may still be unread, so the start of a next request cannot be found and
  // the connection has to end.
  void tooLarge() {
    Reply r = fail(413, "generic_err_request_too_large",
                   "The request body is larger than " + std::to_string(kMaxBodyBytes) + " bytes");
    out_ = std::make_shared<Outcome>(Outcome{jsonResponse(parser_->get(), r)});
    out_->res.keep_alive(false);
    // Only now, as jsonResponse() above still reads the request from the parser.
    parser_.reset();
    beast::get_lowest_layer(stream_).expires_after(kIdle);
    http::async_write(stream_, out_->res, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      // A reply that ends the connection reports end_of_stream.
      if (ec && ec != http::error::end_of_stream) return self->close();
      self->drain();
    });
  }

  // Reads and drops what the client still sends, in one small buffer.
  void drain() {
    // Checked before each read, so the total can pass the limit by at most one buffer. The buffer
    // is allocated on the first call, so connections that never drain do not pay for it.
    if (drained_ >= kDrainBytes) return shutdown();
    if (scratch_.empty()) scratch_.resize(64 * 1024);
    // Renewed for each read: this bounds the client's silence, while kDrainBytes bounds the
    // amount.
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
    stream_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec) return self->close();
                              self->drain();
                            });
  }

  void onRead(beast::error_code ec) {
    // A body without a length (chunked) meets the limit while it is read.
    if (ec == http::error::body_limit) return tooLarge();
    if (ec) return close();
    req_ = parser_->release();
    // The command is carried out here, in full, before any delay or cut. out_ is a member because
    // async_write only refers to the response, which must live until the write ends.
    out_ = std::make_shared<Outcome>(server_.process(req_));
    // After a rotation a kept-alive connection still shows the old chain:
    // it ends with this reply, so the client's next connection meets the new one.
    if (server_.certs().generation() != generation_) out_->res.keep_alive(false);
    // The delay waits on a timer instead of sleeping, so the thread can serve other connections
    // meanwhile. reply() sets a new stream deadline before it writes.
    if (out_->delayMs > 0) {
      timer_.expires_after(std::chrono::milliseconds(out_->delayMs));
      timer_.async_wait([self = shared_from_this()](beast::error_code) { self->reply(); });
    } else {
      reply();
    }
  }

  void reply() {
    // The command has already taken effect by now; the client just never learns of it.
    if (out_->cut == Outcome::Cut::BeforeReply) return close();
    if (out_->cut == Outcome::Cut::MidReply) {
      // The whole response is turned into bytes, header included, and half of them are sent: of
      // 300 bytes the client gets 150, fewer than the message needs. raw_ is a member because
      // asio::buffer does not own what it points to.
      std::ostringstream os;
      os << out_->res;
      raw_ = os.str();
      beast::get_lowest_layer(stream_).expires_after(kIdle);
      asio::async_write(stream_, asio::buffer(raw_.data(), raw_.size() / 2),
                        [self = shared_from_this()](beast::error_code, std::size_t) { self->close(); });
      return;
    }
    beast::get_lowest_layer(stream_).expires_after(kIdle);
    http::async_write(stream_, out_->res, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      // Either a write error or a response without keep-alive ends the connection; otherwise the
      // next request is read on the same stream.
      if (ec || !self->out_->res.keep_alive()) return self->shutdown();
      self->read();
    });
  }

  void shutdown() {
    // async_shutdown also waits for the peer's closing message, so it gets a short limit of its
    // own. close() follows whatever the result.
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
    stream_.async_shutdown([self = shared_from_this()](beast::error_code) { self->close(); });
  }

  void close() {
    // Errors are collected and ignored, since the peer may already have closed its side; the
    // overloads without ec would throw.
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(stream_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  // Shared, so that the context this connection began with outlives a certificate rotation.
  std::shared_ptr<ssl::context> ctx_;
  unsigned generation_;
  beast::ssl_stream<beast::tcp_stream> stream_;
  // A plain reference: the server must outlive its connections.
  Server& server_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> req_;
  std::shared_ptr<Outcome> out_;
  std::string raw_;
  std::string scratch_;
  size_t drained_ = 0;
};

// A connection that is accepted and then never answered: the client's TLS
// hello is read and dropped, nothing is written, and the connection closes
// only when the client gives up (or after the idle limit).
class Stalled : public std::enable_shared_from_this<Stalled> {
 public:
  explicit Stalled(tcp::socket&& socket) : stream_(std::move(socket)) {}
  void run() {
    stream_.expires_after(kIdle);
    stream_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              // Not reading again releases the last reference, which closes the
                              // socket. As long as the client sends, run() renews the limit with
                              // each read.
                              if (ec) return;
                              self->run();
                            });
  }

 private:
  beast::tcp_stream stream_;
  char scratch_[4096];
};

// The kinds admin() accepts. A new kind has to be added here and also acted on: "stall-tls" is
// taken in takeStall(), the others in process().
const std::set<std::string> kFaultKinds = {"delay",      "drop-before-reply", "drop-mid-reply",
                                           "status-500", "status-500-empty",  "malformed-json",
                                           "stall-tls"};

}  // namespace

Server::Server(asio::io_context& ioc, const tcp::endpoint& ep, CertStore& certs, Domains& mgmt,
               Appliance& appliance, const std::string& requestLog, Latency latency)
    : ioc_(ioc),
      acceptor_(asio::make_strand(ioc)),
      acceptPause_(acceptor_.get_executor()),
      certs_(certs),
      mgmt_(mgmt),
      appliance_(appliance),
      latency_(std::move(latency)) {
  acceptor_.open(ep.protocol());
  // Must precede bind(), so that a restarted server can take the port while connections of the
  // previous run still linger.
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  boost::system::error_code ec;
  acceptor_.bind(ep, ec);
  if (ec) {
    std::ostringstream where;
    where << ep;  // "127.0.0.2:443", "[::1]:443"
    throw std::runtime_error("bind " + where.str() + ": " + ec.message());
  }
  // From here on the system queues clients, even before start() begins accepting them.
  acceptor_.listen(asio::socket_base::max_listen_connections);
  if (!requestLog.empty()) {
    // The log holds session ids: owner-only.
    int fd = ::open(requestLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || !(log_ = ::fdopen(fd, "a")))
      throw std::runtime_error("cannot open request log " + requestLog);
  }
}

Server::~Server() {
  if (log_) std::fclose(log_);
}

// Asks the socket rather than the configuration, so after binding to port 0 it gives the port the
// system chose.
unsigned short Server::port() const { return acceptor_.local_endpoint().port(); }

void Server::start() { accept(); }

// One accept is pending at a time and its callback starts the next. The callback holds a bare
// this, so the server must outlive the pending operation.
void Server::accept() {
  acceptor_.async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
    // ec is tested first, so a failed accept does not use up a stall.
    if (!ec && takeStall()) {
      std::make_shared<Stalled>(std::move(socket))->run();
    } else if (!ec) {
      socket.set_option(tcp::no_delay(true), ec);
      // The generation is read before the context on purpose. If a rotation falls between the two,
      // a new chain carries the old number and the connection merely ends one reply early; the
      // other way round, an old chain would pass for the new one.
      unsigned gen = certs_.generation();
      std::make_shared<Connection>(std::move(socket), certs_.current(), gen, *this)->run();
    }
    // A closed acceptor ends the loop here; other errors fall through to another accept.
    if (!acceptor_.is_open()) return;
    // Out of descriptors: retrying at once would spin on the same error.
    // Pause, so that connections can finish or time out meanwhile.
    if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system) {
      acceptPause_.expires_after(kAcceptPause);
      acceptPause_.async_wait([this](beast::error_code) {
        if (acceptor_.is_open()) accept();
      });
      return;
    }
    accept();
  });
}

void Server::logRequest(const http::request<http::string_body>& req, const std::string& command,
                        const json* body) {
  if (!log_) return;
  json headers = json::object();
  // A header sent more than once keeps its last value, as each assignment replaces the one before.
  for (const auto& f : req) {
    std::string name(f.name_string());
    if (boost::iequals(name, "x-zlvr-sid"))
      name = "X-zlvr-sid";
    else if (f.name() != http::field::unknown)
      name = std::string(http::to_string(f.name()));
    headers[name] = std::string(f.value());
  }
  // A body beyond kLogBodyBytes, or one that is not JSON, is logged as (a
  // prefix of) its text.
  const bool whole = body && req.body().size() <= kLogBodyBytes;
  json logged = whole ? *body : json(zcommon::TextPrefix(req.body(), kLogBodyBytes));
  // A login's password is never logged; in a body kept as text it cannot be
  // picked out, so such a login's body is left out whole.
  if (command == "login") {
    if (!whole)
      logged = kRedacted;
    else if (logged.contains("password"))
      logged["password"] = kRedacted;
  }
  json line = {{"time", isoNow()},
               {"method", std::string(req.method_string())},
               {"path", std::string(req.target())},
               {"command", command},
               {"headers", headers},
               {"body", std::move(logged)}};
  std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace);
  text += '\n';
  // The line is built before the lock is taken, so only the write is serialised and lines from
  // different threads do not mix. The flush lets a reader see each request at once.
  std::lock_guard<std::mutex> g(logMu_);
  std::fwrite(text.data(), 1, text.size(), log_);
  std::fflush(log_);
}

// Counts connections, not requests: with a count of 2 the next two accepted connections stall.
// Returning right after the erase matters, as it invalidates the iterator.
bool Server::takeStall() {
  std::lock_guard<std::mutex> g(faultMu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->kind != "stall-tls") continue;
    if (--it->count <= 0) faults_.erase(it);
    return true;
  }
  return false;
}

// Finds the first fault, in the order they were added, that fits the command; an empty command
// fits them all. The latency is handed out under the same lock, whether or not a fault is found.
std::optional<Fault> Server::takeFault(const std::string& command, int* latencyMs) {
  std::lock_guard<std::mutex> g(faultMu_);
  *latencyMs = latency_.forCommand(command);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->kind == "stall-tls") continue;  // a fault of connections, not of requests
    if (!it->command.empty() && it->command != command) continue;
    // A fault still waiting ends the search, so it also holds back later ones that fit. With after
    // 2 and count 1, two matching requests pass untouched, the third is hit and the fault is gone.
    if (it->after > 0) {
      --it->after;
      break;
    }
    // Copied before the erase below can destroy it.
    Fault f = *it;
    if (--it->count <= 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

Outcome Server::admin(const std::string& cmd, const http::request<http::string_body>& req) {
  bool tooDeep = false;
  // An empty body counts as {}, so commands without parameters, such as "reset", can be posted
  // bare.
  json body = req.body().empty() ? json::object() : parseBody(req.body(), &tooDeep);
  auto answer = [&](const Reply& r) { return Outcome{jsonResponse(req, r)}; };
  if (!body.is_object()) return answer(fail(400, "generic_err_invalid_syntax", "Body is not a JSON object"));
  if (cmd == "fault") {
    // Types are checked before value() reads them, because value() throws on a wrong type and
    // process() would turn that into a 500 instead of a 400.
    for (const char* k : {"kind", "command"})
      if (body.contains(k) && !body[k].is_string())
        return answer(fail(400, "generic_err_invalid_parameter", std::string("[") + k + "] must be text"));
    if (body.contains("ms") && !body["ms"].is_number_integer())
      return answer(fail(400, "generic_err_invalid_parameter", "[ms] must be a number"));
    if (body.contains("after") && (!body["after"].is_number_integer() || body["after"].get<int>() < 0))
      return answer(fail(400, "generic_err_invalid_parameter", "[after] must be a number of 0 or more"));
    Fault f;
    f.after = body.value("after", 0);
    f.kind = body.value("kind", "");
    // Also catches a missing kind, which was read as empty text.
    if (!kFaultKinds.count(f.kind))
      return answer(fail(400, "generic_err_invalid_parameter", "Unknown fault kind"));
    if (body.contains("count") && (!body["count"].is_number_integer() || body["count"].get<int>() < 1))
      return answer(fail(400, "generic_err_invalid_parameter", "[count] must be a positive number"));
    f.count = body.value("count", 1);
    f.command = body.value("command", "");
    f.ms = body.value("ms", 0);
    if (f.kind == "delay" && f.ms <= 0)
      return answer(fail(400, "generic_err_invalid_parameter", "A delay needs a positive [ms]"));
    std::lock_guard<std::mutex> g(faultMu_);
    faults_.push_back(f);
    return answer(ok(json{{"message", "OK"}}));
  }
  if (cmd == "latency") {
    // The whole setting is replaced: {"ms": N, "commands": {C: N}}.
    auto inRange = [](const json& v) {
      return v.is_number_integer() && v.get<long long>() >= 0 && v.get<long long>() <= Latency::kMaxMs;
    };
    // Filled in locally and assigned only once every value has passed, so a refused request leaves
    // the old latency in force. Leaving out both "ms" and "commands" therefore sets the base to 0
    // and clears the per-command values.
    Latency l;
    if (body.contains("ms") && !inRange(body["ms"]))
      return answer(fail(400, "generic_err_invalid_parameter", "[ms] must be a number of 0 to 60000"));
    l.ms = body.value("ms", 0);
    if (body.contains("commands")) {
      if (!body["commands"].is_object())
        return answer(fail(400, "generic_err_invalid_parameter", "[commands] must map commands to ms"));
      for (auto& [c, v] : body["commands"].items()) {
        if (!inRange(v))
          return answer(
              fail(400, "generic_err_invalid_parameter", "[commands] values must be numbers of 0 to 60000"));
        l.perCommand[c] = v.get<int>();
      }
    }
    std::lock_guard<std::mutex> g(faultMu_);
    latency_ = l;
    return answer(ok(json{{"ms", l.ms}, {"commands", l.perCommand}}));
  }
  if (cmd == "next-task") {
    // A status that is missing or not text becomes empty and is refused by the check below.
    std::string s =
        body.contains("status") && body["status"].is_string() ? body["status"].get<std::string>() : "";
    if (s != "failed" && s != "partially succeeded" && s != "succeeded")
      return answer(fail(400, "generic_err_invalid_parameter", "Unknown task status"));
    auto details = body.find("details");
    if (details != body.end() && !details->is_boolean())
      return answer(fail(400, "generic_err_invalid_parameter", "[details] must be a bool"));
    // The next task of the domain named (none: the first).
    auto domain = body.find("domain");
    if (domain != body.end() && !domain->is_string())
      return answer(fail(400, "generic_err_invalid_parameter", "[domain] must be text"));
    Management* m = mgmt_.find(domain == body.end() ? "" : domain->get<std::string>());
    if (!m) return answer(fail(400, "generic_err_invalid_parameter", "Unknown domain"));
    m->setNextTaskStatus(s, details == body.end() || details->get<bool>());
    return answer(ok(json{{"message", "OK"}}));
  }
  if (cmd == "rotate-cert") {
    certs_.rotate();
    return answer(ok(json{{"message", "OK"}}));
  }
  if (cmd == "drop-sessions") {
    mgmt_.dropSessions();
    appliance_.dropSessions();
    return answer(ok(json{{"message", "OK"}}));
  }
  if (cmd == "reset") {
    mgmt_.reset();
    appliance_.reset();
    // Pending faults are dropped with the state; latency_ is not touched here and stays as set.
    std::lock_guard<std::mutex> g(faultMu_);
    faults_.clear();
    return answer(ok(json{{"message", "OK"}}));
  }
  if (cmd == "interface") return answer(appliance_.shapeInterface(body));
  if (cmd == "state") {
    // The appliance's state is added as one more key beside those of the management server.
    json s = mgmt_.dump();
    s["appliance"] = appliance_.dump();
    return answer(ok(s));
  }
  return answer(fail(404, "generic_err_command_not_found", "Unknown admin command [" + shownText(cmd) + "]"));
}

// Paths are /sim/C for the controls and /web_api/C or /orvo_api/C for commands, the latter two
// also with a version in between, as in /web_api/v1.6/C.
Outcome Server::process(const http::request<http::string_body>& req) {
  std::string target(req.target());
  if (auto q = target.find('?'); q != std::string::npos) target.resize(q);
  std::vector<std::string> seg;
  // Starts past the leading slash. The <= makes a trailing slash yield an empty last part:
  // "/web_api/" has length 9, gives "web_api", then "" at i = 9, and is refused below for that
  // empty part.
  for (size_t i = 1; i <= target.size();) {
    size_t j = target.find('/', i);
    if (j == std::string::npos) j = target.size();
    seg.push_back(target.substr(i, j - i));
    i = j + 1;
  }
  auto answer = [&](const Reply& r) { return Outcome{jsonResponse(req, r)}; };
  try {
    // Controls are answered before logging and faults, so they neither appear in the log nor use
    // up a fault meant for a command.
    if (seg.size() == 2 && seg[0] == "sim") {
      if (req.method() != http::verb::post)
        return answer(fail(405, "generic_err_method_not_allowed", "Only POST is served"));
      return admin(seg[1], req);
    }
    // "v" needs at least one digit or dot after it. The version is only checked for its form; it
    // is not compared with anything here or passed on.
    bool versioned = seg.size() == 3 && seg[1].size() > 1 && seg[1][0] == 'v' &&
                     seg[1].find_first_not_of("0123456789.", 1) == std::string::npos;
    // The size tests come first, so back() is not reached when there are no parts at all.
    if ((seg.size() != 2 && !versioned) || (seg[0] != "web_api" && seg[0] != "orvo_api") ||
        seg.back().empty()) {
      logRequest(req, "", nullptr);
      return answer(fail(404, "generic_err_command_not_found", "Unknown path [" + shownText(target) + "]"));
    }
    const std::string command = seg.back();
    bool tooDeep = false;
    json body = parseBody(req.body(), &tooDeep);
    bool isObject = body.is_object();
    // Logged before a fault is taken, so a request whose answer is spoiled or dropped still shows
    // up.
    logRequest(req, command, isObject ? &body : nullptr);

    int latencyMs = 0;
    // Taken before the checks below, so a request they refuse uses up a fault too. Both status-500
    // kinds return before the command reaches a handler and change no state; the remaining kinds
    // let it run and act on the finished reply.
    std::optional<Fault> fault = takeFault(command, &latencyMs);
    if (fault && fault->kind == "status-500") {
      Outcome o = answer(fail(500, "generic_internal_error", "An internal error occurred on the server"));
      o.delayMs = latencyMs;
      return o;
    }
    if (fault && fault->kind == "status-500-empty") {
      Outcome o{jsonResponse(req, Reply{500, json::object()})};
      o.res.body().clear();
      // Makes Content-Length 0 to match the emptied body.
      o.res.prepare_payload();
      o.delayMs = latencyMs;
      return o;
    }

    Reply r;
    if (req.method() != http::verb::post) {
      r = fail(405, "generic_err_method_not_allowed", "Only POST is served");
    } else if (!boost::istarts_with(std::string(req[http::field::content_type]), "application/json")) {
      r = fail(415, "generic_err_invalid_header", "Content-Type must be application/json");
    } else if (tooDeep) {
      r = fail(400, "generic_err_invalid_syntax",
               "The request body nests deeper than " + std::to_string(kMaxBodyDepth) + " levels");
    } else if (!isObject) {
      r = fail(400, "generic_err_invalid_syntax", "The request body is not a JSON object");
    } else {
      std::string sid;
      // Stays null without the header, which the handlers can thus tell from a header with an
      // empty value. If it is sent more than once, the last one counts.
      const std::string* sidp = nullptr;
      for (const auto& f : req)
        if (boost::iequals(f.name_string(), "x-zlvr-sid")) {
          sid = std::string(f.value());
          sidp = &sid;
        }
      r = seg[0] == "web_api" ? mgmt_.handle(command, body, sidp) : appliance_.handle(command, body, sidp);
    }
    Outcome o{jsonResponse(req, r)};
    // Delays add up: a latency of 200 ms and a delay fault of 500 ms hold the reply for 700 ms.
    o.delayMs = latencyMs;
    if (fault) {
      if (fault->kind == "delay")
        o.delayMs += fault->ms;
      else if (fault->kind == "drop-before-reply")
        o.cut = Outcome::Cut::BeforeReply;
      else if (fault->kind == "drop-mid-reply")
        o.cut = Outcome::Cut::MidReply;
      else if (fault->kind == "malformed-json") {
        std::string b = o.res.body();
        // The status becomes 200 even if the command failed, and the length is computed again
        // below. The response is thus sound HTTP, and only parsing its body as JSON fails.
        o.res.result(http::status::ok);
        o.res.body() = b.substr(0, b.size() / 2) + "\x01{";
        o.res.prepare_payload();
      }
    }
    return o;
  } catch (const std::exception& e) {
    // Whatever a handler throws becomes an ordinary reply, so the exception does not escape into
    // the connection's callback and the client still gets an answer.
    return answer(fail(500, "generic_internal_error", e.what()));
  }
}

}  // namespace zsim
