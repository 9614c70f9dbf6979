// Process exception hook for a simulator server process: once
// handle_global_exception is called, an error that nothing caught is reported
// in one short console line instead of the interpreter's traceback.
// Installing it prints "handle", and the hook prints "Handling exception"
// before the error's line.
#include "rpc_error_hooks.hpp"

PYBIND11_MODULE(rpc_server_error_hooks, m) {
  m.doc() = "An exception hook that reports uncaught errors of a simulator server process in one line.";
  qvx::rpc_hooks::bind_error_hooks(m, "quillavex_core.utils.rpc_server_error_hooks",
                                   {"handle", "Handling exception"});
}
