// What comparing two values costs CPython, counted before it compares them.
//
// A comparison can cost far more than the values' size: putting a key into
// a dict compares it with every key of its hash there, and two values equal
// but made apart compare a part they both hold in full wherever both reach
// it (a dict whose keys all hold one large frozenset, compared with one
// written apart, compares the frozensets at each pair of keys of one hash).
// So a receiver counts what comparing a peer's values will cost, with one
// model of CPython's comparisons, before it lets CPython compare them: the
// pickled-list walk for every key it puts into a dict, set or frozenset
// (qvx/pickled_list.hpp), and a scenario parameter's check for the
// comparison of the two elements of an interval (qvx/agent_parts.hpp).
//
// The unit is one comparison of two small numbers (10 to 20 ns, a lookup's
// step with it). Comparing `a` with `b` costs, as CPython compares them:
//   * one when they are one object (identity is tested first, by
//     PyObject_RichCompareBool and by every container that compares its
//     items), however large it is;
//   * two values of one kind: one, and for two ints one more for each
//     kBytesPerCompare bytes of the shorter (their digits, from the top),
//     for two texts or two byte strings one more for each kBytesPerCompare
//     of their bytes (equality: of one length and kind only; order: the
//     shorter's), for two datetimes or two times kZonedCompare (of other
//     zones, each side's offset is asked for and a difference made);
//   * values of two kinds: two (the first side cannot compare them); an int
//     against a float, or a complex number with no imaginary part (made a
//     float first, one more), kFloatInt more (the int's sign and length, the
//     float's exponent), and when the int is beyond 48 bits and as long as
//     the float is before its point, kIntOfFloat and one for each kIntBits
//     of the int more: an int is made of the float to compare the two;
//   * two tuples or two lists (lists of one length, for equality): one, and
//     their items compared pair by pair with `==` up to the first pair not
//     equal, which an order (`<`, `>`) then compares with itself;
//   * two sets or frozensets: one when their sizes differ (for an order,
//     when the smaller is not the side it asks about), or their hashes
//     (both known) do; else two, and for each member of one, one and its
//     comparison with each member of its hash in the other, until one is
//     not found;
//   * two dicts (of one size): one, and for each key of one, one and its
//     comparison with each key of its hash in the other, and the comparison
//     of their values, until a key is not found or the values differ; an
//     order is refused after one;
//   * a NumPy array against a value: one, and one for each element of the
//     larger side (arrays of objects: their elements compared pair by pair,
//     as NumPy does, with the same operator);
//   * anything else (a type CPython's unpickler never makes of a payload,
//     such as a user's own class): one.
// Where the count cannot tell whether two values are equal (a user's type,
// or an array), it counts both ways: as if they were not (the order
// compares them) and as if they were (the items after them are compared).
// The counting itself costs what it counts: it stops at the budget. Its
// own work is charged to that budget as it goes, as comparisons: a member or
// key looked up, each kSlotsPerCompare slots of a table it reads (a set's
// slots its probes meet, CPython's own probe sequence read from the set's
// table; the slots passed over walking a set or dict), each entry of an
// index of a dict it builds. So, whatever the hashes, the count's work is
// at most a small fixed multiple of what it spends (about the time of a
// comparison of two small numbers for each one spent), and stopping at the
// budget bounds its time as much as the comparisons it admits.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace qvx::compare {

inline constexpr uint64_t kFloatInt = 2;
inline constexpr uint64_t kIntOfFloat = 3;
inline constexpr uint64_t kIntBits = 32;
inline constexpr uint64_t kBytesPerCompare = 32;
inline constexpr uint64_t kZonedCompare = 128;
// Slots of a set's or dict's table passed over (empty, or one entry read)
// for the time of one comparison.
inline constexpr uint64_t kSlotsPerCompare = 8;
// The least budget the pickled-list walk's count is given: what tens of
// microseconds of comparisons cost, whatever the payload's size.
inline constexpr uint64_t kFloorCompares = 4096;

// Thrown by Count::spend when the comparisons counted pass the budget.
struct Over {};
// Thrown when a Python call the count makes raised (the error is set), or
// when a level could not be entered (RecursionError).
struct PythonFailed {};

class Holdings;

// Whether two values are equal, as far as the count can tell.
enum class Outcome : uint8_t { kEqual, kUnequal, kUnknown };

// Counts the comparisons that comparing values costs CPython, against a
// budget; `spend` throws Over beyond it.
//
// The count follows CPython exactly where it can: it finds whether two
// numbers, texts, byte strings, dates or times are equal (their own
// comparison, made once it is counted), and stops where CPython stops (a
// tuple's or list's first pair not equal, a member or key not found, values
// that differ). The values must stay as they are while it counts (held by
// the caller); no code of theirs runs (a type it does not know is not
// asked). With `decide`, it follows any values the package compares (lists,
// dicts and arrays too), one level of the caller's recursion check for each
// level, and keeps an index of each dict it looks into while it lives (its
// building charged). Without it, it follows what keys hold (tuples and
// frozensets, nested as deep as the walk admits; the walk, which makes no
// comparison it has not charged). A member of a set or frozenset is looked
// up as CPython looks it up: along its probes through the set's own table,
// so no index of a set is made.
class Count {
 public:
  explicit Count(bool decide, uint64_t budget = 0) : budget_(budget), decide_(decide) {}
  Count(const Count&) = delete;
  Count& operator=(const Count&) = delete;
  virtual ~Count();

  uint64_t spent() const { return spent_; }
  uint64_t budget() const { return budget_; }
  void limit(uint64_t budget) { budget_ = budget; }
  void spend(uint64_t n) {
    if (__builtin_add_overflow(spent_, n, &spent_)) spent_ = UINT64_MAX;
    if (spent_ > budget_) over();
  }

  // `a == b` as PyObject_RichCompareBool makes it (identity first).
  Outcome equal(PyObject* a, PyObject* b) {
    if (a == b) {
      spend(1);
      return Outcome::kEqual;
    }
    return decide_ ? equal_<true>(a, b) : equal_<false>(a, b);
  }
  // What `a == b` costs, counted as `equal` counts it, without finding
  // whether they are equal where no cost depends on it: whether `a` and `b`
  // are, or the last pair of two tuples whose pairs before it are equal
  // (the walk, which puts a key in whatever it is equal to).
  void charge(PyObject* a, PyObject* b);
  // `a < b` (Py_LT) or `a > b` (Py_GT) as PyObject_RichCompare makes it.
  // Only with `decide`.
  void ordered(PyObject* a, PyObject* b, int op);

  // Visits the key (and value, null for a set) of each entry of the dict,
  // set or frozenset `container` whose hash is `hash`: the entries a look-up
  // of a key of that hash may compare it with. Only with `decide` (its
  // index of each container is kept while the count lives).
  template <class Visit>
  void of_hash(PyObject* container, Py_hash_t hash, Visit&& visit) {
    const Index& index = indexed(container);
    const Entry* end = index.entries.data() + index.entries.size();
    for (const Entry* at = first_of(index, hash); at != end && at->hash == hash; ++at) visit(at->key, at->value);
  }

 protected:
  // One level deeper into the values (only with `decide`): false with the
  // Python error set when there is no room for it.
  virtual bool enter() { return true; }
  virtual void leave() {}
  // What is spent has passed the budget: whether the budget was raised
  // beyond it (the count goes on), else the count stops (Over).
  virtual bool more() { return false; }
  // Two values compared, one of them a NumPy array (with `decide`), before
  // the comparison is counted.
  virtual void arrays_met(PyObject* /*a*/, PyObject* /*b*/) {}

 private:
  friend class Holdings;
  struct Entry {
    Py_hash_t hash;
    PyObject* key;
    PyObject* value;  // null in a set
  };
  // The entries of a dict or set in the order of their hashes mixed
  // (mixed_hash: one to one, so that the entries of one hash stay
  // together), and where the entries of each value of the mixed hash's
  // leading `bits` start: a look-up searches those of its leading bits, a
  // few (all of them at worst, when the hashes share those bits).
  struct Index {
    std::vector<Entry> entries;
    std::vector<uint32_t> starts;  // 2**bits + 1
    int bits = 1;
  };
  template <bool kGuarded>
  struct Level;

  [[gnu::cold, gnu::noinline]] void over();

  // The first entry of `hash`, else one of another hash or the end.
  static const Entry* first_of(const Index& index, Py_hash_t hash);
  static Index index_of(PyObject* container);
  // The index of a dict or set, made once while the count lives (what
  // making it costs spent first).
  const Index& indexed(PyObject* container);
  template <bool kDecide>
  [[gnu::noinline]] Outcome equal_(PyObject* a, PyObject* b);
  template <bool kDecide>
  Outcome items(PyObject* a, PyObject* b, Py_ssize_t n);
  template <bool kDecide>
  Outcome sets(PyObject* a, PyObject* b);
  template <bool kDecide>
  Outcome subset(PyObject* a, PyObject* b);
  template <class Visit>
  void members_of_hash(PyObject* container, const Index* index, Py_hash_t hash, Visit&& visit);
  // The members of `hash` in a set or frozenset, met along CPython's probes
  // for it through the set's table (as often as they meet each), until
  // `visit` says the look-up stops there; the slots probed spent as passed
  // over.
  template <class Visit>
  void probed(PyObject* set, Py_hash_t hash, Visit&& visit);
  // `slots` of a table passed over: spent kSlotsPerCompare at a time.
  void passed(uint64_t slots) {
    passed_ += slots;
    if (passed_ >= kSlotsPerCompare) {
      const uint64_t n = passed_ / kSlotsPerCompare;
      passed_ %= kSlotsPerCompare;
      spend(n);
    }
  }
  Outcome dicts(PyObject* a, PyObject* b);
  void arrays(PyObject* a, PyObject* b, int op);
  Outcome decided(PyObject* a, PyObject* b);
  [[gnu::always_inline]] static inline uint64_t beyond_one(PyObject* a, PyObject* b, bool order);
  static uint64_t float_against_int(double v, PyObject* integer);

  uint64_t spent_ = 0;
  uint64_t passed_ = 0;  // slots passed over, not spent yet (fewer than kSlotsPerCompare)
  uint64_t budget_;
  const bool decide_;
  // The index of each container looked into, with a reference to it and
  // to what it holds (with `decide`).
  std::unordered_map<PyObject*, Index> indexes_;
};

// What comparing each object `a` and `b` hold with one like it costs, each
// object counted once however often the two reach it (a part they share
// included): one for each object and for each item, key and value a list,
// tuple, dict, set or frozenset holds, and what comparing it costs beyond
// one (an int's bits, a text's or byte string's bytes, a datetime's zone,
// an array's elements, the elements of an array of objects walked too).
// Comparing two values made apart, with no part compared more than once,
// costs no more than this. Walked as far as it is asked for: what is not
// asked for costs nothing. The values must stay as they are while it lives.
class Holdings {
 public:
  Holdings(PyObject* a, PyObject* b);
  Holdings(const Holdings&) = delete;
  Holdings& operator=(const Holdings&) = delete;
  ~Holdings();
  // Walks on until what it counted reaches `least`, or all is counted:
  // what it counted. Throws PythonFailed when looking into an array
  // raised.
  uint64_t reach(uint64_t least);
  // Whether all they hold is counted.
  bool whole() const;

 private:
  struct Walk;
  std::unique_ptr<Walk> walk_;
};

}  // namespace qvx::compare
