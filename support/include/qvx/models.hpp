// Typed models: pydantic v2 model classes built from C++.
//
//   auto cls = qvx::ModelBuilder(m, "DeployTargetDocker")
//                  .field("image", qvx::typing("Optional", py::str().get_type()), py::none())
//                  .field("port", py::int_().get_type(), py::int_(1337))
//                  .config("extra", py::str("allow"))
//                  .finish();
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "qvx/classes.hpp"

namespace qvx {

// typing.<name>[args...], e.g. typing("Optional", str) or typing("Dict", str, Any).
py::object typing(const char* name, py::handle arg);
py::object typing(const char* name, py::handle arg1, py::handle arg2);
// typing.<name> itself (Any, ...).
py::object typing(const char* name);

class ModelBuilder {
 public:
  // Base defaults to pydantic.BaseModel.
  ModelBuilder(py::module_ module, const char* name, py::object base = py::object());

  // A field with an annotation and a default; `required` fields have no default.
  ModelBuilder& field(const char* name, py::object annotation, py::object default_value);
  ModelBuilder& required(const char* name, py::object annotation);
  // One entry of model_config.
  ModelBuilder& config(const char* key, py::object value);
  // Any other namespace entry (methods, validators, computed fields).
  ModelBuilder& attr(const char* name, py::object value);
  template <class F, class... Extra>
  ModelBuilder& method(const char* name, F&& f, Extra&&... extra) {
    return attr(name, qvx::method(name, std::forward<F>(f), std::forward<Extra>(extra)...));
  }
  ModelBuilder& doc(const char* d);

  py::object finish(bool export_to_module = true);

 private:
  ClassBuilder builder_;
  py::dict annotations_;
  py::dict config_;
  bool has_config_ = false;
};

}  // namespace qvx
