#include "qvx/function.hpp"

#include <structmember.h>

#include <cxxabi.h>

namespace qvx {
namespace {

struct FunctionObject {
  PyObject_HEAD
  Callable* call;
  PyObject* dict;
  PyObject* weakrefs;
  int bind;
};

PyObject* fn_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  return at_c_boundary([&] {
    py::args a = py::reinterpret_borrow<py::args>(args);
    py::kwargs k = kwargs ? py::reinterpret_borrow<py::kwargs>(kwargs) : py::kwargs();
    return (*f->call)(std::move(a), std::move(k)).release().ptr();
  });
}

PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  if (obj == nullptr || obj == Py_None || !f->bind) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, obj);
}

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_VISIT(f->dict);
#if PY_VERSION_HEX >= 0x03090000
  Py_VISIT(Py_TYPE(self));
#endif
  return 0;
}

int fn_clear(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_CLEAR(f->dict);
  return 0;
}

void fn_dealloc(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (f->weakrefs) PyObject_ClearWeakRefs(self);
  fn_clear(self);
  delete f->call;  // captured Python objects are released with the GIL held
  f->call = nullptr;
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* fn_repr(PyObject* self) {
  PyObject* q = PyObject_GetAttrString(self, "__qualname__");
  if (q == nullptr) {
    PyErr_Clear();
    return PyUnicode_FromFormat("<function at %p>", self);
  }
  PyObject* r = PyUnicode_FromFormat("<function %U at %p>", q, self);
  Py_DECREF(q);
  return r;
}

PyMemberDef fn_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef fn_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot fn_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(fn_call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(fn_descr_get)},
    {Py_tp_traverse, reinterpret_cast<void*>(fn_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(fn_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(fn_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(fn_repr)},
    {Py_tp_members, fn_members},
    {Py_tp_getset, fn_getset},
    {0, nullptr}};

PyType_Spec fn_spec = {
    "quillavex_core.function",
    sizeof(FunctionObject),
    0,
    // Subclassable, so the support library can add variants of it (the
    // coroutine functions).
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE,
    fn_slots,
};

PyObject* g_type = nullptr;  // one per extension module, kept for the process

}  // namespace

py::handle function_type() {
  if (g_type == nullptr) {
    g_type = PyType_FromSpec(&fn_spec);
    if (g_type == nullptr) throw py::error_already_set();
    // __dictoffset__/__weaklistoffset__ members set the slots in 3.9+ only
    // through PyType_FromSpec; set them directly for every version.
    auto* tp = reinterpret_cast<PyTypeObject*>(g_type);
    tp->tp_dictoffset = offsetof(FunctionObject, dict);
    tp->tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
  }
  return g_type;
}

py::object make_function(FunctionSpec spec, Callable call) {
  auto* tp = reinterpret_cast<PyTypeObject*>(spec.type ? spec.type.ptr() : function_type().ptr());
  PyObject* raw = tp->tp_alloc(tp, 0);
  if (raw == nullptr) throw py::error_already_set();
  auto* f = reinterpret_cast<FunctionObject*>(raw);
  f->call = new Callable(std::move(call));
  f->dict = nullptr;
  f->weakrefs = nullptr;
  f->bind = spec.bind ? 1 : 0;
  py::object fn = py::reinterpret_steal<py::object>(raw);
  fn.attr("__name__") = spec.name;
  fn.attr("__qualname__") = spec.qualname.empty() ? spec.name : spec.qualname;
  if (!spec.module.empty()) fn.attr("__module__") = spec.module;
  fn.attr("__doc__") = spec.doc;
  if (spec.wrapped) fn.attr("__wrapped__") = spec.wrapped;
  if (spec.annotations) fn.attr("__annotations__") = spec.annotations;
  if (spec.abstract) fn.attr("__isabstractmethod__") = py::bool_(true);
  return fn;
}

void update_wrapper(py::handle fn, py::handle wrapped) {
  for (const char* name : {"__module__", "__name__", "__qualname__", "__doc__"}) {
    if (py::hasattr(wrapped, name)) fn.attr(name) = wrapped.attr(name);
  }
  py::object src = py::getattr(wrapped, "__dict__", py::none());
  if (!src.is_none()) {
    py::object dst = fn.attr("__dict__");
    dst.attr("update")(src);
  }
  fn.attr("__wrapped__") = wrapped;
}

}  // namespace qvx
