#include "qvx/core.hpp"

namespace qvx {

py::handle LazyModule::get() {
  if (module_ == nullptr) {
    PyObject* m = PyImport_ImportModule(name_);
    if (m == nullptr) throw py::error_already_set();
    module_ = m;  // kept for the life of the process
  }
  return module_;
}

py::object import_attr(const char* module, const char* name) {
  return py::module_::import(module).attr(name);
}

void bind_registered(py::module_& module, void (*bind)(py::module_&)) {
  py::object modules = py::module_::import("sys").attr("modules");
  py::object name = module.attr("__name__");
  modules[name] = module;
  try {
    bind(module);
  } catch (abi::__forced_unwind&) {
    throw;  // a thread ended at exit: no Python work here
  } catch (...) {
    if (modules.contains(name) && py::object(modules[name]).is(module)) modules.attr("pop")(name);
    throw;
  }
}

PyObject* lookup_global(PyObject* module_dict, PyObject* name) {
  PyObject* v = PyDict_GetItemWithError(module_dict, name);  // borrowed
  if (v == nullptr && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return v;
}

py::object module_global(py::handle module, PyObject* name) {
  PyObject* v = lookup_global(PyModule_GetDict(module.ptr()), name);
  if (v == nullptr) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(v);
}

py::object module_global(py::handle module, const char* name) {
  return module_global(module, py::str(name).ptr());
}

py::object module_logger(py::module_& module) {
  py::module_ logger_util = py::module_::import("quillavex_core.utils.logger");
  module.attr("logger_util") = logger_util;
  py::object logger = logger_util.attr("get_logger")(module.attr("__name__"));
  module.attr("logger") = logger;
  return logger;
}

std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

[[noreturn]] void raise_arg_type(py::handle obj, const char* arg, const char* expected) {
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               arg, expected, Py_TYPE(obj.ptr())->tp_name);
  throw py::error_already_set();
}

void require_exact(py::handle obj, PyTypeObject* type, const char* arg, const char* expected) {
  if (Py_TYPE(obj.ptr()) != type) raise_arg_type(obj, arg, expected);
}

void require_exact_or_none(py::handle obj, PyTypeObject* type, const char* arg, const char* expected) {
  if (!obj.is_none() && Py_TYPE(obj.ptr()) != type) raise_arg_type(obj, arg, expected);
}

[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

[[noreturn]] void raise_instance(py::handle exc) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

HandlingScope::HandlingScope(py::handle error) {
  PyErr_GetExcInfo(&type_, &value_, &tb_);
  PyObject* etype = reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()));
  PyObject* tb = PyException_GetTraceback(error.ptr());  // new reference or NULL
  Py_INCREF(etype);
  Py_INCREF(error.ptr());
  PyErr_SetExcInfo(etype, error.ptr(), tb);  // steals all three
}

HandlingScope::~HandlingScope() { PyErr_SetExcInfo(type_, value_, tb_); }

py::error_already_set as_python_error(const py::builtin_exception& e) {
  e.set_error();
  return py::error_already_set();
}

std::string utf8_of(py::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);  // UnicodeEncodeError for lone surrogates
  if (data == nullptr) throw py::error_already_set();
  return std::string(data, static_cast<size_t>(size));
}

std::string str_of(py::handle obj) { return utf8_of(py::str(obj)); }
std::string repr_of(py::handle obj) { return utf8_of(py::repr(obj)); }

std::string format_of(py::handle obj, const char* spec) {
  py::str s(spec);
  PyObject* r = PyObject_Format(obj.ptr(), s.ptr());
  if (r == nullptr) throw py::error_already_set();
  return utf8_of(py::reinterpret_steal<py::object>(r));
}

}  // namespace qvx
