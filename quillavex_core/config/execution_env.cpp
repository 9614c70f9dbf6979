// The execution environment of a run.
#include <qvx/support.hpp>

PYBIND11_MODULE(execution_env, m) {
  py::object any = qvx::typing("Any");

  // `init` defaults to an empty mapping; every model gets its own copy.
  qvx::ModelBuilder(m, "ExecutionEnvConfig")
      .field("name", py::type::of(py::str()), py::str("quillavex"))
      .field("init", qvx::typing("Dict", any, any), py::dict())
      .finish();
}
