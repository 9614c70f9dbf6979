// Text patterns of class records.
#include <qvx/support.hpp>

namespace {

qvx::LazyModule g_re("re");

// The class-source entry of a printed class record (one line at most).
constexpr const char* kClsSrcPattern = "'cls_src': '(.*)'";

py::object remove_cls_src(py::object data) {
  qvx::require_exact(data, &PyUnicode_Type, "data", "str");
  return g_re.attr("sub")(kClsSrcPattern, "", data);
}

}  // namespace

PYBIND11_MODULE(pattern_tools, m) {
  m.doc() = "Text patterns of class records.";

  qvx::def(m, "remove_cls_src", &remove_cls_src, py::arg("data"),
        "Removes the class-source entry ('cls_src': '...') of class records from\n"
        "the printed form of a mapping and returns the new text. On each line the\n"
        "removal runs from the key to the last single quote of that line.");
}
