// Decorator that hands the exceptions of a method to a handler method of the
// same object.
#include <qvx/arguments.hpp>
#include <qvx/support.hpp>

#include <utility>

namespace {

constexpr const char* kModule = "quillavex_core.decorators.trap_exception";

constexpr const char* kHelp =
    "Exception trapping for methods.\n"
    "\n"
    "Add the decorator ``trap_exception`` (called with or without ``method``) to a\n"
    "method. As soon as the method raises an exception, the handler method named\n"
    "by ``method`` (default \"handle_exception\") is called on the same object with\n"
    "the exception, and the decorated call returns None. An object without such\n"
    "a handler gets the exception back unchanged.\n"
    "\n"
    "Example::\n"
    "\n"
    "    class Worker:\n"
    "        @trap_exception(method=\"handle_exception\")\n"
    "        def __init__(self):\n"
    "            raise ValueError(\"cannot start\")\n"
    "\n"
    "        def handle_exception(self, e):\n"
    "            print(e)\n"
    "\n"
    "    class OtherWorker(Worker):\n"
    "        @trap_exception()\n"
    "        def __init__(self):\n"
    "            raise ValueError(\"cannot start either\")\n";

qvx::FunctionSpec spec_of(const char* name, const char* qualname) {
  qvx::FunctionSpec spec;
  spec.name = name;
  spec.qualname = qualname;
  spec.module = kModule;
  return spec;
}

// True when `self` has the attribute `method`; a look-up that fails with an
// error derived from Exception counts as no attribute.
bool has_handler(const py::object& self, const py::object& method) {
  if (!PyUnicode_Check(method.ptr())) qvx::raise_type("hasattr(): attribute name must be string");
  PyObject* found = PyObject_GetAttr(self.ptr(), method.ptr());
  if (found != nullptr) {
    Py_DECREF(found);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  PyErr_Clear();
  return false;
}

py::object call_trapped(const py::object& func, const py::object& method, py::args a, py::kwargs k) {
  // def wrapped(self, *args, **kwargs)
  // A copy: `self` given by keyword is taken out of it, never out of the
  // caller's own mapping.
  py::dict kwargs = py::reinterpret_steal<py::dict>(PyDict_Copy(k.ptr()));
  if (!kwargs) throw py::error_already_set();
  py::object self;
  if (a.size() >= 1) {
    if (kwargs.contains("self")) qvx::raise_type("wrapped() got multiple values for argument 'self'");
    self = a[0];
  } else if (kwargs.contains("self")) {
    self = kwargs["self"];
    PyDict_DelItemString(kwargs.ptr(), "self");
  } else {
    qvx::raise_type("wrapped() missing 1 required positional argument: 'self'");
  }
  py::tuple args(a.size() > 0 ? a.size() - 1 : 0);
  for (size_t i = 1; i < a.size(); ++i) args[i - 1] = a[i];

  try {
    return func(self, *args, **kwargs);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::object err = e.value();
    {
      // The trapped exception is being handled: whatever the handler raises
      // gets it as its context.
      qvx::HandlingScope scope(err);
      if (has_handler(self, method)) {
        self.attr(method)(err);
        return py::none();
      }
    }
    throw;  // no handler: the same exception object goes on
  }
}

py::object make_decorator(py::object method);

// The decorator and the wrapper keep their objects in their captures, where
// the garbage collector sees them (a trapped method of a local class that
// calls super() is collected with its class). Both pickle as the calls that
// make them, so a class with a trapped method pickles by value.
py::object make_wrapped(py::object func, py::object method) {
  qvx::FunctionSpec spec = spec_of("wrapped", "trap_exception.<locals>.decorator.<locals>.wrapped");
  spec.params = "self, *args, **kwargs";
  spec.rebuild = py::make_tuple(make_decorator(method), py::make_tuple(func));
  spec.captures = py::make_tuple(std::move(func), std::move(method));
  return qvx::make_function(std::move(spec), [](const py::tuple& c, py::args a, py::kwargs k) {
    return call_trapped(c[0], c[1], std::move(a), std::move(k));
  });
}

py::object make_decorator(py::object method) {
  qvx::FunctionSpec spec = spec_of("decorator", "trap_exception.<locals>.decorator");
  spec.params = "func";
  spec.rebuild = py::make_tuple(py::module_::import(kModule).attr("trap_exception"), py::make_tuple(method));
  spec.captures = py::make_tuple(std::move(method));
  return qvx::make_function(std::move(spec), [](const py::tuple& c, py::args a, py::kwargs k) {
    auto v = qvx::bind_arguments("decorator", a, k, {{"func"}});
    return make_wrapped(v[0], c[0]);
  });
}

}  // namespace

PYBIND11_MODULE(trap_exception, m) {
  m.doc() = kHelp;

  qvx::FunctionSpec spec = spec_of("trap_exception", "trap_exception");
  spec.params = "method";
  spec.defaults = py::make_tuple("handle_exception");
  spec.doc = py::str(
      "Returns a decorator for methods: an exception (derived from Exception)\n"
      "raised by the method is handed to `getattr(self, method)` when the object\n"
      "has that attribute, and the call returns None; otherwise it is raised again.");
  m.attr("trap_exception") = qvx::make_function(std::move(spec), [](py::args a, py::kwargs k) {
    auto v = qvx::bind_arguments("trap_exception", a, k, {{"method", py::str("handle_exception")}});
    return make_decorator(v[0]);
  });
}
