// Test-only module: classes made with the support library, so the tests can
// check the class builder's promises on their own.
#include <qvx/support.hpp>

PYBIND11_MODULE(qvx_test_probe, m) {
  py::object abc_meta = qvx::import_attr("abc", "ABCMeta");

  qvx::ClassBuilder(m, "Hooks")
      .meta(abc_meta)
      .attr("act", qvx::abstract_noop("act"))
      .attr("observe", qvx::abstract_noop("observe"))
      .method("run", [](py::object self, py::object x) { return self.attr("act")(x); })
      .staticmethod("twice", [](py::object x) { return x.attr("__mul__")(2); })
      .finish();

  qvx::make_str_enum(m, "Color", {{"RED", "red"}, {"DARK_BLUE", "dark-blue"}});

  m.def("exact_dict", [](py::object d) {
    qvx::require_exact(d, &PyDict_Type, "d", "dict");
    return true;
  });
  m.def("guarded", [](py::object fn) {
    return qvx::catch_exception([&]() -> py::object { return fn(); },
                                [](py::object err) -> py::object {
                                  // The caught error is the one being handled here.
                                  return py::object(qvx::import_attr("sys", "exc_info")()[py::int_(1)]).is(err)
                                             ? py::str("handled") : py::str("not handled");
                                });
  });
  m.def("raise_while_handling", [](py::object fn) {
    return qvx::catch_exception([&]() -> py::object { return fn(); },
                                [](py::object) -> py::object { qvx::raise_general("second"); });
  });
  m.def("make_decorated", [](py::object wrapped) {
    qvx::FunctionSpec spec;
    spec.name = "wrapper";
    py::object fn = qvx::make_function(spec, [wrapped](py::args a, py::kwargs k) {
      return wrapped(*a, **k);
    });
    qvx::update_wrapper(fn, wrapped);
    return fn;
  });
  m.def("sleep", &qvx::sleep);
}
