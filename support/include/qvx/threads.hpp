// Threads and waiting.
//
// Threads are `threading.Thread` objects whose target is C++. At interpreter
// exit CPython ends daemon threads with a forced unwind
// (abi::__forced_unwind); it must never be swallowed: every catch (...) in
// code that can run on such a thread rethrows it first (QVX_RETHROW_UNWIND).
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <functional>
#include <string>

#include "qvx/core.hpp"

// Put first in a handler list that ends with catch (...).
#define QVX_RETHROW_UNWIND \
  catch (abi::__forced_unwind&) { throw; }

namespace qvx {

// Creates and starts a threading.Thread running `target` (GIL held while it
// runs; release it around blocking work). Returns the Thread object.
py::object start_thread(std::function<void()> target, bool daemon, const std::string& name = "");

// Creates (without starting) a threading.Thread around a Python callable.
py::object make_thread(py::object target, bool daemon, const std::string& name = "");

// Sleeps through time.sleep, so the GIL is released and interpreter exit
// ends a daemon thread cleanly.
void sleep(double seconds);

}  // namespace qvx
