#include "qvx/unary.hpp"

#include "qvx/arguments.hpp"
#include "qvx/function.hpp"

namespace qvx {
PyObject* bind_unary(const char* name, const char* param, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  PyObject* out = nullptr;
  return bind_call(name, &param, 1, 1, args, nargs, kwnames, &out) ? out : nullptr;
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
    return body(bind_arguments(fname.c_str(), a, k, {{pname.c_str()}})[0]);
  });
  PyObject* sm = PyStaticMethod_New(fn.ptr());
  if (sm == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(sm);
}

}  // namespace qvx
