// What comparing two values costs CPython (see qvx/comparisons.hpp).
#include <qvx/comparisons.hpp>

#include <datetime.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>

namespace qvx::compare {
// (Not in the file's anonymous namespace: what a count holds has them.)
namespace detail {

// A reference the count holds while it needs the object: a new one, which
// must not be null (a Python call that raised).
class Owned {
 public:
  explicit Owned(PyObject* o) : o_(o) {
    if (o_ == nullptr) throw PythonFailed{};
  }
  Owned(Owned&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { Py_XDECREF(o_); }
  PyObject* get() const { return o_; }

 private:
  PyObject* o_;
};

// The objects met, by address: open addressing, at most half the slots
// taken.
class Met {
 public:
  // Whether `o` was not met before.
  bool insert(PyObject* o) {
    if (2 * (size_ + 1) > slots_.size()) grow();
    for (size_t at = slot_of(o);; at = (at + 1) & (slots_.size() - 1)) {
      if (slots_[at] == o) return false;
      if (slots_[at] == nullptr) {
        slots_[at] = o;
        ++size_;
        return true;
      }
    }
  }

 private:
  size_t slot_of(PyObject* o) const {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(o) >> 4) * 0x9E3779B97F4A7C15u >> (64 - bits_));
  }
  void grow() {
    std::vector<PyObject*> old(size_t{1} << ++bits_, nullptr);
    old.swap(slots_);
    size_ = 0;
    for (PyObject* o : old) {
      if (o != nullptr) insert(o);
    }
  }
  std::vector<PyObject*> slots_;
  size_t size_ = 0;
  int bits_ = 5;
};

}  // namespace detail

using detail::Met;
using detail::Owned;

namespace {

// Sets and dicts of this many entries at most are looked into without an
// index of their entries by hash.
constexpr Py_ssize_t kFewEntries = 4;

uint64_t sum(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}


// The item at `i` of a list or tuple, held while it is compared (a list's
// items are its own to change).
Owned item(PyObject* sequence, Py_ssize_t i) {
  PyObject* o = PySequence_Fast_ITEMS(sequence)[i];
  Py_INCREF(o);
  return Owned(o);
}

uint64_t bits_of(PyObject* integer) {
  const size_t bits = _PyLong_NumBits(integer);
  if (bits != static_cast<size_t>(-1)) return bits;
  PyErr_Clear();  // (beyond size_t: never reached)
  return UINT64_MAX / 2;
}

bool is_array(PyObject* o) { return std::strcmp(Py_TYPE(o)->tp_name, "numpy.ndarray") == 0; }

Py_ssize_t array_size(PyObject* array) {
  Owned size(PyObject_GetAttrString(array, "size"));
  const Py_ssize_t n = PyLong_AsSsize_t(size.get());
  if (n == -1 && PyErr_Occurred()) throw PythonFailed{};
  return n;
}

bool holds_objects(PyObject* array) {
  Owned dtype(PyObject_GetAttrString(array, "dtype"));
  Owned kind(PyObject_GetAttrString(dtype.get(), "kind"));
  return PyUnicode_Check(kind.get()) && PyUnicode_CompareWithASCIIString(kind.get(), "O") == 0;
}

// The elements of an array of objects, in a flat list.
Owned elements_of(PyObject* array) {
  Owned flat(PyObject_CallMethod(array, "ravel", nullptr));
  Owned list(PyObject_CallMethod(flat.get(), "tolist", nullptr));
  if (!PyList_CheckExact(list.get())) {
    PyErr_SetString(PyExc_TypeError, "the elements of an array of objects are no list");
    throw PythonFailed{};
  }
  return list;
}

// How many elements comparing `o` with an array makes of its side.
Py_ssize_t elements(PyObject* o) {
  if (is_array(o)) return array_size(o);
  return PyList_CheckExact(o) || PyTuple_CheckExact(o) ? Py_SIZE(o) : 1;
}

bool number(PyObject* o) {
  return PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyComplex_CheckExact(o) || PyBool_Check(o);
}

bool holds_items(PyObject* o);

// Whether the int `o` is held in one digit of CPython's (30 bits), and its
// value.
bool small_int(PyObject* o, long& value) {
#if PY_VERSION_HEX >= 0x030C0000
  auto* integer = reinterpret_cast<PyLongObject*>(o);
  if (!PyUnstable_Long_IsCompact(integer)) return false;
  value = static_cast<long>(PyUnstable_Long_CompactValue(integer));
#else
  const Py_ssize_t digits = Py_SIZE(o);  // (negative for a negative int)
  if (digits < -1 || digits > 1) return false;
  value = PyLong_AsLong(o);
#endif
  return true;
}

// Whether `a` and `b` are equal, where that is told without a call, in
// about one comparison's time: two ints of 30 bits at most, two floats, two
// texts or two byte strings of other lengths or of a few bytes, and values
// of two kinds, not both numbers, of the plain types (none, texts, byte
// strings, lists, tuples, dicts, sets and frozensets; their own comparisons
// never tell them equal).
bool told_at_once(PyObject* a, PyObject* b, Outcome& outcome) {
  PyTypeObject* type = Py_TYPE(a);
  bool same;
  if (type != Py_TYPE(b)) {
    const auto plain = [](PyObject* o) {
      return o == Py_None || PyUnicode_CheckExact(o) || PyBytes_CheckExact(o) || holds_items(o);
    };
    if (!((plain(a) || number(a)) && (plain(b) || number(b))) || (number(a) && number(b))) return false;
    if (PyAnySet_CheckExact(a) && PyAnySet_CheckExact(b)) return false;  // (a set and a frozenset)
    same = false;
  } else if (type == &PyLong_Type) {
    long x, y;
    if (!small_int(a, x) || !small_int(b, y)) return false;
    same = x == y;
  } else if (type == &PyFloat_Type) {
    same = PyFloat_AS_DOUBLE(a) == PyFloat_AS_DOUBLE(b);
  } else if (type == &PyUnicode_Type || type == &PyBytes_Type) {
    const bool text = type == &PyUnicode_Type;
    const auto bytes = [text](PyObject* o) {
      return text ? PyUnicode_GET_LENGTH(o) * PyUnicode_KIND(o) : PyBytes_GET_SIZE(o);
    };
    if (bytes(a) != bytes(b) || (text && PyUnicode_KIND(a) != PyUnicode_KIND(b))) {
      same = false;
    } else if (static_cast<uint64_t>(bytes(a)) > kBytesPerCompare) {
      return false;
    } else {
      same = std::memcmp(text ? PyUnicode_DATA(a) : PyBytes_AS_STRING(a),
                         text ? PyUnicode_DATA(b) : PyBytes_AS_STRING(b), static_cast<size_t>(bytes(a))) == 0;
    }
  } else {
    return false;
  }
  outcome = same ? Outcome::kEqual : Outcome::kUnequal;
  return true;
}

bool holds_items(PyObject* o) {
  return PyList_CheckExact(o) || PyTuple_CheckExact(o) || PyDict_CheckExact(o) || PyAnySet_CheckExact(o);
}

// Whether the equality of `o` with a value of a type this knows is its
// type's own C code, which runs nothing of the program's: numbers, texts,
// byte strings, none, dates, durations, datetimes and times with no zone or
// a fixed one, and (against a value of another kind) lists, tuples, dicts,
// sets and frozensets.
bool known(PyObject* o) {
  if (number(o) || o == Py_None || PyUnicode_CheckExact(o) || PyBytes_CheckExact(o)) return true;
  if (holds_items(o)) return true;
  // (The datetime module's types are the interpreter's own, no class a
  // program makes: those are heap types.)
  PyTypeObject* type = Py_TYPE(o);
  if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0) return false;
  const std::string_view name = type->tp_name;
  if (name == "datetime.date" || name == "datetime.timedelta") return true;
  const bool datetime = name == "datetime.datetime";
  if (!datetime && name != "datetime.time") return false;
  // Its zone, where its type keeps it.
  if (!reinterpret_cast<_PyDateTime_BaseTZInfo*>(o)->hastzinfo) return true;
  PyObject* zone = datetime ? reinterpret_cast<PyDateTime_DateTime*>(o)->tzinfo
                            : reinterpret_cast<PyDateTime_Time*>(o)->tzinfo;
  return zone == Py_None || std::strcmp(Py_TYPE(zone)->tp_name, "datetime.timezone") == 0;
}

Py_ssize_t entries(PyObject* container) {
  return PyDict_CheckExact(container) ? PyDict_GET_SIZE(container) : PySet_GET_SIZE(container);
}


// The outcome of a comparison of which `part` is one step: not equal once a
// step is not, unknown once a step cannot tell.
void then(Outcome& outcome, Outcome part) {
  if (part == Outcome::kUnequal || (part == Outcome::kUnknown && outcome == Outcome::kEqual)) outcome = part;
}

// The hash a frozenset keeps, -1 until it is hashed (and for a set).
Py_hash_t kept_hash(PyObject* set) { return reinterpret_cast<PySetObject*>(set)->hash; }

}  // namespace

// One level deeper into the values (with `decide`: without it, they nest
// as deep as the walk admits, and it asks nothing).
template <bool kGuarded>
struct Count::Level {
  Count& count;
  explicit Level(Count& c) : count(c) {
    if constexpr (kGuarded) {
      if (!count.enter()) throw PythonFailed{};
    }
  }
  ~Level() {
    if constexpr (kGuarded) count.leave();
  }
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;
};

void Count::over() {
  if (!more()) throw Over{};
}

Count::~Count() {
  for (auto& [container, index] : indexes_) {
    for (const Entry& e : index.entries) {
      Py_DECREF(e.key);
      Py_XDECREF(e.value);
    }
    Py_DECREF(container);
  }
}

namespace {

uint64_t mixed_hash(Py_hash_t hash) { return static_cast<uint64_t>(hash) * 0x9E3779B97F4A7C15u; }

// How many leading bits of the mixed hash an index of `entries` entries
// keeps the starts of: a start for each entry or two.
int index_bits(Py_ssize_t entries) {
  int bits = 1;
  while (bits < 30 && (Py_ssize_t{1} << bits) < entries) ++bits;
  return bits;
}

}  // namespace

const Count::Entry* Count::first_of(const Index& index, Py_hash_t hash) {
  const uint64_t mixed = mixed_hash(hash);
  const size_t lead = static_cast<size_t>(mixed >> (64 - index.bits));
  const Entry* entries = index.entries.data();
  return std::lower_bound(entries + index.starts[lead], entries + index.starts[lead + 1], mixed,
                          [](const Entry& e, uint64_t m) { return mixed_hash(e.hash) < m; });
}

Count::Index Count::index_of(PyObject* container) {
  std::vector<Entry> unsorted;
  const Py_ssize_t n = entries(container);
  unsorted.reserve(static_cast<size_t>(n));
  Py_ssize_t at = 0;
  PyObject *key, *value = nullptr;
  Py_hash_t hash;
  if (PyDict_CheckExact(container)) {
    while (_PyDict_Next(container, &at, &key, &value, &hash)) unsorted.push_back({hash, key, value});
  } else {
    while (_PySet_NextEntry(container, &at, &key, &hash)) unsorted.push_back({hash, key, nullptr});
  }
  // By their leading bits first (a count of each), then within each.
  Index index;
  index.bits = index_bits(n);
  const auto lead = [&](const Entry& e) { return static_cast<size_t>(mixed_hash(e.hash) >> (64 - index.bits)); };
  index.starts.assign((size_t{1} << index.bits) + 1, 0);
  for (const Entry& e : unsorted) ++index.starts[lead(e) + 1];
  for (size_t i = 1; i < index.starts.size(); ++i) index.starts[i] += index.starts[i - 1];
  index.entries.resize(unsorted.size());
  std::vector<uint32_t> next(index.starts.begin(), index.starts.end() - 1);
  for (const Entry& e : unsorted) index.entries[next[lead(e)]++] = e;
  for (size_t i = 0; i + 1 < index.starts.size(); ++i) {
    if (index.starts[i + 1] - index.starts[i] > 1) {
      std::sort(index.entries.begin() + index.starts[i], index.entries.begin() + index.starts[i + 1],
                [](const Entry& x, const Entry& y) { return mixed_hash(x.hash) < mixed_hash(y.hash); });
    }
  }
  return index;
}

const Count::Index& Count::indexed(PyObject* container) {
  const auto found = indexes_.find(container);
  if (found != indexes_.end()) return found->second;
  // Walking the container's table and placing each entry (sorting those of
  // one leading bits, a few at most for any hashes but chosen ones).
  const uint64_t n = static_cast<uint64_t>(entries(container));
  spend(1 + n);
  if (PyAnySet_Check(container)) passed(static_cast<uint64_t>(reinterpret_cast<PySetObject*>(container)->mask) + 1);
  Index index = index_of(container);
  for (const Entry& e : index.entries) {
    Py_INCREF(e.key);
    Py_XINCREF(e.value);
  }
  Py_INCREF(container);
  return indexes_.emplace(container, std::move(index)).first->second;
}

template <class Visit>
void Count::members_of_hash(PyObject* container, const Index* index, Py_hash_t hash, Visit&& visit) {
  if (index == nullptr) {  // (a dict of a few entries: read from the dict itself)
    Py_ssize_t at = 0, was = 0;
    PyObject *key, *value;
    Py_hash_t h;
    while (_PyDict_Next(container, &at, &key, &value, &h)) {
      passed(static_cast<uint64_t>(at - was));
      was = at;
      if (h == hash) visit(key, value);
    }
    return;
  }
  const Entry* end = index->entries.data() + index->entries.size();
  for (const Entry* at = first_of(*index, hash); at != end && at->hash == hash; ++at) visit(at->key, at->value);
}

namespace {
// CPython's probes through a set's table (setobject.c, 3.9 to 3.12 alike):
// from the slot of the hash's low bits, that slot and the kLinearProbes
// after it (while they are within the table), then a jump mixing in the
// hash's higher bits, kPerturbShift more at each jump, until an empty slot.
// Every member of a hash is on its probes before their first empty slot:
// it was put in the first free slot they met (none is ever removed from a
// frozenset; a set's removed ones keep their slot, marked).
constexpr size_t kLinearProbes = 9;
constexpr int kPerturbShift = 5;
}  // namespace

template <class Visit>
void Count::probed(PyObject* set, Py_hash_t hash, Visit&& visit) {
  const auto* so = reinterpret_cast<PySetObject*>(set);
  const auto mask = static_cast<size_t>(so->mask);
  const setentry* table = so->table;
  auto perturb = static_cast<size_t>(hash);
  size_t i = static_cast<size_t>(hash) & mask;
  while (true) {
    const setentry* entry = &table[i];
    size_t probes = i + kLinearProbes <= mask ? kLinearProbes : 0;
    passed(probes + 1);
    while (true) {
      if (entry->key == nullptr) return;
      // (A removed member's slot has hash -1, which no member's hash is.)
      if (entry->hash == hash && visit(entry->key)) return;
      if (probes-- == 0) break;
      ++entry;
    }
    perturb >>= kPerturbShift;
    i = (i * 5 + 1 + perturb) & mask;
  }
}

// What comparing `a` with `b`, not two containers nor an array, costs
// beyond one, for equality or for an order.
inline uint64_t Count::beyond_one(PyObject* a, PyObject* b, bool order) {
  PyTypeObject* type = Py_TYPE(a);
  if (type != Py_TYPE(b)) {  // each side asked in turn, the first unable to compare them (booleans are small)
    PyObject* integer = type == &PyLong_Type ? a : Py_TYPE(b) == &PyLong_Type ? b : nullptr;
    PyObject* other = integer == a ? b : a;
    if (integer == nullptr) return 1;
    if (PyFloat_CheckExact(other)) return 1 + float_against_int(PyFloat_AS_DOUBLE(other), integer);
    if (!PyComplex_CheckExact(other)) return 1;
    const Py_complex c = PyComplex_AsCComplex(other);
    return c.imag == 0.0 ? 2 + float_against_int(c.real, integer) : 1;  // (the real part made a float)
  }
  if (type == &PyLong_Type) {
    long small;
    if (small_int(a, small) || small_int(b, small)) return 0;
    return std::min(bits_of(a), bits_of(b)) / 8 / kBytesPerCompare;
  }
  if (type == &PyUnicode_Type) {
    const auto la = static_cast<uint64_t>(PyUnicode_GET_LENGTH(a)), lb = static_cast<uint64_t>(PyUnicode_GET_LENGTH(b));
    const auto ka = static_cast<uint64_t>(PyUnicode_KIND(a)), kb = static_cast<uint64_t>(PyUnicode_KIND(b));
    if (order) return std::min(la, lb) * std::max(ka, kb) / kBytesPerCompare;
    return la == lb && ka == kb ? la * ka / kBytesPerCompare : 0;
  }
  if (type == &PyBytes_Type) {
    const auto la = static_cast<uint64_t>(PyBytes_GET_SIZE(a)), lb = static_cast<uint64_t>(PyBytes_GET_SIZE(b));
    if (order) return std::min(la, lb) / kBytesPerCompare;
    return la == lb ? la / kBytesPerCompare : 0;
  }
  if (type == &PyFloat_Type || type == &PyComplex_Type || type == &PyTuple_Type) return 0;
  const std::string_view name = type->tp_name;
  return name == "datetime.datetime" || name == "datetime.time" ? kZonedCompare : 0;
}

// float_richcompare: a float against an int beyond 48 bits, of its sign
// and of as many bits as the float has before its point, is compared as
// two ints, the float made one (and the int negated when negative).
uint64_t Count::float_against_int(double v, PyObject* integer) {
  if (!std::isfinite(v) || v == 0.0 || (v < 0 ? -1 : 1) != _PyLong_Sign(integer)) return kFloatInt;
  const uint64_t bits = bits_of(integer);
  int exponent = 0;
  std::frexp(v, &exponent);
  if (bits <= 48 || exponent <= 0 || static_cast<uint64_t>(exponent) != bits) return kFloatInt;
  return kFloatInt + kIntOfFloat + bits / kIntBits;
}

template <bool kDecide>
Outcome Count::equal_(PyObject* a, PyObject* b) {
  spend(1);
  if (a == b) return Outcome::kEqual;
  PyTypeObject* type = Py_TYPE(a);
  if (type == Py_TYPE(b) && (type == &PyTuple_Type || (kDecide && type == &PyList_Type))) {
    if (type == &PyList_Type && PyList_GET_SIZE(a) != PyList_GET_SIZE(b)) return Outcome::kUnequal;
    Level<kDecide> level(*this);
    const Outcome outcome = items<kDecide>(a, b, std::min(Py_SIZE(a), Py_SIZE(b)));
    return Py_SIZE(a) != Py_SIZE(b) ? Outcome::kUnequal : outcome;
  }
  if (PyAnySet_CheckExact(a) && PyAnySet_CheckExact(b)) {
    Level<kDecide> level(*this);
    return sets<kDecide>(a, b);
  }
  const uint64_t more = beyond_one(a, b, false);
  if (more != 0) spend(more);
  if constexpr (!kDecide) {  // (a key holds no list, dict or array)
    Outcome outcome;
    if (told_at_once(a, b, outcome)) return outcome;
    // What the walk spends is what this count bounds: telling two keys
    // apart by their own comparison costs it that comparison again.
    spend(1 + more);
    return decided(a, b);
  } else {
    if (number(a) && number(b)) return decided(a, b);
    if (type == &PyDict_Type && Py_TYPE(b) == &PyDict_Type) {
      Level<true> level(*this);
      return dicts(a, b);
    }
    if (is_array(a) || is_array(b)) {
      Level<true> level(*this);
      arrays(a, b, Py_EQ);
      return Outcome::kUnknown;
    }
    return decided(a, b);
  }
}

// Made here for the inline Count::equal of the header, whichever source
// calls it.
template Outcome Count::equal_<true>(PyObject* a, PyObject* b);
template Outcome Count::equal_<false>(PyObject* a, PyObject* b);

// The first `n` pairs of items of two tuples or lists, to the first pair
// not equal.
template <bool kDecide>
Outcome Count::items(PyObject* a, PyObject* b, Py_ssize_t n) {
  Outcome outcome = Outcome::kEqual;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if constexpr (!kDecide) {  // (keys: tuples only, which hold their items)
      PyObject *x = PyTuple_GET_ITEM(a, i), *y = PyTuple_GET_ITEM(b, i);
      if (x == y) spend(1);  // (a part both share, without a call)
      else then(outcome, equal_<false>(x, y));
    } else {
      if (PySequence_Fast_ITEMS(a)[i] == PySequence_Fast_ITEMS(b)[i]) {
        spend(1);
        continue;
      }
      Owned x = item(a, i), y = item(b, i);
      then(outcome, equal_<true>(x.get(), y.get()));
    }
    if (outcome == Outcome::kUnequal) return outcome;
  }
  return outcome;
}

void Count::charge(PyObject* a, PyObject* b) {
  if (decide_) {
    equal_<true>(a, b);
    return;
  }
  while (true) {
    spend(1);
    if (a == b) return;
    if (PyTuple_CheckExact(a) && PyTuple_CheckExact(b)) {
      // Two tuples of keys: their last pair, when the pairs before it are
      // equal, is compared as these two are, its outcome asked by nothing.
      const Py_ssize_t n = std::min(Py_SIZE(a), Py_SIZE(b));
      if (n == 0 || items<false>(a, b, n - 1) == Outcome::kUnequal) return;
      a = PyTuple_GET_ITEM(a, n - 1);
      b = PyTuple_GET_ITEM(b, n - 1);
      continue;
    }
    if (PyAnySet_CheckExact(a) && PyAnySet_CheckExact(b)) {
      sets<false>(a, b);
      return;
    }
    const uint64_t more = beyond_one(a, b, false);
    if (more != 0) spend(more);
    return;
  }
}

// Two sets or frozensets compared for equality (set_richcompare).
template <bool kDecide>
Outcome Count::sets(PyObject* a, PyObject* b) {
  if (PySet_GET_SIZE(b) != PySet_GET_SIZE(a)) return Outcome::kUnequal;
  const Py_hash_t ha = kept_hash(a), hb = kept_hash(b);
  if (ha != -1 && hb != -1 && ha != hb) return Outcome::kUnequal;
  spend(1);  // (set_issubset)
  return subset<kDecide>(a, b);
}

// Each member of `a` looked up in `b` (set_issubset), its probes meeting
// the members of its hash there (each as often as they meet it) up to one
// equal to it, until one is not found. The members of
// `a` are met in the order of its table, the slots passed over to each one
// spent (a frozenset whose members sit in the last slots of its table is
// walked past its empty ones first); `b` is read as CPython reads it, along
// its probes: no index is made of either, whatever their sizes.
template <bool kDecide>
Outcome Count::subset(PyObject* a, PyObject* b) {
  Outcome outcome = Outcome::kEqual;
  Py_ssize_t at = 0, was = 0;
  PyObject* member;
  Py_hash_t hash;
  while (_PySet_NextEntry(a, &at, &member, &hash)) {
    passed(static_cast<uint64_t>(at - was - 1));
    was = at;
    spend(1);
    Outcome found = Outcome::kUnequal;
    probed(b, hash, [&](PyObject* other) {
      const Outcome same = equal_<kDecide>(other, member);
      if (same == Outcome::kEqual) found = same;
      else if (same == Outcome::kUnknown && found == Outcome::kUnequal) found = same;
      return found == Outcome::kEqual;  // (where CPython's look-up stops)
    });
    then(outcome, found);
    if (outcome == Outcome::kUnequal) return outcome;
  }
  passed(static_cast<uint64_t>(reinterpret_cast<PySetObject*>(a)->mask) + 1 - static_cast<uint64_t>(was));
  return outcome;
}

// Two dicts compared for equality (dict_equal): each key of `a` looked up
// in `b`, and the values of equal keys compared, until a key is not found
// or two values differ. The values of keys it cannot tell from the key
// looked up are compared too. (Only with `decide`: no key is a dict.)
Outcome Count::dicts(PyObject* a, PyObject* b) {
  if (PyDict_GET_SIZE(a) != PyDict_GET_SIZE(b)) return Outcome::kUnequal;
  const Index* index = PyDict_GET_SIZE(b) > kFewEntries ? &indexed(b) : nullptr;
  Outcome outcome = Outcome::kEqual;
  Py_ssize_t at = 0, was = 0;
  PyObject *k, *v;
  Py_hash_t hash;
  while (_PyDict_Next(a, &at, &k, &v, &hash)) {
    passed(static_cast<uint64_t>(at - was - 1));
    was = at;
    Py_INCREF(k);
    Owned key(k);
    Py_INCREF(v);
    Owned value(v);
    spend(1);
    bool matched = false, maybe = false;
    Outcome values = Outcome::kEqual;
    members_of_hash(b, index, hash, [&](PyObject* other, PyObject* other_value) {
      const Outcome same = equal_<true>(other, key.get());
      if (same == Outcome::kUnequal) return;
      const Outcome pair = equal_<true>(value.get(), other_value);
      if (same == Outcome::kEqual && !matched) {
        matched = true;
        values = pair;
      } else {
        maybe = true;
      }
    });
    then(outcome, maybe ? Outcome::kUnknown : matched ? values : Outcome::kUnequal);
    if (outcome == Outcome::kUnequal) return outcome;
  }
  return outcome;
}

void Count::ordered(PyObject* a, PyObject* b, int op) {
  spend(1);
  PyTypeObject* type = Py_TYPE(a);
  if (type == Py_TYPE(b) && (type == &PyTuple_Type || type == &PyList_Type)) {
    Level<true> level(*this);
    for (Py_ssize_t i = 0; i < std::min(Py_SIZE(a), Py_SIZE(b)); ++i) {
      if (PySequence_Fast_ITEMS(a)[i] == PySequence_Fast_ITEMS(b)[i]) {
        spend(1);
        continue;
      }
      Owned x = item(a, i), y = item(b, i);
      const Outcome pair = equal_<true>(x.get(), y.get());
      if (pair == Outcome::kEqual) continue;
      ordered(x.get(), y.get(), op);
      if (pair == Outcome::kUnequal) return;
    }
    return;
  }
  if (PyAnySet_CheckExact(a) && PyAnySet_CheckExact(b)) {
    PyObject* part = op == Py_LT ? a : b;
    PyObject* whole = op == Py_LT ? b : a;
    if (PySet_GET_SIZE(part) >= PySet_GET_SIZE(whole)) return;
    Level<true> level(*this);
    spend(1);  // (set_issubset)
    subset<true>(part, whole);
    return;
  }
  if (is_array(a) || is_array(b)) {
    Level<true> level(*this);
    arrays(a, b, op);
    return;
  }
  const uint64_t more = beyond_one(a, b, true);
  if (more != 0) spend(more);
}

// An array against a value: NumPy compares them element by element, an
// element of one side with each of the other when that has one.
void Count::arrays(PyObject* a, PyObject* b, int op) {
  arrays_met(a, b);
  if (is_array(a) && is_array(b) && holds_objects(a) && holds_objects(b)) {
    Owned xs = elements_of(a), ys = elements_of(b);
    const Py_ssize_t nx = PyList_GET_SIZE(xs.get()), ny = PyList_GET_SIZE(ys.get());
    if (nx == 0 || ny == 0) return;
    if (nx == ny || nx == 1 || ny == 1) {
      for (Py_ssize_t i = 0; i < std::max(nx, ny); ++i) {
        Owned x = item(xs.get(), nx == 1 ? 0 : i), y = item(ys.get(), ny == 1 ? 0 : i);
        if (op == Py_EQ) equal_<true>(x.get(), y.get());
        else ordered(x.get(), y.get(), op);
      }
      return;
    }
  }
  spend(static_cast<uint64_t>(std::max(elements(a), elements(b))));
}

// Whether two values of types it knows are equal: their own comparison,
// once counted. Values of two kinds that are not both numbers never are;
// two lists, tuples, dicts or sets are compared by what they hold, never
// here.
Outcome Count::decided(PyObject* a, PyObject* b) {
  Outcome outcome;
  if (told_at_once(a, b, outcome)) return outcome;
  if (Py_TYPE(a) == &PyLong_Type && Py_TYPE(b) == &PyLong_Type) {  // (their own comparison, which cannot fail)
    PyObject* same = PyLong_Type.tp_richcompare(a, b, Py_EQ);
    Py_DECREF(same);
    return same == Py_True ? Outcome::kEqual : Outcome::kUnequal;
  }
  if (!known(a) || !known(b)) return Outcome::kUnknown;
  if (Py_TYPE(a) != Py_TYPE(b) && !(number(a) && number(b))) return Outcome::kUnequal;
  if (holds_items(a)) return Outcome::kUnknown;
  const int same = PyObject_RichCompareBool(a, b, Py_EQ);
  if (same < 0) throw PythonFailed{};
  return same == 1 ? Outcome::kEqual : Outcome::kUnequal;
}

struct Holdings::Walk {
  Met met;
  std::vector<PyObject*> todo;
  std::vector<Owned> lists;  // the elements of arrays of objects, while they are walked
  uint64_t total = 0;
};

Holdings::Holdings(PyObject* a, PyObject* b) : walk_(std::make_unique<Walk>()) { walk_->todo = {a, b}; }

Holdings::~Holdings() = default;

bool Holdings::whole() const { return walk_->todo.empty(); }

uint64_t Holdings::reach(uint64_t least) {
  Met& met = walk_->met;
  std::vector<PyObject*>& todo = walk_->todo;
  uint64_t& total = walk_->total;
  while (!todo.empty() && total < least) {
    PyObject* o = todo.back();
    todo.pop_back();
    // An object held by one reference is reached once (most of a decoded
    // value's objects): only those held by more are kept to be met again.
    if (Py_REFCNT(o) > 1 && !met.insert(o)) continue;
    PyTypeObject* type = Py_TYPE(o);
    uint64_t own = 1;
    if (type == &PyList_Type || type == &PyTuple_Type) {
      PyObject** items = PySequence_Fast_ITEMS(o);
      own += static_cast<uint64_t>(Py_SIZE(o));
      todo.insert(todo.end(), items, items + Py_SIZE(o));
    } else if (type == &PyDict_Type) {
      own += 2 * static_cast<uint64_t>(PyDict_GET_SIZE(o));
      Py_ssize_t at = 0;
      PyObject *key, *value;
      while (PyDict_Next(o, &at, &key, &value)) {
        todo.push_back(key);
        todo.push_back(value);
      }
    } else if (PyAnySet_CheckExact(o)) {
      own += static_cast<uint64_t>(PySet_GET_SIZE(o));
      Py_ssize_t at = 0;
      PyObject* member;
      Py_hash_t hash;
      while (_PySet_NextEntry(o, &at, &member, &hash)) todo.push_back(member);
    } else if (is_array(o)) {
      own += static_cast<uint64_t>(array_size(o));
      if (holds_objects(o)) {
        PyObject* list = walk_->lists.emplace_back(elements_of(o)).get();
        PyObject** items = PySequence_Fast_ITEMS(list);
        todo.insert(todo.end(), items, items + PyList_GET_SIZE(list));
      }
    } else if (type == &PyLong_Type) {
      own += bits_of(o) / kIntBits;  // (what a float compared with it costs)
    } else if (type == &PyUnicode_Type) {
      own += static_cast<uint64_t>(PyUnicode_GET_LENGTH(o)) * PyUnicode_KIND(o) / kBytesPerCompare;
    } else if (type == &PyBytes_Type) {
      own += static_cast<uint64_t>(PyBytes_GET_SIZE(o)) / kBytesPerCompare;
    } else {
      own += Count::beyond_one(o, o, false);
    }
    total = sum(total, own);
  }
  return total;
}

}  // namespace qvx::compare
