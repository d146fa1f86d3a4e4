/*
 * Converts between gRPC's wire forms and the endpoint's own values, keeping nothing between calls.
 * Outgoing messages are measured before their frame is allocated, and status texts are cut before
 * they are escaped. Incoming header values are only parsed: a bad timeout comes back as nullopt,
 * and size failures as a Status.
 */
#include "tfplugin/grpc_wire.h"

#include <google/protobuf/message_lite.h>

#include "common/text_limits.h"

namespace tfplugin::wire {

using rpc::Status;
using rpc::StatusCode;

Status TooLarge(uint64_t size) {
  return Status(StatusCode::RESOURCE_EXHAUSTED, "grpc: received message larger than max (" +
                                                    std::to_string(size) + " vs. " +
                                                    std::to_string(kMaxMessage) + ")");
}

Status FrameOf(const google::protobuf::MessageLite& m, std::string* frame) {
  const size_t n = m.ByteSizeLong();
  if (n > kMaxMessage)
    return Status(StatusCode::RESOURCE_EXHAUSTED, "grpc: trying to send message larger than max (" +
                                                      std::to_string(n) + " vs. " +
                                                      std::to_string(kMaxMessage) + ")");
  // The zero fill leaves byte 0, the compression flag, at 0 for uncompressed. A 300-byte message
  // gets the prefix 00 00 00 01 2C.
  frame->assign(5 + n, '\0');
  (*frame)[1] = static_cast<char>(n >> 24);
  (*frame)[2] = static_cast<char>(n >> 16);
  (*frame)[3] = static_cast<char>(n >> 8);
  (*frame)[4] = static_cast<char>(n);
  if (!m.SerializeToArray(frame->data() + 5, static_cast<int>(n)))
    return Status(StatusCode::INTERNAL, "grpc: error marshalling answer");
  return Status::OK;
}

std::string StatusText(const std::string& message) {
  // The "..." a cut appends is printable ASCII: encoding leaves it as it is.
  const std::string text = zcommon::TextPrefix(message, kMaxStatusText);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : text) {
    // '%' is escaped too, so that decoding is unambiguous: "5%\n" becomes "5%25%0A".
    if (c >= 0x20 && c <= 0x7e && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view text) {
  // One to eight digits and a unit, so n stays at or below 99,999,999 and cannot overflow.
  if (text.size() < 2 || text.size() > 9) return std::nullopt;
  int64_t n = 0;
  for (char c : text.substr(0, text.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  using namespace std::chrono;
  switch (text.back()) {
    // Eight digits of hours exceed what nanoseconds hold; no caller waits
    // that long, so such a deadline is as good as none.
    case 'H':
      // 2,000,000 hours are 7.2e18 ns, below the int64 limit of about 9.22e18.
      return n > 2'000'000 ? nanoseconds::max() : duration_cast<nanoseconds>(hours(n));
    case 'M':
      return n > 100'000'000 ? nanoseconds::max() : duration_cast<nanoseconds>(minutes(n));
    case 'S':
      return duration_cast<nanoseconds>(seconds(n));
    case 'm':
      return duration_cast<nanoseconds>(milliseconds(n));
    case 'u':
      return duration_cast<nanoseconds>(microseconds(n));
    case 'n':
      return nanoseconds(n);
    default:
      return std::nullopt;
  }
}

bool IsGrpcContentType(std::string_view v) {
  // v[16] is read only once the 16-byte prefix matched and more follows; "application/grpc-web"
  // fails on its '-'.
  return v.substr(0, 16) == "application/grpc" && (v.size() == 16 || v[16] == '+' || v[16] == ';');
}

}  // namespace tfplugin::wire
