// Settings of the Kubernetes job compute target: a run inside the cluster
// whose simulators are Pods.
#include <qvx/support.hpp>

PYBIND11_MODULE(deploy_target_kubernetes_job, m) {
  py::object str_t = py::type::of(py::str());

  qvx::ModelBuilder(m, "DeployTargetKubernetesJobConfig")
      .required("image", str_t)
      .field("regcred", qvx::typing("Optional", str_t), py::none())
      .field("namespace", str_t, py::str("quillavex-train"))
      .field("namespace_sims", str_t, py::str("quillavex-sims"))
      .field("port_forward", py::type::of(py::bool_(false)), py::bool_(false))
      .finish();
}
