// C-level entries that some of the package's modules offer to the others on
// the step path, handed over as capsules (module attributes) so that no
// Python call is made for them.
//
//   quillavex_core.utils.serializer._encode_api          EncodeApi
//   quillavex_core.singletons.telemetry_sink._sink_api   SinkApi
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <utility>

namespace qvx {

// The value encoder's form that writes a value into a given DataType.
// `in_place(v)` tells whether a value's DataType holds no map and is written
// without running any code of the user's (a copy gives map entries another
// order than they were written in, and the copy's order is what the wire
// carries). `encode_into(v, into)` does what the original `serialize` does,
// except that a value written as a DataType is written into the empty
// DataType `into`, which is then the result (a new reference; null with the
// error set on failure). Use both only while `Serializer.serialize` is still
// `serialize`.
struct EncodeApi {
  PyObject* serialize;
  bool (*in_place)(PyObject* v);
  PyObject* (*encode_into)(PyObject* v, PyObject* into);
};

// The run-event sink's test of whether `sink(...)` on `obj` would do nothing
// but return (the package's own sink with no broker client). Never fails.
struct SinkApi {
  bool (*idle)(PyObject* obj);
};

// The entry table held by `module.attr` (a capsule named "module.attr"),
// kept for the process.
template <class Api>
const Api* import_api(const char* module, const char* attr) {
  std::string name = std::string(module) + "." + attr;
  pybind11::object capsule = pybind11::module_::import(module).attr(attr);
  auto* api = static_cast<const Api*>(PyCapsule_GetPointer(capsule.ptr(), name.c_str()));
  if (api == nullptr) throw pybind11::error_already_set();
  return api;
}

// Publishes `api` (kept for the process) as `module.attr`.
template <class Api>
void export_api(pybind11::module_& module, const char* attr, const Api* api) {
  static_assert(std::is_trivially_destructible_v<Api>);
  std::string name = std::string(PyModule_GetName(module.ptr())) + "." + attr;
  // The capsule's name must outlive it: the process keeps it.
  const char* kept = (new std::string(std::move(name)))->c_str();
  PyObject* capsule = PyCapsule_New(const_cast<Api*>(api), kept, nullptr);
  if (capsule == nullptr) throw pybind11::error_already_set();
  module.attr(attr) = pybind11::reinterpret_steal<pybind11::object>(capsule);
}

}  // namespace qvx
