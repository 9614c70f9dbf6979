#include "qvx/function.hpp"

#include <pybind11/detail/function_record_pyobject.h>
#include <structmember.h>

#include <memory>
#include <vector>

namespace qvx {
namespace {

LazyModule g_inspect("inspect");

struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* dict;
  PyObject* weakrefs;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* annotations;
  PyObject* defaults;
  PyObject* kwdefaults;
  PyObject* code;
  PyObject* signature;
  PyObject* params;    // str: the parameter list of FunctionSpec::params
  PyObject* impl;      // forwarded-to callable
  PyObject* captures;  // tuple
  PyObject* rebuild;   // (callable, args) that make the function again, or null
  void* cpp;           // C++ body (Callable or CapturedBody)
  void (*cpp_free)(void*);
  const void* data;
  int bind;
};

FunctionObject* as_fn(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

PyObject* g_type = nullptr;
PyObject* g_empty_tuple = nullptr;

// ---------------------------------------------------------------------------
// Calls
// ---------------------------------------------------------------------------

// Every call of a function with a C++ body, or forwarded to a C++ function,
// is one level under the interpreter's recursion check, as a Python
// function's call is: a chain of the package's wrappers (a decorated
// function decorated again ten thousand times, a form read inside a form)
// ends in RecursionError instead of overflowing the C stack, whatever the
// recursion limit (the level checks the native stack too). A vector body
// is the caller's own: one that calls back into Python takes a
// RecursionGuard itself (the codecs do, per nested value).
constexpr const char* kCallLevel = " while calling a Python object";

// The vectorcall arguments as an args tuple and a kwargs dict.
void unpack(PyObject* const* args, size_t nargsf, PyObject* kwnames, py::args& a, py::kwargs& k) {
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  PyObject* t = PyTuple_New(nargs);
  if (t == nullptr) throw py::error_already_set();
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    Py_INCREF(args[i]);
    PyTuple_SET_ITEM(t, i, args[i]);
  }
  a = py::reinterpret_steal<py::args>(t);
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t j = 0; j < nkw; ++j)
      if (PyDict_SetItem(k.ptr(), PyTuple_GET_ITEM(kwnames, j), args[nargs + j]) < 0) throw py::error_already_set();
  }
}

PyObject* call_plain(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* f = as_fn(self);
  return at_c_boundary([&] {
    RecursionGuard level(kCallLevel);
    py::args a;
    py::kwargs k;
    unpack(args, nargsf, kwnames, a, k);
    return (*static_cast<Callable*>(f->cpp))(std::move(a), std::move(k)).release().ptr();
  });
}

PyObject* call_captured(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* f = as_fn(self);
  return at_c_boundary([&] {
    RecursionGuard level(kCallLevel);
    py::args a;
    py::kwargs k;
    unpack(args, nargsf, kwnames, a, k);
    // Held for the call: a body may drop the function's last reference.
    py::tuple caps = py::reinterpret_borrow<py::tuple>(f->captures ? f->captures : g_empty_tuple);
    return (*static_cast<CapturedBody*>(f->cpp))(caps, std::move(a), std::move(k)).release().ptr();
  });
}

PyObject* call_forward(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  PyObject* impl = as_fn(self)->impl;
  if (impl == nullptr) {
    PyErr_SetString(PyExc_TypeError, "the function has been cleared");
    return nullptr;
  }
  // The level as a RecursionGuard takes it; this frame reports errors as a
  // null result, not as a C++ exception.
  if (enter_level(kCallLevel) != 0) return nullptr;
  Py_INCREF(impl);
  PyObject* r = PyObject_Vectorcall(impl, args, nargsf, kwnames);
  Py_DECREF(impl);
  leave_level();
  return r;
}

// ---------------------------------------------------------------------------
// Type slots
// ---------------------------------------------------------------------------

PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
  if (obj == nullptr || obj == Py_None || !as_fn(self)->bind) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, obj);
}

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = as_fn(self);
  Py_VISIT(f->dict);
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->annotations);
  Py_VISIT(f->defaults);
  Py_VISIT(f->kwdefaults);
  Py_VISIT(f->code);
  Py_VISIT(f->signature);
  Py_VISIT(f->params);
  Py_VISIT(f->impl);
  Py_VISIT(f->captures);
  Py_VISIT(f->rebuild);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

// Clears every attribute that may hold any object (a user's __doc__ or
// __module__ too); the names and the parameter text are strings.
int fn_clear(PyObject* self) {
  auto* f = as_fn(self);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->kwdefaults);
  Py_CLEAR(f->code);
  Py_CLEAR(f->signature);
  Py_CLEAR(f->impl);
  Py_CLEAR(f->captures);
  Py_CLEAR(f->rebuild);
  return 0;
}

void fn_dealloc(PyObject* self) {
  auto* f = as_fn(self);
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (f->weakrefs) PyObject_ClearWeakRefs(self);
  fn_clear(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->params);
  if (f->cpp && f->cpp_free) f->cpp_free(f->cpp);  // released with the GIL held
  f->cpp = nullptr;
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* fn_repr(PyObject* self) {
  auto* f = as_fn(self);
  if (f->qualname == nullptr) return PyUnicode_FromFormat("<function at %p>", self);
  return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// A function made by a decorator (FunctionSpec::rebuild) is pickled as the
// call that makes it again, so what it holds is pickled with it, as a Python
// closure is by value. Any other is pickled by reference, as a Python
// function is: the module attribute named
// by __qualname__. A function held by a class attribute that is not itself
// (the getter of a property, the function of a classmethod) is reached
// through that attribute.
PyObject* fn_reduce(PyObject* self, PyObject*) {
  auto* f = as_fn(self);
  if (f->rebuild != nullptr) {  // made by a decorator: made again
    Py_INCREF(f->rebuild);
    return f->rebuild;
  }
  if (f->qualname == nullptr) {
    PyErr_SetString(PyExc_TypeError, "cannot pickle a function without a qualified name");
    return nullptr;
  }
  return at_c_boundary([&]() -> PyObject* {
    py::str qualname = py::reinterpret_borrow<py::str>(f->qualname);
    py::object by_name = qualname;
    if (f->module == nullptr || !PyUnicode_Check(f->module)) return by_name.release().ptr();
    std::string path = qualname.cast<std::string>();
    if (path.find("<locals>") != std::string::npos) return by_name.release().ptr();  // pickle's own error
    PyObject* mod = PyImport_Import(f->module);
    if (mod == nullptr) {
      PyErr_Clear();
      return by_name.release().ptr();
    }
    py::object parent, obj = py::reinterpret_steal<py::object>(mod);
    std::string last;
    size_t pos = 0;
    while (pos <= path.size()) {
      size_t dot = path.find('.', pos);
      if (dot == std::string::npos) dot = path.size();
      last = path.substr(pos, dot - pos);
      pos = dot + 1;
      parent = obj;
      PyObject* next = PyObject_GetAttrString(obj.ptr(), last.c_str());
      if (next == nullptr) {
        PyErr_Clear();
        return by_name.release().ptr();
      }
      obj = py::reinterpret_steal<py::object>(next);
    }
    if (obj.ptr() == self) return by_name.release().ptr();
    for (const char* holder : {"fget", "fset", "fdel", "__func__"}) {
      PyObject* v = PyObject_GetAttrString(obj.ptr(), holder);
      if (v == nullptr) {
        PyErr_Clear();
        continue;
      }
      Py_DECREF(v);
      if (v == self) {
        py::object getter = py::module_::import("operator").attr("attrgetter")(last + "." + holder);
        return py::make_tuple(getter, py::make_tuple(parent)).release().ptr();
      }
    }
    return by_name.release().ptr();
  });
}

// ---------------------------------------------------------------------------
// Attributes
// ---------------------------------------------------------------------------

PyObject* get_slot(PyObject* v) {
  if (v == nullptr) Py_RETURN_NONE;
  Py_INCREF(v);
  return v;
}

int set_slot(PyObject*& slot, PyObject* value) {
  Py_XINCREF(value);
  Py_XSETREF(slot, value);
  return 0;
}

int set_text(PyObject*& slot, PyObject* value, const char* what) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  return set_slot(slot, value);
}

PyObject* get_name(PyObject* self, void*) { return get_slot(as_fn(self)->name); }
int set_name(PyObject* self, PyObject* v, void*) { return set_text(as_fn(self)->name, v, "__name__"); }
PyObject* get_qualname(PyObject* self, void*) { return get_slot(as_fn(self)->qualname); }
int set_qualname(PyObject* self, PyObject* v, void*) { return set_text(as_fn(self)->qualname, v, "__qualname__"); }
PyObject* get_module(PyObject* self, void*) { return get_slot(as_fn(self)->module); }
int set_module(PyObject* self, PyObject* v, void*) { return set_slot(as_fn(self)->module, v); }
// The namespace of the defining module, as a Python function's __globals__:
// the __dict__ of the module named by __module__ (looked up in sys.modules
// when asked), so tools resolve the names of string annotations
// (typing.get_type_hints) where the function was defined. A function whose
// module is not loaded has an empty namespace.
PyObject* get_globals(PyObject* self, void*) {
  PyObject* name = as_fn(self)->module;
  if (name != nullptr && PyUnicode_Check(name)) {
    PyObject* mod = PyDict_GetItemWithError(PyImport_GetModuleDict(), name);  // borrowed
    if (mod != nullptr && PyModule_Check(mod)) return get_slot(PyModule_GetDict(mod));
    if (PyErr_Occurred()) return nullptr;
  }
  return PyDict_New();
}

PyObject* get_doc(PyObject* self, void*) { return get_slot(as_fn(self)->doc); }
int set_doc(PyObject* self, PyObject* v, void*) { return set_slot(as_fn(self)->doc, v); }

// Sets one of the attributes the signature is built from: None or deletion
// empties it, anything else must be of `type` (or a subtype).
int set_signature_part(PyObject* self, PyObject*& slot, PyObject* v, PyTypeObject* type, const char* what) {
  if (v == Py_None) v = nullptr;
  if (v != nullptr && !PyObject_TypeCheck(v, type)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a %s object", what, type->tp_name);
    return -1;
  }
  Py_CLEAR(as_fn(self)->signature);
  return set_slot(slot, v);
}

PyObject* get_annotations(PyObject* self, void*) {
  auto* f = as_fn(self);
  if (f->annotations == nullptr && (f->annotations = PyDict_New()) == nullptr) return nullptr;
  return get_slot(f->annotations);
}
int set_annotations(PyObject* self, PyObject* v, void*) {
  return set_signature_part(self, as_fn(self)->annotations, v, &PyDict_Type, "__annotations__");
}
PyObject* get_defaults(PyObject* self, void*) { return get_slot(as_fn(self)->defaults); }
int set_defaults(PyObject* self, PyObject* v, void*) {
  return set_signature_part(self, as_fn(self)->defaults, v, &PyTuple_Type, "__defaults__");
}
PyObject* get_kwdefaults(PyObject* self, void*) { return get_slot(as_fn(self)->kwdefaults); }
int set_kwdefaults(PyObject* self, PyObject* v, void*) {
  return set_signature_part(self, as_fn(self)->kwdefaults, v, &PyDict_Type, "__kwdefaults__");
}

// An empty code object: tools that read the code flags (coroutine tests,
// pytest) find a plain function's answer.
PyObject* get_code(PyObject* self, void*) {
  auto* f = as_fn(self);
  if (f->code == nullptr) {
    const char* file = f->module && PyUnicode_Check(f->module) ? PyUnicode_AsUTF8(f->module) : "<unknown>";
    const char* name = f->name ? PyUnicode_AsUTF8(f->name) : "<unknown>";
    if (file == nullptr || name == nullptr) return nullptr;
    f->code = reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, name, 0));
    if (f->code == nullptr) return nullptr;
  }
  return get_slot(f->code);
}
int set_code(PyObject* self, PyObject* v, void*) {
  if (v == nullptr || !PyCode_Check(v)) {
    PyErr_SetString(PyExc_TypeError, "__code__ must be set to a code object");
    return -1;
  }
  return set_slot(as_fn(self)->code, v);
}

// --- signatures --------------------------------------------------------------

struct ParamText {
  std::string name;
  int kind;  // inspect.Parameter kinds: 0 positional-only .. 4 var-keyword
};

std::vector<ParamText> parse_params(const std::string& text) {
  std::vector<ParamText> out;
  int kind = 1;  // positional or keyword
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    std::string tok = text.substr(pos, comma - pos);
    size_t b = tok.find_first_not_of(" \t"), e = tok.find_last_not_of(" \t");
    tok = b == std::string::npos ? "" : tok.substr(b, e - b + 1);
    pos = comma + 1;
    if (tok.empty()) continue;
    if (tok == "/") {
      for (auto& p : out) p.kind = 0;
    } else if (tok == "*") {
      kind = 3;
    } else if (tok.rfind("**", 0) == 0) {
      out.push_back({tok.substr(2), 4});
    } else if (tok[0] == '*') {
      out.push_back({tok.substr(1), 2});
      kind = 3;
    } else {
      out.push_back({tok, kind});
    }
  }
  return out;
}

py::object parameter(const std::string& name, int kind, py::handle default_value) {
  py::object P = g_inspect.attr("Parameter");
  static const char* kinds[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL", "KEYWORD_ONLY",
                                "VAR_KEYWORD"};
  if (default_value) return P(name, P.attr(kinds[kind]), py::arg("default") = default_value);
  return P(name, P.attr(kinds[kind]));
}

py::object signature_from_text(FunctionObject* f) {
  std::vector<ParamText> params = parse_params(py::reinterpret_borrow<py::str>(f->params).cast<std::string>());
  Py_ssize_t npos = 0;
  for (auto& p : params) npos += p.kind <= 1;
  Py_ssize_t ndef = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
  py::list out;
  Py_ssize_t i = 0;
  for (auto& p : params) {
    py::handle def;
    if (p.kind <= 1) {
      Py_ssize_t d = i - (npos - ndef);
      if (d >= 0 && d < ndef) def = PyTuple_GET_ITEM(f->defaults, d);
      ++i;
    } else if (p.kind == 3 && f->kwdefaults) {
      def = PyDict_GetItemString(f->kwdefaults, p.name.c_str());
    }
    out.append(parameter(p.name, p.kind, def));
  }
  return g_inspect.attr("Signature")(out);
}

// The parameters of a pybind11 function, from its function record. Unnamed
// parameters are positional-only; the first one of a method is `self`.
py::object signature_from_record(const py::detail::function_record* rec, bool method) {
  const bool named = !rec->args.empty();
  const size_t nargs = rec->nargs;
  const size_t npos = rec->nargs_pos;
  auto name_of = [&](size_t i, const char* fallback) {
    if (named && i < rec->args.size() && rec->args[i].name && rec->args[i].name[0]) return std::string(rec->args[i].name);
    if (fallback) return std::string(fallback);
    return method && i == 0 ? std::string("self") : "arg" + std::to_string(i);
  };
  py::list out;
  for (size_t i = 0; i < npos; ++i) {
    int kind = named && i >= rec->nargs_pos_only ? 1 : 0;
    py::handle def = named && i < rec->args.size() ? rec->args[i].value : py::handle();
    out.append(parameter(name_of(i, nullptr), kind, def));
  }
  size_t next = npos;
  if (rec->has_args) out.append(parameter(name_of(next++, "args"), 2, py::handle()));
  size_t kw_end = nargs - (rec->has_kwargs ? 1 : 0);
  for (; next < kw_end; ++next) {
    py::handle def = named && next < rec->args.size() ? rec->args[next].value : py::handle();
    out.append(parameter(name_of(next, nullptr), 3, def));
  }
  if (rec->has_kwargs) out.append(parameter("kwargs", 4, py::handle()));
  return g_inspect.attr("Signature")(out);
}

py::object any_arguments() {
  py::list out;
  out.append(parameter("args", 2, py::handle()));
  out.append(parameter("kwargs", 4, py::handle()));
  return g_inspect.attr("Signature")(out);
}

// The signature with the function's __annotations__, as a Python
// function's shows them.
py::object annotated(FunctionObject* f, py::object sig) {
  if (f->annotations == nullptr || PyDict_GET_SIZE(f->annotations) == 0) return sig;
  py::dict ann = py::reinterpret_borrow<py::dict>(f->annotations);
  py::list params;
  for (py::handle p : sig.attr("parameters").attr("values")()) {
    py::object name = p.attr("name");
    if (ann.contains(name)) params.append(p.attr("replace")(py::arg("annotation") = ann[name]));
    else params.append(p);
  }
  py::dict kw;
  kw["parameters"] = params;
  if (ann.contains("return")) kw["return_annotation"] = ann["return"];
  return sig.attr("replace")(**kw);
}

py::object compute_signature(FunctionObject* f) {
  if (f->params) return annotated(f, signature_from_text(f));
  if (f->impl) {
    PyObject* impl = f->impl;
    if (PyCFunction_Check(impl)) {
      PyObject* self = PyCFunction_GET_SELF(impl);
      if (self != nullptr) {
        if (const auto* rec = py::detail::function_record_ptr_from_PyObject(self))
          return annotated(f, signature_from_record(rec, f->bind != 0));
      }
    } else if (is_function(impl)) {
      return py::reinterpret_borrow<py::object>(impl).attr("__signature__");
    }
  }
  return any_arguments();
}

PyObject* get_signature(PyObject* self, void*) {
  auto* f = as_fn(self);
  if (f->signature == nullptr) {
    // A wrapper leaves its signature to the function it wraps (what
    // inspect.signature finds through __wrapped__).
    if (f->dict && PyDict_GetItemString(f->dict, "__wrapped__")) {
      PyErr_SetString(PyExc_AttributeError, "__signature__");
      return nullptr;
    }
    PyObject* sig = at_c_boundary([&] { return compute_signature(f).release().ptr(); });
    if (sig == nullptr) return nullptr;
    f->signature = sig;
  }
  return get_slot(f->signature);
}
int set_signature(PyObject* self, PyObject* v, void*) { return set_slot(as_fn(self)->signature, v); }

PyMemberDef fn_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef fn_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__code__", get_code, set_code, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot fn_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(fn_descr_get)},
    {Py_tp_traverse, reinterpret_cast<void*>(fn_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(fn_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(fn_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(fn_repr)},
    {Py_tp_members, fn_members},
    {Py_tp_getset, fn_getset},
    {Py_tp_methods, fn_methods},
    {0, nullptr}};

PyType_Spec fn_spec = {
    "quillavex_core.function",
    sizeof(FunctionObject),
    0,
    // Subclassable, so the support library can add variants of it (the
    // coroutine functions).
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_BASETYPE,
    fn_slots,
};

constexpr const char* kTypeKey = "quillavex_core.function.v3";

FunctionObject* allocate(const FunctionSpec& spec) {
  auto* tp = reinterpret_cast<PyTypeObject*>(spec.type ? spec.type.ptr() : function_type().ptr());
  PyObject* raw = tp->tp_alloc(tp, 0);  // zero-filled
  if (raw == nullptr) throw py::error_already_set();
  return as_fn(raw);
}

PyObject* new_ref(const py::object& o) {
  PyObject* p = o.ptr();
  Py_XINCREF(p);
  return p;
}

// Fills the attributes of a newly allocated function; owns `raw` on error.
py::object finish(FunctionObject* f, FunctionSpec& spec) {
  py::object fn = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
  f->bind = spec.bind ? 1 : 0;
  f->name = py::str(spec.name).release().ptr();
  f->qualname = py::str(spec.qualname.empty() ? spec.name : spec.qualname).release().ptr();
  if (!spec.module.empty()) {
    f->module = py::str(spec.module).release().ptr();
  } else if (f->impl) {
    PyObject* m = PyObject_GetAttrString(f->impl, "__module__");
    if (m == nullptr) PyErr_Clear();
    f->module = m;
  }
  f->doc = new_ref(spec.doc ? spec.doc : py::none());
  if (spec.annotations) {
    if (!PyDict_Check(spec.annotations.ptr())) qvx::raise_type("__annotations__ must be set to a dict object");
    f->annotations = new_ref(spec.annotations);
  }
  // No defaults is None, as for a Python function.
  if (spec.defaults && PyTuple_GET_SIZE(spec.defaults.ptr()) > 0) f->defaults = new_ref(spec.defaults);
  if (spec.kwdefaults && PyDict_GET_SIZE(spec.kwdefaults.ptr()) > 0) f->kwdefaults = new_ref(spec.kwdefaults);
  if (!spec.params.empty()) f->params = py::str(spec.params).release().ptr();
  if (spec.captures && PyTuple_GET_SIZE(spec.captures.ptr()) > 0) f->captures = new_ref(spec.captures);
  if (spec.rebuild) {
    if (!PyTuple_Check(spec.rebuild.ptr()) || PyTuple_GET_SIZE(spec.rebuild.ptr()) != 2 ||
        !PyTuple_Check(PyTuple_GET_ITEM(spec.rebuild.ptr(), 1)))
      qvx::raise_type("a function's rebuild must be a (callable, args) tuple");
    f->rebuild = new_ref(spec.rebuild);
  }
  if (spec.wrapped) fn.attr("__wrapped__") = spec.wrapped;
  if (spec.abstract) fn.attr("__isabstractmethod__") = py::bool_(true);
  return fn;
}

}  // namespace

py::handle function_type() {
  if (g_type == nullptr) {
    g_type = static_cast<PyObject*>(py::get_shared_data(kTypeKey));
    if (g_type == nullptr) {
      PyObject* t = PyType_FromSpec(&fn_spec);
      if (t == nullptr) throw py::error_already_set();
      // The offsets of the members above set these slots only from 3.9's
      // PyType_FromSpec on; set them directly for every version.
      auto* tp = reinterpret_cast<PyTypeObject*>(t);
      tp->tp_dictoffset = offsetof(FunctionObject, dict);
      tp->tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
      tp->tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
      py::set_shared_data(kTypeKey, t);  // kept for the life of the process
      g_type = t;
    }
    g_empty_tuple = PyTuple_New(0);
  }
  return g_type;
}

bool is_function(py::handle obj) {
  return PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(function_type().ptr()));
}

py::handle captures(PyObject* fn) {
  function_type();
  PyObject* c = as_fn(fn)->captures;
  return c ? c : g_empty_tuple;
}

const void* function_data(PyObject* fn) { return as_fn(fn)->data; }

py::object make_function(FunctionSpec spec, Callable call) {
  auto body = std::make_unique<Callable>(std::move(call));
  FunctionObject* f = allocate(spec);
  f->cpp = body.release();
  f->cpp_free = [](void* p) { delete static_cast<Callable*>(p); };
  f->vectorcall = call_plain;
  return finish(f, spec);
}

py::object make_function(FunctionSpec spec, CapturedBody call) {
  auto body = std::make_unique<CapturedBody>(std::move(call));
  FunctionObject* f = allocate(spec);
  f->cpp = body.release();
  f->cpp_free = [](void* p) { delete static_cast<CapturedBody*>(p); };
  f->vectorcall = call_captured;
  return finish(f, spec);
}

py::object make_vector_function(FunctionSpec spec, VectorBody body, const void* data) {
  FunctionObject* f = allocate(spec);
  f->vectorcall = body;
  f->data = data;
  return finish(f, spec);
}

py::object make_forwarder(FunctionSpec spec, py::object impl) {
  FunctionObject* f = allocate(spec);
  f->impl = impl.release().ptr();
  f->vectorcall = call_forward;
  return finish(f, spec);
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
