// AttributeMap: a dict whose entries are also read and written as attributes.
// Reading an attribute that ordinary lookup does not find reads the entry of
// that name (a missing one raises KeyError); assigning an attribute stores an
// entry. Both hooks are dict's own item operations.
#include <qvx/support.hpp>

PYBIND11_MODULE(attribute_map, m) {
  m.doc() = "Mapping with attribute access to its entries.";

  py::object dict_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));

  qvx::ClassBuilder(m, "AttributeMap")
      .base(dict_type)
      .attr("__getattr__", dict_type.attr("__getitem__"))
      .attr("__setattr__", dict_type.attr("__setitem__"))
      // Pickling and copying ask for __getstate__ by attribute; without an
      // answer of its own the look-up would fall through to the entries and
      // fail with KeyError. The entries travel as the dict's items; the
      // instance's own __dict__ (normally empty) is the state.
      .method("__getstate__", [](py::object self) -> py::object {
        py::object own = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(self.ptr(), nullptr));
        if (!own) throw py::error_already_set();
        if (py::len(own) == 0) return py::none();
        return own;
      })
      .finish();
}
