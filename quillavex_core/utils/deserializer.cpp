// The value and space decoder: `Deserializer` reads the value messages
// (`DataType`, `NumpyArray`, `Stringified`) and the space messages back into
// values, arrays and Gymnasium spaces.
//
// A `DataType` is read from its wire form: the message is serialized once
// (one copy out of the message) and walked in C++, so nested tuples and maps
// cost no message objects; arrays of the ten raw element types are
// read-only views over that one byte string. A tuple or map is
// serialized on the deep stack (qvx/deep_stack.hpp): protobuf's
// serialization recurses deeper than a thread's stack takes, and a message
// built in the process can nest that deep. Every nested element is decoded as
// `Deserializer.deserialize` would decode it; while that operation or
// `deserialize_datatype` is replaced (on the class, or by a class put in its
// place in this module), the tuple or map is read through the message API
// instead, and each nested element is handed to the class's `deserialize` as
// the message it is (through_class), to any depth the walk reaches. The client's
// Step reads its response's values straight from the bytes the simulator
// sent, with a strict form of the same reader (decode_wire).
#include <qvx/deep_stack.hpp>
#include <qvx/message_depth.hpp>
#include <qvx/pickled_list.hpp>
#include <qvx/spaces.hpp>
#include <qvx/step_apis.hpp>
#include <qvx/support.hpp>
#include <qvx/unary.hpp>
#include <qvx/wire.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kClass = "Deserializer";
constexpr const char* kArrayError =
    "Could not deserialize array, does the quillavex_core version match for the sim and agent?";

// The element types whose payload is the raw elements, and their sizes.
constexpr const char* kRawNames[] = {"int8",  "uint8",  "int16", "uint16",  "int32",
                                     "uint32", "int64", "uint64", "float32", "float64"};
constexpr int kRawSizes[] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8};
constexpr int kRawCount = 10;

// ---------------------------------------------------------------------------
// Objects kept for the life of the process (never released, so nothing runs
// at interpreter exit). Set once when the module is loaded.
// ---------------------------------------------------------------------------

struct Cache {
  PyObject* module = nullptr;
  PyObject* data_type = nullptr;  // proto.DataType
  PyObject* space = nullptr;      // proto.Space
  PyObject* ndarray = nullptr;    // numpy.ndarray
  PyObject* dtypes[kRawCount] = {};
  PyObject* original_deserialize = nullptr;
  PyObject* original_datatype = nullptr;
  PyObject* s_serialize = nullptr;  // "SerializeToString"
  PyObject* s_from_string = nullptr;
  PyObject* s_deserialize = nullptr;
  PyObject* s_deserialize_datatype = nullptr;
  PyObject* s_which_oneof = nullptr;
  PyObject* which_oneof = nullptr;  // DataType.WhichOneof and .SerializeToString
  PyObject* serialize_to_string = nullptr;
  PyObject* s_value = nullptr;  // DataType's oneof
  PyObject* s_tuple = nullptr;
  PyObject* s_map = nullptr;
  PyObject* s_space_member = nullptr;
  PyObject* s_class = nullptr;  // "Deserializer"
  PyObject* s_array = nullptr;
  PyObject* s_values = nullptr;
  PyObject* s_items = nullptr;
  PyObject* s_dtype = nullptr;
  PyObject* s_shape = nullptr;
};
Cache g;

qvx::LazyModule g_numpy("numpy");
qvx::LazyModule g_pickle("pickle");

using qvx::intern;
using qvx::steal;

// A global name of this module, read at the time of the call.
py::object global(PyObject* name) { return qvx::module_global(g.module, name); }
py::object global(const char* name) { return qvx::module_global(g.module, name); }

qvx::spaces::Reader g_reader{py::handle(), kClass, "deserialize_gym_unwrap_space"};

// True while `Deserializer.deserialize` and `Deserializer.deserialize_datatype`
// are this module's own: then a nested `DataType` is decoded in place.
bool own_value_path(py::handle cls) {
  PyObject* f = PyObject_GetAttr(cls.ptr(), g.s_deserialize);
  if (f == nullptr) throw py::error_already_set();
  bool own = f == g.original_deserialize;
  Py_DECREF(f);
  if (!own) return false;
  f = PyObject_GetAttr(cls.ptr(), g.s_deserialize_datatype);
  if (f == nullptr) throw py::error_already_set();
  own = f == g.original_datatype;
  Py_DECREF(f);
  return own;
}

using Depth = qvx::RecursionGuard;
constexpr const char* kDecodeLevel = " while decoding a value";

// The decoder takes one level of the recursion check for each DataType it
// enters (and for each space), and one spans at most three message levels
// (a map's value lies below the map and its entry): a message deeper than
// this could only end the walk in RecursionError. Nor does protobuf
// serialize a message of more than 65535 levels.
size_t walkable_levels() {
  return std::min<size_t>(3 * static_cast<size_t>(Py_GetRecursionLimit()) + 1, 65535);
}

// Whether the member name WhichOneof gave (a text, see decode_datatype) is
// `name` (interned).
bool same_member(py::handle member, PyObject* name) {
  int order = PyUnicode_Compare(member.ptr(), name);
  if (order == -1 && PyErr_Occurred()) throw py::error_already_set();
  return order == 0;
}

// ---------------------------------------------------------------------------
// Wire format
// ---------------------------------------------------------------------------

using qvx::wire::Cursor;
using qvx::wire::kI32;
using qvx::wire::kI64;
using qvx::wire::kLen;
using qvx::wire::kVarint;
using qvx::wire::Span;
namespace field = qvx::wire::field;

py::bytes bytes_of(Span s) {
  PyObject* b = PyBytes_FromStringAndSize(s.begin, static_cast<Py_ssize_t>(s.size()));
  if (b == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(b);
}

// ---------------------------------------------------------------------------
// The reader of "custom" arrays
// ---------------------------------------------------------------------------

// The walk's reason for refusing a payload, as pickle's own error.
[[noreturn]] void unpickling_error(const std::string& why) {
  py::object err_type = g_pickle.attr("UnpicklingError");
  py::object text = steal(PyUnicode_DecodeUTF8(why.data(), static_cast<Py_ssize_t>(why.size()), "backslashreplace"));
  PyErr_SetObject(err_type.ptr(), text.ptr());
  throw py::error_already_set();
}

// ---------------------------------------------------------------------------
// Arrays
// ---------------------------------------------------------------------------

// A read-only array over a raw payload lying in the byte string `buffer`.
// A payload whose address does not suit its element type is first moved to
// a suitable address within `room`, bytes around it that nobody reads any
// more (empty when none may be overwritten; the payload is then copied).
py::object raw_view(PyObject* buffer, Span values, int type, py::handle shape, Span room) {
  const size_t size = static_cast<size_t>(kRawSizes[type]);
  py::object copy;
  const char* at = values.begin;
  if (size > 1 && reinterpret_cast<uintptr_t>(at) % size != 0) {
    const char* target = nullptr;
    if (room.begin != nullptr) {
      for (const char* t = at; t >= room.begin && t > at - size; --t) {
        if (reinterpret_cast<uintptr_t>(t) % size == 0) {
          target = t;
          break;
        }
      }
      const char* last = room.end - values.size();
      for (const char* t = at; target == nullptr && t <= last && t < at + size; ++t) {
        if (reinterpret_cast<uintptr_t>(t) % size == 0) target = t;
      }
    }
    if (target != nullptr) {
      std::memmove(const_cast<char*>(target), at, values.size());
      at = target;
    } else {
      copy = bytes_of(values);
      buffer = copy.ptr();
      at = PyBytes_AS_STRING(buffer);
    }
  }
  py::object offset = steal(PyLong_FromSsize_t(at - PyBytes_AS_STRING(buffer)));
  PyObject* args[] = {shape.ptr(), g.dtypes[type], buffer, offset.ptr()};
  return steal(PyObject_Vectorcall(g.ndarray, args, 4, nullptr));
}

// The array of the unpickled elements `items` (a list). Items that are
// lists, tuples or arrays (elements of an array of objects or of records)
// are kept as they were sent, in an array of objects: NumPy would take them
// for dimensions of their own, or their elements for the array's. Plain
// values become the array NumPy makes of a list of them; where it cannot
// make one (texts beside byte strings it cannot decode), an array of objects.
// `sequences`: whether the payload made any list, tuple or array besides the
// list itself (else no item can be one).
py::object elements_array(py::handle items, py::handle shape, bool sequences) {
  py::object np = py::reinterpret_borrow<py::object>(g_numpy.get());
  const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
  bool nested = false;
  for (Py_ssize_t i = 0; sequences && i < n && !nested; ++i) {
    PyTypeObject* t = Py_TYPE(PyList_GET_ITEM(items.ptr(), i));
    nested = t == &PyList_Type || t == &PyTuple_Type || t == reinterpret_cast<PyTypeObject*>(g.ndarray);
  }
  if (!nested) {
    try {
      return np.attr("array")(items).attr("reshape")(shape);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      uint64_t count = 1;
      for (py::handle d : shape) {
        if (__builtin_mul_overflow(count, d.cast<uint64_t>(), &count)) throw;
      }
      if (count != static_cast<uint64_t>(n)) throw;
    }
  }
  py::object out = np.attr("empty")(n, py::arg("dtype") = "object");
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PySequence_SetItem(out.ptr(), i, PyList_GET_ITEM(items.ptr(), i)) != 0) throw py::error_already_set();
  }
  return out.attr("reshape")(shape);
}

// What the general error of a refused array says after its fixed text: the
// walk's reason as it is (pickle's error carries nothing else), any other
// error with its type ("ValueError: cannot reshape ..."), so the reader sees
// why the payload was refused, not only that it was.
std::string refusal_cause(py::handle err) {
  const bool walk = qvx::is_instance(err, g_pickle.attr("UnpicklingError").ptr());
  const std::string type = qvx::type_name(err);
  std::string text = qvx::catch_exception([&] { return qvx::str_of(err); }, [](py::object) { return std::string(); });
  if (walk) return text.empty() ? type : text;
  return text.empty() ? type : type + ": " + text;
}

// A pickled flat list of the elements, `values` inside the byte string
// `buffer`: read by the walk that checks it, which admits only plain values
// and arrays of plain elements, in the shapes the array writer gives them
// (see qvx/pickled_list.hpp). Every failure is the general error, its fixed
// text followed by the cause, with the first failure as its context.
py::object custom_array(Span values, py::handle shape) {
  return qvx::catch_exception(
      [&]() -> py::object {
        const qvx::pickled::Read read = qvx::pickled::read(values.begin, values.end);
        if (read.list == nullptr) {
          if (!read.refused.empty()) unpickling_error(read.refused);
          throw py::error_already_set();
        }
        py::object items = steal(read.list);
        return elements_array(items, shape, read.sequences);
      },
      [](py::object err) -> py::object { qvx::raise_general(std::string(kArrayError) + ": " + refusal_cause(err)); });
}

// The `array` member of a DataType: payload `values` inside the byte string
// `buffer`, element type name `dtype`, `shape`.
py::object make_array(PyObject* buffer, Span values, std::string_view dtype, const std::vector<uint64_t>& shape,
                      Span room) {
  py::object shape_tuple = steal(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
  uint64_t count = 1;
  bool overflow = false;
  for (size_t i = 0; i < shape.size(); ++i) {
    PyTuple_SET_ITEM(shape_tuple.ptr(), static_cast<Py_ssize_t>(i),
                     steal(PyLong_FromUnsignedLongLong(shape[i])).release().ptr());
    overflow |= __builtin_mul_overflow(count, shape[i], &count);
  }
  for (int i = 0; i < kRawCount; ++i) {
    if (dtype != kRawNames[i]) continue;
    auto size = static_cast<size_t>(kRawSizes[i]);
    if (values.size() % size != 0 || overflow || count != values.size() / size) {
      // Not a whole array of that shape: NumPy's own error, as reading it
      // with frombuffer and reshape gives.
      return g_numpy.attr("frombuffer")(bytes_of(values), py::str(kRawNames[i])).attr("reshape")(shape_tuple);
    }
    return raw_view(buffer, values, i, shape_tuple, room);
  }
  if (dtype == "bool") {
    py::object np = py::reinterpret_borrow<py::object>(g_numpy.get());
    py::object bits = np.attr("frombuffer")(py::handle(buffer), np.attr("uint8"), py::arg("count") = values.size(),
                                            py::arg("offset") = values.begin - PyBytes_AS_STRING(buffer));
    return np.attr("unpackbits")(bits).attr("reshape")(shape_tuple);
  }
  return custom_array(values, shape_tuple);
}

// The `array` member of a DataType object, read through the message API:
// the payload is copied out once, into a byte string of its own.
py::object array_member(py::handle data) {
  py::object arr = steal(PyObject_GetAttr(data.ptr(), g.s_array));
  py::object values = steal(PyObject_GetAttr(arr.ptr(), g.s_values));
  py::object dtype = steal(PyObject_GetAttr(arr.ptr(), g.s_dtype));
  py::object shape_field = steal(PyObject_GetAttr(arr.ptr(), g.s_shape));
  if (!PyBytes_Check(values.ptr())) qvx::raise_type("array values are not bytes");
  Py_ssize_t n = PySequence_Size(shape_field.ptr());
  if (n < 0) throw py::error_already_set();
  std::vector<uint64_t> shape(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object item = steal(PySequence_GetItem(shape_field.ptr(), i));
    shape[static_cast<size_t>(i)] = PyLong_AsUnsignedLongLong(item.ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  Py_ssize_t len = 0;
  const char* name = PyUnicode_AsUTF8AndSize(dtype.ptr(), &len);
  if (name == nullptr) throw py::error_already_set();
  const char* begin = PyBytes_AS_STRING(values.ptr());
  return make_array(values.ptr(), Span{begin, begin + PyBytes_GET_SIZE(values.ptr())},
                    std::string_view(name, static_cast<size_t>(len)), shape, Span{});
}

// ---------------------------------------------------------------------------
// Decoding a DataType from its wire form
// ---------------------------------------------------------------------------

// Thrown by a strict Decoder that leaves a value to the message path.
struct GiveUp {};

class Decoder {
 public:
  // `blob` is the serialized message, whose nested elements are decoded in
  // place (while the class's value operations are its own, see
  // own_value_path and through_class). The byte string is `owned_` when
  // nothing else holds it, so raw payloads may be moved inside it.
  //
  // A strict decoder reads bytes as a peer sent them, which no message parser
  // has checked or put in canonical form. It decodes only what a canonical
  // writer gives and the message path would decode to the same value, with
  // no code of anyone else's run and nothing logged; anything else (a member
  // or map value given twice, which a parser merges; a map entry holding
  // another field; a group; field number 0; deep nesting; a space; an
  // unknown member) throws GiveUp, as does any error (see decode_wire). What
  // a parser checks in bytes it then drops, it checks too: the body of a
  // none member, a text given before its last.
  Decoder(py::bytes blob, py::handle type, bool strict = false)
      : blob_(std::move(blob)), strict_(strict), type_(type) {
    base_ = PyBytes_AS_STRING(blob_.ptr());
    size_ = static_cast<size_t>(PyBytes_GET_SIZE(blob_.ptr()));
    owned_ = !strict && Py_REFCNT(blob_.ptr()) == 1 && size_ > 1;
  }

  py::object run() { return datatype(Span{base_, base_ + size_}); }
  py::object run(Span msg) { return datatype(msg); }

 private:
  static constexpr int kStrictLevels = 32;  // far below any parser's nesting limit

  void skip(Cursor& c, uint32_t field, int wire) {
    if (!strict_) c.skip(field, wire);
    else if (!c.skip_plain(field, wire)) throw GiveUp();
  }

  py::object datatype(Span msg) {
    Depth depth(kDecodeLevel);
    if (strict_ && ++levels_ > kStrictLevels) throw GiveUp();
    py::object value = member_of(msg);
    if (strict_) --levels_;
    return value;
  }

  py::object member_of(Span msg) {
    Cursor c(msg);
    uint32_t field;
    int wire;
    uint32_t member = 0;
    uint64_t number = 0;
    Span sub;
    while (c.tag(field, wire)) {
      // A one-of keeps the member written last.
      if (strict_ && member != 0 && field >= field::kBool && field <= field::kSpace) throw GiveUp();
      switch (field) {
        case field::kBool: case field::kUint32: case field::kInt32: case field::kInt64: case field::kUint64:
          if (wire != kVarint) break;
          member = field;
          number = c.varint();
          continue;
        case field::kFloat:
          if (wire != kI32) break;
          member = field;
          number = c.fixed<uint32_t>();
          continue;
        case field::kDouble:
          if (wire != kI64) break;
          member = field;
          number = c.fixed<uint64_t>();
          continue;
        case field::kString: case field::kBytes: case field::kTuple: case field::kArray: case field::kMap:
        case field::kNone: case field::kSpace:
          if (wire != kLen) break;
          member = field;
          sub = c.bytes();
          continue;
        default: break;
      }
      skip(c, field, wire);
    }
    switch (member) {
      case field::kBool: return py::bool_(number != 0);
      case field::kUint32: return steal(PyLong_FromUnsignedLong(static_cast<uint32_t>(number)));
      case field::kInt32: return steal(PyLong_FromLong(static_cast<int32_t>(static_cast<uint32_t>(number))));
      case field::kInt64: return steal(PyLong_FromLongLong(static_cast<int64_t>(number)));
      case field::kUint64: return steal(PyLong_FromUnsignedLongLong(number));
      case field::kFloat: {
        float f;
        auto bits = static_cast<uint32_t>(number);
        std::memcpy(&f, &bits, sizeof f);
        return steal(PyFloat_FromDouble(static_cast<double>(f)));
      }
      case field::kDouble: {
        double d;
        std::memcpy(&d, &number, sizeof d);
        return steal(PyFloat_FromDouble(d));
      }
      case field::kString: return steal(PyUnicode_DecodeUTF8(sub.begin, static_cast<Py_ssize_t>(sub.size()), "strict"));
      case field::kBytes: return bytes_of(sub);
      case field::kTuple: return tuple(sub);
      case field::kArray: return array(sub);
      case field::kMap: return map(sub);
      case field::kNone:
        if (strict_) empty_message(sub);
        return py::none();
      case field::kSpace: {
        if (strict_) throw GiveUp();
        py::object space = steal(PyObject_CallMethodOneArg(g.space, g.s_from_string, bytes_of(sub).ptr()));
        return global(kClass).attr("deserialize")(space);
      }
      default: break;
    }
    if (msg.size() != 0) {
      if (strict_) throw GiveUp();
      // Something was set that this decoder does not know.
      std::string text = "could not parse type '" + qvx::str_of(type_) + "', is it support?";
      global("logger").attr("warning")(text);
    }
    return py::none();
  }

  // The body of a message without fields of its own (DataTypeNone): a parser
  // takes it only when it is a well-formed run of fields, which it keeps as
  // unknown ones.
  void empty_message(Span msg) {
    Cursor c(msg);
    uint32_t field;
    int wire;
    while (c.tag(field, wire)) skip(c, field, wire);
  }

  // A parser takes a text field only when it is UTF-8, each time it is given,
  // though the last one given is the field's value: a strict decoder checks
  // every occurrence, and leaves bytes that are not UTF-8 to the parser.
  void check_utf8(Span text) {
    PyObject* s = PyUnicode_DecodeUTF8(text.begin, static_cast<Py_ssize_t>(text.size()), "strict");
    if (s == nullptr) {
      PyErr_Clear();
      throw GiveUp();
    }
    Py_DECREF(s);
  }

  // A nested DataType, as `Deserializer.deserialize` decodes it.
  py::object element(Span s) { return datatype(s); }

  // The entries of the repeated message field `number` of `msg`, in order.
  std::vector<Span> repeated(Span msg, uint32_t number) {
    std::vector<Span> out;
    Cursor c(msg);
    uint32_t field;
    int wire;
    while (c.tag(field, wire)) {
      if (field == number && wire == kLen) out.push_back(c.bytes());
      else skip(c, field, wire);
    }
    return out;
  }

  py::object tuple(Span msg) {
    std::vector<Span> items = repeated(msg, field::kTupleValues);
    py::object out = steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    for (size_t i = 0; i < items.size(); ++i) {
      PyTuple_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), element(items[i]).release().ptr());
    }
    return out;
  }

  // The message's own map yields its entries in the reverse of the order in
  // which it writes them; the result keeps the order the map yields. Bytes
  // as a peer sent them (strict) keep the order the peer wrote. Of a key
  // written twice, the last one counts, as when the message is parsed.
  //
  // An entry holds its key and its value, both length-delimited. A parser
  // keeps an entry holding any other field (or one of these in another wire
  // form) out of the map, among the map message's unknown fields, whatever
  // else the entry holds: such an entry is passed over, and a strict decoder
  // leaves the value to the message path.
  py::object map(Span msg) {
    std::vector<Span> entries = repeated(msg, field::kMapValues);
    if (!strict_) std::reverse(entries.begin(), entries.end());
    py::object out = steal(PyDict_New());
    for (const Span& entry : entries) {
      Cursor e(entry);
      Span key, value;  // absent: the empty text, the empty DataType
      bool in_map = true;
      uint32_t f;
      int w;
      while (in_map && e.tag(f, w)) {
        if (f == field::kEntryKey && w == kLen) {
          if (strict_ && key.begin != nullptr) check_utf8(key);
          key = e.bytes();
        } else if (f == field::kEntryValue && w == kLen) {
          if (strict_ && value.begin != nullptr) throw GiveUp();
          value = e.bytes();
        } else {
          in_map = false;
        }
      }
      if (!in_map) {
        if (strict_) throw GiveUp();
        continue;
      }
      py::object k = steal(PyUnicode_DecodeUTF8(key.begin, static_cast<Py_ssize_t>(key.size()), "strict"));
      if (!strict_) {
        int seen = PyDict_Contains(out.ptr(), k.ptr());  // a later entry, read first
        if (seen < 0) throw py::error_already_set();
        if (seen) continue;
      }
      py::object v = element(value);
      if (PyDict_SetItem(out.ptr(), k.ptr(), v.ptr()) != 0) throw py::error_already_set();
    }
    return out;
  }

  py::object array(Span msg) {
    Span values, dtype;
    std::vector<uint64_t> shape;
    Cursor c(msg);
    uint32_t field;
    int wire;
    while (c.tag(field, wire)) {
      if (field == field::kArrayValues && wire == kLen) {
        values = c.bytes();
      } else if (field == field::kArrayDtype && wire == kLen) {
        if (strict_ && dtype.begin != nullptr) check_utf8(dtype);
        dtype = c.bytes();
      } else if (field == field::kArrayShape && wire == kLen) {  // packed
        Cursor p(c.bytes());
        while (!p.done()) shape.push_back(static_cast<uint32_t>(p.varint()));
      } else if (field == field::kArrayShape && wire == kVarint) {
        shape.push_back(static_cast<uint32_t>(c.varint()));
      } else {
        skip(c, field, wire);
      }
    }
    // A parser takes only UTF-8 for the element type's name.
    if (strict_) check_utf8(dtype);
    if (values.begin == nullptr) values = Span{msg.begin, msg.begin};  // absent: no bytes
    return make_array(blob_.ptr(), values, std::string_view(dtype.begin, dtype.size()), shape,
                      owned_ ? msg : Span{});
  }

  py::bytes blob_;
  bool strict_;
  int levels_ = 0;
  py::handle type_;
  const char* base_;
  size_t size_;
  bool owned_;
};

// data.name(arg...): through the function `fn` of the DataType class when
// data is exactly a DataType (the message's own attribute look-up costs more
// than the call), by name otherwise. A new reference or null.
template <class... Args>
PyObject* datatype_call(py::handle data, PyObject* fn, PyObject* name, Args... args) {
  if (Py_TYPE(data.ptr()) == reinterpret_cast<PyTypeObject*>(g.data_type)) {
    PyObject* argv[] = {data.ptr(), args...};
    return PyObject_Vectorcall(fn, argv, 1 + sizeof...(Args), nullptr);
  }
  PyObject* argv[] = {data.ptr(), args...};
  return PyObject_VectorcallMethod(name, argv, 1 + sizeof...(Args), nullptr);
}

// The wire form of a DataType that holds a tuple or a map: a new reference. Protobuf serializes a message by recursing over its nested
// messages, as deep as 65535 levels, more than a thread's stack takes. A
// message parsed from a peer's bytes is shallow, but one built in the
// process may not be. So the serialization runs on the deep stack, which
// holds protobuf's whole recursion; one too deep for protobuf fails there,
// and is then refused as the walk would end. Where there is no deep stack
// (or for a subclass, whose serialization may run Python code) the message
// is measured first, without recursion, and refused when it is deeper than
// the walk could go.
PyObject* serialize_nesting(py::handle data) {
  struct Call {
    PyObject* data;
    PyObject* blob;
  } call{data.ptr(), nullptr};
  const bool exact = Py_TYPE(data.ptr()) == reinterpret_cast<PyTypeObject*>(g.data_type);
  if (exact && qvx::on_deep_stack(
                   [](void* p) noexcept {
                     auto* c = static_cast<Call*>(p);
                     PyObject* argv[] = {c->data};
                     c->blob = PyObject_Vectorcall(g.serialize_to_string, argv, 1, nullptr);
                   },
                   &call)) {
    if (call.blob != nullptr) return call.blob;
    // Protobuf's own error: the message nests past its limit, which the
    // measure below reports as RecursionError; any other error stands.
    py::error_already_set failed;
    qvx::check_message_depth(data, kDecodeLevel, walkable_levels());
    throw failed;
  }
  qvx::check_message_depth(data, kDecodeLevel, walkable_levels());
  PyObject* blob = datatype_call(data, g.serialize_to_string, g.s_serialize);
  if (blob == nullptr) throw py::error_already_set();
  return blob;
}

// A tuple or map while `Deserializer.deserialize` or `deserialize_datatype`
// is replaced (on the class, or by a subclass put in the class's place):
// each element is handed to `Deserializer.deserialize` as the message it is,
// read through the message API. Its wire form would not do: a parser stops
// at 100 levels, so an element parsed back from its bytes could nest no
// deeper than that. The elements are taken from a snapshot of the container,
// which the replacement may change.
py::object through_class(py::handle data, bool is_tuple) {
  Depth depth(kDecodeLevel);
  py::object holder = steal(PyObject_GetAttr(data.ptr(), is_tuple ? g.s_tuple : g.s_map));
  py::object values = steal(PyObject_GetAttr(holder.ptr(), g.s_values));
  if (is_tuple) {
    py::object items = steal(PySequence_List(values.ptr()));
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    py::object out = steal(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      py::object v = global(g.s_class).attr(g.s_deserialize)(py::handle(PyList_GET_ITEM(items.ptr(), i)));
      PyTuple_SET_ITEM(out.ptr(), i, v.release().ptr());
    }
    return out;
  }
  py::object entries = steal(PySequence_List(steal(PyObject_CallMethodNoArgs(values.ptr(), g.s_items)).ptr()));
  py::object out = steal(PyDict_New());
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
    PyObject* entry = PyList_GET_ITEM(entries.ptr(), i);  // (key, message)
    py::object v = global(g.s_class).attr(g.s_deserialize)(py::handle(PyTuple_GET_ITEM(entry, 1)));
    if (PyDict_SetItem(out.ptr(), PyTuple_GET_ITEM(entry, 0), v.ptr()) != 0) throw py::error_already_set();
  }
  return out;
}

py::object decode_datatype(py::handle data) {
  qvx::spaces::ElementBudget budget;  // the spaces inside one value share one
  if (Py_TYPE(data.ptr()) != reinterpret_cast<PyTypeObject*>(g.data_type)) {
    int is = PyObject_IsInstance(data.ptr(), g.data_type);
    if (is < 0) throw py::error_already_set();
    if (!is) qvx::raise_arg_type(data, "data", "DataType");
  }
  py::object member = steal(datatype_call(data, g.which_oneof, g.s_which_oneof, g.s_value));
  // A message's WhichOneof gives a member's name or None; an object that only
  // passes for a DataType may give anything.
  if (!member.is_none() && !PyUnicode_Check(member.ptr())) {
    PyErr_Format(PyExc_TypeError,
                 "WhichOneof('value') of a %.200s returned %.200R of type %.200s, not a member name or None",
                 Py_TYPE(data.ptr())->tp_name, member.ptr(), Py_TYPE(member.ptr())->tp_name);
    throw py::error_already_set();
  }
  // An array by itself (an image, a vector observation) is read through the
  // message: its payload is copied out once, with nothing around it.
  if (!member.is_none() && same_member(member, g.s_array)) return array_member(data);
  PyObject* blob;
  if (!member.is_none() && (same_member(member, g.s_tuple) || same_member(member, g.s_map))) {
    if (!own_value_path(global(g.s_class))) return through_class(data, same_member(member, g.s_tuple));
    blob = serialize_nesting(data);
  } else if (!member.is_none() && same_member(member, g.s_space_member)) {
    // A space is decoded once per run, and a space nested deeper than the
    // parser's 100 levels could not be read back from the wire form anyway:
    // it is measured, so that one nested past the walk ends as the walk
    // would.
    qvx::check_message_depth(data, kDecodeLevel, walkable_levels());
    blob = datatype_call(data, g.serialize_to_string, g.s_serialize);
  } else {
    blob = datatype_call(data, g.serialize_to_string, g.s_serialize);
  }
  if (blob == nullptr) throw py::error_already_set();
  if (!PyBytes_Check(blob)) {
    Py_DECREF(blob);
    qvx::raise_type("SerializeToString did not give bytes");
  }
  Decoder d(py::reinterpret_steal<py::bytes>(blob), py::type::handle_of(data));
  return d.run();
}

// The step path's reading of a DataType inside bytes a peer sent (see
// qvx::DecodeApi): a strict decoder's value, or null with no error set when
// it leaves the value to the message path, which then raises or decodes what
// the message gives.
PyObject* decode_wire(PyObject* blob, const char* begin, const char* end) {
  try {
    if (!own_value_path(global(g.s_class))) return nullptr;
    Decoder d(py::reinterpret_borrow<py::bytes>(blob), g.data_type, true);
    return d.run(Span{begin, end}).release().ptr();
  } catch (GiveUp&) {
  } catch (py::error_already_set&) {
  } catch (py::builtin_exception&) {
  }
  PyErr_Clear();
  return nullptr;
}

// ---------------------------------------------------------------------------
// The other readers
// ---------------------------------------------------------------------------

py::object decode_ndarray(py::handle msg) {
  py::object np = global("np");
  py::bytes values = msg.attr("values");
  py::object shape_field = msg.attr("shape");
  py::object dtype = np.attr("dtype")(msg.attr("dtype"));  // an unknown name: NumPy's TypeError
  if (py::bool_(dtype.attr("hasobject"))) {
    qvx::raise_value("element type '" + qvx::str_of(dtype) + "' holds Python objects, which bytes cannot carry");
  }
  auto item = dtype.attr("itemsize").cast<uint64_t>();
  if (item == 0) qvx::raise_value("element type '" + qvx::str_of(dtype) + "' has no size");
  uint64_t count = 1;
  bool overflow = false;
  for (py::handle n : shape_field) overflow |= __builtin_mul_overflow(count, n.cast<uint64_t>(), &count);
  auto length = static_cast<uint64_t>(PyBytes_GET_SIZE(values.ptr()));
  if (length % item != 0) qvx::raise_value("buffer size must be a multiple of element size");
  uint64_t available = length / item;
  uint64_t take = overflow || count > available ? available : count;
  // Bytes beyond the shape are left out; too few leave the reshape to fail.
  return np.attr("frombuffer")(values, dtype, py::arg("count") = take).attr("reshape")(py::tuple(shape_field));
}

py::object decode_stringified(py::handle msg) {
  return global("json").attr("loads")(msg.attr("value"));
}

// The operation of `Deserializer` that reads a message of this class, or
// nullptr. The classes are tested in order; a subclass counts.
constexpr const char* kReadDataType = "deserialize_datatype";

const char* reader_of(py::handle data) {
  if (Py_TYPE(data.ptr()) == reinterpret_cast<PyTypeObject*>(g.data_type)) return kReadDataType;
  py::object proto = global("proto");
  constexpr const char* kValues[][2] = {{"DataType", kReadDataType},
                                        {"NumpyArray", "deserialize_ndarray"},
                                        {"Stringified", "deserialize_stringified"},
                                        {"Space", "deserialize_gym_unwrap_space"}};
  for (const auto& v : kValues) {
    int is = PyObject_IsInstance(data.ptr(), proto.attr(v[0]).ptr());
    if (is < 0) throw py::error_already_set();
    if (is) return v[1];
  }
  return qvx::spaces::kind_reader(g_reader, data);
}

// deserialize(data): hands the message to the reader of its class, through
// the class as it is now.
PyObject* deserialize_body(PyObject* /*self*/, PyObject* data) {
  qvx::spaces::ElementBudget budget;
  py::handle d(data);
  const char* op = reader_of(d);
  if (op == nullptr) qvx::raise_value("[Deserializer] Unsupported Type: " + qvx::str_of(py::type::handle_of(d)));
  py::object cls = global(g.s_class);
  py::object fn = steal(op == kReadDataType ? PyObject_GetAttr(cls.ptr(), g.s_deserialize_datatype)
                                            : PyObject_GetAttrString(cls.ptr(), op));
  if (fn.ptr() == g.original_datatype) return decode_datatype(d).release().ptr();
  return fn(d).release().ptr();
}

constexpr qvx::UnaryOp kDeserialize{
    "deserialize", "data",
    "deserialize(data)\n--\n\nDecodes a value or space message into a value, an array or a space.",
    &deserialize_body};

void init_cache(py::module_ m) {
  g.module = m.ptr();
  py::object proto = m.attr("proto");
  g.data_type = py::object(proto.attr("DataType")).release().ptr();
  g.which_oneof = py::object(py::handle(g.data_type).attr("WhichOneof")).release().ptr();
  g.serialize_to_string = py::object(py::handle(g.data_type).attr("SerializeToString")).release().ptr();
  g.space = py::object(proto.attr("Space")).release().ptr();
  py::object np = m.attr("np");
  g.ndarray = py::object(np.attr("ndarray")).release().ptr();
  for (int i = 0; i < kRawCount; ++i) g.dtypes[i] = np.attr("dtype")(kRawNames[i]).release().ptr();
  g.s_serialize = intern("SerializeToString");
  g.s_from_string = intern("FromString");
  g.s_deserialize = intern("deserialize");
  g.s_deserialize_datatype = intern("deserialize_datatype");
  g.s_which_oneof = intern("WhichOneof");
  g.s_value = intern("value");
  g.s_tuple = intern("tuple");
  g.s_map = intern("map");
  g.s_space_member = intern("space");
  g.s_class = intern(kClass);
  g.s_array = intern("array");
  g.s_values = intern("values");
  g.s_items = intern("items");
  g.s_dtype = intern("dtype");
  g.s_shape = intern("shape");
}

}  // namespace

PYBIND11_MODULE(deserializer, m) {
  m.doc() = "Decoder of value and space messages.";
  // Dependencies are imported when the module is loaded.
  m.attr("json") = py::module_::import("json");
  m.attr("np") = py::module_::import("numpy");
  m.attr("gym_space") = py::module_::import("gymnasium.spaces");
  m.attr("proto") = py::module_::import("quillavex_core.proto.quillavex.v1.main_pb2");
  qvx::module_logger(m);
  qvx::wire::check_wire_fields(m.attr("proto"));
  init_cache(m);
  g_reader.module = m;

  qvx::ClassBuilder b(m, kClass);
  b.doc("Decodes value and space messages into values, arrays and spaces.");
  b.attr("deserialize", py::none());  // set below, once the class exists; keeps its place
  b.attr("deserialize_stringified",
         qvx::unary_static("deserialize_stringified", "msg", [](py::handle msg) { return decode_stringified(msg); }));
  {
    py::dict a;
    a["data"] = "proto.DataType";
    a["return"] = "Any";
    b.attr("deserialize_datatype",
           qvx::unary_static("deserialize_datatype", "data", [](py::handle d) { return decode_datatype(d); }, a));
  }
  {
    py::dict a;
    a["msg"] = "proto.NumpyArray";
    a["return"] = "np.ndarray";
    b.attr("deserialize_ndarray",
           qvx::unary_static("deserialize_ndarray", "msg", [](py::handle msg) { return decode_ndarray(msg); }, a));
  }
  b.attr("deserialize_gym_unwrap_space",
         qvx::unary_static("deserialize_gym_unwrap_space", "space",
                           [](py::handle s) { return qvx::spaces::unwrap(g_reader, s); }));
  qvx::spaces::add_kind_readers(b, g_reader);
  py::object cls = b.finish();
  cls.attr("deserialize") = qvx::fast_unary_static<kDeserialize>(cls, m.attr("__name__"));

  py::object ns = cls.attr("__dict__");
  g.original_deserialize = py::object(ns["deserialize"].attr("__func__")).release().ptr();
  g.original_datatype = py::object(ns["deserialize_datatype"].attr("__func__")).release().ptr();

  // For the client's Step, which reads the response as the peer sent it.
  qvx::export_api(m, "_decode_api", new qvx::DecodeApi{&decode_wire});
}
