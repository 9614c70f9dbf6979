/*
 * Builds pydantic model classes from C++, with small helpers that subscript generics of a lazily
 * imported `typing`. ModelBuilder gathers field annotations and config entries and sets defaults
 * and other attributes on the wrapped builder; `finish` must come last, as it writes
 * `__annotations__` and `model_config` before making the class.
 */
#include "qvx/models.hpp"

namespace qvx {
namespace {
LazyModule g_typing("typing");
LazyModule g_pydantic("pydantic");
}  // namespace

py::object typing(const char* name, py::handle arg) {
  return g_typing.attr(name)[arg];
}
// Two arguments are passed as one tuple, so `typing("Dict", k, v)` gives `Dict[k, v]`.
py::object typing(const char* name, py::handle arg1, py::handle arg2) {
  return g_typing.attr(name)[py::make_tuple(arg1, arg2)];
}
py::object typing(const char* name) { return g_typing.attr(name); }

ModelBuilder::ModelBuilder(py::module_ module, const char* name, py::object base)
    : builder_(std::move(module), name) {
  // With a null `base`, the class derives from pydantic's BaseModel.
  builder_.base(base ? base : g_pydantic.attr("BaseModel"));
}

ModelBuilder& ModelBuilder::field(const char* name, py::object annotation, py::object default_value) {
  annotations_[name] = std::move(annotation);
  builder_.attr(name, std::move(default_value));
  return *this;
}

// Only the annotation is recorded, with no class attribute, so pydantic sees the field as having
// no default.
ModelBuilder& ModelBuilder::required(const char* name, py::object annotation) {
  annotations_[name] = std::move(annotation);
  return *this;
}

ModelBuilder& ModelBuilder::config(const char* key, py::object value) {
  config_[key] = std::move(value);
  has_config_ = true;
  return *this;
}

ModelBuilder& ModelBuilder::attr(const char* name, py::object value) {
  builder_.attr(name, std::move(value));
  return *this;
}

ModelBuilder& ModelBuilder::doc(const char* d) {
  builder_.doc(d);
  return *this;
}

py::object ModelBuilder::finish(bool export_to_module) {
  builder_.attr("__annotations__", annotations_);
  // `model_config` is set only after some `config` call, with the collected keys as keyword
  // arguments.
  if (has_config_) builder_.attr("model_config", g_pydantic.attr("ConfigDict")(**config_));
  return builder_.finish(export_to_module);
}

}  // namespace qvx
