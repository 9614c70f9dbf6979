#include "qvx/agent_parts.hpp"

#include "qvx/comparisons.hpp"
#include "qvx/signatures.hpp"
#include "qvx/spaces.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qvx::parts {
namespace {
LazyModule g_serializer("quillavex_core.utils.serializer");
LazyModule g_deserializer("quillavex_core.utils.deserializer");
LazyModule g_proto("quillavex_core.proto.quillavex.v1.main_pb2");
LazyModule g_parts_numpy("numpy");

// How many objects `tolist` makes of an array of this shape: the outermost
// list (or the one scalar of an array without dimensions), the lists of each
// further level, and the elements. Saturates beyond the budget.
uint64_t list_objects(py::handle shape) {
  constexpr uint64_t kBeyond = spaces::kMaxSpaceElements + 1;
  uint64_t total = 1, level = 1;
  for (py::handle d : shape) {
    const auto n = d.cast<uint64_t>();
    if (__builtin_mul_overflow(level, n, &level) || level >= kBeyond) level = kBeyond;
    total = std::min(total + level, kBeyond);
  }
  return total;
}

py::object noop2(py::object, py::object, py::object) { return py::none(); }
py::object noop3(py::object, py::object, py::object, py::object) { return py::none(); }
}  // namespace

py::object to_proto(py::object self) {
  return g_serializer.attr("Serializer").attr("serialize")(self.attr("to_json")());
}

py::object decode_proto(py::object proto_str) {
  require_exact(proto_str, &PyBytes_Type, "proto_str", "bytes");
  py::object message = g_proto.attr("DataType")();
  message.attr("ParseFromString")(proto_str);
  return g_deserializer.attr("Deserializer").attr("deserialize")(message);
}

py::object bounded_tolist(py::handle value, const char* owner) {
  const int array = PyObject_IsInstance(value.ptr(), g_parts_numpy.attr("ndarray").ptr());
  if (array < 0) throw py::error_already_set();
  if (array) {
    py::object shape = value.attr("shape");
    if (list_objects(shape) > spaces::kMaxSpaceElements) {
      raise_value(std::string("[") + owner + "] Array too large to become a list: shape " + str_of(shape) +
                  " makes more than " + std::to_string(spaces::kMaxSpaceElements) + " lists and elements");
    }
  }
  return value.attr("tolist")();
}

namespace {

bool is_array(py::handle v) {
  const int array = PyObject_IsInstance(v.ptr(), g_parts_numpy.attr("ndarray").ptr());
  if (array < 0) throw py::error_already_set();
  return array == 1;
}

// `v` as NumPy holds it when it compares it with an array: an array as it
// is, a list or a tuple as the array NumPy makes of it; none for anything it
// compares as one object, or a list it makes no array of (the comparison
// then fails by itself, broadcasting nothing).
py::object as_compared(py::handle v, bool array) {
  if (array) return py::reinterpret_borrow<py::object>(v);
  if (!PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr())) return py::none();
  return catch_exception([&] { return g_parts_numpy.attr("asarray")(v); },
                         [](py::object) { return py::object(py::none()); });
}

bool plain_scalar(PyObject* v) {
  return PyFloat_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v) || PyComplex_CheckExact(v) ||
         PyUnicode_CheckExact(v) || PyBytes_CheckExact(v) || v == Py_None;
}

bool holds_objects(py::handle array) { return array.attr("dtype").attr("kind").cast<std::string>() == "O"; }

using Pairs = std::set<std::pair<PyObject*, PyObject*>>;

// The arrays NumPy compares when it compares `a` with `b`, one of them an
// array (as_compared): none when it compares none (the other is a scalar, or
// a list it makes no array of). NumPy broadcasts two arrays before it
// compares them: arrays shaped (N, 1) and (1, N) make N*N results. So two
// arrays of different shapes, neither of no dimensions, are refused with a
// ValueError naming `who` (and whether they are the interval's two elements,
// `top`, or held in the same place inside them) and both shapes.
std::optional<std::pair<py::object, py::object>> compared_arrays(py::handle a, py::handle b, const std::string& who,
                                                                 bool top) {
  py::object x = as_compared(a, is_array(a)), y = as_compared(b, is_array(b));
  if (x.is_none() || y.is_none()) return std::nullopt;
  py::tuple xs = x.attr("shape"), ys = y.attr("shape");
  if (!xs.empty() && !ys.empty() && !xs.equal(ys)) {
    raise_value(who + (top ? ": its two elements are arrays of different shapes, "
                           : ": its two elements hold arrays of different shapes in the same place, ") +
                str_of(xs) + " and " + str_of(ys) + ", which cannot be compared without broadcasting them");
  }
  return std::make_pair(std::move(x), std::move(y));
}

// The elements NumPy compares pair by pair when it compares the arrays `x`
// and `y` of one shape (or one of no dimensions, compared with each of the
// other's), each pair visited: only elements that are objects on both sides
// can be arrays, lists or dicts compared in turn.
template <class Visit>
void compared_elements(const py::object& x, const py::object& y, Visit&& visit) {
  if (!holds_objects(x) || !holds_objects(y)) return;
  py::list xe = x.attr("ravel")().attr("tolist")(), ye = y.attr("ravel")().attr("tolist")();
  if (xe.empty() || ye.empty()) return;  // nothing is compared
  const size_t n = std::max(py::len(xe), py::len(ye));
  for (size_t i = 0; i < n; ++i) visit(xe[xe.size() == 1 ? 0 : i], ye[ye.size() == 1 ? 0 : i]);
}

// Refuses `a` and `b` when comparing them would compare two arrays of
// different shapes (compared_arrays) in any place the comparison may
// reach: an array with an array, list or tuple, element by element; lists
// with lists and tuples with tuples item by item; dicts with dicts value by
// value (their equality, which a list's comparison uses), each value with
// the values of the other's keys of its key's hash (found in `count`'s
// index, without comparing keys: a key can be dear to compare). Costs what
// the two values hold: two values met together again (a dict a value
// shares at many places) are checked once, in `checked`.
void check_compared(py::handle a, py::handle b, const std::string& who, Pairs& checked, compare::Count& count) {
  if (a.ptr() == b.ptr()) return;  // one value: whatever it holds is compared with itself
  // A number, text, byte string or none holds nothing, and NumPy compares
  // an array with it element by element; two sequences of which one is
  // empty compare nothing they hold.
  if (plain_scalar(a.ptr()) || plain_scalar(b.ptr())) return;
  const bool lists = PyList_CheckExact(a.ptr()) && PyList_CheckExact(b.ptr());
  const bool tuples = PyTuple_CheckExact(a.ptr()) && PyTuple_CheckExact(b.ptr());
  if ((lists || tuples) && (Py_SIZE(a.ptr()) == 0 || Py_SIZE(b.ptr()) == 0)) return;
  // (Both are held by the values being checked while the check runs.)
  if (!checked.emplace(a.ptr(), b.ptr()).second) return;
  RecursionGuard guard(" while checking a comparison");
  if (is_array(a) || is_array(b)) {
    const auto arrays = compared_arrays(a, b, who, false);
    if (!arrays) return;
    compared_elements(arrays->first, arrays->second,
                      [&](py::handle x, py::handle y) { check_compared(x, y, who, checked, count); });
    return;
  }
  if (lists || tuples) {
    py::sequence xs = py::reinterpret_borrow<py::sequence>(a), ys = py::reinterpret_borrow<py::sequence>(b);
    const size_t n = std::min(py::len(xs), py::len(ys));
    for (size_t i = 0; i < n; ++i) check_compared(xs[i], ys[i], who, checked, count);
    return;
  }
  if (PyDict_CheckExact(a.ptr()) && PyDict_CheckExact(b.ptr())) {
    if (PyDict_GET_SIZE(a.ptr()) != PyDict_GET_SIZE(b.ptr())) return;  // unequal without comparing values
    // A snapshot of the values and their keys' hashes.
    std::vector<std::pair<py::object, Py_hash_t>> values;
    Py_ssize_t at = 0;
    PyObject *key, *value;
    Py_hash_t hash;
    while (_PyDict_Next(a.ptr(), &at, &key, &value, &hash)) {
      values.emplace_back(py::reinterpret_borrow<py::object>(value), hash);
    }
    for (const auto& [mine, of] : values) {
      const py::object& value_of_a = mine;  // (a lambda takes no structured binding before clang 16)
      count.of_hash(b.ptr(), of,
                    [&](PyObject*, PyObject* theirs) { check_compared(value_of_a, theirs, who, checked, count); });
    }
  }
}

// What comparing the two elements of an interval may take, for each unit of
// what they hold (Holdings): comparing two values made apart takes at most
// what they hold, an int against a float or a long int a little more.
constexpr uint64_t kComparesPerHeld = 2;
// What comparing them may take whatever they hold: a few milliseconds of
// comparisons. (Ordering two lists nested 500 deep, which compares what
// each level holds again at each level, takes half of it.)
constexpr uint64_t kFloorIntervalCompares = uint64_t{1} << 18;

// The count of the comparison of an interval's two elements `low` and
// `high`, made as the comparison goes (to its first pair not equal, its
// first key not found): one level of the interpreter's recursion check (and
// the native stack's) for each level of the values it follows, the shapes
// of the arrays it meets checked (compared_arrays), and a budget of
// kFloorIntervalCompares, raised to kComparesPerHeld times what the two
// elements hold once the count passes it (what they hold walked as far as
// the count needs it).
class IntervalCount final : public compare::Count {
 public:
  IntervalCount(py::handle low, py::handle high, const std::string& who)
      : Count(true, kFloorIntervalCompares), low_(low), high_(high), who_(who), holdings_(low.ptr(), high.ptr()) {}

 private:
  bool enter() override { return enter_level(" while counting a comparison") == 0; }
  void leave() override { leave_level(); }
  bool more() override {
    // What they hold up to twice what is spent: the walk of what they hold
    // costs no more than the comparisons it admits.
    const uint64_t held = holdings_.reach(spent() > UINT64_MAX / 2 ? UINT64_MAX : 2 * spent());
    uint64_t budget;
    if (__builtin_mul_overflow(kComparesPerHeld, held, &budget)) budget = UINT64_MAX;
    limit(std::max(kFloorIntervalCompares, budget));
    return spent() <= this->budget();
  }
  // The count follows the elements of two arrays of objects itself; those
  // of an array and a list or tuple NumPy makes an array of, it counts as
  // one each: they are checked through what they hold.
  void arrays_met(PyObject* a, PyObject* b) override {
    const bool top = !met_arrays_ && a == low_.ptr() && b == high_.ptr();
    met_arrays_ = true;
    const auto arrays = compared_arrays(a, b, who_, top);
    if (!arrays || (is_array(a) && is_array(b))) return;
    compared_elements(arrays->first, arrays->second,
                      [&](py::handle x, py::handle y) { check_compared(x, y, who_, checked_, *this); });
  }

  py::handle low_, high_;
  const std::string& who_;
  compare::Holdings holdings_;
  bool met_arrays_ = false;
  Pairs checked_;
};

}  // namespace

void check_interval(py::handle value, const std::string& who, int op) {
  if (PyList_Check(value.ptr())) {
    if (PyList_GET_SIZE(value.ptr()) != 2) return;
  } else if (is_array(value)) {
    py::tuple shape = value.attr("shape");
    if (shape.empty() || PyLong_AsSsize_t(shape[0].ptr()) != 2) return;
  } else {
    return;
  }
  py::object low = value[py::int_(0)], high = value[py::int_(1)];
  IntervalCount count(low, high, who);
  try {
    count.ordered(low.ptr(), high.ptr(), op);
  } catch (const compare::Over&) {
    raise_value(who + ": comparing its two elements would take " + std::to_string(count.spent()) +
                " comparisons, more than " + std::to_string(count.budget()) + " for values of this size");
  } catch (const compare::PythonFailed&) {
    throw py::error_already_set();
  }
}

py::object entry_or_empty(py::dict data, const char* key) {
  PyObject* v = PyDict_GetItemString(data.ptr(), key);  // borrowed
  return v ? py::reinterpret_borrow<py::object>(v) : py::str("");
}

py::object class_record(py::handle data, const char* key) {
  PyObject* v = PyDict_GetItemString(data.ptr(), key);  // borrowed
  if (v == nullptr) {
    PyErr_SetObject(PyExc_KeyError, py::str(key).ptr());
    throw py::error_already_set();
  }
  require_exact(v, &PyDict_Type, key, "dict");
  return py::reinterpret_borrow<py::object>(v);
}

py::object entry_list(py::handle data, const char* key, py::object fallback) {
  PyObject* v = PyDict_GetItemString(data.ptr(), key);  // borrowed
  if (v == nullptr) return fallback;
  bool refused = PyUnicode_Check(v) || PyBytes_Check(v) || PyByteArray_Check(v) || PyDict_Check(v);
  if (!refused) {
    PyObject* it = PyObject_GetIter(v);
    if (it == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
      PyErr_Clear();
      refused = true;
    }
    Py_XDECREF(it);
  }
  if (refused) raise_arg_type(v, key, "list");
  return py::reinterpret_borrow<py::object>(v);
}

void raise_item_type(py::handle item, const char* key, size_t index, const char* expected) {
  std::string name = std::string(key) + "[" + std::to_string(index) + "]";
  raise_arg_type(item, name.c_str(), expected);
}

py::object hook2(const char* name, const char* first) {
  return abstract_hook(name, function(name, &noop2, py::arg("self"), py::arg(first), py::arg("action")));
}

py::object reward_hook() {
  return abstract_hook("compute_reward", function("compute_reward", &noop3, py::arg("self"),
                                                  py::arg("transformed_obs"), py::arg("action"),
                                                  py::arg("sim_reward")));
}

py::object compute_done(py::object self, py::object transformed_obs, py::object action) {
  py::object success = self.attr("compute_success_criteria")(transformed_obs, action);
  int holds = PyObject_IsTrue(success.ptr());
  if (holds < 0) throw py::error_already_set();
  if (!holds) return success;
  return self.attr("compute_termination")(transformed_obs, action);
}

}  // namespace qvx::parts
