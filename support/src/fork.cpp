#include "qvx/fork.hpp"

#include "qvx/function.hpp"

namespace qvx {

void at_fork_in_child(const char* module, const char* name, std::function<void()> body) {
  py::object reg = py::getattr(py::module_::import("os"), "register_at_fork", py::none());
  if (reg.is_none()) return;  // a platform without fork
  FunctionSpec spec;
  spec.name = name;
  spec.module = module;
  spec.params = "";
  spec.bind = false;
  py::object hook = make_function(std::move(spec), [body = std::move(body)](py::args, py::kwargs) {
    body();
    return py::object(py::none());
  });
  reg(py::arg("after_in_child") = hook);
}

}  // namespace qvx
