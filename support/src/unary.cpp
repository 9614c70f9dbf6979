#include "qvx/unary.hpp"

#include "qvx/function.hpp"

namespace qvx {
namespace {

// The checks of a call to a Python function `def name(param)`, in the order
// the interpreter makes them. `key_at(i)` gives the i-th keyword's name.
template <class KeyAt>
bool check_call(const char* name, const char* param, Py_ssize_t nargs, Py_ssize_t nkw, KeyAt key_at,
                Py_ssize_t* param_kw) {
  *param_kw = -1;
  if (nargs > 1) {
    PyErr_Format(PyExc_TypeError, "%s() takes 1 positional argument but %zd were given", name, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    PyObject* key = key_at(i);
    if (PyUnicode_CompareWithASCIIString(key, param) != 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name, key);
      return false;
    }
    if (nargs == 1 || *param_kw >= 0) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", name, param);
      return false;
    }
    *param_kw = i;
  }
  if (nargs == 0 && *param_kw < 0) {
    PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'", name, param);
    return false;
  }
  return true;
}

}  // namespace

PyObject* bind_unary(const char* name, const char* param, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  Py_ssize_t at;
  if (!check_call(name, param, nargs, nkw, [&](Py_ssize_t i) { return PyTuple_GET_ITEM(kwnames, i); }, &at))
    return nullptr;
  return at < 0 ? args[0] : args[nargs + at];
}

py::object unary_static(const char* name, const char* param, UnaryBody body, py::object annotations) {
  FunctionSpec spec;
  spec.name = name;
  spec.bind = false;
  // As a Python function, it has annotations, empty when none are declared.
  spec.annotations = annotations ? std::move(annotations) : py::dict();
  std::string fname = name;
  std::string pname = param;
  py::object fn = make_function(std::move(spec), [fname, pname, body = std::move(body)](py::args a, py::kwargs k) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(a.ptr());
    py::list keys, values;
    for (auto item : k) {
      keys.append(item.first);
      values.append(item.second);
    }
    Py_ssize_t at;
    if (!check_call(fname.c_str(), pname.c_str(), nargs, PyList_GET_SIZE(keys.ptr()),
                    [&](Py_ssize_t i) { return PyList_GET_ITEM(keys.ptr(), i); }, &at))
      throw py::error_already_set();
    return body(at < 0 ? PyTuple_GET_ITEM(a.ptr(), 0) : PyList_GET_ITEM(values.ptr(), at));
  });
  PyObject* sm = PyStaticMethod_New(fn.ptr());
  if (sm == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(sm);
}

}  // namespace qvx
