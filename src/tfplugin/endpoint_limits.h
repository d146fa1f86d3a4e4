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
  // Connections at once; more are closed as soon as they are accepted.
  // Terraform opens one.
  size_t maxConnections = 64;
};

}  // namespace tfplugin
