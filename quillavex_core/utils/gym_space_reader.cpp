// The space-message reader: `GymSpaceReader` turns the space messages of the
// simulator protocol into Gymnasium spaces. It reads spaces only; value
// messages are refused.
#include <qvx/spaces.hpp>
#include <qvx/support.hpp>
#include <qvx/unary.hpp>

namespace {

constexpr const char* kClass = "GymSpaceReader";

qvx::spaces::Reader g_reader{py::handle(), kClass, "unwrap_space"};

py::object global(const char* name) { return qvx::module_global(g_reader.module, name); }

// deserialize(data): a `Space` wrapper or one of the nine kind messages.
py::object deserialize(py::handle data) {
  const char* op = nullptr;
  int is = PyObject_IsInstance(data.ptr(), global("proto").attr("Space").ptr());
  if (is < 0) throw py::error_already_set();
  if (is) op = "unwrap_space";
  if (op == nullptr) op = qvx::spaces::kind_reader(g_reader, data);
  if (op == nullptr) qvx::raise_value("[Deserializer] Unsupported type: " + qvx::str_of(py::type::handle_of(data)));
  return qvx::spaces::call(g_reader, op, data);
}

}  // namespace

PYBIND11_MODULE(gym_space_reader, m) {
  m.doc() = "Reader of space messages into Gymnasium spaces.";
  // Imported when the module is loaded, in this order.
  m.attr("gym_space") = py::module_::import("gymnasium.spaces");
  m.attr("np") = py::module_::import("numpy");
  m.attr("proto") = py::module_::import("quillavex_core.proto.quillavex.v1.main_pb2");
  g_reader.module = m;

  qvx::ClassBuilder b(m, kClass);
  b.doc("Reads space messages into Gymnasium spaces.");
  b.attr("unwrap_space",
         qvx::unary_static("unwrap_space", "space", [](py::handle s) { return qvx::spaces::unwrap(g_reader, s); }));
  b.attr("deserialize", qvx::unary_static("deserialize", "data", [](py::handle d) { return deserialize(d); }));
  qvx::spaces::add_kind_readers(b, g_reader);
  b.finish();
}
