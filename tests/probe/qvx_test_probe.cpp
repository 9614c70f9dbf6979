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
      .attr("label", qvx::property(qvx::function("label", [](py::object) { return py::str("hooks"); })))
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

  // Registered daemon threads in the three waiting shapes: blocked in a
  // Python call, asleep, and busy between checkpoints. Each body holds
  // Python objects in its frames while it waits.
  m.def("start_waiters", [](py::object q, py::object work) {
    py::list threads;
    threads.append(qvx::start_thread([q]() {
      py::object get = q.attr("get");
      for (;;) {
        py::object item = qvx::call_blocking(get);
        item.attr("append")(py::str("seen"));
      }
    }, true, "probe-blocked"));
    threads.append(qvx::start_thread([]() {
      py::list held;
      for (;;) {
        held.append(py::str("tick"));
        qvx::sleep(0.05);
        if (py::len(held) > 100) held = py::list();
      }
    }, true, "probe-asleep"));
    threads.append(qvx::start_thread([work]() {
      for (;;) {
        qvx::checkpoint();
        py::object r = work();
      }
    }, true, "probe-busy"));
    return threads;
  });
}
