// C-level entries that some of the package's modules offer to the others on
// the step path, handed over as capsules (module attributes) so that no
// Python call is made for them.
//
//   quillavex_core.utils.serializer._encode_api          EncodeApi
//   quillavex_core.utils.deserializer._decode_api        DecodeApi
//   quillavex_core.singletons.telemetry_sink._sink_api   SinkApi
#pragma once

#include <pybind11/pybind11.h>
#include <qvx/wire.hpp>

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

namespace qvx {

// The value encoder's writer of wire bytes. `write_wire(v, out)` appends to
// `out` the fields of the DataType that `serialize(v)` gives and returns 1,
// for the values whose encoding runs no code of the user's (plain values,
// NumPy scalars, raw arrays, and tuples and text-keyed dicts of them); it
// returns 0 for any other value, leaving `out` to be discarded, and -1 with
// the error set on failure. Use it only while `Serializer.serialize` is
// still `serialize`.
struct EncodeApi {
  PyObject* serialize;
  int (*write_wire)(PyObject* v, std::string* out);
};

// The value decoder's reading of wire bytes as a peer sent them.
// `decode_wire(blob, begin, end)` decodes the DataType at [begin, end) inside
// the byte string `blob` (which arrays may view) and returns it, or returns
// null with no error set when it leaves the value to the message path: bytes
// a message parser would refuse or read otherwise, values whose decoding
// would run other code or log, any error, and any time while
// `Deserializer.deserialize` or `deserialize_datatype` is replaced.
struct DecodeApi {
  PyObject* (*decode_wire)(PyObject* blob, const char* begin, const char* end);
};

// Appends the field `number` holding the DataType that `serialize(v)` gives,
// through `api.write_wire`; false when `v` is not a value it writes.
inline bool put_encoded(const EncodeApi& api, std::string& out, uint32_t number, PyObject* v) {
  return wire::put_nested(out, number, [&](std::string& body) {
    int written = api.write_wire(v, &body);
    if (written < 0) throw pybind11::error_already_set();
    return written == 1;
  });
}

// The message class `cls` parsed from `wire` (cls.FromString(wire)).
inline pybind11::object parse_message(pybind11::handle cls, const std::string& wire) {
  static PyObject* from = nullptr;  // kept for the process
  if (from == nullptr && (from = PyUnicode_InternFromString("FromString")) == nullptr)
    throw pybind11::error_already_set();
  pybind11::bytes data(wire.data(), wire.size());
  PyObject* message = PyObject_CallMethodOneArg(cls.ptr(), from, data.ptr());
  if (message == nullptr) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::object>(message);
}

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
