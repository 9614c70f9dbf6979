// The one text of a wait for a gRPC channel that gave up: every place that
// waits for a channel to become ready (a client's constructor, the pool
// attaching a client) says the same thing, with the bound it used.
#pragma once

#include "qvx/core.hpp"

#include <string>

namespace qvx {

// "timed out after N s waiting for ADDRESS".
inline std::string channel_wait_timed_out(py::handle seconds, py::handle address) {
  return "timed out after " + str_of(seconds) + " s waiting for " + str_of(address);
}

}  // namespace qvx
