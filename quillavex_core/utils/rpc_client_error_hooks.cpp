// Process exception hook for a simulator client process: once
// handle_global_exception is called, an error that nothing caught is reported
// in one short console line instead of the interpreter's traceback. Installing
// it prints nothing.
#include "rpc_error_hooks.hpp"

PYBIND11_MODULE(rpc_client_error_hooks, m) {
  m.doc() = "An exception hook that reports uncaught errors of a simulator client process in one line.";
  qvx::rpc_hooks::bind_error_hooks(m, "quillavex_core.utils.rpc_client_error_hooks", {});
}
