// Settings of the Docker compute target and its image registry login.
#include <qvx/support.hpp>

PYBIND11_MODULE(deploy_target_docker, m) {
  py::object str_t = py::type::of(py::str());

  py::object registry = qvx::ModelBuilder(m, "DeployTargetDockerRegistryConfig")
                            .required("username", str_t)
                            // A secret: required like the others, but kept out of the printed form.
                            .field("password", str_t, qvx::import_attr("pydantic", "Field")(py::arg("repr") = false))
                            .required("url", str_t)
                            .finish();

  qvx::ModelBuilder(m, "DeployTargetDockerConfig")
      .required("image", str_t)
      .field("registry", qvx::typing("Optional", registry), py::none())
      .finish();
}
