// The kinds of compute target a run can use.
#include <qvx/support.hpp>

PYBIND11_MODULE(deploy_target_enum, m) {
  qvx::make_str_enum(m, "DeployTargetEnum",
                     {
                         {"LOCAL", "local"},
                         {"DOCKER", "docker"},
                         {"KUBERNETES", "kubernetes"},
                         {"KUBERNETES_JOB", "kubernetes_job"},
                     });
}
