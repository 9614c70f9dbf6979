// Settings of the local compute target: a simulator the user started.
#include <qvx/support.hpp>

PYBIND11_MODULE(deploy_target_local, m) {
  qvx::ModelBuilder(m, "DeployTargetLocalConfig")
      .required("address", py::type::of(py::str()))
      .finish();
}
