// Unpacking as the interpreter does it for `a, b, ... = value`.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "qvx/core.hpp"

namespace qvx {

// The `n` items of `value`, or the interpreter's error ("not enough values to
// unpack (expected 4, got 3)", "too many values to unpack (expected 4)",
// "cannot unpack non-iterable int object"). An iterator is read no further
// than the one item too many.
inline std::vector<py::object> unpack(py::handle value, size_t n) {
  std::vector<py::object> items;
  items.reserve(n);
  if (PyTuple_CheckExact(value.ptr()) || PyList_CheckExact(value.ptr())) {
    size_t size = static_cast<size_t>(PySequence_Fast_GET_SIZE(value.ptr()));
    if (size < n) {
      raise_value("not enough values to unpack (expected " + std::to_string(n) + ", got " + std::to_string(size) + ")");
    }
    if (size > n) raise_value("too many values to unpack (expected " + std::to_string(n) + ")");
    PyObject** held = PySequence_Fast_ITEMS(value.ptr());
    for (size_t i = 0; i < n; ++i) items.push_back(py::reinterpret_borrow<py::object>(held[i]));
    return items;
  }
  PyObject* it = PyObject_GetIter(value.ptr());
  if (it == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value.ptr())->tp_iter == nullptr &&
        !PySequence_Check(value.ptr())) {
      PyErr_Clear();
      raise_type("cannot unpack non-iterable " + type_name(value) + " object");
    }
    throw py::error_already_set();
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  for (size_t i = 0; i < n; ++i) {
    PyObject* item = PyIter_Next(it);
    if (item == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      raise_value("not enough values to unpack (expected " + std::to_string(n) + ", got " + std::to_string(i) + ")");
    }
    items.push_back(py::reinterpret_steal<py::object>(item));
  }
  PyObject* extra = PyIter_Next(it);
  if (extra != nullptr) {
    Py_DECREF(extra);
    raise_value("too many values to unpack (expected " + std::to_string(n) + ")");
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return items;
}

}  // namespace qvx
