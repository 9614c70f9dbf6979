// The client factory: `make` gives the simulator pool the client of one
// simulator, connected to its address and ready for `init`.
#include <qvx/support.hpp>

namespace {

PyObject* g_self = nullptr;  // this module, kept for the life of the process

}  // namespace

PYBIND11_MODULE(client, m) {
  m.doc() = "The client factory of the simulator pool.";
  g_self = m.ptr();
  Py_INCREF(g_self);

  // Looked up at call time, so a replaced client class is the one made.
  m.attr("SimLink") = py::module_::import("quillavex_core.grpc.client.sim_link").attr("SimLink");

  qvx::FunctionSpec spec;
  spec.name = "make";
  spec.module = "quillavex_core.grpc.client.client";
  spec.bind = false;
  spec.params = "run_id, sim_id, env_id, address, env_init";
  spec.doc = py::str(
      "Returns the client of the simulator at `address`, with its channel open;\n"
      "`env_id` names the environment and `env_init` is sent with Make by the\n"
      "client's `init`.");
  m.attr("make") = qvx::make_function(spec, [](py::args a, py::kwargs k) {
    auto v = qvx::bind_arguments("make", a, k, {{"run_id"}, {"sim_id"}, {"env_id"}, {"address"}, {"env_init"}});
    return qvx::module_global(g_self, "SimLink")(v[0], v[1], v[2], v[3], v[4]);
  });
}
