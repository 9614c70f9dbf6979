// Settings of the Kubernetes compute target (a run handed to the cluster).
#include <qvx/support.hpp>

PYBIND11_MODULE(deploy_target_kubernetes, m) {
  py::object str_t = py::type::of(py::str());
  py::object opt_str = qvx::typing("Optional", str_t);

  // Only image is required. The two namespaces default to quillavex-train and quillavex-sims,
  // is_dev defaults to false, and output_dir, project_id and org_id default to None.
  qvx::ModelBuilder(m, "DeployTargetKubernetesConfig")
      .required("image", str_t)
      .field("namespace", str_t, py::str("quillavex-train"))
      .field("namespace_sims", str_t, py::str("quillavex-sims"))
      .field("is_dev", py::type::of(py::bool_(false)), py::bool_(false))
      .field("output_dir", opt_str, py::none())
      .field("project_id", opt_str, py::none())
      .field("org_id", opt_str, py::none())
      .finish();
}
