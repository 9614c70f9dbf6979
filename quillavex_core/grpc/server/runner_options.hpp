// The gRPC server options both simulator server runners set: what gRPC's
// defaults leave open to a hostile peer.
#pragma once

#include <qvx/support.hpp>

namespace {

// Streams one connection may have open at once. Without a limit, one peer
// that opens streams faster than they are served (or opens and resets them at
// once, over and over) has the server keep every one of them: its memory
// grows without bound and other clients wait behind that peer's calls. The
// worker-pool runner also gives each unary stream a worker while it waits for
// its request, so a peer that opens streams and sends nothing would otherwise
// hold every worker; with half of them, other connections are still served.
// The event loop's streams hold no worker until their request is in, but the
// same limit keeps one connection's share of it. A client's streams beyond
// the limit are refused by the server (UNAVAILABLE), and a stream counts for
// a moment after its call has ended: the limit leaves room for a client that
// keeps as many calls going as a default thread pool of 32.
constexpr int kStreamsPerConnection = 50;

py::list runner_options() {
  py::list options;
  // Compressed requests are refused before they are inflated (a simulator's
  // clients send none): a small compressed request could otherwise be
  // inflated whole in memory before its size is checked.
  options.append(py::make_tuple("grpc.compression_enabled_algorithms_bitset", 1));
  // A port another server already holds fails to bind rather than being
  // shared with it.
  options.append(py::make_tuple("grpc.so_reuseport", 0));
  options.append(py::make_tuple("grpc.max_concurrent_streams", kStreamsPerConnection));
  return options;
}

}  // namespace
