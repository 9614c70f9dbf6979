// SingletonMeta: the metaclass of the package's process singletons. The first
// call of a class makes its one instance (running __init__ once); every later
// call returns that instance.
#include <qvx/support.hpp>

PYBIND11_MODULE(singleton, m) {
  m.doc() = "Metaclass of process singletons.";

  qvx::ClassBuilder(m, "SingletonMeta")
      .base(reinterpret_cast<PyObject*>(&PyType_Type))
      .doc("Metaclass: one instance per class, made on the first call.")
      .method("__call__", [](py::object cls, py::args args, py::kwargs kwargs) -> py::object {
        // Each class keeps its own instance in its own __dict__ (a subclass
        // does not share its base's instance).
        py::object own = cls.attr("__dict__");
        if (own.contains("_singleton_instance")) return own["_singleton_instance"];
        py::object type_call = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type)).attr("__call__");
        py::object instance = type_call(cls, *args, **kwargs);
        py::setattr(cls, "_singleton_instance", instance);
        return instance;
      })
      .finish();
}
