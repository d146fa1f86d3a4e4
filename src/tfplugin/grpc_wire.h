// gRPC's framing and status on the wire, for the plug-in's endpoint: the
// 5-byte message prefix, the grpc-timeout header, the grpc-message text.
// Pure functions of their arguments: safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tfplugin/rpc_status.h"

namespace google::protobuf {
class MessageLite;
}

namespace tfplugin::wire {

// The largest message either way (Terraform's own limit).
constexpr size_t kMaxMessage = 256u << 20;

// What grpc-message carries at most, before percent-encoding (which may
// triple it). A status text is ours, never the provider's diagnostics, and a
// long one (a 24 KB method name quoted back) would make the answer's header
// block exceed what the peer accepts, so that it is never sent at all.
constexpr size_t kMaxStatusText = 1024;

// `m` as one gRPC message frame (flag byte, big-endian length, message),
// serialised straight into the frame. RESOURCE_EXHAUSTED above kMaxMessage.
rpc::Status FrameOf(const google::protobuf::MessageLite& m, std::string* frame);

// The length a message prefix declares; `prefix` holds at least 5 bytes.
inline uint64_t DeclaredLength(const char* prefix) {
  const auto* b = reinterpret_cast<const unsigned char*>(prefix);
  return (uint64_t(b[1]) << 24) | (uint64_t(b[2]) << 16) | (uint64_t(b[3]) << 8) | uint64_t(b[4]);
}

rpc::Status TooLarge(uint64_t size);

// The text of a status as grpc-message carries it: cut to kMaxStatusText
// bytes (never inside a UTF-8 sequence), then percent-encoded.
std::string StatusText(const std::string& message);

// A grpc-timeout value ("1*8DIGIT unit", unit one of H M S m u n) as a
// duration; nullopt when malformed.
std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view text);

// Whether a content-type names gRPC ("application/grpc", optionally
// "+proto" or another suffix, or parameters after ";").
bool IsGrpcContentType(std::string_view v);

}  // namespace tfplugin::wire
