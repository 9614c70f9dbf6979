#include "qvx/unary.hpp"

#include "qvx/arguments.hpp"

namespace qvx {
namespace {

struct UnaryData {
  std::string name;
  std::string param;
  UnaryBody body;
};

PyObject* call_unary(PyObject* fn, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  const auto* d = static_cast<const UnaryData*>(function_data(fn));
  PyObject* arg = bind_unary(d->name.c_str(), d->param.c_str(), args, PyVectorcall_NARGS(nargsf), kwnames);
  if (arg == nullptr) return nullptr;
  return at_c_boundary([&] { return d->body(arg).release().ptr(); });
}

py::object as_static(py::object fn) {
  PyObject* sm = PyStaticMethod_New(fn.ptr());
  if (sm == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(sm);
}

}  // namespace

PyObject* bind_unary(const char* name, const char* param, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  if (nargs == 1 && kwnames == nullptr) return args[0];  // the common call
  PyObject* out = nullptr;
  return bind_call(name, &param, 1, 1, args, nargs, kwnames, &out) ? out : nullptr;
}

py::object unary_static(const char* name, const char* param, UnaryBody body, py::object annotations) {
  FunctionSpec spec;
  spec.name = name;
  spec.bind = false;
  spec.params = param;
  spec.annotations = annotations ? std::move(annotations) : py::dict();
  // Made once per operation when its class is built; kept for the process.
  const auto* data = new UnaryData{name, param, std::move(body)};
  return as_static(make_vector_function(std::move(spec), &call_unary, data));
}

namespace detail {
py::object unary_function(const UnaryOp& op, VectorBody body, py::handle self, py::handle module) {
  FunctionSpec spec;
  spec.name = op.name;
  spec.bind = false;
  spec.params = op.param;
  spec.doc = op.doc ? py::object(py::str(op.doc)) : py::object(py::none());
  spec.captures = py::make_tuple(self);
  if (module) spec.module = py::str(module).cast<std::string>();
  py::object fn = make_vector_function(std::move(spec), body);
  // Named as the class's attribute when the holder is the class itself.
  if (PyType_Check(self.ptr())) {
    fn.attr("__qualname__") = py::str(self.attr("__qualname__")) + py::str(".") + py::str(op.name);
    if (!module) fn.attr("__module__") = self.attr("__module__");
  }
  return as_static(std::move(fn));
}
}  // namespace detail

}  // namespace qvx
