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
  spec.doc = py::str(
      "Returns the client of the simulator at `address`, with its channel open;\n"
      "`env_id` names the environment and `env_init` is sent with Make by the\n"
      "client's `init`.");
  py::object make = qvx::make_function(spec, [](py::args a, py::kwargs k) {
    auto v = qvx::bind_arguments("make", a, k, {{"run_id"}, {"sim_id"}, {"env_id"}, {"address"}, {"env_init"}});
    py::object cls = py::reinterpret_borrow<py::object>(g_self).attr("SimLink");
    return cls(v[0], v[1], v[2], v[3], v[4]);
  });
  py::object parameter = py::module_::import("inspect").attr("Parameter");
  py::list params;
  for (const char* name : {"run_id", "sim_id", "env_id", "address", "env_init"})
    params.append(parameter(name, parameter.attr("POSITIONAL_OR_KEYWORD")));
  make.attr("__signature__") = py::module_::import("inspect").attr("Signature")(params);
  m.attr("make") = make;
}
