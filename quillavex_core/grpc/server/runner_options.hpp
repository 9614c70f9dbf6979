// The gRPC server options both simulator server runners set: what gRPC's
// defaults leave open to a hostile peer.
#pragma once

#include <qvx/support.hpp>

namespace {

py::list runner_options() {
  py::list options;
  // Compressed requests are refused before they are inflated (a simulator's
  // clients send none): a small compressed request could otherwise be
  // inflated whole in memory before its size is checked.
  options.append(py::make_tuple("grpc.compression_enabled_algorithms_bitset", 1));
  // A port another server already holds fails to bind rather than being
  // shared with it.
  options.append(py::make_tuple("grpc.so_reuseport", 0));
  return options;
}

}  // namespace
