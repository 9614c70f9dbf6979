// Tells whether a callable is a coroutine function, also for coroutine
// functions compiled into extension modules, which the `inspect` module does
// not recognise.
#include <qvx/support.hpp>

namespace {

qvx::LazyModule g_self("quillavex_core.utils.coroutine_check");

py::bool_ is_coroutine(py::object fn) {
  py::object flags = fn.attr("__code__").attr("co_flags");
  py::object flag = flags & g_self.attr("CO_COROUTINE");
  if (py::bool_(flag)) return py::bool_(true);
  // Marker attribute of callables that are coroutine functions by declaration.
  py::object marker;
  try {
    marker = fn.attr("_is_coroutine");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    return py::bool_(false);
  }
  return py::bool_(marker);
}

}  // namespace

PYBIND11_MODULE(coroutine_check, m) {
  m.doc() = "Coroutine-function test that reads the code object's flags.";

  m.attr("CO_COROUTINE") = py::module_::import("inspect").attr("CO_COROUTINE");
  qvx::def(m, "is_coroutine", &is_coroutine, py::arg("fn"),
        "True when `fn`'s code object carries the coroutine flag, or else when\n"
        "`fn` has a true `_is_coroutine` attribute. An object without `__code__`\n"
        "raises AttributeError.");
}
