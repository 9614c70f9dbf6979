// quillavex_core.utils.serializer: the value and space encoder.
//
// `Serializer` writes plain values, NumPy scalars and arrays, mappings,
// tuples, Gymnasium spaces and environment specifications as the value and
// space messages of the simulator protocol (main_pb2).
//
// The encoder is on the step path of every run, so it is written against the
// CPython API:
//   * the type dispatch first tries the exact built-in and NumPy types (a
//     plain int, float, str, dict, ndarray, np.float32, ...), which decide the
//     same row as the ordered instance tests; anything else goes through the
//     ordered tests themselves;
//   * nested values are written straight into the sub-message of their parent
//     (`values.add()`, `values[key]`), so no payload is copied once per level;
//   * a raw array is copied once from its buffer into a byte string;
//   * for the step path, the common values are also written straight as
//     wire bytes, with no message object at all (WireWriter).
// The encoder and the decoder keep one invariant: encoding or decoding any
// value costs time and memory within a small multiple of what a plain
// payload (a list of floats) of the same size costs, and a server sending
// back what it received stays within it. A peer's pickled list may share
// one list, tuple, dict, set or frozenset among many places (the decoder
// makes it one object, as CPython's unpickler does), so no walk here
// follows a value to each place it is reached: the items of an array of
// objects are walked and pickled once each, one reached again fetched from
// the memo (WireItems), and the count made before NumPy makes an array of
// a list meets each list or tuple once (NumPyView), refusing the list NumPy
// itself would walk out of proportion.
//
// Operations reach each other through the class `Serializer` of this module,
// looked up when the call is made: when the class still holds the original
// operation the C++ code is entered directly, otherwise the replacement is
// called.
#include <qvx/message_depth.hpp>
#include <qvx/pickled_list.hpp>
#include <qvx/step_apis.hpp>
#include <qvx/support.hpp>
#include <qvx/wire.hpp>

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

using Obj = py::object;

// ---------------------------------------------------------------------------
// Small CPython helpers (a null result means a Python error is set)
// ---------------------------------------------------------------------------

[[noreturn]] void fail() { throw py::error_already_set(); }

inline Obj steal(PyObject* p) {
  if (p == nullptr) fail();
  return py::reinterpret_steal<Obj>(p);
}
inline Obj borrow(PyObject* p) { return py::reinterpret_borrow<Obj>(p); }
inline Obj getattr(PyObject* o, PyObject* name) { return steal(PyObject_GetAttr(o, name)); }
inline void setattr(PyObject* o, PyObject* name, PyObject* v) {
  if (PyObject_SetAttr(o, name, v) < 0) fail();
}
inline Obj call0(PyObject* f) { return steal(PyObject_CallNoArgs(f)); }
inline Obj call1(PyObject* f, PyObject* a) { return steal(PyObject_CallOneArg(f, a)); }
inline Obj call2(PyObject* f, PyObject* a, PyObject* b) {
  return steal(PyObject_CallFunctionObjArgs(f, a, b, nullptr));
}
inline Obj method0(PyObject* o, PyObject* name) { return steal(PyObject_CallMethodNoArgs(o, name)); }
inline Obj method1(PyObject* o, PyObject* name, PyObject* a) {
  return steal(PyObject_CallMethodOneArg(o, name, a));
}
// f(name=value)
inline Obj call_kw(PyObject* f, PyObject* name, PyObject* value) {
  Obj kw = steal(PyDict_New());
  if (PyDict_SetItem(kw.ptr(), name, value) < 0) fail();
  Obj args = steal(PyTuple_New(0));
  return steal(PyObject_Call(f, args.ptr(), kw.ptr()));
}
inline bool isinstance(PyObject* o, PyObject* cls) {
  int r = PyObject_IsInstance(o, cls);
  if (r < 0) fail();
  return r == 1;
}

// ---------------------------------------------------------------------------
// Names and objects bound when the module is loaded (kept for the life of the
// process: no destructor runs at exit)
// ---------------------------------------------------------------------------

#define QVX_SERIALIZER_NAMES(X)                                                             \
  X(Serializer, "Serializer") X(f_bool, "bool") X(f_uint32, "uint32") X(f_int32, "int32")  \
  X(f_int64, "int64") X(f_uint64, "uint64") X(f_float, "float") X(f_double, "double")      \
  X(f_string, "string") X(f_bytes, "bytes") X(f_tuple, "tuple") X(f_array, "array")        \
  X(f_map, "map") X(f_none, "none") X(f_space, "space") X(f_values, "values")              \
  X(f_dtype, "dtype") X(f_shape, "shape") X(f_seed, "seed") X(f_low, "low")                \
  X(f_high, "high") X(f_n, "n") X(f_start, "start") X(f_nvec, "nvec") X(f_value, "value")   \
  X(f_spaces, "spaces") X(f_text, "text") X(f_max_length, "max_length")                    \
  X(f_min_length, "min_length") X(f_charset, "charset") X(f_sequence, "sequence") X(f_stack, "stack")          \
  X(f_graph, "graph") X(f_edges, "edges") X(f_node_space, "node_space")                    \
  X(f_constant, "constant") X(f_box, "box") X(f_dict, "dict") X(f_discrete, "discrete")    \
  X(f_multi_binary, "multi_binary") X(f_multi_discrete, "multi_discrete")                  \
  X(m_add, "add") X(m_extend, "extend") X(m_SetInParent, "SetInParent")                    \
  X(m_CopyFrom, "CopyFrom") X(m_MergeFrom, "MergeFrom") X(m_items, "items")                \
  X(m_tobytes, "tobytes") X(m_ravel, "ravel") X(m_tolist, "tolist") X(m_dumps, "dumps")    \
  X(a_to_proto, "to_proto") X(a_state, "state") X(a_np_random, "_np_random")               \
  X(a_characters, "characters") X(a_feature_space, "feature_space")                        \
  X(a_edge_space, "edge_space") X(a_hasobject, "hasobject") X(s_custom, "custom") X(s_space_marker, "gymnasium.spaces") \
  X(m_item, "item") X(a_tzinfo, "tzinfo") X(a_str, "str") X(a_dispatch_table, "dispatch_table") X(m_dump, "dump") \
  X(m_getvalue, "getvalue") X(a_module, "__module__") X(a_qualname, "__qualname__") X(a_kind, "kind") X(a_itemsize, "itemsize")

struct Names {
#define QVX_DECLARE_NAME(id, text) PyObject* id = nullptr;
  QVX_SERIALIZER_NAMES(QVX_DECLARE_NAME)
#undef QVX_DECLARE_NAME
};

// The ten raw element types, in the order the decoder holds them too.
constexpr int kRawCount = 10;
constexpr const char* kRawNames[kRawCount] = {"int8",   "uint8",  "int16",  "uint16",  "int32",
                                              "uint32", "int64",  "uint64", "float32", "float64"};
// The ten attributes of an EnvSpec, in the order written. Gymnasium 1.0
// dropped `autoreset` and `apply_api_compatibility`: a spec that lacks one of
// these two writes Gymnasium 0.29's default (False) in its place, so peers
// always see the same ten keys in the same order.
constexpr int kEnvSpecCount = 10;
constexpr const char* kEnvSpecAttrs[kEnvSpecCount] = {
    "id",        "entry_point", "reward_threshold",    "nondeterministic",        "max_episode_steps",
    "order_enforce", "autoreset", "disable_env_checker", "apply_api_compatibility", "kwargs"};
constexpr int kEnvSpecEntryPoint = 1;
constexpr bool kEnvSpecDefaultsFalse[kEnvSpecCount] = {false, false, false, false, false,
                                                       false, true,  false, true,  false};

// The operations of the class, in the order the class declares them.
enum Op {
  OP_SERIALIZE,
  OP_DICTIONARY,
  OP_ARRAY,
  OP_STRINGIFY,
  OP_NDARRAY,
  OP_GENERIC,
  OP_WRAP,
  OP_BOX,
  OP_DISCRETE,
  OP_TUPLE,
  OP_DICT,
  OP_SCENARIO,
  OP_MULTI_BINARY,
  OP_MULTI_DISCRETE,
  OP_TEXT,
  OP_SEQUENCE,
  OP_GRAPH,
  OP_CONSTANT,
  OP_COUNT
};

struct State {
  Names n;
  PyObject* module_dict = nullptr;
  PyObject* op_name[OP_COUNT] = {};
  PyObject* op_orig[OP_COUNT] = {};

  // Protocol messages.
  PyObject *DataType, *DataTypeTuple, *DataTypeMap, *NumpyArray, *Stringified, *Space, *SpaceBox,
      *SpaceDict, *SpaceDiscrete, *SpaceGraph, *SpaceMultiBinary, *SpaceMultiDiscrete, *SpaceSequence,
      *SpaceText, *SpaceTuple, *SpaceConstant;

  // NumPy.
  PyObject* np_array;
  PyObject* kw_float32;  // {"dtype": numpy.float32}
  PyTypeObject* ndarray;
  PyObject *np_uint8, *np_uint16, *np_uint32, *np_uint64, *np_int8, *np_int16, *np_int32, *np_int64,
      *np_float32;
  PyTypeObject *t_uint8, *t_uint16, *t_uint32, *t_uint64, *t_int8, *t_int16, *t_int32, *t_int64,
      *t_float32, *t_float64;
  PyObject* raw_names[kRawCount];
  PyObject* envspec_attrs[kEnvSpecCount];
  PyTypeObject* np_generic;    // numpy.generic: every NumPy scalar
  PyTypeObject *np_number, *np_bool;  // numpy.number, numpy.bool_: the scalars NumPy writes as texts
  PyObject* array_reducers;    // a pickler's dispatch table: {numpy.ndarray: reduce_array, complex: reduce_complex}
  PyObject* pickle_protocol;   // qvx::pickled::kProtocol

  // The datetime values a pickled list carries.
  PyTypeObject *date, *datetime, *time, *timedelta, *timezone;

  // Gymnasium.
  PyObject *Box, *Discrete, *MultiBinary, *MultiDiscrete, *Text, *Dict, *Tuple, *Sequence, *Graph, *EnvSpec;
};

State* st = nullptr;

qvx::LazyModule g_pickle("pickle");
qvx::LazyModule g_json("json");
qvx::LazyModule g_io("io");

// ---------------------------------------------------------------------------
// Calls between operations go through the class, looked up at call time
// ---------------------------------------------------------------------------

// The operation `op` as `Serializer` holds it now, when it was replaced; a
// null object while it is still the original (then C++ is entered directly).
Obj replaced(Op op) {
  PyObject* cls = qvx::lookup_global(st->module_dict, st->n.Serializer);
  if (cls == nullptr) fail();
  Py_INCREF(cls);
  PyObject* f = PyObject_GetAttr(cls, st->op_name[op]);
  Py_DECREF(cls);
  if (f == nullptr) fail();
  if (f == st->op_orig[op]) {
    Py_DECREF(f);
    return Obj();
  }
  return py::reinterpret_steal<Obj>(f);
}

Obj encode(PyObject* v, PyObject* into);
void dictionary_into(PyObject* dt, PyObject* d);
void array_into(PyObject* array_msg, PyObject* a);
Obj space_generic(PyObject* msg, PyObject* shape);
void wrap_into(PyObject* target, PyObject* msg);
Obj space_box(PyObject*);
Obj space_discrete(PyObject*);
Obj space_tuple(PyObject*);
Obj space_dict(PyObject*);
Obj space_multi_binary(PyObject*);
Obj space_multi_discrete(PyObject*);
Obj space_text(PyObject*);
Obj space_sequence(PyObject*);
Obj space_graph(PyObject*);

constexpr const char* kEncodeLevel = " while encoding a value";

// A message that code of the user's gave the encoder (a replaced operation's
// result, a `to_proto`'s). Protobuf copies and serializes what the encoder
// makes of it by recursing over its nested messages with no limit that a
// thread's stack could take, so one nested deeper than protobuf can follow
// from here ends in RecursionError now, as a value nested that deep does.
Obj foreign(Obj result) {
  qvx::check_message_depth(result, kEncodeLevel);
  return result;
}

// Serializer.serialize(v). When the class still holds the original and `v`
// is written as a DataType, it is written into `into` (when given), which is
// then the result.
Obj serialize_via_class(PyObject* v, PyObject* into) {
  if (Obj f = replaced(OP_SERIALIZE)) return foreign(call1(f.ptr(), v));
  return encode(v, into);
}

// Serializer.serialize_space_wrap_in_space(r), written into the Space `target`.
void wrap_via_class_into(PyObject* target, PyObject* r) {
  if (Obj f = replaced(OP_WRAP)) {
    Obj w = foreign(call1(f.ptr(), r));
    method1(target, st->n.m_CopyFrom, w.ptr());
    return;
  }
  wrap_into(target, r);
}

// Serializer.serialize_space_wrap_in_space(r) as a new message.
Obj wrap_via_class(PyObject* r) {
  if (Obj f = replaced(OP_WRAP)) return foreign(call1(f.ptr(), r));
  Obj s = call0(st->Space);
  wrap_into(s.ptr(), r);
  return s;
}

using Writer = Obj (*)(PyObject*);

Obj writer_via_class(Op op, Writer impl, PyObject* space) {
  if (Obj f = replaced(op)) return foreign(call1(f.ptr(), space));
  return impl(space);
}

// ---------------------------------------------------------------------------
// Value encoder
// ---------------------------------------------------------------------------

enum Row {
  R_BOOL,
  R_UINT32,
  R_UINT64,
  R_INT32,
  R_INT64,
  R_FLOAT32,
  R_DOUBLE,
  R_STRING,
  R_BYTES,
  R_TUPLE,
  R_ARRAY,
  R_DICT,
  R_BOX,
  R_DISCRETE,
  R_MULTI_BINARY,
  R_MULTI_DISCRETE,
  R_TEXT,
  R_SPACE_DICT,
  R_SPACE_TUPLE,
  R_SEQUENCE,
  R_GRAPH,
  R_ENVSPEC,
  R_NONE,
  R_TO_PROTO,
  R_UNSUPPORTED
};

// Exact types of the common values: they decide the same row as the ordered
// tests below, without making them.
inline bool exact_row(PyObject* v, Row& row) {
  PyTypeObject* t = Py_TYPE(v);
  if (t == &PyLong_Type) row = R_INT32;
  else if (t == &PyFloat_Type) row = R_DOUBLE;
  else if (t == &PyUnicode_Type) row = R_STRING;
  else if (t == &PyBool_Type) row = R_BOOL;
  else if (t == &PyDict_Type) row = R_DICT;
  else if (t == &PyList_Type || t == st->ndarray) row = R_ARRAY;
  else if (t == &PyTuple_Type) row = R_TUPLE;
  else if (v == Py_None) row = R_NONE;
  else if (t == &PyBytes_Type) row = R_BYTES;
  else if (t == st->t_float32) row = R_FLOAT32;
  else if (t == st->t_float64) row = R_DOUBLE;
  else if (t == st->t_int64) row = R_INT64;
  else if (t == st->t_int32 || t == st->t_int16 || t == st->t_int8) row = R_INT32;
  else if (t == st->t_uint8 || t == st->t_uint16 || t == st->t_uint32) row = R_UINT32;
  else if (t == st->t_uint64) row = R_UINT64;
  else return false;
  return true;
}

// Whether `v` has an attribute `to_proto`; an Exception raised by the look-up
// counts as its absence.
bool has_to_proto(PyObject* v) {
  PyObject* a = PyObject_GetAttr(v, st->n.a_to_proto);
  if (a != nullptr) {
    Py_DECREF(a);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_Exception)) fail();
  PyErr_Clear();
  return false;
}

// The ordered tests of the dispatch table; the first that holds decides.
Row ordered_row(PyObject* v) {
  auto is = [v](PyObject* cls) { return isinstance(v, cls); };
  if (is(reinterpret_cast<PyObject*>(&PyBool_Type))) return R_BOOL;
  if (is(st->np_uint8) || is(st->np_uint16) || is(st->np_uint32)) return R_UINT32;
  if (is(st->np_uint64)) return R_UINT64;
  if (is(reinterpret_cast<PyObject*>(&PyLong_Type)) || is(st->np_int8) || is(st->np_int16) || is(st->np_int32))
    return R_INT32;
  if (is(st->np_int64)) return R_INT64;
  if (is(st->np_float32)) return R_FLOAT32;
  if (is(reinterpret_cast<PyObject*>(&PyFloat_Type))) return R_DOUBLE;
  if (is(reinterpret_cast<PyObject*>(&PyUnicode_Type))) return R_STRING;
  if (is(reinterpret_cast<PyObject*>(&PyBytes_Type))) return R_BYTES;
  if (is(reinterpret_cast<PyObject*>(&PyTuple_Type))) return R_TUPLE;
  if (is(reinterpret_cast<PyObject*>(&PyList_Type)) || is(reinterpret_cast<PyObject*>(st->ndarray))) return R_ARRAY;
  if (is(reinterpret_cast<PyObject*>(&PyDict_Type))) return R_DICT;
  if (is(st->Box)) return R_BOX;
  if (is(st->Discrete)) return R_DISCRETE;
  if (is(st->MultiBinary)) return R_MULTI_BINARY;
  if (is(st->MultiDiscrete)) return R_MULTI_DISCRETE;
  if (is(st->Text)) return R_TEXT;
  if (is(st->Dict)) return R_SPACE_DICT;
  if (is(st->Tuple)) return R_SPACE_TUPLE;
  if (is(st->Sequence)) return R_SEQUENCE;
  if (is(st->Graph)) return R_GRAPH;
  if (is(st->EnvSpec)) return R_ENVSPEC;
  if (v == Py_None) return R_NONE;
  if (has_to_proto(v)) return R_TO_PROTO;
  return R_UNSUPPORTED;
}

[[noreturn]] void unsupported_type(PyObject* v) {
  PyErr_Format(PyExc_ValueError,
               "[Serializer] Unsupported Type: %S, add a `to_proto` and `from_proto` method to support it manually",
               reinterpret_cast<PyObject*>(Py_TYPE(v)));
  fail();
}

inline bool is_datatype(PyObject* o) {
  return PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(st->DataType));
}

// ---------------------------------------------------------------------------
// Where a value sits
// ---------------------------------------------------------------------------

// "['boxes']": a key as an index, its repr cut to 60 characters.
std::string key_text(PyObject* key) {
  std::string text = qvx::repr_of(key);
  if (text.size() > 60) {
    size_t cut = 57;  // on a character's first byte: the text stays UTF-8
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "...";
  }
  return "[" + text + "]";
}

// The dict entries and tuple elements the encoder is inside on this thread,
// innermost first: each walk that enters one holds its step on its own stack
// while the entry's value is encoded, so an error can name where the value
// sits in what the encoder was given (calls through a replaced operation,
// or a `to_proto` that encodes again, continue the same place).
struct PlaceStep {
  const PlaceStep* outer;
  PyObject* key;  // borrowed (the walk holds it); null for a tuple element
  Py_ssize_t index;
};
thread_local const PlaceStep* t_place = nullptr;

class InPlace {
 public:
  InPlace(PyObject* key, Py_ssize_t index) : step_{t_place, key, index} { t_place = &step_; }
  ~InPlace() { t_place = step_.outer; }
  InPlace(const InPlace&) = delete;
  InPlace& operator=(const InPlace&) = delete;

 private:
  PlaceStep step_;
};

// "['info'][2]": where the value being encoded sits; empty at the top.
std::string place_text() {
  std::vector<const PlaceStep*> steps;
  for (const PlaceStep* s = t_place; s != nullptr; s = s->outer) steps.push_back(s);
  std::string out;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    out += (*it)->key != nullptr ? key_text((*it)->key) : "[" + std::to_string((*it)->index) + "]";
  }
  return out;
}

// A tuple element whose encoding is not a DataType: the tuple message refuses
// it when it is built, after every element was encoded.
struct PendingElement {
  Obj slot;
  Obj result;
};

void tuple_into(PyObject* dt, PyObject* t) {
  Obj tmsg = getattr(dt, st->n.f_tuple);
  Obj add = getattr(getattr(tmsg.ptr(), st->n.f_values).ptr(), st->n.m_add);
  std::vector<PendingElement> pending;
  Py_ssize_t count = 0;
  auto element = [&](PyObject* e) {
    Obj slot = call0(add.ptr());
    InPlace at(nullptr, count);
    Obj res = serialize_via_class(e, slot.ptr());
    ++count;
    if (res.ptr() == slot.ptr()) return;
    if (is_datatype(res.ptr())) method1(slot.ptr(), st->n.m_CopyFrom, res.ptr());
    else pending.push_back({std::move(slot), std::move(res)});
  };
  if (PyTuple_CheckExact(t)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(t); ++i) element(PyTuple_GET_ITEM(t, i));
  } else {
    Obj it = steal(PyObject_GetIter(t));
    while (PyObject* item = PyIter_Next(it.ptr())) {
      Obj e = py::reinterpret_steal<Obj>(item);
      element(e.ptr());
    }
    if (PyErr_Occurred()) fail();
  }
  if (count == 0) method0(tmsg.ptr(), st->n.m_SetInParent);
  for (auto& p : pending) {
    Obj list = steal(PyList_New(1));
    PyList_SET_ITEM(list.ptr(), 0, p.result.inc_ref().ptr());
    Obj built = call_kw(st->DataTypeTuple, st->n.f_values, list.ptr());
    Obj first = steal(PySequence_GetItem(getattr(built.ptr(), st->n.f_values).ptr(), 0));
    method1(p.slot.ptr(), st->n.m_CopyFrom, first.ptr());
  }
}

// Values of these types are never taken for spaces (their type's text form
// is fixed and does not name gymnasium.spaces).
inline bool plain_type(PyTypeObject* t) {
  return t == &PyLong_Type || t == &PyFloat_Type || t == &PyUnicode_Type || t == &PyBool_Type ||
         t == &PyDict_Type || t == &PyList_Type || t == &PyTuple_Type || t == Py_TYPE(Py_None) ||
         t == &PyBytes_Type || t == st->ndarray || t == st->t_float32 || t == st->t_float64 ||
         t == st->t_int64 || t == st->t_int32 || t == st->t_int16 || t == st->t_int8 || t == st->t_uint8 ||
         t == st->t_uint16 || t == st->t_uint32 || t == st->t_uint64;
}

// A mapping's value is taken for a space when the text form of its type
// names gymnasium.spaces.
bool taken_for_space(PyObject* v) {
  if (plain_type(Py_TYPE(v))) return false;
  Obj text = steal(PyObject_Str(reinterpret_cast<PyObject*>(Py_TYPE(v))));
  int found = PyUnicode_Contains(text.ptr(), st->n.s_space_marker);
  if (found < 0) fail();
  return found == 1;
}

// A map entry the map message refuses or converts when it is built (a key
// that is not a text, a value that is not a DataType): applied after every
// value was encoded, through the map message's own construction.
struct PendingEntry {
  Obj key;
  Obj value;
};

void map_entry(PyObject* values, PyObject* key, PyObject* v, std::vector<PendingEntry>& pending) {
  InPlace at(key, 0);
  const bool text_key = PyUnicode_Check(key);
  if (taken_for_space(v)) {
    Obj r = serialize_via_class(v, nullptr);
    if (Obj wf = replaced(OP_WRAP)) {
      Obj w = foreign(call1(wf.ptr(), r.ptr()));
      Obj entry = call_kw(st->DataType, st->n.f_space, w.ptr());
      if (text_key) {
        Obj slot = steal(PyObject_GetItem(values, key));
        method1(slot.ptr(), st->n.m_CopyFrom, entry.ptr());
      } else {
        pending.push_back({borrow(key), std::move(entry)});
      }
    } else if (text_key) {
      Obj slot = steal(PyObject_GetItem(values, key));
      wrap_into(getattr(slot.ptr(), st->n.f_space).ptr(), r.ptr());
    } else {
      Obj entry = call0(st->DataType);
      wrap_into(getattr(entry.ptr(), st->n.f_space).ptr(), r.ptr());
      pending.push_back({borrow(key), std::move(entry)});
    }
    return;
  }
  if (!text_key) {
    pending.push_back({borrow(key), serialize_via_class(v, nullptr)});
    return;
  }
  Obj slot = steal(PyObject_GetItem(values, key));
  Obj res = serialize_via_class(v, slot.ptr());
  if (res.ptr() == slot.ptr()) return;
  if (is_datatype(res.ptr())) method1(slot.ptr(), st->n.m_CopyFrom, res.ptr());
  else pending.push_back({borrow(key), std::move(res)});
}

[[noreturn]] void unpack_error(Py_ssize_t got) {
  if (got > 2) PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
  else PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", got);
  fail();
}

void dictionary_into(PyObject* dt, PyObject* d) {
  Obj mmsg = getattr(dt, st->n.f_map);
  Obj values = getattr(mmsg.ptr(), st->n.f_values);
  std::vector<PendingEntry> pending;
  Py_ssize_t count = 0;
  if (PyDict_CheckExact(d)) {
    // A plain dict's items() cannot be overridden: walk it directly, holding
    // each key and value while it is encoded.
    Py_ssize_t pos = 0, size = PyDict_GET_SIZE(d);
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) {
      Obj key = borrow(k), value = borrow(v);
      map_entry(values.ptr(), key.ptr(), value.ptr(), pending);
      ++count;
      if (PyDict_GET_SIZE(d) != size) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
        fail();
      }
    }
  } else {
    Obj items = method0(d, st->n.m_items);
    Obj it = steal(PyObject_GetIter(items.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
      Obj item = py::reinterpret_steal<Obj>(raw);
      Obj pair = steal(PySequence_Tuple(item.ptr()));
      if (PyTuple_GET_SIZE(pair.ptr()) != 2) unpack_error(PyTuple_GET_SIZE(pair.ptr()));
      map_entry(values.ptr(), PyTuple_GET_ITEM(pair.ptr(), 0), PyTuple_GET_ITEM(pair.ptr(), 1), pending);
      ++count;
    }
    if (PyErr_Occurred()) fail();
  }
  if (count == 0) method0(mmsg.ptr(), st->n.m_SetInParent);
  for (auto& p : pending) {
    Obj one = steal(PyDict_New());
    if (PyDict_SetItem(one.ptr(), p.key.ptr(), p.value.ptr()) < 0) fail();
    Obj built = call_kw(st->DataTypeMap, st->n.f_values, one.ptr());
    method1(mmsg.ptr(), st->n.m_MergeFrom, built.ptr());
  }
}

// An attribute of `o` that is a text, or a null object when it has none
// (or one of another type).
Obj text_attr(PyObject* o, PyObject* name) {
  PyObject* raw = PyObject_GetAttr(o, name);
  if (raw == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
    PyErr_Clear();
    return Obj();
  }
  Obj value = steal(raw);
  return PyUnicode_Check(raw) ? value : Obj();
}

// An entry point that is a callable (a class registered with
// `entry_point=MyEnv`) travels as the text Gymnasium takes in its place,
// "module:qualname". Anything else, and a callable without those names,
// stays as it is.
Obj entry_point_text(Obj value) {
  PyObject* v = value.ptr();
  if (v == Py_None || PyUnicode_Check(v) || !PyCallable_Check(v)) return value;
  Obj module = text_attr(v, st->n.a_module);
  Obj qualname = module ? text_attr(v, st->n.a_qualname) : Obj();
  if (!qualname) return value;
  return steal(PyUnicode_FromFormat("%U:%U", module.ptr(), qualname.ptr()));
}

// A new dictionary of the ten attributes of an EnvSpec;
// every attribute is read before anything is encoded.
Obj envspec_dict(PyObject* spec) {
  Obj d = steal(PyDict_New());
  for (int i = 0; i < kEnvSpecCount; ++i) {
    PyObject* raw = PyObject_GetAttr(spec, st->envspec_attrs[i]);
    if (!raw && kEnvSpecDefaultsFalse[i] && PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      Py_INCREF(Py_False);
      raw = Py_False;
    }
    Obj value = steal(raw);
    if (i == kEnvSpecEntryPoint) value = entry_point_text(std::move(value));
    if (PyDict_SetItem(d.ptr(), st->envspec_attrs[i], value.ptr()) < 0) fail();
  }
  return d;
}

inline Obj target_or_new(PyObject* into) { return into ? borrow(into) : call0(st->DataType); }

// Serializer.serialize. See serialize_via_class for `into`.
Obj encode(PyObject* v, PyObject* into) {
  qvx::RecursionGuard guard(kEncodeLevel);
  Row row;
  if (!exact_row(v, row)) row = ordered_row(v);
  switch (row) {
    case R_BOOL: {
      Obj dt = target_or_new(into);
      setattr(dt.ptr(), st->n.f_bool, v);
      return dt;
    }
    case R_UINT32: {
      Obj plain = steal(PyNumber_Long(v));
      Obj dt = target_or_new(into);
      setattr(dt.ptr(), st->n.f_uint32, plain.ptr());
      return dt;
    }
    case R_UINT64: {
      Obj dt = target_or_new(into);
      setattr(dt.ptr(), st->n.f_uint64, v);
      return dt;
    }
    case R_INT32: {
      Obj plain = PyLong_CheckExact(v) ? borrow(v) : steal(PyNumber_Long(v));
      Obj dt = target_or_new(into);
      setattr(dt.ptr(), st->n.f_int32, plain.ptr());
      return dt;
    }
    case R_INT64: {
      Obj dt = target_or_new(into);
      setattr(dt.ptr(), st->n.f_int64, v);
      return dt;
    }
    case R_FLOAT32: {
      Obj plain = steal(PyNumber_Float(v));
      Obj dt = target_or_new(into);
      setattr(dt.ptr(), st->n.f_float, plain.ptr());
      return dt;
    }
    case R_DOUBLE: {
      Obj dt = target_or_new(into);
      setattr(dt.ptr(), st->n.f_double, v);
      return dt;
    }
    case R_STRING: {
      Obj dt = target_or_new(into);
      setattr(dt.ptr(), st->n.f_string, v);
      return dt;
    }
    case R_BYTES: {
      Obj dt = target_or_new(into);
      setattr(dt.ptr(), st->n.f_bytes, v);
      return dt;
    }
    case R_TUPLE: {
      Obj dt = target_or_new(into);
      tuple_into(dt.ptr(), v);
      return dt;
    }
    case R_ARRAY: {
      if (Obj f = replaced(OP_ARRAY)) return foreign(call1(f.ptr(), v));
      Obj dt = target_or_new(into);
      array_into(getattr(dt.ptr(), st->n.f_array).ptr(), v);
      return dt;
    }
    case R_DICT: {
      if (Obj f = replaced(OP_DICTIONARY)) return foreign(call1(f.ptr(), v));
      Obj dt = target_or_new(into);
      dictionary_into(dt.ptr(), v);
      return dt;
    }
    case R_BOX: return writer_via_class(OP_BOX, space_box, v);
    case R_DISCRETE: return writer_via_class(OP_DISCRETE, space_discrete, v);
    case R_MULTI_BINARY: return writer_via_class(OP_MULTI_BINARY, space_multi_binary, v);
    case R_MULTI_DISCRETE: return writer_via_class(OP_MULTI_DISCRETE, space_multi_discrete, v);
    case R_TEXT: return writer_via_class(OP_TEXT, space_text, v);
    case R_SPACE_DICT: return writer_via_class(OP_DICT, space_dict, v);
    case R_SPACE_TUPLE: return writer_via_class(OP_TUPLE, space_tuple, v);
    case R_SEQUENCE: return writer_via_class(OP_SEQUENCE, space_sequence, v);
    case R_GRAPH: return writer_via_class(OP_GRAPH, space_graph, v);
    case R_ENVSPEC: {
      Obj d = envspec_dict(v);
      return serialize_via_class(d.ptr(), into);
    }
    case R_NONE: {
      Obj dt = target_or_new(into);
      method0(getattr(dt.ptr(), st->n.f_none).ptr(), st->n.m_SetInParent);
      return dt;
    }
    case R_TO_PROTO: return foreign(method0(v, st->n.a_to_proto));
    case R_UNSUPPORTED: break;
  }
  unsupported_type(v);
}

// ---------------------------------------------------------------------------
// Arrays
// ---------------------------------------------------------------------------

// The raw element type name of a C-contiguous buffer in the host's byte order,
// from its one-character struct format; -1 when it is none of the ten (other
// formats, and any byte-order mark, take the general path).
int raw_index(const char* format, Py_ssize_t itemsize) {
  if (format == nullptr || format[0] == '\0' || format[1] != '\0') return -1;
  auto by_size = [itemsize](int i8) -> int {  // i8: index of the 8-bit name of the family
    switch (itemsize) {
      case 1: return i8;
      case 2: return i8 + 2;
      case 4: return i8 + 4;
      case 8: return i8 + 6;
      default: return -1;
    }
  };
  switch (format[0]) {
    case 'b': case 'h': case 'i': case 'l': case 'q': return by_size(0);
    case 'B': case 'H': case 'I': case 'L': case 'Q': return by_size(1);
    case 'f': return itemsize == 4 ? 8 : -1;
    case 'd': return itemsize == 8 ? 9 : -1;
    default: return -1;
  }
}

int raw_index_of_name(PyObject* name) {
  for (int i = 0; i < kRawCount; ++i) {
    int eq = PyUnicode_Compare(name, st->raw_names[i]);
    if (eq == -1 && PyErr_Occurred()) fail();
    if (eq == 0) return i;
  }
  return -1;
}

// The elements of an array of objects, made ready to travel in a pickled
// list that the receiver's walk reads (qvx/pickled_list.hpp).
// Plain values (None, booleans, numbers, texts, byte strings, dates and
// times with no zone or a fixed one) and their lists, tuples, dicts and sets
// travel as they are; a NumPy scalar travels as the Python value its `item()`
// gives, as a NumPy array's elements do; a NumPy array of booleans, numbers,
// texts or byte strings travels as an array (see reduce_array). Anything
// else is refused here, at the sender, naming its type and where it sits.
// Containers whose items change are copied; the elements' list, the array's
// own `tolist()`, is changed in place. A list, tuple, dict, set or frozenset
// is walked once however often it is met: met again, it is what it became
// the first time, so one the pickler writes once and fetches again stays one
// (a copy of it included), and the walk, the pickler and the receiver cost
// what the items hold, not the tree their sharing stands for. Only one that
// may be met again is recorded: one held by more than the place it is met at
// (see kHeldWhereMet).
//
// Depth: the receiver's walk reads items nested at most kMaxItemDepth deep
// (its bound of 1,000 levels counts the list of elements too), where a list,
// tuple, dict or set is a level, and so are the arguments of a value written
// as a call (complex numbers, dates, times, arrays; a time zone's offset one
// more). CPython's pickler enters the interpreter's recursion check twice
// for each list or dict it writes, once for each tuple, set or call. An
// item nested deeper than the receiver reads is refused once it is walked,
// and one the pickler cannot reach from where it is called (see
// too_deep_to_pickle) after pickling, both with a ValueError that names the
// item and its depth.
class WireItems {
 public:
  // The list of elements is the walk's first level.
  static constexpr int kMaxItemDepth = static_cast<int>(qvx::pickled::kMaxNesting) - 1;

  explicit WireItems(PyObject* shape) : shape_(shape) {}

  // Returns whether an array is among the items of `flat`.
  bool prepare(PyObject* flat) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(flat); ++i) {
      PyObject* e = PyList_GET_ITEM(flat, i);
      path_.push_back({Step::kIndex, i, nullptr});
      item_depth_ = 0;
      Obj v = item(e);
      path_.pop_back();
      // Refused once walked whole, so its depth is known (and a value that
      // holds itself ends in RecursionError, as anywhere else).
      if (item_depth_ > kMaxItemDepth) refuse_depth(i);
      if (v.ptr() != e) PyList_SetItem(flat, i, v.release().ptr());
    }
    return arrays_;
  }

  // Pickling the prepared elements ran out of the interpreter's recursion
  // levels: a ValueError that names the item that takes the pickler
  // deepest, or the RecursionError as it is when no item nests (the caller
  // itself is that deep).
  [[noreturn]] void too_deep_to_pickle() {
    if (deepest_.depth == 0) fail();
    PyErr_Clear();
    std::string at;
    top_index(at, deepest_.at);
    std::string text = "[Serializer] The item at " + at + " of a list or array is nested " +
                       std::to_string(deepest_.depth) + " deep, too deep to pickle here: the pickler takes " +
                       std::to_string(deepest_.pickler_depth) +
                       " of the interpreter's recursion levels for it (two for each list or dict, one for each " +
                       "tuple or set), more than are left";
    PyErr_SetString(PyExc_ValueError, text.c_str());
    fail();
  }

 private:
  struct Step {
    enum How { kIndex, kKey, kKeyItself, kMember } how;
    Py_ssize_t index;
    PyObject* key;  // borrowed: held by its dict while the walk runs
  };

  Obj item(PyObject* v) {
    qvx::RecursionGuard guard(kEncodeLevel);
    PyTypeObject* t = Py_TYPE(v);
    if (v == Py_None || t == &PyBool_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyUnicode_Type ||
        t == &PyBytes_Type)
      return borrow(v);
    // Written as calls, each with a tuple of arguments: a level deeper, and
    // a zone's offset (a timedelta) one more.
    if (t == &PyComplex_Type || t == st->date || t == st->timedelta) return called(v, 1);
    if (t == st->timezone) return called(v, 2);
    if (t == &PyList_Type || t == &PyTuple_Type || t == &PyDict_Type || t == &PySet_Type || t == &PyFrozenSet_Type)
      return shared(v);
    if (t == st->datetime || t == st->time) {
      Obj zone = getattr(v, st->n.a_tzinfo);
      if (zone.ptr() != Py_None && Py_TYPE(zone.ptr()) != st->timezone) {
        refuse(v, "its tzinfo " + type_name(zone.ptr()) + " does not travel, only a fixed datetime.timezone");
      }
      return called(v, zone.ptr() == Py_None ? 1 : 3);
    }
    if (PyObject_TypeCheck(v, st->np_generic)) {
      Obj plain = method0(v, st->n.m_item);
      if (PyObject_TypeCheck(plain.ptr(), st->np_generic)) refuse(v, "NumPy gives it no plain Python value");
      return item(plain.ptr());
    }
    if (t == st->ndarray) {
      Obj dtype = getattr(v, st->n.f_dtype);
      Obj text = getattr(dtype.ptr(), st->n.a_str);
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
      if (utf8 == nullptr) fail();
      if (qvx::pickled::array_item_size(std::string_view(utf8, static_cast<size_t>(size))) == 0) {
        refuse(v, "an array inside an item travels with booleans, numbers, texts or byte strings as elements, not " +
                      qvx::str_of(dtype));
      }
      arrays_ = true;
      return called(v, 1);
    }
    refuse(v, "items travel as plain values, NumPy scalars and NumPy arrays, in lists, tuples, dicts and sets");
  }

  // A value the pickler writes as a call, whose arguments nest `levels`
  // deeper (in the receiver's count, and in the pickler's).
  Obj called(PyObject* v, int levels) {
    reach(depth_ + levels, pickler_depth_ + levels);
    return borrow(v);
  }

  void reach(int depth, int pickler_depth) {
    item_depth_ = std::max(item_depth_, depth);
    if (pickler_depth > deepest_.pickler_depth) deepest_ = {path_[0].index, depth, pickler_depth};
  }

  // One level of lists, tuples, dicts or sets around the item being walked.
  class Level {
   public:
    Level(WireItems& w, bool list_or_dict) : w_(w), pickler_(list_or_dict ? 2 : 1) {
      ++w_.depth_;
      w_.pickler_depth_ += pickler_;
      w_.reach(w_.depth_, w_.pickler_depth_);
    }
    ~Level() {
      --w_.depth_;
      w_.pickler_depth_ -= pickler_;
    }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

   private:
    WireItems& w_;
    int pickler_;
  };

  // A list or tuple: the same one when its items stay as they are, else a
  // new one holding what they became.
  Obj sequence(PyObject* v) {
    const bool is_list = PyList_CheckExact(v);
    Level level(*this, is_list);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
    std::vector<Obj> items;
    items.reserve(static_cast<size_t>(n));
    bool changed = false;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(v); ++i) {
      PyObject* e = PySequence_Fast_GET_ITEM(v, i);
      Obj held = borrow(e);
      path_.push_back({Step::kIndex, i, nullptr});
      items.push_back(item(e));
      path_.pop_back();
      changed |= items.back().ptr() != e;
    }
    if (!changed) return borrow(v);
    const auto count = static_cast<Py_ssize_t>(items.size());
    Obj out = steal(is_list ? PyList_New(count) : PyTuple_New(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* e = items[static_cast<size_t>(i)].release().ptr();
      if (is_list) PyList_SET_ITEM(out.ptr(), i, e);
      else PyTuple_SET_ITEM(out.ptr(), i, e);
    }
    return out;
  }

  // A list, tuple, dict, set or frozenset: walked the first time it is met;
  // met again, what it became then, as deep below where it is met as it was
  // below where it was first (the pickler writes it once, then fetches it).
  // One that holds itself is walked again inside itself, and ends in
  // RecursionError (the receiver reads nothing that holds itself).
  Obj shared(PyObject* v) {
    const auto walk = [this](PyObject* o) {
      return PyList_CheckExact(o) || PyTuple_CheckExact(o) ? sequence(o) : PyDict_CheckExact(o) ? mapping(o)
                                                                                                : members(o);
    };
    // Met here for the first time, and for the last.
    if (!may_be_met_again(v)) return walk(v);
    auto found = shared_.find(v);
    if (found != shared_.end()) {
      reach(depth_ + found->second.height, pickler_depth_);
      return found->second.became;
    }
    const int outer = item_depth_;
    item_depth_ = depth_;
    Obj became = walk(v);
    const int height = item_depth_ - depth_;
    item_depth_ = std::max(outer, item_depth_);
    shared_.emplace(v, Walked{borrow(v), became, height});
    return became;
  }

  // Where the walk meets a value, its list, tuple, dict or set holds it once
  // and the walk holds it at most once more (the elements' list, and with an
  // array of objects the array, hold an element once each). A value held
  // more often is held elsewhere too, where the walk may meet it again.
  static constexpr Py_ssize_t kHeldWhereMet = 2;
  static bool may_be_met_again(PyObject* v) { return Py_REFCNT(v) > kHeldWhereMet; }

  Obj mapping(PyObject* d) {
    Level level(*this, true);
    std::vector<std::pair<Obj, Obj>> entries;
    bool changed = false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) {
      Obj key_held = borrow(k), value_held = borrow(v);
      path_.push_back({Step::kKeyItself, 0, k});
      Obj key = item(k);
      path_.back().how = Step::kKey;
      Obj value = item(v);
      path_.pop_back();
      changed |= key.ptr() != k || value.ptr() != v;
      entries.emplace_back(std::move(key), std::move(value));
    }
    if (!changed) {
      check_same_hash(d, d);
      return borrow(d);
    }
    Obj out = steal(PyDict_New());
    for (auto& [key, value] : entries) {
      if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) < 0) fail();
    }
    check_same_hash(out.ptr(), d);
    return out;
  }

  // The receiver refuses a dict, set or frozenset holding more than
  // kMaxSameHash keys of one hash, or holding a NaN (texts and byte strings
  // aside): so does the sender, from the hashes `sent` keeps, counted as the
  // receiver counts them (qvx::pickled::KeyCounts).
  void check_same_hash(PyObject* sent, PyObject* v) {
    constexpr auto kMax = qvx::pickled::kMaxSameHash;
    const bool dict = PyDict_Check(sent);
    if ((dict ? PyDict_GET_SIZE(sent) : PySet_GET_SIZE(sent)) <= static_cast<Py_ssize_t>(kMax)) return;
    qvx::pickled::KeyCounts counts;
    Py_ssize_t at = 0;
    PyObject *key, *value;
    Py_hash_t hash;
    while (dict ? _PyDict_Next(sent, &at, &key, &value, &hash) : _PySet_NextEntry(sent, &at, &key, &hash)) {
      if (!qvx::pickled::counted_key(key)) continue;
      switch (counts.add({hash, nans_.held_by(key)})) {
        case qvx::pickled::KeyCounts::kWithin: break;
        case qvx::pickled::KeyCounts::kSameHash:
          refuse(v, "more than " + std::to_string(kMax) + " of its keys share one hash, which the receiver refuses");
        case qvx::pickled::KeyCounts::kNaN:
          refuse(v, "more than " + std::to_string(kMax) + " of its keys hold a NaN, which the receiver refuses (" +
                        "Python 3.9 hashes every NaN alike)");
      }
    }
  }

  Obj members(PyObject* s) {
    Level level(*this, false);
    Obj items = steal(PySequence_List(s));
    bool changed = false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
      PyObject* e = PyList_GET_ITEM(items.ptr(), i);
      path_.push_back({Step::kMember, 0, nullptr});
      Obj v = item(e);
      path_.pop_back();
      if (v.ptr() != e) {
        changed = true;
        PyList_SetItem(items.ptr(), i, v.release().ptr());
      }
    }
    Obj out = changed ? steal(PyFrozenSet_CheckExact(s) ? PyFrozenSet_New(items.ptr()) : PySet_New(items.ptr()))
                      : borrow(s);
    check_same_hash(out.ptr(), s);
    return out;
  }

  // "<class 'module.Name'>", as the encoder names an unsupported type.
  static std::string type_name(PyObject* o) { return qvx::str_of(reinterpret_cast<PyObject*>(Py_TYPE(o))); }

  // Where the item being walked sits: "[2]['pos'][0]", the first index as
  // the array's own (one per dimension); "a key of [0]", "a member of [1]".
  std::string where() const {
    std::string out;
    top_index(out, path_[0].index);
    for (size_t s = 1; s < path_.size(); ++s) {
      const Step& step = path_[s];
      if (path_[s - 1].how == Step::kKeyItself || path_[s - 1].how == Step::kMember) {
        around(out, "(", ")");  // what follows is inside that key or member
      }
      switch (step.how) {
        case Step::kIndex: index(out, step.index); break;
        case Step::kKey: out += key_text(step.key); break;
        case Step::kKeyItself: around(out, "a key of ", ""); break;
        case Step::kMember: around(out, "a member of ", ""); break;
      }
    }
    return out;
  }

  static void around(std::string& out, const char* before, const char* after) {
    std::string text = before;
    text += out;
    text += after;
    out.swap(text);
  }

  static void index(std::string& out, Py_ssize_t i) {
    out += '[';
    out += std::to_string(i);
    out += ']';
  }

  void top_index(std::string& out, Py_ssize_t flat) const {
    const Py_ssize_t dims = PyTuple_GET_SIZE(shape_);
    if (dims == 0) {
      out += "[()]";
      return;
    }
    std::vector<Py_ssize_t> at(static_cast<size_t>(dims));
    for (Py_ssize_t d = dims - 1; d >= 0; --d) {
      const Py_ssize_t size = PyLong_AsSsize_t(PyTuple_GET_ITEM(shape_, d));
      at[static_cast<size_t>(d)] = size > 0 ? flat % size : 0;
      flat = size > 0 ? flat / size : 0;
    }
    for (Py_ssize_t i : at) index(out, i);
  }

  [[noreturn]] void refuse(PyObject* v, const std::string& why) {
    std::string text = "[Serializer] Unsupported item ";
    text += type_name(v);
    text += " at ";
    text += where();
    text += " in a list or array: ";
    text += why;
    PyErr_SetString(PyExc_ValueError, text.c_str());
    fail();
  }

  [[noreturn]] void refuse_depth(Py_ssize_t i) {
    std::string at;
    top_index(at, i);
    std::string text = "[Serializer] The item at " + at + " of a list or array is nested " +
                       std::to_string(item_depth_) + " deep: the receiver reads items nested at most " +
                       std::to_string(kMaxItemDepth) + " deep";
    PyErr_SetString(PyExc_ValueError, text.c_str());
    fail();
  }

  PyObject* shape_;
  std::vector<Step> path_;
  // The containers walked that may be met again, each held while the walk
  // runs: what it became, and how many levels it and what it holds take.
  struct Walked {
    Obj held, became;
    int height;
  };
  std::unordered_map<PyObject*, Walked> shared_;
  qvx::pickled::NaNs nans_;  // which keys of the dicts, sets and frozensets with many hold a NaN
  bool arrays_ = false;
  int depth_ = 0;          // lists, tuples, dicts and sets around the item being walked
  int item_depth_ = 0;     // how deep the current element nests, as the receiver counts
  int pickler_depth_ = 0;  // the pickler's recursion levels for them: two for a list or dict
  struct {
    Py_ssize_t at = 0;  // the index of the item in the elements' list
    int depth = 0, pickler_depth = 0;
  } deepest_;  // the item that takes the pickler deepest
};

// reduce_array(a): how a pickler writes a NumPy array inside an item, as the
// receiver reads it: numpy.ndarray(shape, element type, row-major bytes).
PyObject* reduce_array(PyObject* /*fn*/, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return qvx::at_c_boundary([&]() -> PyObject* {
    if (PyVectorcall_NARGS(nargsf) != 1 || kwnames != nullptr) {
      PyErr_SetString(PyExc_TypeError, "reduce_array() takes one array");
      fail();
    }
    PyObject* a = args[0];
    Obj shape = getattr(a, st->n.f_shape);
    Obj type = getattr(getattr(a, st->n.f_dtype).ptr(), st->n.a_str);
    Obj data = method0(a, st->n.m_tobytes);
    return steal(Py_BuildValue("(O(OOO))", reinterpret_cast<PyObject*>(st->ndarray), shape.ptr(), type.ptr(),
                               data.ptr()))
        .release()
        .ptr();
  });
}

// reduce_complex(c): complex(real, imag), as copyreg's reducer writes a
// complex number, which a pickler's own table replaces along with the rest
// of copyreg's.
PyObject* reduce_complex(PyObject* /*fn*/, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return qvx::at_c_boundary([&]() -> PyObject* {
    if (PyVectorcall_NARGS(nargsf) != 1 || kwnames != nullptr || !PyComplex_Check(args[0])) {
      PyErr_SetString(PyExc_TypeError, "reduce_complex() takes one complex number");
      fail();
    }
    const Py_complex c = PyComplex_AsCComplex(args[0]);
    return steal(Py_BuildValue("(O(dd))", reinterpret_cast<PyObject*>(&PyComplex_Type), c.real, c.imag))
        .release()
        .ptr();
  });
}

// The pickled list ("custom") of the elements of an array of element type
// `dtype` and shape `shape`, `flat` its `ravel().tolist()`: one the receiver
// reads, or ValueError.
Obj pickled_elements(PyObject* dtype, PyObject* flat, PyObject* shape) {
  Obj kind_text = getattr(dtype, st->n.a_kind);
  const Py_UCS4 kind = PyUnicode_GET_LENGTH(kind_text.ptr()) == 1 ? PyUnicode_READ_CHAR(kind_text.ptr(), 0) : 0;
  bool objects = kind == 'O';
  if (kind == 'V') {  // records, which may hold objects
    Obj held = getattr(dtype, st->n.a_hasobject);
    objects = held.ptr() != Py_False;
  }
  // The elements `tolist` leaves NumPy scalars, which travel in no form the
  // receiver reads: long doubles (as floats or complex numbers wider than
  // Python's), alone or in records. They are refused as inside an item.
  bool numpy_scalars = kind == 'V';
  if (kind == 'f' || kind == 'c') {
    Obj size = getattr(dtype, st->n.a_itemsize);
    const long bytes = PyLong_AsLong(size.ptr());
    if (bytes == -1 && PyErr_Occurred()) fail();
    numpy_scalars = bytes > (kind == 'f' ? 8 : 16);
  }
  WireItems items(shape);
  const bool arrays = (objects || numpy_scalars) && items.prepare(flat);
  Obj payload;
  try {
    if (arrays) {
      Obj buffer = call0(g_io.attr("BytesIO").ptr());
      Obj pickler = call2(g_pickle.attr("Pickler").ptr(), buffer.ptr(), st->pickle_protocol);
      setattr(pickler.ptr(), st->n.a_dispatch_table, st->array_reducers);
      method1(pickler.ptr(), st->n.m_dump, flat);
      payload = method0(buffer.ptr(), st->n.m_getvalue);
    } else {
      payload = call2(g_pickle.attr("dumps").ptr(), flat, st->pickle_protocol);
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_RecursionError)) throw;
    e.restore();
    items.too_deep_to_pickle();
  }
  // Only a list of objects, records, or many texts or byte strings can be one
  // the receiver refuses: the elements of the other element types are plain
  // values that take fewer bytes each when read than the receiver allows per
  // payload byte.
  bool may_be_refused = objects || kind == 'V';
  if (kind == 'U' || kind == 'S') {
    Obj item_size = getattr(dtype, st->n.a_itemsize);
    may_be_refused = !qvx::pickled::always_read(static_cast<uint64_t>(PyList_GET_SIZE(flat)),
                                                PyLong_AsUnsignedLongLong(item_size.ptr()));
    if (PyErr_Occurred()) fail();
  }
  if (!may_be_refused || !PyBytes_Check(payload.ptr())) return payload;  // (a field takes bytes only)
  const char* begin = PyBytes_AS_STRING(payload.ptr());
  std::string refused = qvx::pickled::check(begin, begin + PyBytes_GET_SIZE(payload.ptr()));
  if (!refused.empty()) {
    std::string text = "[Serializer] The elements of this list or array cannot travel: the receiver would refuse "
                       "their pickled form (" + refused + ")";
    PyErr_SetString(PyExc_ValueError, text.c_str());
    fail();
  }
  return payload;
}

// The fields of the DataTypeArray of a list or an array: the raw row-major
// element buffer for the ten raw element types, else the pickled flat list
// ("custom"); the shape is a tuple.
struct ArrayParts {
  Obj values, name, shape;
};

// NumPy refused to make an array of `a` with the error set: a ValueError or
// TypeError (a list whose items differ in shape, `[[1], [2, 3]]`, or hold an
// array beside anything else, `[np.ones(2), None]`) is raised again as an
// error of the same type whose text names where `a` sits and ends in NumPy's
// own text, raised from NumPy's error; any other error propagates as it is.
[[noreturn]] void array_refused(PyObject* a) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr) PyException_SetTraceback(value, tb);
  Obj err_type = steal(type), err = steal(value), err_tb = py::reinterpret_steal<Obj>(tb);
  PyObject* again = nullptr;
  if (type == PyExc_ValueError || type == PyExc_TypeError) {
    PyObject* numpy_text = PyObject_Str(value);
    std::string place;
    try {
      place = place_text();
    } catch (py::error_already_set&) {  // a key whose repr fails: NumPy's error as it is
      Py_CLEAR(numpy_text);
    }
    if (numpy_text != nullptr) {
      PyObject* text = PyUnicode_FromFormat(
          "[Serializer] NumPy cannot make an array of the %s%s%s (send items of different shapes in a tuple, "
          "a dict or an array of objects filled item by item): %U",
          PyList_Check(a) ? "list" : "value", place.empty() ? " given" : " at ", place.c_str(), numpy_text);
      Py_DECREF(numpy_text);
      if (text != nullptr) {
        again = PyObject_CallOneArg(type, text);
        Py_DECREF(text);
      }
    }
    if (again == nullptr) PyErr_Clear();  // NumPy's error goes on as it is
  }
  if (again == nullptr) {
    PyErr_Restore(err_type.release().ptr(), err.release().ptr(), err_tb.release().ptr());
    fail();
  }
  PyException_SetCause(again, err.inc_ref().ptr());  // as `raise ... from err` inside its handler
  PyException_SetContext(again, err.release().ptr());
  PyErr_Restore(err_type.release().ptr(), again, nullptr);
  fail();
}

// A list or tuple as NumPy sees it, walked before NumPy makes an array of
// it. The walk meets a list or tuple reached again once (what it holds is
// counted at each place it is reached), so it costs what the value holds,
// not the tree its sharing stands for:
//   * NumPy walks each list and tuple at each place it is reached to find
//     the array's shape. One whose lists and tuples, reached again and
//     again, stand for many more than it holds and than the array has
//     elements (40 levels, each a list holding the level below twice, an
//     empty list at the bottom: 2**41 lists for no element), or that holds
//     itself, is refused with ValueError before NumPy walks it;
//   * texts or byte strings beside numbers: NumPy makes each element as
//     wide as the widest text, byte string or number written as a text, and
//     the receiver counts that array and the texts it reads against what
//     their pickled form's size allows (qvx::pickled::flat_texts_bytes).
//     They are counted as the pickler will write them (a text its UTF-8 and
//     header, a number the text NumPy makes of it, a text CPython makes once
//     fetched again), so a list the receiver would refuse is refused here,
//     before NumPy allocates anything, with the receiver's own reason, and
//     whatever passes is read. A list NumPy makes an array of objects of
//     (beside None, a dict, an int wider than 64 bits, ...) is not counted
//     so: no element of that array is wider than a pointer.
class NumPyView {
 public:
  void refuse_unbuilt(PyObject* a) {
    Counted all;
    count(a, 0, all);
    if (cycle_ || all.sequences > kWalkFloor + kWalkPerItem * (items_ + all.elements)) refuse_unfolded(a, all);
    if (all.objects || !(all.texts || all.bytes)) return;
    if (all.numbers != 0) {
      Texts numbers;
      number_texts(a, numbers);
      all.content += numbers.content;
      all.singles += numbers.singles;
      all.longest_text = std::max(all.longest_text, numbers.longest);
    }
    qvx::pickled::FlatTexts f;
    f.texts = all.texts;  // (byte strings beside texts become texts)
    uint64_t distinct = 0, distinct_bytes = 0;
    for (size_t key = 0; key < kSingleKeys; ++key) {
      if (!singles_[key]) continue;
      ++distinct;
      distinct_bytes += key == kEmpty ? 0 : (f.texts && key >= 0x80 ? 2 : 1);
    }
    f.written = all.elements - all.singles + distinct;
    f.fetched = all.singles - distinct;
    f.content = all.content + distinct_bytes;
    f.long_ones = all.long_ones;
    f.longest = std::max(all.longest_text, all.longest_bytes);
    const uint64_t payload = qvx::pickled::flat_texts_payload(f), allowed = qvx::pickled::budget(payload);
    const uint64_t array = qvx::pickled::flat_texts_bytes(f);
    if (array <= allowed) return;
    std::string bytes = array == UINT64_MAX ? std::string("more") : std::to_string(array);
    std::string text = "[Serializer] The elements of this list or array cannot travel: the receiver would refuse "
                       "their pickled form (the array would take " + bytes + " bytes, more than " +
                       std::to_string(allowed) + " for a payload of " + std::to_string(payload) + ")";
    PyErr_SetString(PyExc_ValueError, text.c_str());
    fail();
  }

 private:
  // (Counts at every place reached may pass 2**64 where nothing is made.)
  static void sum(uint64_t& to, uint64_t n) {
    if (__builtin_add_overflow(to, n, &to)) to = UINT64_MAX;
  }
  // What a list or tuple holds, at every place it is reached.
  struct Counted {
    uint64_t elements = 0, sequences = 0, numbers = 0;
    // Texts and byte strings: the bytes of those the pickler writes each
    // time (UTF-8 for texts), how many of them take 256 bytes or more, how
    // many are made once by CPython (see kSingleKeys), the longest.
    uint64_t content = 0, long_ones = 0, singles = 0, longest_text = 0, longest_bytes = 0;
    bool texts = false, bytes = false, objects = false;
    void add(const Counted& c) {
      sum(elements, c.elements);
      sum(sequences, c.sequences);
      sum(numbers, c.numbers);
      sum(content, c.content);
      sum(long_ones, c.long_ones);
      sum(singles, c.singles);
      longest_text = std::max(longest_text, c.longest_text);
      longest_bytes = std::max(longest_bytes, c.longest_bytes);
      texts |= c.texts;
      bytes |= c.bytes;
      objects |= c.objects;
    }
  };
  // The texts NumPy makes of numbers, likewise.
  struct Texts {
    uint64_t content = 0, singles = 0, longest = 0;
    void add(const Texts& t) {
      sum(content, t.content);
      sum(singles, t.singles);
      longest = std::max(longest, t.longest);
    }
  };
  // A list or tuple that may be reached again (held by more than the one
  // place the walk meets it at): what it holds, counted once.
  struct Walked {
    Counted counted;
    Texts numbers;
    int height = 0;  // the levels of lists and tuples it and what it holds take
    bool walking = true, numbers_counted = false;
  };

  // Counts `v`, reached `depth` lists and tuples deep, into `into`; returns
  // how many levels of lists and tuples it takes.
  int count(PyObject* v, int depth, Counted& into) {
    const bool list = PyList_CheckExact(v);
    if (!list && !PyTuple_CheckExact(v)) {
      element(v, into);
      return 0;
    }
    if (depth >= kMaxDims) {  // (nested deeper than NumPy reads: no array)
      into.objects = true;
      return 0;
    }
    if (Py_REFCNT(v) == 1) return items(v, list, depth, into);
    auto [at, added] = walked_.try_emplace(v);
    Walked& w = at->second;  // (stays where it is while the table grows)
    if (!added) {
      if (w.walking) cycle_ = true;  // (counted where it was first reached)
      else if (depth + w.height > kMaxDims) into.objects = true;
      else into.add(w.counted);
      return w.height;
    }
    w.height = items(v, list, depth, w.counted);
    w.walking = false;
    into.add(w.counted);
    return w.height;
  }

  int items(PyObject* v, bool list, int depth, Counted& into) {
    ++into.sequences;
    const Py_ssize_t n = list ? PyList_GET_SIZE(v) : PyTuple_GET_SIZE(v);
    items_ += static_cast<uint64_t>(n);
    int height = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
      height = std::max(height, count(list ? PyList_GET_ITEM(v, i) : PyTuple_GET_ITEM(v, i), depth + 1, into));
    }
    return height + 1;
  }

  void element(PyObject* v, Counted& into) {
    ++into.elements;
    if (PyUnicode_Check(v)) {
      into.texts = true;
      const uint64_t n = utf8_length(v);
      into.longest_text = std::max(into.longest_text, n);
      const Py_ssize_t chars = PyUnicode_GET_LENGTH(v);
      if (chars == 0 || (chars == 1 && PyUnicode_READ_CHAR(v, 0) < 0x100)) {
        single(chars == 0 ? kEmpty : PyUnicode_READ_CHAR(v, 0), into);
      } else {
        written(n, into);
      }
    } else if (PyBytes_Check(v)) {
      into.bytes = true;
      const auto n = static_cast<uint64_t>(PyBytes_GET_SIZE(v));
      into.longest_bytes = std::max(into.longest_bytes, n);
      if (n <= 1) single(n == 0 ? kEmpty : static_cast<uint8_t>(PyBytes_AS_STRING(v)[0]), into);
      else written(n, into);
    } else if (PyLong_Check(v)) {
      int overflow = 0;
      PyLong_AsLongLongAndOverflow(v, &overflow);
      if (overflow != 0) into.objects = true;  // (an int of 64 bits and more: objects)
      else ++into.numbers;
    } else if (PyFloat_Check(v) || PyComplex_Check(v) || PyObject_TypeCheck(v, st->np_number) ||
               PyObject_TypeCheck(v, st->np_bool)) {
      ++into.numbers;
    } else {
      into.objects = true;
    }
  }

  void single(Py_UCS4 key, Counted& into) {
    singles_.set(key);
    ++into.singles;
  }
  static void written(uint64_t n, Counted& into) {
    into.content += n;
    into.long_ones += n >= 256 ? 1 : 0;
  }

  // The UTF-8 bytes of a text (lone surrogates as the pickler writes them,
  // three bytes each), read without making its UTF-8.
  static uint64_t utf8_length(PyObject* s) {
    const auto chars = static_cast<uint64_t>(PyUnicode_GET_LENGTH(s));
    if (PyUnicode_IS_ASCII(s)) return chars;
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    uint64_t n = 0;
    for (uint64_t i = 0; i < chars; ++i) {
      const Py_UCS4 c = PyUnicode_READ(kind, data, i);
      n += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    return n;
  }

  // Adds the texts NumPy makes of the numbers `v` holds into `into` (each
  // list or tuple reached again counted once).
  void number_texts(PyObject* v, Texts& into) {
    const bool list = PyList_CheckExact(v);
    if (list || PyTuple_CheckExact(v)) {
      Walked* w = nullptr;
      if (auto found = walked_.find(v); found != walked_.end()) {
        w = &found->second;
        if (w->numbers_counted) {
          into.add(w->numbers);
          return;
        }
      }
      Texts mine;
      Texts& to = w != nullptr ? w->numbers : mine;
      const Py_ssize_t n = list ? PyList_GET_SIZE(v) : PyTuple_GET_SIZE(v);
      for (Py_ssize_t i = 0; i < n; ++i) number_texts(list ? PyList_GET_ITEM(v, i) : PyTuple_GET_ITEM(v, i), to);
      if (w != nullptr) w->numbers_counted = true;
      into.add(to);
      return;
    }
    if (PyUnicode_Check(v) || PyBytes_Check(v)) return;
    char digit = 0;
    const uint64_t n = number_text_length(v, digit);
    into.longest = std::max(into.longest, n);
    if (n == 1) {
      singles_.set(static_cast<uint8_t>(digit));
      ++into.singles;
    } else {
      into.content += n;
    }
  }

  // The length of the text NumPy makes of the number `v` (its `str`), and
  // its character when it is one.
  static uint64_t number_text_length(PyObject* v, char& first) {
    if (PyBool_Check(v)) return v == Py_True ? 4 : 5;
    if (PyLong_CheckExact(v)) {
      const long long x = PyLong_AsLongLong(v);  // (within 64 bits: see element)
      unsigned long long m = x < 0 ? 0ULL - static_cast<unsigned long long>(x) : static_cast<unsigned long long>(x);
      uint64_t n = x < 0 ? 1 : 0;
      first = static_cast<char>('0' + m % 10);
      do {
        ++n;
        m /= 10;
      } while (m != 0);
      return n;
    }
    if (PyFloat_CheckExact(v)) {
      const double x = PyFloat_AS_DOUBLE(v);
      if (std::isfinite(x) && std::trunc(x) == x && std::fabs(x) < 1e16) {  // "12.0", "-0.0"
        auto m = static_cast<unsigned long long>(std::fabs(x));
        uint64_t n = std::signbit(x) ? 3 : 2;
        do {
          ++n;
          m /= 10;
        } while (m != 0);
        return n;
      }
      char* text = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
      if (text == nullptr) fail();
      const uint64_t n = std::strlen(text);
      PyMem_Free(text);
      return n;
    }
    Obj text = steal(PyObject_Str(v));
    const auto n = static_cast<uint64_t>(PyUnicode_GET_LENGTH(text.ptr()));
    if (n == 1) first = static_cast<char>(PyUnicode_READ_CHAR(text.ptr(), 0));
    return n;
  }

  [[noreturn]] void refuse_unfolded(PyObject* a, const Counted& all) const {
    std::string place = place_text();
    std::string why = cycle_ ? std::string("it holds itself")
                             : "its lists and tuples, reached again and again, stand for " +
                                   std::to_string(all.sequences) + " of them to walk, for " +
                                   std::to_string(all.elements) + " elements";
    std::string text = std::string("[Serializer] NumPy cannot make an array of the ") +
                       (PyList_Check(a) ? "list" : "value") + (place.empty() ? " given" : " at " + place) +
                       " in proportion to it: " + why + " (an array of objects holding it sends it as it is)";
    PyErr_SetString(PyExc_ValueError, text.c_str());
    fail();
  }

  static constexpr int kMaxDims = 64;  // NumPy's most dimensions (32 before NumPy 2)
  // NumPy walks at most this many lists and tuples beyond kWalkPerItem
  // for each item the value holds and each element of the array.
  static constexpr uint64_t kWalkFloor = uint64_t{1} << 16;
  static constexpr uint64_t kWalkPerItem = 16;
  // The texts of one character below U+0100 and the byte strings of one
  // byte (by that character or byte), and the empty ones (kEmpty): CPython
  // makes each once, so the pickler writes each once and fetches it again.
  static constexpr size_t kEmpty = 256;
  static constexpr size_t kSingleKeys = 257;
  std::bitset<kSingleKeys> singles_;
  std::unordered_map<PyObject*, Walked> walked_;
  uint64_t items_ = 0;  // the items of the lists and tuples walked, each list or tuple once
  bool cycle_ = false;
};

ArrayParts array_parts(PyObject* a) {
  // An exact ndarray is read as it is; anything else becomes one first.
  Obj arr;
  if (Py_TYPE(a) == st->ndarray) {
    arr = borrow(a);
  } else {
    NumPyView().refuse_unbuilt(a);
    PyObject* made = PyObject_CallOneArg(st->np_array, a);
    if (made == nullptr) array_refused(a);
    arr = steal(made);
  }
  Obj values, name, shape;
  Py_buffer view;
  if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0) {
    int idx = raw_index(view.format, view.itemsize);
    if (idx >= 0) {
      PyObject* bytes = PyBytes_FromStringAndSize(static_cast<const char*>(view.buf), view.len);
      PyObject* dims = nullptr;
      if (bytes != nullptr) {
        dims = PyTuple_New(view.ndim);
        for (int i = 0; dims != nullptr && i < view.ndim; ++i) {
          PyObject* size = PyLong_FromSsize_t(view.shape[i]);
          if (size == nullptr) Py_CLEAR(dims);
          else PyTuple_SET_ITEM(dims, i, size);
        }
      }
      PyBuffer_Release(&view);
      values = steal(bytes);
      shape = steal(dims);
      name = borrow(st->raw_names[idx]);
    } else {
      PyBuffer_Release(&view);
    }
  } else {
    // Not contiguous, or an element type without a buffer form.
    PyErr_Clear();
  }
  if (!values) {
    shape = getattr(arr.ptr(), st->n.f_shape);
    Obj dtype = getattr(arr.ptr(), st->n.f_dtype);
    Obj type_text = steal(PyObject_Str(dtype.ptr()));
    int idx = raw_index_of_name(type_text.ptr());
    if (idx >= 0) {
      values = method0(arr.ptr(), st->n.m_tobytes);  // row-major copy
      name = borrow(st->raw_names[idx]);
    } else {
      Obj flat = method0(method0(arr.ptr(), st->n.m_ravel).ptr(), st->n.m_tolist);
      values = pickled_elements(dtype.ptr(), flat.ptr(), shape.ptr());
      name = borrow(st->n.s_custom);
    }
  }
  return {std::move(values), std::move(name), std::move(shape)};
}

// Fills a DataTypeArray from a list or an array.
void array_into(PyObject* array_msg, PyObject* a) {
  ArrayParts parts = array_parts(a);
  setattr(array_msg, st->n.f_values, parts.values.ptr());
  setattr(array_msg, st->n.f_dtype, parts.name.ptr());
  const Py_ssize_t dims = PyObject_Length(parts.shape.ptr());
  if (dims < 0) fail();
  if (dims != 0) method1(getattr(array_msg, st->n.f_shape).ptr(), st->n.m_extend, parts.shape.ptr());
}

Obj serialize_array(PyObject* a) {
  Obj dt = call0(st->DataType);
  array_into(getattr(dt.ptr(), st->n.f_array).ptr(), a);
  return dt;
}

Obj serialize_ndarray(PyObject* arr) {
  Obj values = method0(arr, st->n.m_tobytes);
  Obj type_text = steal(PyObject_Str(getattr(arr, st->n.f_dtype).ptr()));
  Obj shape = getattr(arr, st->n.f_shape);
  Obj msg = call0(st->NumpyArray);
  setattr(msg.ptr(), st->n.f_dtype, type_text.ptr());
  method1(getattr(msg.ptr(), st->n.f_shape).ptr(), st->n.m_extend, shape.ptr());
  setattr(msg.ptr(), st->n.f_values, values.ptr());
  return msg;
}

Obj serialize_stringify(PyObject* data) {
  Obj text = call1(g_json.attr("dumps").ptr(), data);
  Obj msg = call0(st->Stringified);
  setattr(msg.ptr(), st->n.f_value, text.ptr());
  return msg;
}

// ---------------------------------------------------------------------------
// Writing a value's DataType as wire bytes
// ---------------------------------------------------------------------------

// For the step path: the bytes of the DataType that `serialize(v)` gives,
// written with no message object, for the values whose encoding runs no
// user code: plain values, the exact NumPy scalar types, exact arrays of the
// ten raw element types, and tuples and text-keyed dicts of them. For
// anything else, and while `serialize`, `serialize_array` or
// `serialize_dictionary` is replaced, the writer gives up (returns false),
// and the caller takes the message path, which raises what it raises. The
// message parsed from the bytes equals the one `serialize` builds.
class WireWriter {
 public:
  explicit WireWriter(std::string& out) : out_(out) {}

  // The DataType's fields (without a key and length of its own).
  bool datatype(PyObject* v) {
    using namespace qvx::wire;
    Row row;
    if (!exact_row(v, row)) return false;
    switch (row) {
      case R_BOOL: return number(field::kBool, v == Py_True ? 1 : 0);
      case R_UINT32: {
        Obj plain = steal(PyNumber_Long(v));
        unsigned long long n = PyLong_AsUnsignedLongLong(plain.ptr());
        if (PyErr_Occurred()) return give_up();
        return n <= 0xffffffffULL && number(field::kUint32, n);
      }
      case R_UINT64: {
        Obj plain = steal(PyNumber_Index(v));
        unsigned long long n = PyLong_AsUnsignedLongLong(plain.ptr());
        if (PyErr_Occurred()) return give_up();
        return number(field::kUint64, n);
      }
      case R_INT32: {
        Obj plain = PyLong_CheckExact(v) ? borrow(v) : steal(PyNumber_Long(v));
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(plain.ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) fail();
        if (overflow != 0 || n < INT32_MIN || n > INT32_MAX) return false;  // the field refuses it
        return number(field::kInt32, static_cast<uint64_t>(n));
      }
      case R_INT64: {
        Obj plain = steal(PyNumber_Index(v));
        long long n = PyLong_AsLongLong(plain.ptr());
        if (PyErr_Occurred()) return give_up();
        return number(field::kInt64, static_cast<uint64_t>(n));
      }
      case R_FLOAT32: {
        Obj plain = steal(PyNumber_Float(v));
        put_key(out_, field::kFloat, kI32);
        put_fixed(out_, static_cast<float>(PyFloat_AS_DOUBLE(plain.ptr())));
        return true;
      }
      case R_DOUBLE:
        put_key(out_, field::kDouble, kI64);
        put_fixed(out_, PyFloat_AS_DOUBLE(v));
        return true;
      case R_STRING: return text(field::kString, v);
      case R_BYTES:
        put_bytes(out_, field::kBytes, PyBytes_AS_STRING(v), static_cast<size_t>(PyBytes_GET_SIZE(v)));
        return true;
      case R_NONE:
        put_bytes(out_, field::kNone, "", 0);
        return true;
      case R_TUPLE: return tuple(v);
      case R_ARRAY: return !replaced(OP_ARRAY) && array(v);
      case R_DICT: return !replaced(OP_DICTIONARY) && dictionary(v);
      default: return false;
    }
  }

 private:
  static constexpr int kMostLevels = 64;  // deeper values take the message path

  bool give_up() {
    PyErr_Clear();
    return false;
  }

  bool number(uint32_t member, uint64_t n) {
    qvx::wire::put_key(out_, member, qvx::wire::kVarint);
    qvx::wire::put_varint(out_, n);
    return true;
  }

  // A text the protocol's string fields take: valid UTF-8 only.
  bool text(uint32_t member, PyObject* s) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(s, &size);
    if (utf8 == nullptr) return give_up();
    qvx::wire::put_bytes(out_, member, utf8, static_cast<size_t>(size));
    return true;
  }

  // One nested DataType, as the field `number` of its parent.
  bool element(uint32_t number, PyObject* v) {
    if (levels_ == kMostLevels) return false;
    ++levels_;
    bool done = qvx::wire::put_nested(out_, number, [&](std::string&) { return datatype(v); });
    --levels_;
    return done;
  }

  bool tuple(PyObject* t) {
    using namespace qvx::wire;
    return put_nested(out_, field::kTuple, [&](std::string&) {
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(t); ++i) {
        if (!element(field::kTupleValues, PyTuple_GET_ITEM(t, i))) return false;
      }
      return true;
    });
  }

  bool dictionary(PyObject* d) {
    using namespace qvx::wire;
    return put_nested(out_, field::kMap, [&](std::string&) {
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      while (PyDict_Next(d, &pos, &k, &v)) {
        if (!PyUnicode_CheckExact(k)) return false;
        bool entry = put_nested(out_, field::kMapValues, [&](std::string&) {
          return text(field::kEntryKey, k) && element(field::kEntryValue, v);
        });
        if (!entry) return false;
      }
      return true;
    });
  }

  // An exact array or list, as array_into writes it. The elements of a list
  // must be plain values (NumPy reads them without running any code), and an
  // array's may not be objects (pickling them could).
  bool array(PyObject* a) {
    using namespace qvx::wire;
    if (Py_TYPE(a) == st->ndarray) {
      if (int raw = raw_buffer(a); raw >= 0) return raw == 1;
      Obj dtype = getattr(a, st->n.f_dtype);
      Obj objects = getattr(dtype.ptr(), st->n.a_hasobject);
      if (objects.ptr() != Py_False) return false;
    } else if (!plain_list(a, 0)) {
      return false;
    }
    ArrayParts parts;
    try {
      parts = array_parts(a);
    } catch (py::error_already_set&) {
      return false;  // the message path raises it
    }
    if (!PyBytes_CheckExact(parts.values.ptr()) || !PyTuple_CheckExact(parts.shape.ptr())) return false;
    std::string dims;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(parts.shape.ptr()); ++i) {
      unsigned long long n = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(parts.shape.ptr(), i));
      if (PyErr_Occurred() || n > 0xffffffffULL) return give_up();  // the field refuses it
      put_varint(dims, n);
    }
    return put_nested(out_, field::kArray, [&](std::string&) {
      if (PyBytes_GET_SIZE(parts.values.ptr()) != 0) {
        put_bytes(out_, field::kArrayValues, PyBytes_AS_STRING(parts.values.ptr()),
                  static_cast<size_t>(PyBytes_GET_SIZE(parts.values.ptr())));
      }
      if (!text(field::kArrayDtype, parts.name.ptr())) return false;
      if (!dims.empty()) put_bytes(out_, field::kArrayShape, dims.data(), dims.size());
      return true;
    });
  }

  // Whether the elements of a list are plain values, in lists and tuples.
  bool plain_list(PyObject* seq, int level) {
    if (level == kMostLevels) return false;
    PyObject** items = PySequence_Fast_ITEMS(seq);
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
      PyObject* e = items[i];
      PyTypeObject* t = Py_TYPE(e);
      if (t == &PyList_Type || t == &PyTuple_Type) {
        if (!plain_list(e, level + 1)) return false;
      } else if (!plain_type(t) || t == &PyDict_Type || t == st->ndarray) {
        return false;
      }
    }
    return true;
  }

  // A C-contiguous array of a raw element type, written from its buffer with
  // no copy in between: 1 when written, 0 when given up, -1 when it is not
  // such an array.
  int raw_buffer(PyObject* a) {
    using namespace qvx::wire;
    Py_buffer view;
    if (PyObject_GetBuffer(a, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
      PyErr_Clear();
      return -1;
    }
    std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> held(&view, PyBuffer_Release);
    int idx = raw_index(view.format, view.itemsize);
    if (idx < 0) return -1;
    for (int i = 0; i < view.ndim; ++i) {
      if (static_cast<uint64_t>(view.shape[i]) > 0xffffffffULL) return 0;  // the field refuses it
    }
    const auto size = static_cast<size_t>(view.len);
    const std::string_view name = kRawNames[idx];
    size_t dims = 0;
    for (int i = 0; i < view.ndim; ++i) dims += varint_size(static_cast<uint64_t>(view.shape[i]));
    // Its length is known before it is written: the payload is not moved.
    size_t body = (size == 0 ? 0 : 1 + varint_size(size) + size) + 1 + varint_size(name.size()) + name.size() +
                  (dims == 0 ? 0 : 1 + varint_size(dims) + dims);
    put_key(out_, field::kArray, kLen);
    put_varint(out_, body);
    if (size != 0) put_bytes(out_, field::kArrayValues, static_cast<const char*>(view.buf), size);
    put_bytes(out_, field::kArrayDtype, name.data(), name.size());
    if (dims != 0) {
      put_key(out_, field::kArrayShape, kLen);
      put_varint(out_, dims);
      for (int i = 0; i < view.ndim; ++i) put_varint(out_, static_cast<uint64_t>(view.shape[i]));
    }
    return 1;
  }

  std::string& out_;
  int levels_ = 0;
};

// ---------------------------------------------------------------------------
// Space encoder
// ---------------------------------------------------------------------------

// Puts a copy of a space message into the matching member of the Space
// `target` (a further level of wrapping for a Space).
void wrap_into(PyObject* target, PyObject* msg) {
  const struct {
    PyObject* cls;
    PyObject* member;
  } kinds[] = {
      {st->SpaceBox, st->n.f_box},
      {st->SpaceDict, st->n.f_dict},
      {st->SpaceDiscrete, st->n.f_discrete},
      {st->SpaceGraph, st->n.f_graph},
      {st->SpaceMultiBinary, st->n.f_multi_binary},
      {st->SpaceMultiDiscrete, st->n.f_multi_discrete},
      {st->SpaceSequence, st->n.f_sequence},
      {st->SpaceText, st->n.f_text},
      {st->SpaceTuple, st->n.f_tuple},
      {st->SpaceConstant, st->n.f_constant},
      {st->Space, st->n.f_space},
  };
  for (const auto& k : kinds) {
    if (isinstance(msg, k.cls)) {
      method1(getattr(target, k.member).ptr(), st->n.m_CopyFrom, msg);
      return;
    }
  }
  PyErr_Format(PyExc_ValueError, "Unsupported action space type: %S", reinterpret_cast<PyObject*>(Py_TYPE(msg)));
  fail();
}

Obj space_generic(PyObject* msg, PyObject* shape) {
  Obj rng = getattr(shape, st->n.a_np_random);
  if (rng.ptr() != Py_None) {
    // The stamp marks a space that has a generator; nothing is drawn from it,
    // so the user's generator does not move.
    Obj zero = steal(PyLong_FromLong(0));
    setattr(msg, st->n.f_seed, zero.ptr());
  }
  return borrow(msg);
}

Obj generic_via_class(PyObject* msg, PyObject* space) {
  if (Obj f = replaced(OP_GENERIC)) return foreign(call2(f.ptr(), msg, space));
  return space_generic(msg, space);
}

// bound converted to float32, flattened row-major, appended to target.values
void box_bound(PyObject* target_bound, PyObject* bound) {
  Obj args = steal(PyTuple_Pack(1, bound));
  Obj arr = steal(PyObject_Call(st->np_array, args.ptr(), st->kw_float32));
  Obj flat = method0(method0(arr.ptr(), st->n.m_ravel).ptr(), st->n.m_tolist);
  method1(getattr(target_bound, st->n.f_values).ptr(), st->n.m_extend, flat.ptr());
}

Obj space_box(PyObject* box) {
  Obj msg = generic_via_class(call0(st->SpaceBox).ptr(), box);
  box_bound(getattr(msg.ptr(), st->n.f_low).ptr(), getattr(box, st->n.f_low).ptr());
  box_bound(getattr(msg.ptr(), st->n.f_high).ptr(), getattr(box, st->n.f_high).ptr());
  Obj shape = getattr(box, st->n.f_shape);
  Obj target = getattr(msg.ptr(), st->n.f_shape);
  if (shape.ptr() == Py_None) shape = steal(Py_BuildValue("(ii)", 1, 1));
  method1(target.ptr(), st->n.m_extend, shape.ptr());
  return msg;
}

Obj space_discrete(PyObject* discrete) {
  Obj msg = generic_via_class(call0(st->SpaceDiscrete).ptr(), discrete);
  Obj n = call1(st->np_uint32, getattr(discrete, st->n.f_n).ptr());
  setattr(msg.ptr(), st->n.f_n, n.ptr());
  setattr(msg.ptr(), st->n.f_start, getattr(discrete, st->n.f_start).ptr());
  return msg;
}

Obj space_tuple(PyObject* tuple) {
  Obj msg = generic_via_class(call0(st->SpaceTuple).ptr(), tuple);
  Obj spaces = getattr(msg.ptr(), st->n.f_spaces);
  Obj it = steal(PyObject_GetIter(getattr(tuple, st->n.f_spaces).ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    Obj child = py::reinterpret_steal<Obj>(raw);
    Obj r = serialize_via_class(child.ptr(), nullptr);
    Obj slot = method0(spaces.ptr(), st->n.m_add);
    wrap_via_class_into(slot.ptr(), r.ptr());
  }
  if (PyErr_Occurred()) fail();
  return msg;
}

Obj space_dict(PyObject* dict) {
  Obj msg = call0(st->SpaceDict);
  Obj spaces = getattr(msg.ptr(), st->n.f_spaces);
  Obj items = method0(getattr(dict, st->n.f_spaces).ptr(), st->n.m_items);
  Obj it = steal(PyObject_GetIter(items.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    Obj pair = steal(PySequence_Tuple(py::reinterpret_steal<Obj>(raw).ptr()));
    if (PyTuple_GET_SIZE(pair.ptr()) != 2) unpack_error(PyTuple_GET_SIZE(pair.ptr()));
    PyObject* key = PyTuple_GET_ITEM(pair.ptr(), 0);
    Obj r = serialize_via_class(PyTuple_GET_ITEM(pair.ptr(), 1), nullptr);
    if (PyUnicode_Check(key)) {
      wrap_via_class_into(steal(PyObject_GetItem(spaces.ptr(), key)).ptr(), r.ptr());
    } else {
      // The wrapping comes first; the map then refuses (or converts) the key.
      Obj w = wrap_via_class(r.ptr());
      method1(steal(PyObject_GetItem(spaces.ptr(), key)).ptr(), st->n.m_CopyFrom, w.ptr());
    }
  }
  if (PyErr_Occurred()) fail();
  return msg;
}

// Fills the `space` member of a map entry with the Space of `space`: as it is
// when the entry point already returns a Space, wrapped otherwise.
void scenario_space_into(PyObject* entry_space, PyObject* r) {
  if (isinstance(r, st->Space)) method1(entry_space, st->n.m_CopyFrom, r);
  else wrap_via_class_into(entry_space, r);
}

Obj scenario_dict(PyObject* dict) {
  Obj msg = call0(st->DataTypeMap);
  Obj values = getattr(msg.ptr(), st->n.f_values);
  Obj items = method0(getattr(dict, st->n.a_state).ptr(), st->n.m_items);
  Obj it = steal(PyObject_GetIter(items.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    Obj pair = steal(PySequence_Tuple(py::reinterpret_steal<Obj>(raw).ptr()));
    if (PyTuple_GET_SIZE(pair.ptr()) != 2) unpack_error(PyTuple_GET_SIZE(pair.ptr()));
    PyObject* key = PyTuple_GET_ITEM(pair.ptr(), 0);
    Obj space = getattr(PyTuple_GET_ITEM(pair.ptr(), 1), st->n.f_space);
    if (space.ptr() == Py_None) {
      // A parameter with a fixed value has no space: its entry is none.
      Obj slot = steal(PyObject_GetItem(values.ptr(), key));
      method0(getattr(slot.ptr(), st->n.f_none).ptr(), st->n.m_SetInParent);
      continue;
    }
    Obj r = serialize_via_class(space.ptr(), nullptr);
    if (PyUnicode_Check(key)) {
      Obj slot = steal(PyObject_GetItem(values.ptr(), key));
      scenario_space_into(getattr(slot.ptr(), st->n.f_space).ptr(), r.ptr());
    } else {
      Obj entry = call0(st->DataType);
      scenario_space_into(getattr(entry.ptr(), st->n.f_space).ptr(), r.ptr());
      method1(steal(PyObject_GetItem(values.ptr(), key)).ptr(), st->n.m_CopyFrom, entry.ptr());
    }
  }
  if (PyErr_Occurred()) fail();
  return msg;
}

Obj space_multi_binary(PyObject* multi_binary) {
  Obj msg = call0(st->SpaceMultiBinary);
  Obj add = getattr(getattr(msg.ptr(), st->n.f_n).ptr(), st->n.m_add);
  Obj n = getattr(multi_binary, st->n.f_n);
  if (PyLong_Check(n.ptr())) {
    call_kw(add.ptr(), st->n.f_value, n.ptr());
    return msg;
  }
  Obj it = steal(PyObject_GetIter(n.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    Obj size = py::reinterpret_steal<Obj>(raw);
    call_kw(add.ptr(), st->n.f_value, size.ptr());
  }
  if (PyErr_Occurred()) fail();
  return msg;
}

Obj space_multi_discrete(PyObject* multi_discrete) {
  Obj nvec = getattr(multi_discrete, st->n.f_nvec);
  Obj space = call0(st->Space);
  Obj md = getattr(space.ptr(), st->n.f_multi_discrete);
  // A multi-dimensional nvec travels flattened (row-major) with its
  // dimensions; a one-dimensional one as it is.
  Obj dims = getattr(nvec.ptr(), st->n.f_shape);
  const bool flat = PyTuple_Check(dims.ptr()) && PyTuple_GET_SIZE(dims.ptr()) == 1;
  auto entries = [flat](PyObject* a) { return flat ? borrow(a) : method0(a, st->n.m_ravel); };
  method1(getattr(md.ptr(), st->n.f_nvec).ptr(), st->n.m_extend, entries(nvec.ptr()).ptr());
  if (!flat) method1(getattr(md.ptr(), st->n.f_shape).ptr(), st->n.m_extend, dims.ptr());
  // A shifted range travels too, so actions are not read back shifted.
  Obj start = getattr(multi_discrete, st->n.f_start);
  Obj shifted = steal(PyObject_CallMethod(start.ptr(), "any", nullptr));
  int any = PyObject_IsTrue(shifted.ptr());
  if (any < 0) fail();
  if (any) method1(getattr(md.ptr(), st->n.f_start).ptr(), st->n.m_extend, entries(start.ptr()).ptr());
  method0(md.ptr(), st->n.m_SetInParent);
  return space;
}

// A text space travels with its lengths and its characters.
Obj space_text(PyObject* text) {
  Obj max_length = getattr(text, st->n.f_max_length);
  Obj min_length = getattr(text, st->n.f_min_length);
  Obj charset = getattr(text, st->n.a_characters);
  Obj space = call0(st->Space);
  Obj msg = getattr(space.ptr(), st->n.f_text);
  setattr(msg.ptr(), st->n.f_max_length, max_length.ptr());
  setattr(msg.ptr(), st->n.f_min_length, min_length.ptr());
  setattr(msg.ptr(), st->n.f_charset, charset.ptr());
  method0(msg.ptr(), st->n.m_SetInParent);
  return space;
}

// A sequence space travels with its element space, encoded and wrapped.
Obj space_sequence(PyObject* sequence) {
  Obj space = call0(st->Space);
  Obj msg = getattr(space.ptr(), st->n.f_sequence);
  Obj r = serialize_via_class(getattr(sequence, st->n.a_feature_space).ptr(), nullptr);
  wrap_via_class_into(getattr(msg.ptr(), st->n.f_space).ptr(), r.ptr());
  Obj stack = getattr(sequence, st->n.f_stack);
  const int stacked = PyObject_IsTrue(stack.ptr());
  if (stacked < 0) fail();
  setattr(msg.ptr(), st->n.f_stack, stacked ? Py_True : Py_False);
  method0(msg.ptr(), st->n.m_SetInParent);
  return space;
}

// A graph space travels with its node space and, when it has one, its edge
// space, each encoded and wrapped.
Obj space_graph(PyObject* graph) {
  Obj space = call0(st->Space);
  Obj msg = getattr(space.ptr(), st->n.f_graph);
  Obj node = serialize_via_class(getattr(graph, st->n.f_node_space).ptr(), nullptr);
  wrap_via_class_into(getattr(msg.ptr(), st->n.f_node_space).ptr(), node.ptr());
  Obj edge_space = getattr(graph, st->n.a_edge_space);
  if (edge_space.ptr() != Py_None) {
    Obj edge = serialize_via_class(edge_space.ptr(), nullptr);
    wrap_via_class_into(getattr(msg.ptr(), st->n.f_edges).ptr(), edge.ptr());
  }
  method0(msg.ptr(), st->n.m_SetInParent);
  return space;
}

Obj space_constant(PyObject* constant) {
  Obj space = call0(st->Space);
  Obj cmsg = getattr(space.ptr(), st->n.f_constant);
  Obj slot = getattr(cmsg.ptr(), st->n.f_constant);
  Obj res = serialize_via_class(constant, slot.ptr());
  if (res.ptr() != slot.ptr()) {
    if (is_datatype(res.ptr())) {
      method1(slot.ptr(), st->n.m_CopyFrom, res.ptr());
    } else {
      // The constant message refuses (or converts) what is not a DataType.
      Obj built = call_kw(st->SpaceConstant, st->n.f_constant, res.ptr());
      method1(cmsg.ptr(), st->n.m_CopyFrom, built.ptr());
    }
  }
  method0(cmsg.ptr(), st->n.m_SetInParent);
  return space;
}

// ---------------------------------------------------------------------------
// The class's functions: the package's function-like callables with
// vectorcall bodies, Python's own argument binding and messages
// ---------------------------------------------------------------------------

struct OpSpec {
  const char* name;
  const char* qualname;
  int nparams;
  const char* params[2];
  bool is_static;
  const char* doc;
};

const OpSpec kOps[OP_COUNT] = {
    {"serialize", "Serializer.serialize", 1, {"data"}, true,
     "serialize(data)\n--\n\nThe protocol form of a dynamic value: a DataType, or for a space its space message, "
     "or for an object with `to_proto` what that returns."},
    {"serialize_dictionary", "Serializer.serialize_dictionary", 1, {"d"}, true,
     "serialize_dictionary(d)\n--\n\nA DataType whose map holds every item of `d`; spaces are wrapped."},
    {"serialize_array", "Serializer.serialize_array", 1, {"a"}, true,
     "serialize_array(a)\n--\n\nA DataType whose array holds `a` as a NumPy array would hold it."},
    {"serialize_stringify", "Serializer.serialize_stringify", 1, {"data"}, true,
     "serialize_stringify(data)\n--\n\nA Stringified holding the JSON text of `data`."},
    {"serialize_ndarray", "Serializer.serialize_ndarray", 1, {"arr"}, true,
     "serialize_ndarray(arr)\n--\n\nA NumpyArray holding the raw row-major elements of `arr`."},
    {"serialize_space_generic", "Serializer.serialize_space_generic", 2, {"msg", "shape"}, true,
     "serialize_space_generic(msg, shape)\n--\n\nStamps `seed` on `msg` when the space `shape` has a generator; "
     "returns `msg`."},
    {"serialize_space_wrap_in_space", "Serializer.serialize_space_wrap_in_space", 1, {"space"}, true,
     "serialize_space_wrap_in_space(space)\n--\n\nA new Space holding a copy of the space message `space`."},
    {"serialize_space_box", "Serializer.serialize_space_box", 1, {"box"}, false,
     "serialize_space_box(box)\n--\n\nThe SpaceBox of a Box space."},
    {"serialize_space_discrete", "Serializer.serialize_space_discrete", 1, {"discrete"}, false,
     "serialize_space_discrete(discrete)\n--\n\nThe SpaceDiscrete of a Discrete space."},
    {"serialize_space_tuple", "Serializer.serialize_space_tuple", 1, {"tuple"}, false,
     "serialize_space_tuple(tuple)\n--\n\nThe SpaceTuple of a Tuple space, its children wrapped."},
    {"serialize_space_dict", "Serializer.serialize_space_dict", 1, {"dict"}, false,
     "serialize_space_dict(dict)\n--\n\nThe SpaceDict of a Dict space, its children wrapped."},
    {"serialize_scenario_dict", "Serializer.serialize_scenario_dict", 1, {"dict"}, false,
     "serialize_scenario_dict(dict)\n--\n\nA DataTypeMap of the spaces of a scenario's state; a parameter "
     "without a space is written as none."},
    {"serialize_space_multi_binary", "Serializer.serialize_space_multi_binary", 1, {"multi_binary"}, false,
     "serialize_space_multi_binary(multi_binary)\n--\n\nThe SpaceMultiBinary of a MultiBinary space."},
    {"serialize_space_multi_discrete", "Serializer.serialize_space_multi_discrete", 1, {"multi_discrete"}, false,
     "serialize_space_multi_discrete(multi_discrete)\n--\n\nA Space holding the SpaceMultiDiscrete of a "
     "MultiDiscrete space."},
    {"serialize_space_text", "Serializer.serialize_space_text", 1, {"text"}, false,
     "serialize_space_text(text)\n--\n\nA Space holding the SpaceText of a Text space."},
    {"serialize_space_sequence", "Serializer.serialize_space_sequence", 1, {"sequence"}, false,
     "serialize_space_sequence(sequence)\n--\n\nA Space holding the SpaceSequence of a Sequence space."},
    {"serialize_space_graph", "Serializer.serialize_space_graph", 1, {"graph"}, false,
     "serialize_space_graph(graph)\n--\n\nA Space holding the SpaceGraph of a Graph space."},
    {"serialize_space_constant", "Serializer.serialize_space_constant", 1, {"constant"}, false,
     "serialize_space_constant(constant)\n--\n\nA Space holding a SpaceConstant of the encoded value."},
};

// Binds a vectorcall's arguments to the operation's parameters (all
// positional-or-keyword, none with a default), with Python's messages.
bool bind_arguments(const OpSpec& op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out) {
#if PY_VERSION_HEX >= 0x030A0000
  const char* fname = op.qualname;
#else
  const char* fname = op.name;
#endif
  return qvx::bind_call(fname, op.params, op.nparams, op.nparams, args, nargs, kwnames, out);
}

Obj run(int op, PyObject* const* a) {
  switch (op) {
    case OP_SERIALIZE: return encode(a[0], nullptr);
    case OP_DICTIONARY: {
      Obj dt = call0(st->DataType);
      dictionary_into(dt.ptr(), a[0]);
      return dt;
    }
    case OP_ARRAY: return serialize_array(a[0]);
    case OP_STRINGIFY: return serialize_stringify(a[0]);
    case OP_NDARRAY: return serialize_ndarray(a[0]);
    case OP_GENERIC: return space_generic(a[0], a[1]);
    case OP_WRAP: {
      Obj s = call0(st->Space);
      wrap_into(s.ptr(), a[0]);
      return s;
    }
    case OP_BOX: return space_box(a[0]);
    case OP_DISCRETE: return space_discrete(a[0]);
    case OP_TUPLE: return space_tuple(a[0]);
    case OP_DICT: return space_dict(a[0]);
    case OP_SCENARIO: return scenario_dict(a[0]);
    case OP_MULTI_BINARY: return space_multi_binary(a[0]);
    case OP_MULTI_DISCRETE: return space_multi_discrete(a[0]);
    case OP_TEXT: return space_text(a[0]);
    case OP_SEQUENCE: return space_sequence(a[0]);
    case OP_GRAPH: return space_graph(a[0]);
    case OP_CONSTANT: return space_constant(a[0]);
    default: break;
  }
  PyErr_SetString(PyExc_SystemError, "unknown encoder operation");
  fail();
}

template <int OP>
PyObject* entry(PyObject* /*fn*/, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  PyObject* a[2] = {nullptr, nullptr};
  if (!bind_arguments(kOps[OP], args, PyVectorcall_NARGS(nargsf), kwnames, a)) return nullptr;
  return qvx::at_c_boundary([&] { return run(OP, a).release().ptr(); });
}

template <int... I>
constexpr auto entries(std::integer_sequence<int, I...>) {
  return std::array<qvx::VectorBody, sizeof...(I)>{&entry<I>...};
}

PyObject* keep(Obj o) { return o.release().ptr(); }  // held for the life of the process

// The C-level entry of the step path (see qvx::EncodeApi).
int write_wire(PyObject* v, std::string* out) {
  PyObject* r = qvx::at_c_boundary([&] {
    PyObject* done = !replaced(OP_SERIALIZE) && WireWriter(*out).datatype(v) ? Py_True : Py_False;
    Py_INCREF(done);
    return done;
  });
  if (r == nullptr) return -1;
  Py_DECREF(r);
  return r == Py_True ? 1 : 0;
}

}  // namespace

PYBIND11_MODULE(serializer, m) {
  m.doc() = "The value and space encoder: values, arrays and spaces as protocol messages.";

  st = new State();
#define QVX_INTERN_NAME(id, text) st->n.id = PyUnicode_InternFromString(text);
  QVX_SERIALIZER_NAMES(QVX_INTERN_NAME)
#undef QVX_INTERN_NAME
  for (int i = 0; i < kRawCount; ++i) st->raw_names[i] = PyUnicode_InternFromString(kRawNames[i]);
  for (int i = 0; i < kEnvSpecCount; ++i) st->envspec_attrs[i] = PyUnicode_InternFromString(kEnvSpecAttrs[i]);
  if (PyErr_Occurred()) fail();

  // Dependencies, imported when the module is loaded.
  py::module_ proto = py::module_::import("quillavex_core.proto.quillavex.v1.main_pb2");
  py::module_ np = py::module_::import("numpy");
  py::module_ spaces = py::module_::import("gymnasium.spaces");
  py::module_ registration = py::module_::import("gymnasium.envs.registration");
  m.attr("proto") = proto;

  auto from = [](py::module_& mod, const char* name) { return keep(mod.attr(name)); };
  st->DataType = from(proto, "DataType");
  st->DataTypeTuple = from(proto, "DataTypeTuple");
  st->DataTypeMap = from(proto, "DataTypeMap");
  st->NumpyArray = from(proto, "NumpyArray");
  st->Stringified = from(proto, "Stringified");
  st->Space = from(proto, "Space");
  st->SpaceBox = from(proto, "SpaceBox");
  st->SpaceDict = from(proto, "SpaceDict");
  st->SpaceDiscrete = from(proto, "SpaceDiscrete");
  st->SpaceGraph = from(proto, "SpaceGraph");
  st->SpaceMultiBinary = from(proto, "SpaceMultiBinary");
  st->SpaceMultiDiscrete = from(proto, "SpaceMultiDiscrete");
  st->SpaceSequence = from(proto, "SpaceSequence");
  st->SpaceText = from(proto, "SpaceText");
  st->SpaceTuple = from(proto, "SpaceTuple");
  st->SpaceConstant = from(proto, "SpaceConstant");

  st->np_array = from(np, "array");
  st->ndarray = reinterpret_cast<PyTypeObject*>(from(np, "ndarray"));
  st->np_uint8 = from(np, "uint8");
  st->np_uint16 = from(np, "uint16");
  st->np_uint32 = from(np, "uint32");
  st->np_uint64 = from(np, "uint64");
  st->np_int8 = from(np, "int8");
  st->np_int16 = from(np, "int16");
  st->np_int32 = from(np, "int32");
  st->np_int64 = from(np, "int64");
  st->np_float32 = from(np, "float32");
  auto type_of = [](PyObject* o) { return reinterpret_cast<PyTypeObject*>(o); };
  st->t_uint8 = type_of(st->np_uint8);
  st->t_uint16 = type_of(st->np_uint16);
  st->t_uint32 = type_of(st->np_uint32);
  st->t_uint64 = type_of(st->np_uint64);
  st->t_int8 = type_of(st->np_int8);
  st->t_int16 = type_of(st->np_int16);
  st->t_int32 = type_of(st->np_int32);
  st->t_int64 = type_of(st->np_int64);
  st->t_float32 = type_of(st->np_float32);
  st->t_float64 = type_of(from(np, "float64"));
  py::dict kw;
  kw["dtype"] = np.attr("float32");
  st->kw_float32 = keep(kw);
  st->np_generic = type_of(from(np, "generic"));
  st->np_number = type_of(from(np, "number"));
  st->np_bool = type_of(from(np, "bool_"));
  st->pickle_protocol = keep(py::int_(qvx::pickled::kProtocol));

  py::module_ datetime = py::module_::import("datetime");
  st->date = type_of(from(datetime, "date"));
  st->datetime = type_of(from(datetime, "datetime"));
  st->time = type_of(from(datetime, "time"));
  st->timedelta = type_of(from(datetime, "timedelta"));
  st->timezone = type_of(from(datetime, "timezone"));

  st->Box = from(spaces, "Box");
  st->Discrete = from(spaces, "Discrete");
  st->MultiBinary = from(spaces, "MultiBinary");
  st->MultiDiscrete = from(spaces, "MultiDiscrete");
  st->Text = from(spaces, "Text");
  st->Dict = from(spaces, "Dict");
  st->Tuple = from(spaces, "Tuple");
  st->Sequence = from(spaces, "Sequence");
  st->Graph = from(spaces, "Graph");
  st->EnvSpec = from(registration, "EnvSpec");

  st->module_dict = PyModule_GetDict(keep(m));
  {
    qvx::FunctionSpec spec;
    spec.name = "reduce_array";
    spec.module = m.attr("__name__").cast<std::string>();
    spec.params = "a";
    spec.bind = false;
    py::dict reducers;
    reducers[py::handle(reinterpret_cast<PyObject*>(st->ndarray))] = qvx::make_vector_function(std::move(spec), &reduce_array);
    qvx::FunctionSpec complex_spec;
    complex_spec.name = "reduce_complex";
    complex_spec.module = m.attr("__name__").cast<std::string>();
    complex_spec.params = "c";
    complex_spec.bind = false;
    reducers[py::handle(reinterpret_cast<PyObject*>(&PyComplex_Type))] =
        qvx::make_vector_function(std::move(complex_spec), &reduce_complex);
    st->array_reducers = keep(reducers);
  }

  // The class, then its functions (bound to it, so they carry its qualified
  // name and pickle by reference), in the order the class declares them.
  py::object cls = qvx::ClassBuilder(m, "Serializer")
                       .doc("Writes dynamic values, arrays and spaces as protocol messages. Called through "
                            "the class; it keeps no state.")
                       .finish();
  static constexpr auto kEntries = entries(std::make_integer_sequence<int, OP_COUNT>{});
  std::string module_name = py::str(m.attr("__name__"));
  for (int i = 0; i < OP_COUNT; ++i) {
    const OpSpec& op = kOps[i];
    qvx::FunctionSpec spec;
    spec.name = op.name;
    spec.qualname = op.qualname;
    spec.module = module_name;
    spec.bind = !op.is_static;  // the others bind as a Python function in a class body does
    spec.params = op.nparams == 1 ? std::string(op.params[0]) : std::string(op.params[0]) + ", " + op.params[1];
    std::string_view doc = op.doc;
    auto body = doc.find("\n--\n\n");  // the description after the signature line
    spec.doc = py::str(std::string(body == std::string_view::npos ? doc : doc.substr(body + 5)));
    Obj fn = steal(qvx::make_vector_function(std::move(spec), kEntries[i]).release().ptr());
    Obj held = op.is_static ? steal(PyStaticMethod_New(fn.ptr())) : fn;
    st->op_name[i] = PyUnicode_InternFromString(kOps[i].name);
    st->op_orig[i] = keep(fn);
    setattr(cls.ptr(), st->op_name[i], held.ptr());
  }

  // For the package's modules that put an encoded value into a message field
  // of their own (the servicer's responses, the client's Step request).
  qvx::export_api(m, "_encode_api", new qvx::EncodeApi{st->op_orig[OP_SERIALIZE], &write_wire});
}
