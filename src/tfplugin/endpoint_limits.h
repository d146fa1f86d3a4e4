// The limits of the plug-in's endpoint, in one place: the server reads the
// connection limits, the call dispatch the worker limits, and tests set
// small ones to reach them.
#pragma once

#include <chrono>
#include <cstddef>

namespace tfplugin {

struct EndpointLimits {
  // Terraform runs ten calls at once by default; a user may raise that.
  // Idle workers cost a stack and nothing else, and they are started only
  // when that many calls wait at the same time.
  size_t workers = 32;
  // Calls waiting for a worker beyond those; more are refused with
  // RESOURCE_EXHAUSTED.
  size_t queued = 256;
  // A request larger than this runs on a worker whatever its method: its
  // decoding would hold the loop (and a Stop on another connection) for
  // as long as it takes.
  size_t inlineMax = 1 << 20;

  // A connection is dropped when its TLS handshake is not done this long
  // after it was accepted, or when it opened no stream this long after the
  // handshake. Once it opened a stream it is never timed out: Terraform
  // holds its one connection for the plug-in's whole life, idle for
  // minutes between calls, with the stdio and broker streams open on it.
  std::chrono::milliseconds handshakeTimeout{10000};
  std::chrono::milliseconds firstStreamTimeout{30000};
  // Connections that have not yet completed TLS and opened a stream: at
  // most this many, the oldest going when another comes, so that peers that
  // connect and say nothing cannot keep the launcher out. Connections in
  // all: at most maxConnections; one more makes the oldest idle connection
  // (no stream open, no call running) go, and is closed at once when none
  // is idle. Terraform opens one, and keeps its stdio stream open on it.
  size_t maxUnproven = 64;
  size_t maxConnections = 256;

  // What the endpoint holds for its peers' calls, in bytes: requests from
  // their length prefix until their answer is made, answers until the
  // socket took them. A request that would take its connection or the
  // plug-in over its budget is refused (RESOURCE_EXHAUSTED), and while
  // either is over, no call runs for it; one message of the largest size
  // (256 MiB) is always taken where nothing else is held. A connection whose
  // socket takes no more is not read until it does.
  size_t connectionBudget = 128u << 20;
  size_t processBudget = 256u << 20;
};

}  // namespace tfplugin
