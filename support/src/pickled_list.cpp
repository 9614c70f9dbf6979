// The walk of "custom" array payloads (see qvx/pickled_list.hpp).
//
// The array writer pickles one flat list of plain values, and of NumPy arrays
// written as `numpy.ndarray(shape, element type, bytes)`, with pickle protocol
// 4. A payload is walked opcode by opcode, with the unpickler's stack, marks
// and memo followed, and refused unless that writer could have written it;
// the receiver's walk (`read`) makes each value as CPython's unpickler would
// when it reads its opcode, so there is no second reader to see the bytes
// otherwise:
//   * only the opcodes it emits for plain values (the protocol header, frames,
//     lists, tuples, dicts, sets, numbers, texts, byte strings, the admitted
//     globals and their calls, memo entries); nothing is popped;
//   * every declared length within the bytes that follow, every memo index
//     one that was pushed before, every container operation on a container of
//     its kind, marks balanced, the one list on the stack at the end, nothing
//     after it;
//   * the bytes read as the decoder's unpickler reads them: it reads a frame
//     whole, and reads an argument that starts inside a frame and ends beyond
//     it from the bytes after the frame, skipping the rest of the frame, so no
//     argument (nor frame) may run past the end of the frame it starts in;
//   * marks, and items of any kind (a tuple made of a tuple with no mark as
//     much as a list in a list), nested at most kMaxNesting deep: the
//     unpickler hashes a tuple that becomes a dict key or a set member
//     recursing in C once per level. A list, dict or set is filled where it
//     was made, never through a memo fetch, so each one's depth is known;
//   * the memo holds what the writer puts there: never a number, a boolean
//     or none (hashing a long integer fetched again and again as a key would
//     cost its length each time); and a list, dict or set fetched from it is
//     complete: none is filled after it was fetched, so nothing holds itself
//     (a list fetched into itself is refused where it is put in);
//   * a class is only ever called, and `complex` never with a text (parsing
//     one fetched again and again would cost its length each time);
//   * a dict, set or frozenset holds at most kMaxSameHash keys of one hash,
//     and as many holding a NaN (texts and byte strings aside, whose hashes
//     are keyed by a secret of the process; a key counted once it was
//     added, so a key repeated is not): each key put in one is compared with
//     no more keys than twice that, on every supported interpreter alike
//     (see KeyCounts);
//   * what those comparisons cost is paid for: every key put into a dict,
//     set or frozenset, a number as much as a frozenset, one written again
//     or fetched from the memo again as much as a new one, is charged
//     before it is put in what comparing it with each key of its hash there
//     costs CPython at most, counted as CPython compares them (see
//     qvx/comparisons.hpp): two tuples item by item to their first pair
//     not equal and two frozensets member by member to their first member
//     not found (the items told apart as CPython tells them), whatever both
//     reach by one object costing one (CPython tests identity first), a
//     float against an int of its length made an int, each such step
//     charged as it is counted, and looking
//     among the keys a small dict or set holds for those of its hash too
//     (see kFewKeys).
//     The charges of a payload together stay within kComparesPerByte a
//     payload byte, so filling every dict, set and frozenset costs time in
//     proportion to the payload (a small multiple of what a plain payload
//     of its size takes, see kComparesPerByte);
//   * a list, tuple, dict, set or frozenset fetched from the memo is the
//     one object it was, however often it is fetched, as CPython's
//     unpickler makes it: what reads it stays in proportion to the payload
//     as long as nothing walks it again at each place it is reached, which
//     nothing of the package does (the encoder sends it back shared, see
//     utils/serializer.cpp). The decoder keeps a list or tuple that is an
//     element of the list as it is, in an array of objects (NumPy walks
//     none of them). CPython keeps no tuple's hash: once a tuple was fetched
//     again, hashing each tuple key (its tuples and items, wherever it is
//     put in) is charged with the comparisons (see hashed);
//   * `numpy.ndarray` is only ever called, and only with a tuple, an element
//     type `array_item_size` admits and a byte string: NumPy then checks that
//     the bytes hold the shape, and the array is a view of them. No array of
//     objects can be made, none reads memory beyond its bytes;
//   * a dict or set is not filled once a list, dict or set was pushed on it
//     (what fills it then would take that one, or a tuple holding it, for a
//     key, which no dict or set can hold): it is complete;
//   * what unpickling and building the array would allocate, estimated from
//     what is pushed, stays within kBytesPerByte per payload byte (or
//     kFloorBytes for a small payload): each value as CPython allocates it
//     (nothing for what CPython makes once: None, the booleans, the empty
//     tuple, the ints from -5 to 256) and a cell where it is held, a dict's
//     or set's table as it grows (with the table it moves from, while it
//     moves), what is held only for a moment while it is held (a mark, the
//     tuple a frozenset is made from), and the array of the list's
//     elements. That is an array of
//     objects (a pointer each) where one of them is a list, tuple, dict,
//     set, frozenset, array, date, time or duration, whatever they hold;
//     else, beside a text or a byte string, NumPy makes every element as
//     wide as the widest text, byte string or number among them (texts 4
//     bytes a character, byte strings beside texts too), counted as the
//     elements come. So what is counted follows what CPython and NumPy hold
//     at each moment, never less and little more, and what CPython holds
//     decides alone: one set of ints, or of one-member frozensets, of which
//     CPython holds at most 55 and 66 bytes a payload byte (as its table
//     moves to one four times as large), is read at every size. What the
//     receiver's walk keeps to count a dict's or set's keys while it is
//     filled (given back once it is complete), and the frozensets and
//     tuples it may remember (see NaNs), are counted apart, against a bound
//     of their own (see keep). Both walks count alike, the one making nothing each
//     key put in as a new one (the writer puts each in once; a value
//     CPython makes once, or a memo entry fetched, counted once), the
//     receiver's the keys its dict or set holds; each stops at the first
//     value it would count beyond its bound, so the receiver makes nothing
//     beyond it.
// So a decode costs time and memory in proportion to the payload's size.
#include <qvx/pickled_list.hpp>

#include <qvx/comparisons.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <sys/random.h>

namespace qvx::pickled {

bool admitted_global(std::string_view module, std::string_view name) {
  if (module == "builtins") return name == "complex";
  if (module == "datetime")
    return name == "date" || name == "time" || name == "datetime" || name == "timedelta" || name == "timezone";
  if (module == "numpy") return name == "ndarray";
  return false;
}

uint64_t array_item_size(std::string_view dtype) {
  if (dtype.size() < 3 || dtype.size() > 12) return 0;
  const char order = dtype[0], kind = dtype[1];
  std::string_view digits = dtype.substr(2);
  if (digits[0] == '0') return 0;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  // NumPy writes "|" for the types whose byte order does not matter.
  const bool any_order = order == '<' || order == '>';
  switch (kind) {
    case 'b': return order == '|' && n == 1 ? 1 : 0;
    case 'i': case 'u':
      if (n == 1) return order == '|' ? 1 : 0;
      return any_order && (n == 2 || n == 4 || n == 8) ? n : 0;
    case 'f': return any_order && (n == 2 || n == 4 || n == 8) ? n : 0;
    case 'c': return any_order && (n == 8 || n == 16) ? n : 0;
    case 'U': return any_order ? 4 * n : 0;
    case 'S': return order == '|' ? n : 0;
    default: return 0;
  }
}

bool counted_key(PyObject* key) { return !PyUnicode_CheckExact(key) && !PyBytes_CheckExact(key); }

namespace {

bool nan_number(PyObject* o) {
  if (PyFloat_CheckExact(o)) return std::isnan(PyFloat_AS_DOUBLE(o));
  if (!PyComplex_CheckExact(o)) return false;
  const Py_complex c = PyComplex_AsCComplex(o);
  return std::isnan(c.real) || std::isnan(c.imag);
}

}  // namespace

void NaNs::forget() {
  for (const auto& [held, nan] : known_) Py_DECREF(held);
  known_.clear();
}

bool NaNs::held_by(PyObject* key) {
  if (!PyTuple_CheckExact(key) && !PyFrozenSet_CheckExact(key)) return nan_number(key);
  // Depth first, without recursing (a key may nest as deep as its sender
  // can): each tuple or frozenset on the stack with where its walk is. The
  // answer of a frozenset, and of a tuple in the key held by more than one
  // reference (one fetched from the memo again, or held by others), is kept
  // once all it holds is met, or a NaN in it: each is walked once however
  // many keys reach it. A tuple held by one reference is met once.
  struct Walking {
    PyObject* o;
    Py_ssize_t at;
  };
  const auto kept = [key](PyObject* o) { return PyFrozenSet_CheckExact(o) || (o != key && Py_REFCNT(o) > 1); };
  if (PyFrozenSet_CheckExact(key)) {  // (a frozenset put in again and again: walked once)
    const auto known = known_.find(key);
    if (known != known_.end()) return known->second;
  }
  std::vector<Walking> stack{{key, 0}};
  bool nan = false;
  while (!stack.empty()) {
    Walking& w = stack.back();
    PyObject* next = nullptr;
    if (!nan) {
      if (PyTuple_CheckExact(w.o)) {
        if (w.at < PyTuple_GET_SIZE(w.o)) next = PyTuple_GET_ITEM(w.o, w.at++);
      } else {
        Py_hash_t hash;
        if (!_PySet_NextEntry(w.o, &w.at, &next, &hash)) next = nullptr;
      }
    }
    if (next == nullptr) {
      if (kept(w.o) && known_.emplace(w.o, nan).second) Py_INCREF(w.o);
      stack.pop_back();
    } else if (PyFrozenSet_CheckExact(next) || PyTuple_CheckExact(next)) {
      const auto known = kept(next) ? known_.find(next) : known_.end();
      if (known != known_.end()) nan = known->second;
      else stack.push_back({next, 0});
    } else {
      nan = nan_number(next);
    }
  }
  return nan;
}

namespace {

// The secret that places a peer's hashes in the tables that count them:
// drawn once in a process, from the system's random source.
struct TableKey {
  unsigned __int128 a, b;
};

TableKey drawn_table_key() {
  uint64_t words[4];
  size_t got = 0;
  while (got < sizeof words) {
    const ssize_t n = getrandom(reinterpret_cast<char*>(words) + got, sizeof words - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
    else if (errno != EINTR) break;
  }
  if (got < sizeof words) {  // (a kernel without getrandom)
    std::random_device device;
    for (uint64_t& w : words) w = uint64_t{device()} << 32 | device();
  }
  return {static_cast<unsigned __int128>(words[0]) << 64 | words[1],
          static_cast<unsigned __int128>(words[2]) << 64 | words[3]};
}

const TableKey& table_key() {
  static const TableKey key = drawn_table_key();
  return key;
}

}  // namespace

// The top bits of (a * hash + b) mod 2**128, a and b the process's secret:
// for any two distinct hashes, whatever a peer makes them, the chance that
// they share a bucket is one in the number of buckets (multiply-add-shift
// hashing, a and b twice as wide as a hash, is strongly universal), so a
// bucket holds about one hash on average, however the hashes were chosen
// without the secret.
size_t KeyCounts::slot(Py_hash_t hash) const {
  const TableKey& key = table_key();
  const unsigned __int128 mixed = key.a * static_cast<uint64_t>(hash) + key.b;
  return static_cast<size_t>(static_cast<uint64_t>(mixed >> 64) >> (64 - bits_));
}

const KeyCounts::OfHash* KeyCounts::find(Py_hash_t hash) const {
  if (buckets_.empty()) return nullptr;
  for (uint32_t at = buckets_[slot(hash)]; at != 0; at = hashes_[at - 1].next) {
    if (hashes_[at - 1].hash == hash) return &hashes_[at - 1];
  }
  return nullptr;
}

KeyCounts::OfHash& KeyCounts::of_hash(Py_hash_t hash) {
  if (const OfHash* found = find(hash)) return const_cast<OfHash&>(*found);
  if (hashes_.size() >= buckets_.size()) {  // a hash a bucket at most: twice the buckets, placed again
    bits_ = bits_ == 0 ? 3 : bits_ + 1;
    buckets_.assign(size_t{1} << bits_, 0);
    for (size_t i = 0; i < hashes_.size(); ++i) {
      uint32_t& first = buckets_[slot(hashes_[i].hash)];
      hashes_[i].next = first;
      first = static_cast<uint32_t>(i + 1);
    }
  }
  uint32_t& first = buckets_[slot(hash)];
  hashes_.push_back({hash, 0, 0, first});
  first = static_cast<uint32_t>(hashes_.size());
  return hashes_.back();
}

uint32_t KeyCounts::count(Class of) const {
  if (of.nan) return nans_;
  const OfHash* found = find(of.hash);
  return found == nullptr ? 0 : found->count;
}

KeyCounts::Over KeyCounts::add(Class of) {
  if (of.nan) return ++nans_ > kMaxSameHash ? kNaN : kWithin;
  return ++of_hash(of.hash).count > kMaxSameHash ? kSameHash : kWithin;
}

uint32_t KeyCounts::mark_of(Py_hash_t hash) const {
  const OfHash* found = find(hash);
  return found == nullptr ? 0 : found->mark;
}

namespace {

// What each value made takes where it is held, beside itself: its slot on
// the unpickler's stack and in the list or tuple that holds it (with what
// they take as they grow), or an element of NumPy's array of the list (a
// pointer in an array of objects, 16 bytes at most in an array of numbers).
// A dict's or set's table is counted as its keys are put in (see
// keys_held).
constexpr uint64_t kCellBytes = 16;
// What CPython allocates for the objects a payload makes, on a 64-bit build
// (3.9 to 3.12, the largest of them): the None, the booleans, the empty
// tuple and the ints from -5 to 256 are made once for the process, and take
// nothing.
constexpr uint64_t kFloatBytes = 32;   // 24, in a block of 32
constexpr uint64_t kIntBytes = 32;     // an int of one digit (30 bits); 4 bytes more for each further digit
constexpr uint64_t kListBytes = 64;    // 56 with its collector's header, its slots counted as cells
constexpr uint64_t kTupleBytes = 48;   // 40 and 8 a slot
constexpr uint64_t kSetBytes = 216;    // with its first 8 entries
constexpr uint64_t kDictBytes = 64;    // its keys' table apart
constexpr uint64_t kTextBytes = 80;    // beside 5 bytes for each byte of UTF-8 (see text)
constexpr uint64_t kBytesObjectBytes = 40;
constexpr uint64_t kMadeByCallBytes = 64;  // a complex number, date, time, datetime, duration or time zone
constexpr uint64_t kArrayViewBytes = 176;  // an array with its shape and strides, a view of its bytes
constexpr uint64_t kMarkBytes = 8;         // the unpickler's mark, held until it is popped
// What the receiver's walk keeps for each key of a dict, set or frozenset
// whose keys it counts by hash, while it is filled (see insert): a link to
// the keys of its hash (a Resident, 32 with its vector's doubling) and the
// count of its class (64 likewise), and once for each container, its counts.
// Counted apart from what CPython makes (see keep).
constexpr uint64_t kKeptKeyBytes = 96;
constexpr uint64_t kKeptCountsBytes = 128;

bool small_int(int64_t v) { return v >= -5 && v <= 256; }

// A set's or dict's table when it holds `n` keys, and the table it last
// moved from on its way there (0 for none): CPython makes the new table,
// moves the keys into it, then frees the old one, so both are held while
// it moves (see keys_held).
struct Table {
  uint64_t bytes = 0;
  uint64_t moved_from = 0;
};

// The table CPython's set or frozenset of `n` members holds beside its
// object, added one by one as the unpickler adds them (no member removed):
// the 8 entries it starts with are inline; once fill * 5 >= mask * 3 it
// moves to the least power of two above used * 4 (used * 2 beyond 50,000
// members); 16 bytes an entry. (Members repeated count here as more: never
// less.)
Table set_table(uint64_t n) {
  uint64_t size = 8, before = 8;
  while (true) {
    const uint64_t grows_at = (3 * (size - 1) + 4) / 5;  // the least fill with fill * 5 >= mask * 3
    if (n < grows_at) break;
    const uint64_t used = grows_at > 50000 ? 2 * grows_at : 4 * grows_at;
    uint64_t next = 8;
    while (next <= used) next <<= 1;
    before = size;
    size = next;
  }
  const auto bytes = [](uint64_t entries) -> uint64_t { return entries > 8 ? 16 * entries : 0; };
  return {bytes(size), bytes(before)};
}

// The keys' table of CPython's dict of `n` keys, put in one by one: a table
// of `size` slots has room for 2 * size / 3 entries of 24 bytes (16 for text
// keys from 3.11 on), an index of a byte a slot up to 128 slots (2, 4, 8
// beyond), and a header; full, it moves to the least power of two at or
// above 3 * used.
Table dict_table(uint64_t n) {
  if (n == 0) return {};
  const auto table = [](uint64_t size) -> uint64_t {
    const uint64_t index = size <= 0xff ? 1 : size <= 0xffff ? 2 : size <= 0xffffffffu ? 4 : 8;
    return 40 + size * index + (2 * size / 3) * 24;
  };
  uint64_t size = 8, before = 0;
  while (n > 2 * size / 3) {
    const uint64_t least = 3 * (2 * size / 3);
    uint64_t next = 8;
    while (next < least) next <<= 1;
    before = size;
    size = next;
  }
  return {table(size), before != 0 ? table(before) : 0};
}

Table table_of(bool dict, uint64_t keys) { return dict ? dict_table(keys) : set_table(keys); }
// What comparing each key put in with the keys of its hash costs, counted
// as CPython compares them (qvx/comparisons.hpp: one model for the walk and
// the package's other comparisons of a peer's values), charged in full
// against each key of its hash the key is put beside (CPython stops at one
// equal to it). A payload's comparisons together stay within
// kComparesPerByte a payload byte (kFloorCompares at least): at that bound,
// a payload decodes in 2 to 8 times what a plain payload (a list of floats)
// of its size takes, CPython 3.9 to 3.12 (bench/key_compare_bench.py), and
// grids over small ints holding -1 and -2 (of one hash), whose keys differ
// early, are read at every size (the densest, 32 keys of one hash in each
// dict or set, at 1.6 a byte).
constexpr uint64_t kComparesPerByte = 2;
using compare::kFloorCompares;
// The keys of one hash are looked for among the keys a dict or set holds
// while it holds fewer than kFewKeys (kept by hash from then on), each time
// as if it held kFewKeys, kLookedPerCompare keys looked at costing one
// comparison.
constexpr uint64_t kFewKeys = 8;
constexpr uint64_t kLookedPerCompare = 2;
// The keys of a dict, set or frozenset are counted by hash from kFewKeys
// keys on at most (see insert): what the walk keeps for them then, while
// it is filled.
uint64_t kept_bytes(uint64_t keys) { return keys < kFewKeys ? 0 : kKeptCountsBytes + kKeptKeyBytes * keys; }
// What the receiver's walk may keep, to the end of the walk, of each
// frozenset and of each tuple a memo entry holds (a key may hold it: see
// NaNs, which keeps what a key holds by more than one reference), and once
// of the empty tuple: counted by both walks as each is made, whether a key
// holds it or not.
constexpr uint64_t kNaNMemoBytes = 64;

// `bytes` quoted in a reason: what is no UTF-8, control characters and
// backslashes shown as \xNN, so the reason is a text whatever the payload.
std::string shown_in_reason(std::string_view bytes) {
  std::string out;
  size_t i = 0;
  const auto at = [&](size_t k) { return k < bytes.size() ? static_cast<uint8_t>(bytes[k]) : 0; };
  const auto cont = [&](size_t k, uint8_t lo = 0x80, uint8_t hi = 0xbf) { return at(k) >= lo && at(k) <= hi; };
  while (i < bytes.size()) {
    const uint8_t c = at(i);
    size_t n = 0;  // the length of the UTF-8 sequence at i, 0 when it is none to keep
    if (c >= 0x20 && c < 0x7f && c != '\\') n = 1;
    else if (c >= 0xc2 && c <= 0xdf) n = cont(i + 1) ? 2 : 0;
    else if (c >= 0xe0 && c <= 0xef) {
      const bool second = c == 0xe0 ? cont(i + 1, 0xa0) : c == 0xed ? cont(i + 1, 0x80, 0x9f) : cont(i + 1);
      n = second && cont(i + 2) ? 3 : 0;
    } else if (c >= 0xf0 && c <= 0xf4) {
      const bool second = c == 0xf0 ? cont(i + 1, 0x90) : c == 0xf4 ? cont(i + 1, 0x80, 0x8f) : cont(i + 1);
      n = second && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    if (n == 0) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
      n = 1;
    } else {
      out.append(bytes.data() + i, n);
    }
    i += n;
  }
  return out;
}

// The walk. With `make`, it makes each value as the unpickler would, on a
// stack of its own beside the walk's (one reference per item).
class PickleCheck {
 public:
  PickleCheck(const char* begin, const char* end, bool make)
      : p_(begin), begin_(begin), end_(end), frame_end_(begin), make_(make),
        budget_(budget(static_cast<uint64_t>(end - begin))),
        compares_(false, std::max(kFloorCompares, kComparesPerByte * static_cast<uint64_t>(end - begin))) {
    // A list of a few hundred items walks without growing these.
    const size_t most = std::min<size_t>(static_cast<size_t>(end - begin) / 2, 512);
    stack_.reserve(most);
    memo_.reserve(most);
    if (make_) {
      made_.reserve(most);
      memo_made_.reserve(most);
    }
  }
  PickleCheck(const PickleCheck&) = delete;
  PickleCheck& operator=(const PickleCheck&) = delete;
  ~PickleCheck() { release(); }

  // The most the walk counted at any moment.
  uint64_t peak() const { return peak_; }

  Read run() {
    Read r;
    try {
      walk();
      r.sequences = lists_ > 1 || tuples_;
      if (make_) {
        r.list = made_.back();
        made_.pop_back();
      }
    } catch (const Refused& e) {
      r.refused = e.why;
    } catch (const compare::Over&) {
      r.refused = compares_refused();
    } catch (const PythonFailed&) {
      // The error stays set, and no value made is released while it is.
      PyObject *type, *value, *traceback;
      PyErr_Fetch(&type, &value, &traceback);
      release();
      PyErr_Restore(type, value, traceback);
    }
    return r;
  }

 private:
  enum class Kind : uint8_t {
    kValue, kText, kBytes, kList, kTuple, kDict, kSet, kClass,
    kArrayClass,  // numpy.ndarray
    kArrayArgs,   // (shape, element type, bytes): a tuple numpy.ndarray may be called with
    kArray,       // what that call makes
  };
  // What a plain value (Kind::kValue) is as an element of the array NumPy
  // makes of the list: a number (or none, counted as one), a complex
  // number, or an object (a frozenset, a date, time or duration).
  enum class Value : uint8_t { kNumber, kComplex, kObject };
  // A run of `count` items of one kind: plain values (numbers, booleans,
  // none) pushed one after another share one entry, so a long list of them
  // costs a counter, not a vector of entries.
  struct Item {
    Kind kind;
    bool fetched = false;  // pushed by a memo fetch (in the memo: fetched since)
    bool text = false;     // a tuple: whether a text is one of its items
    bool closed = false;   // a dict or set: a list, dict or set was pushed on it (see close_top)
    bool once = false;     // a value CPython makes once for the process: None, a boolean, an int from -5 to 256
    Value value = Value::kNumber;  // a plain value: what it is as an element of NumPy's array
    uint16_t depth = 0;    // how deep it nests (0 for a plain value; kMaxNesting at most)
    uint32_t at = 0;       // a text's bytes; a dict or set being filled by the receiver's walk: 1 + the
                           // index of its key counts, once kept
    uint32_t size = 0;     // a text's or a byte string's length; a dict or set being filled by the receiver's
                           // walk: the hashes of its keys, one bit for each (see insert)
    uint32_t count = 1;
    uint32_t extra = 0;    // the complex class: 1; a list, dict or set: 1 + its memo index, once it has one
    uint32_t keys = 0;     // a dict or set being filled: the keys put in it (repeated ones counted again)
  };
  static_assert(kMaxNesting <= UINT16_MAX);
  struct Refused {
    std::string why;
  };
  struct PythonFailed {};  // making a value raised; the Python error is set

  [[noreturn, gnu::cold, gnu::noinline]] static void refuse(std::string why) { throw Refused{std::move(why)}; }
  // `what` (an opcode or what it reads) and why it is refused.
  [[noreturn, gnu::cold, gnu::noinline]] static void refuse(const char* what, const char* why) {
    throw Refused{std::string(what) + why};
  }

  static bool container(Kind kind) { return kind == Kind::kList || kind == Kind::kDict || kind == Kind::kSet; }

  size_t left() const { return static_cast<size_t>(end_ - p_); }
  // Reads the argument of an opcode as CPython's unpickler does from the
  // decoder's stream: within the frame it holds, or after it. An argument
  // that starts inside a frame and ends beyond it is read there from the
  // bytes after the frame, and the rest of the frame is skipped: refused.
  const char* take(uint64_t n, const char* what) {
    const char* at = p_;
    const char* limit = at < frame_end_ ? frame_end_ : end_;
    if (n > static_cast<uint64_t>(limit - at)) refuse_taking(n, what);
    p_ += n;
    return at;
  }
  [[noreturn, gnu::cold, gnu::noinline]] void refuse_taking(uint64_t n, const char* what) const {
    if (n > left()) refuse(what, " declares more bytes than the payload holds");
    refuse(what, " runs past the end of its frame");
  }
  template <class T>
  T number(const char* what) {
    T v;
    std::memcpy(&v, take(sizeof(T), what), sizeof(T));  // little-endian hosts only
    return v;
  }

  size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
  // The items above the last mark.
  size_t above() const { return size_ - fence(); }
  void need(size_t n, const char* what) {
    if (above() < n) refuse(what, " finds too few items on the stack");
  }

  // Whatever holds items nests one level deeper than the deepest of them:
  // at most kMaxNesting deep, so hashing a tuple (a dict key, a set member),
  // which recurses in C once per level, stays on the stack.
  static uint16_t around(uint64_t deepest) {
    if (deepest + 1 > kMaxNesting) refuse("items nested too deep");
    return static_cast<uint16_t>(deepest + 1);
  }

  // What unpickling makes, counted as it is made: the receiver's walk
  // stops where it would go beyond the budget (the array NumPy makes of it
  // is counted at the end).
  // What is counted: the objects, a cell for each item pushed, the rest of
  // the width of the array's elements.
  void count(uint64_t bytes) {
    objects_ += bytes;
    uint64_t total = objects_ + cells_ * kCellBytes;
    if (__builtin_add_overflow(total, wide_, &total)) total = UINT64_MAX;
    if (total > budget_) over_budget(total);
    peak_ = std::max(peak_, total);
  }
  // What was counted while it was held for a moment (a table moved from, a
  // mark, the tuple a frozenset is made from) and is given back.
  void uncount(uint64_t bytes) { objects_ -= bytes; }
  [[noreturn, gnu::cold, gnu::noinline]] void over_budget(uint64_t total) const {
    refuse("the array would take " + std::to_string(total) + " bytes, more than " + std::to_string(budget_) +
           " for a payload of " + std::to_string(end_ - begin_));
  }
  // What the receiver's walk keeps to count keys (see kept_bytes and
  // kNaNMemoBytes), counted apart from what CPython makes, against a bound
  // of its own as large as the budget, so that it never decides whether
  // what CPython makes fits. A key counted takes two payload bytes at least
  // (a fetch from the memo), a frozenset two: what the walk keeps stays well
  // within the bound for what a writer writes (a set of ints from 1,000 up
  // 32 bytes a payload byte), which holds it whatever a peer writes. Both
  // walks count it alike, the one making nothing each key put in as a new
  // one.
  void keep(uint64_t bytes) {
    if (__builtin_add_overflow(kept_, bytes, &kept_)) kept_ = UINT64_MAX;
    if (kept_ > budget_) over_kept();
  }
  void unkeep(uint64_t bytes) { kept_ -= bytes; }
  [[noreturn, gnu::cold, gnu::noinline]] void over_kept() const {
    refuse("counting the keys of its dicts, sets and frozensets would keep " + std::to_string(kept_) +
           " bytes, more than " + std::to_string(budget_) + " for a payload of " + std::to_string(end_ - begin_));
  }

  void push(const Item& it, uint64_t bytes) {
    Item* top = stack_.empty() ? nullptr : &stack_.back();
    if (it.kind == Kind::kValue && top != nullptr && top->kind == Kind::kValue && top->depth == it.depth &&
        top->value == it.value && top->once == it.once && top->fetched == it.fetched) {
      ++top->count;
    } else {
      stack_.push_back(it);
    }
    ++size_;
    ++cells_;
    count(bytes);
  }
  // An empty list, dict or set: a new one, which later opcodes may fill.
  void push_container(Kind kind, uint64_t bytes) {
    close_top();
    Item it{kind};
    it.depth = 1;
    if (kind == Kind::kList) ++lists_;
    push(it, bytes);
    if (make_) made(kind == Kind::kList ? PyList_New(0) : kind == Kind::kDict ? PyDict_New() : PySet_New(nullptr));
  }

  // The values made, beside the walk's stack: `made` takes a new reference
  // (null when making it raised), `take_made` gives one back.
  void made(PyObject* o) {
    if (o == nullptr) throw PythonFailed{};
    made_.push_back(o);
  }
  PyObject* take_made() {
    PyObject* o = made_.back();
    made_.pop_back();
    return o;
  }
  void drop_made(size_t n) {
    for (size_t i = made_.size() - n; i < made_.size(); ++i) Py_DECREF(made_[i]);
    made_.resize(made_.size() - n);
  }
  // The last n values made, as a tuple; they leave the stack.
  PyObject* tuple_of_made(size_t n) {
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(n));
    if (t == nullptr) throw PythonFailed{};
    PyObject** items = made_.data() + (made_.size() - n);
    for (size_t i = 0; i < n; ++i) PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), items[i]);
    made_.resize(made_.size() - n);
    return t;
  }
  void release() {
    for (PyObject* o : made_) Py_DECREF(o);
    for (PyObject* o : memo_made_) Py_DECREF(o);
    made_.clear();
    memo_made_.clear();
    nans_.forget();
  }
  static PyObject* new_ref(PyObject* o) {
    Py_INCREF(o);
    return o;
  }
  static void check_call(int status) {
    if (status != 0) throw PythonFailed{};
  }
  // Puts `key` into the dict `into` (with `value`) or the set (value null).
  // CPython compares the key with the keys of its hash `into` holds, in the
  // order its probes meet them, until one is the key or equal to it: each
  // of those comparisons is charged first (compared). While `into` holds
  // fewer than kFewKeys keys, they are found among the keys it holds, each
  // key looked at charged too; `hashes` has a bit for the hash of each key
  // it holds (see hash_bit): a key whose bit none has is compared with none,
  // and looks at none. From the first key whose bit one has (kFewKeys keys
  // held or more), or from kMaxSameHash keys on, its keys are kept by hash,
  // each class counted (see KeyCounts): `counts(true)` keeps them, from the
  // keys it holds then; `counts(false)` is null until then.
  template <class Counts>
  void insert(PyObject* into, PyObject* key, PyObject* value, uint32_t& hashes, Counts counts) {
    const bool dict = value != nullptr;
    const auto size = [&] { return dict ? PyDict_GET_SIZE(into) : PySet_GET_SIZE(into); };
    if (!counted_key(key)) {
      check_call(dict ? PyDict_SetItem(into, key, value) : PySet_Add(into, key));
      return;
    }
    if (shared_tuples_ && PyTuple_CheckExact(key)) hashed(key);
    // A set has no insertion with a known hash: hashed here to find the keys of its hash.
    const Py_hash_t hash = PyObject_Hash(key);
    if (hash == -1) throw PythonFailed{};
    KeyCounts* held = counts(false);
    if (held == nullptr && (hashes & hash_bit(hash)) != 0) {
      if (size() < static_cast<Py_ssize_t>(kFewKeys)) compare_held(into, key, hash);
      else held = counts(true);
    }
    if (held != nullptr) {
      for (uint32_t at = held->mark_of(hash); at != 0; at = residents_[at - 1].before) {
        compared(residents_[at - 1].key, key);
      }
    }
    const Py_ssize_t before = size();
    check_call(dict ? _PyDict_SetItem_KnownHash(into, key, value, hash) : PySet_Add(into, key));
    if (size() == before) return;  // a key it held already is not counted again
    if (held != nullptr) {
      hold(*held, key, hash);
    } else if (size() >= static_cast<Py_ssize_t>(kMaxSameHash)) {
      counts(true);
    } else {
      hashes |= hash_bit(hash);
    }
  }
  // Charges hashing the tuple `key`, which CPython does item by item (a
  // tuple keeps no hash) each time it is a key or member: one for each of
  // its tuples and items (a few ns each, as many again where the walk hashes
  // a set's member twice and looks for NaNs), and a long int's bytes as a
  // comparison's
  // (frozensets, texts, byte strings and dates keep theirs). Only once a
  // tuple was fetched from the memo: before, each tuple is hashed once as a
  // key, paid for by its bytes; from then on a key may hold a tree many
  // times its bytes, hashed wherever it is put in (and walked once more for
  // its NaNs when its keys are counted). Charged as it is walked, so the
  // walk costs no more than it charges.
  [[gnu::noinline]] void hashed(PyObject* key) {
    std::vector<Hashing>& stack = hashing_;
    stack.assign(1, {key, 0});
    while (!stack.empty()) {
      Hashing& w = stack.back();
      if (w.at == 0) compares_.spend(1 + static_cast<uint64_t>(PyTuple_GET_SIZE(w.tuple)));
      if (w.at == PyTuple_GET_SIZE(w.tuple)) {
        stack.pop_back();
        continue;
      }
      PyObject* item = PyTuple_GET_ITEM(w.tuple, w.at++);
      if (PyTuple_CheckExact(item)) {
        stack.push_back({item, 0});
      } else if (PyLong_CheckExact(item)) {
        const size_t bits = _PyLong_NumBits(item);
        if (bits == static_cast<size_t>(-1)) PyErr_Clear();  // (beyond size_t: never reached)
        const uint64_t bytes = bits == static_cast<size_t>(-1) ? UINT64_MAX / 2 : (bits + 7) / 8;
        if (bytes > compare::kBytesPerCompare) compares_.spend(bytes / compare::kBytesPerCompare);
      }
    }
  }
  // One of 32 bits for `hash`, its bits mixed (keys of one stride, 0, 32,
  // 64 ..., take different ones).
  static uint32_t hash_bit(Py_hash_t hash) {
    return uint32_t{1} << ((static_cast<uint64_t>(hash) * 0x9E3779B97F4A7C15u) >> 59);
  }
  // Into the dict or set on top of the stack, being filled.
  void insert(PyObject* into, PyObject* key, PyObject* value) {
    insert(into, key, value, stack_.back().size, [&](bool keep) -> KeyCounts* {
      Item& target = stack_.back();
      if (target.at != 0) return &key_counts_[target.at - 1];
      if (!keep) return nullptr;
      return counts_kept(target, into);
    });
  }
  [[gnu::noinline]] KeyCounts* counts_kept(Item& target, PyObject* container) {
    KeyCounts& counts = key_counts_.emplace_back();
    kept_from_.push_back(residents_.size());
    target.at = static_cast<uint32_t>(key_counts_.size());
    hold_all(counts, container);
    return &counts;
  }
  // Charges the comparisons of `key` (of hash `hash`) with the keys of its
  // hash the dict or set `container` (of fewer than kFewKeys keys) holds,
  // and looking for them among its keys.
  [[gnu::noinline]] void compare_held(PyObject* container, PyObject* key, Py_hash_t hash) {
    Py_ssize_t at = 0;
    PyObject *held, *value;
    Py_hash_t h;
    looked_ += kFewKeys;
    compares_.spend(looked_ / kLookedPerCompare);
    looked_ %= kLookedPerCompare;
    if (PyDict_Check(container)) {
      while (_PyDict_Next(container, &at, &held, &value, &h)) {
        if (h == hash) compared(held, key);
      }
    } else {
      while (_PySet_NextEntry(container, &at, &held, &h)) {
        if (h == hash) compared(held, key);
      }
    }
  }
  // Keeps the keys the dict or set `container` holds by hash, in `counts`.
  [[gnu::noinline]] void hold_all(KeyCounts& counts, PyObject* container) {
    Py_ssize_t at = 0;
    PyObject *key, *value;
    Py_hash_t hash;
    if (PyDict_Check(container)) {
      while (_PyDict_Next(container, &at, &key, &value, &hash)) {
        if (counted_key(key)) hold(counts, key, hash);
      }
    } else {
      while (_PySet_NextEntry(container, &at, &key, &hash)) {
        if (counted_key(key)) hold(counts, key, hash);
      }
    }
  }
  // Links `key`, which its container holds now, to the keys of its hash it
  // held before, and counts it among the keys of its class (what that
  // keeps was counted with the keys put in, see kept_bytes).
  [[gnu::noinline]] void hold(KeyCounts& counts, PyObject* key, Py_hash_t hash) {
    uint32_t& last = counts.mark(hash);
    residents_.push_back({key, last});
    last = static_cast<uint32_t>(residents_.size());
    const KeyCounts::Over over = counts.add({hash, nans_.held_by(key)});
    if (over == KeyCounts::kSameHash) {
      refuse("more than " + std::to_string(kMaxSameHash) + " keys of one hash in a dict, set or frozenset");
    }
    if (over == KeyCounts::kNaN) {
      refuse("more than " + std::to_string(kMaxSameHash) + " keys holding a NaN in a dict, set or frozenset");
    }
  }
  // Charges what comparing `a` with `b` (a key held and one put in) costs
  // CPython at most, and refuses the payload once its charges pass their
  // budget: charged as it is added up, so that adding it up costs no more
  // than the comparisons charged so far.
  void compared(PyObject* a, PyObject* b) { compares_.charge(a, b); }
  std::string compares_refused() const {
    return "keys of one hash would take " + std::to_string(compares_.spent()) + " comparisons, more than " +
           std::to_string(compares_.budget()) + " for a payload of " + std::to_string(end_ - begin_);
  }
  // An item leaves the stack as an element of something: a class is only
  // ever called.
  static void settle(const Item& it) {
    if (it.kind == Kind::kArrayClass) refuse("numpy.ndarray used as anything but the maker of an array");
    if (it.kind == Kind::kClass) refuse("a class used as anything but the maker of a value");
  }
  // `n` items like `it` become elements of the list (see element_width).
  void element(const Item& it, uint64_t n) {
    elements_.count += n;
    switch (it.kind) {
      case Kind::kText:
        elements_.texts = true;
        elements_.longest_text = std::max<uint64_t>(elements_.longest_text, it.size);
        break;
      case Kind::kBytes:
        elements_.bytes = true;
        elements_.longest_bytes = std::max<uint64_t>(elements_.longest_bytes, it.size);
        break;
      case Kind::kValue:
        elements_.numbers |= it.value == Value::kNumber;
        elements_.complex |= it.value == Value::kComplex;
        elements_.objects |= it.value == Value::kObject;
        break;
      default: elements_.objects = true; break;  // a list, tuple, dict, set or array
    }
    // The rest of each element's width beyond its cell, counted as it grows.
    const uint64_t width = element_width(elements_);
    if (width > kCellBytes && __builtin_mul_overflow(elements_.count, width - kCellBytes, &wide_)) wide_ = UINT64_MAX;
  }
  Item pop_unsettled() {
    Item it = stack_.back();
    if (--stack_.back().count == 0) stack_.pop_back();
    --size_;
    filled(it);
    return it;
  }
  // A dict or set leaves the stack: complete (none is filled but on top of
  // the stack, nor once fetched from the memo). What the walk kept to count
  // its keys is given back: the last counts kept, with the keys linked since
  // (those of the dicts and sets filled meanwhile given back before).
  void filled(Item& it) {
    if ((it.kind != Kind::kDict && it.kind != Kind::kSet) || it.fetched || it.closed) return;
    it.closed = true;
    unkeep(kept_bytes(it.keys));
    if (it.at != 0) {
      residents_.resize(kept_from_.back());
      kept_from_.pop_back();
      key_counts_.pop_back();
      it.at = 0;
    }
  }
  // The dict or set `target` holds `keys` keys now: its table as it grew,
  // and what the walk keeps while it is filled.
  void keys_held(Item& target, uint64_t keys) {
    if (keys > UINT32_MAX) refuse("too many keys in one dict or set");
    const bool dict = target.kind == Kind::kDict;
    const uint64_t before = target.keys;
    target.keys = static_cast<uint32_t>(keys);
    table_grew(table_of(dict, before), table_of(dict, keys));
    unkeep(kept_bytes(before));
    keep(kept_bytes(keys));
  }
  // A table that was `was` is `is` now. Where it moved on the way, the
  // table it last moved from was held beside it for a moment: both are
  // counted with all counted so far (more than when it moved, as fewer keys
  // were in then), then the old one is given back. So only one table of a
  // set or dict stays counted, and lists of many small sets or dicts are
  // counted what CPython keeps of them.
  void table_grew(const Table& was, const Table& is) {
    const uint64_t moving = is.bytes != was.bytes ? is.moved_from : 0;
    count(is.bytes - was.bytes + moving);
    uncount(moving);
  }
  void keys_held(PyObject* container) {
    keys_held(stack_.back(), static_cast<uint64_t>(PyDict_Check(container) ? PyDict_GET_SIZE(container)
                                                                           : PySet_GET_SIZE(container)));
  }
  // A list, dict or set about to be pushed on the top item, no mark between:
  // a dict or set there is complete, as the writer writes them (what fills
  // it next would have to take the new one, or a tuple holding it, for a
  // key, which no dict or set can hold; refused, see fill_top).
  void close_top() {
    if (above() != 0) filled(stack_.back());
  }
  Item pop() {
    Item it = pop_unsettled();
    settle(it);
    return it;
  }
  // Pops the items above the last mark and the mark; returns their count,
  // the depth of the deepest of them and whether one is a text. `of_the_list`:
  // they become elements of the list.
  // `distinct`: how many of them may differ at most (as keys: each value
  // CPython makes once, and each memo entry fetched, counted once).
  struct Marked {
    size_t n;
    uint64_t deepest;
    bool text;
    uint64_t distinct;
  };
  Marked pop_mark(const char* what, bool of_the_list = false) {
    if (marks_.empty()) refuse(what, " without a mark");
    const size_t n = above(), target = fence();
    uint64_t deepest = 0, once = 0, fetched = 0;
    bool text = false;
    while (size_ > target) {
      Item& top = stack_.back();
      settle(top);
      deepest = std::max<uint64_t>(deepest, top.depth);
      text |= top.kind == Kind::kText;
      const size_t k = std::min<size_t>(top.count, size_ - target);
      if (top.once) once += k;
      else if (top.fetched) fetched += k;
      if (k == top.count) filled(top);
      if (of_the_list) element(top, k);
      size_ -= k;
      top.count -= static_cast<uint32_t>(k);
      if (top.count == 0) stack_.pop_back();
    }
    marks_.pop_back();
    uncount(kMarkBytes);
    constexpr uint64_t kMadeOnce = 3 + 262;  // None, the booleans, the ints from -5 to 256
    const uint64_t distinct = n - once - fetched + std::min(once, kMadeOnce) + std::min<uint64_t>(fetched, memo_.size());
    return {n, deepest, text, distinct};
  }
  void expect_top(Kind kind, const char* what) {
    if (above() == 0 || stack_.back().kind != kind) refuse(what, " on an item of another kind");
  }
  // The list, dict or set on top, which `what` gives items as deep as
  // `deepest`. The writer fills each one where it was made, and fetches it
  // from the memo only once it is complete: one fetched is never filled
  // again, nor one after it was fetched (nothing holds itself), so its memo
  // entry, kept as deep as it, is all that needs its depth besides itself.
  void fill_top(Kind kind, const char* what, uint64_t deepest, uint64_t keys = 0) {
    expect_top(kind, what);
    Item& target = stack_.back();
    if (target.fetched) refuse(what, " on a list, dict or set fetched from the memo");
    if (target.extra != 0 && memo_[target.extra - 1].fetched)
      refuse(what, " on a list, dict or set after it was fetched from the memo");
    if (target.closed) refuse(what, " on a dict or set after a list, dict or set was pushed on it");
    // The walk that makes nothing counts every key put in as a new one (the
    // writer puts each in once), but one of each value CPython makes once
    // and of each memo entry fetched (see pop_mark); the receiver's counts
    // those its dict or set holds once they are in (see keys_held).
    if (keys != 0 && !make_) keys_held(target, target.keys + keys);
    const uint16_t depth = around(deepest);
    target.depth = std::max(target.depth, depth);
    if (target.extra != 0) memo_[target.extra - 1].depth = target.depth;
  }
  // A text of `n` bytes. Decoding UTF-8, CPython widens what it made as it
  // meets wider characters: 5 bytes a byte at most (ASCII, then a 4-byte
  // character).
  void text(uint64_t n) {
    const char* at = take(n, "a text");
    Item it{Kind::kText};
    it.at = static_cast<uint32_t>(at - begin_);
    it.size = static_cast<uint32_t>(n);
    push(it, kTextBytes + 5 * n);
    if (make_) made(PyUnicode_DecodeUTF8(at, static_cast<Py_ssize_t>(n), "surrogatepass"));
  }
  void bytes(uint64_t n) {
    const char* at = take(n, "a byte string");
    Item it{Kind::kBytes};
    it.size = static_cast<uint32_t>(n);
    push(it, kBytesObjectBytes + n);
    if (make_) made(PyBytes_FromStringAndSize(at, static_cast<Py_ssize_t>(n)));
  }
  void value(uint64_t bytes, uint16_t depth, Value kind = Value::kNumber, bool once = false) {
    Item it{Kind::kValue};
    it.depth = depth;
    it.value = kind;
    it.once = once;
    push(it, bytes);
  }
  // A run of plain values of one opcode, each `width` bytes with its
  // argument (the bulk of a list of booleans or floats), taken in one step;
  // `p_` is just past the first opcode. Inside a frame the run stops at the
  // frame's end: a number after it is read alone, one across it refused.
  static bool single_byte_value(uint8_t op) { return op == 0x4e || op == 0x88 || op == 0x89; }
  void values(uint8_t op, size_t width, uint64_t bytes) {
    const char* first = p_ - 1;  // the first opcode
    const char* q = first;
    if (width == 1) {  // NONE, NEWTRUE and NEWFALSE in any order
      while (q < end_ && single_byte_value(static_cast<uint8_t>(*q))) ++q;
    } else {
      const char* stop = q < frame_end_ ? frame_end_ : end_;
      while (static_cast<size_t>(stop - q) >= width && static_cast<uint8_t>(*q) == op) q += width;
    }
    uint64_t n = 1;
    const char* alone = nullptr;  // the argument of the first one alone
    if (q == first) {
      alone = take(width - 1, "a number");  // too short, across a frame's end, or just after it
    } else {
      n = static_cast<uint64_t>(q - first) / width;
      p_ = q;
    }
    if (!stack_.empty() && stack_.back().kind == Kind::kValue && stack_.back().depth == 0 &&
        stack_.back().once == (width <= 2)) {
      stack_.back().count += static_cast<uint32_t>(n);
    } else {
      Item it{Kind::kValue};
      it.count = static_cast<uint32_t>(n);
      it.once = width <= 2;  // NONE, NEWTRUE, NEWFALSE, BININT1
      stack_.push_back(it);
    }
    size_ += n;
    cells_ += n;
    count(n * bytes);
    if (!make_) return;
    for (uint64_t i = 0; i < n; ++i) {
      const char* at = alone != nullptr ? alone : first + i * width + 1;
      made(scalar(static_cast<uint8_t>(at[-1]), at));
    }
  }
  // The value of NONE, NEWTRUE, NEWFALSE, BININT1 or BINFLOAT (`op`),
  // whose argument is at `at`: a new reference.
  static PyObject* scalar(uint8_t op, const char* at) {
    switch (op) {
      case 0x4e: return new_ref(Py_None);
      case 0x88: return new_ref(Py_True);
      case 0x89: return new_ref(Py_False);
      case 0x4b: return PyLong_FromLong(static_cast<uint8_t>(*at));
      default: {  // BINFLOAT: big-endian
#if PY_VERSION_HEX >= 0x030B0000
        const double v = PyFloat_Unpack8(at, 0);
#else
        const double v = _PyFloat_Unpack8(reinterpret_cast<const unsigned char*>(at), 0);
#endif
        if (v == -1.0 && PyErr_Occurred()) return nullptr;
        return PyFloat_FromDouble(v);
      }
    }
  }
  void get(uint64_t index) {
    if (index >= memo_.size()) refuse("a memo index that was never pushed");
    Item it = memo_[index];
    // A tuple is hashed again wherever it is a key or member (see hashed).
    shared_tuples_ |= it.kind == Kind::kTuple || it.kind == Kind::kArrayArgs;
    memo_[index].fetched = true;
    it.fetched = true;
    if (container(it.kind)) close_top();
    push(it, 8);  // (a value joins the run below it)
    if (make_) made(new_ref(memo_made_[index]));
  }

  // The frozenset of the last n values made, which leave the stack.
  [[gnu::noinline]] void make_frozenset(size_t n) {
    PyObject* items = tuple_of_made(n);
    made_.push_back(items);  // until the frozenset takes its place
    // Filled while it is new, member by member as PyFrozenSet_New fills one,
    // its members counted as a set's.
    PyObject* set = PyFrozenSet_New(nullptr);
    if (set == nullptr) throw PythonFailed{};
    made_.push_back(set);
    std::optional<KeyCounts> counts;
    const size_t residents = residents_.size();
    const auto counts_of_set = [&](bool keep) -> KeyCounts* {
      if (!counts && keep) hold_all(counts.emplace(), set);
      return counts ? &*counts : nullptr;
    };
    uint32_t hashes = 0;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items); ++i) {
      insert(set, PyTuple_GET_ITEM(items, i), nullptr, hashes, counts_of_set);
    }
    residents_.resize(residents);  // what it kept to fill the frozenset, but what it found of NaNs
    made_.pop_back();
    Py_DECREF(take_made());  // the items
    made(set);
  }

  std::string_view text_of(const Item& it) const { return {begin_ + it.at, it.size}; }

  // A long integer of `n` bytes at `at`, two's complement, little-endian.
  void long_int(const char* at, uint64_t n) {
    value(kIntBytes + 2 * n, 0);  // 4 bytes a digit of 30 bits: 1.07 a byte, and one digit more
    if (!make_) return;
    made(n == 0 ? PyLong_FromLong(0)
                : _PyLong_FromByteArray(reinterpret_cast<const unsigned char*>(at), static_cast<size_t>(n), 1, 1));
  }

  // The admitted global `module.name`, as the unpickler finds it.
  static PyObject* global(std::string_view module, std::string_view name) {
    PyObject* module_name = PyUnicode_FromStringAndSize(module.data(), static_cast<Py_ssize_t>(module.size()));
    if (module_name == nullptr) return nullptr;
    PyObject* m = PyImport_GetModule(module_name);  // (imported already, as a rule)
    if (m == nullptr && !PyErr_Occurred()) m = PyImport_Import(module_name);
    Py_DECREF(module_name);
    if (m == nullptr) return nullptr;
    PyObject* g = PyObject_GetAttrString(m, std::string(name).c_str());
    Py_DECREF(m);
    return g;
  }

  // TUPLE3 of a tuple, an element type arrays travel with and a byte string:
  // the arguments of numpy.ndarray.
  bool array_arguments() {
    if (stack_.size() < 3) return false;
    const Item& shape = stack_[stack_.size() - 3];
    const Item& dtype = stack_[stack_.size() - 2];
    const Item& data = stack_.back();
    if (shape.kind != Kind::kTuple || dtype.kind != Kind::kText || data.kind != Kind::kBytes) return false;
    if (array_item_size(text_of(dtype)) == 0) return false;
    Item args{Kind::kArrayArgs};
    args.depth = around(shape.depth);
    for (int i = 0; i < 3; ++i) pop_unsettled();
    push(args, 72);
    tuples_ = true;
    if (make_) made(tuple_of_made(3));
    return true;
  }

  // numpy.ndarray(shape, element type, bytes): a view of the bytes (counted
  // when they were pushed). Wherever it is held it is one object: the
  // decoder keeps an array that is an element of the list as it is, in an
  // array of objects.
  void array() {
    Item it{Kind::kArray};
    it.depth = 1;
    push(it, kArrayViewBytes);
    tuples_ = true;
  }

  [[gnu::flatten]] void walk() {
    if (left() < 2 || static_cast<uint8_t>(p_[0]) != 0x80) refuse("no pickle protocol header");
    while (true) {
      if (p_ >= end_) refuse("no STOP opcode");
      const auto op = static_cast<uint8_t>(*p_++);
      switch (op) {
        case 0x80: {  // PROTO
          if (p_ != begin_ + 1) refuse("a protocol header inside the payload");
          int protocol = static_cast<uint8_t>(*take(1, "PROTO"));
          if (protocol != kProtocol) {
            refuse("pickle protocol " + std::to_string(protocol) + " is not the array writer's (" +
                   std::to_string(kProtocol) + ")");
          }
          break;
        }
        case 0x95: {  // FRAME: within the payload, and within the frame it starts in
          const uint64_t n = number<uint64_t>("FRAME");
          if (n > left()) refuse("FRAME declares more bytes than the payload holds");
          if (p_ >= frame_end_) frame_end_ = p_ + n;  // the unpickler holds these bytes now
          else if (n > static_cast<uint64_t>(frame_end_ - p_)) refuse("FRAME runs past the end of its frame");
          break;
        }
        case 0x2e:  // STOP
          if (!marks_.empty() || size_ != 1 || stack_.back().kind != Kind::kList)
            refuse("STOP without exactly one list on the stack");
          if (p_ != end_) refuse("bytes after STOP");
          count(0);
          return;
        case 0x28:  // MARK: held until the items above it leave the stack
          if (marks_.size() >= kMaxNesting) refuse("marks nested too deep");
          marks_.push_back(size_);
          count(kMarkBytes);
          break;
        case 0x5d: push_container(Kind::kList, kListBytes); break;  // EMPTY_LIST
        case 0x7d: push_container(Kind::kDict, kDictBytes); break;  // EMPTY_DICT
        case 0x8f: push_container(Kind::kSet, kSetBytes); break;    // EMPTY_SET
        case 0x29: {                                        // EMPTY_TUPLE
          Item it{Kind::kTuple};
          it.depth = 1;
          push(it, 0);  // (made once for the process)
          if (!empty_tuple_) keep(kNaNMemoBytes);  // (held by many: see kNaNMemoBytes)
          empty_tuple_ = true;
          tuples_ = true;
          if (make_) made(PyTuple_New(0));
          break;
        }
        case 0x61: {  // APPEND
          need(2, "APPEND");
          const Item item = pop();
          if (size_ == 1) element(item, 1);  // into the list, the first item pushed
          fill_top(Kind::kList, "APPEND", item.depth);
          count(8);
          if (make_) {
            PyObject* o = take_made();
            const int status = PyList_Append(made_.back(), o);
            Py_DECREF(o);
            check_call(status);
          }
          break;
        }
        case 0x65: {  // APPENDS
          const auto [n, deepest, text, distinct] = pop_mark("APPENDS", fence() == 1);
          fill_top(Kind::kList, "APPENDS", deepest);
          count(8 * n);
          if (make_) {
            PyObject* list = made_[made_.size() - n - 1];
            for (size_t i = made_.size() - n; i < made_.size(); ++i) check_call(PyList_Append(list, made_[i]));
            drop_made(n);
          }
          break;
        }
        case 0x73: {  // SETITEM
          need(3, "SETITEM");
          const Item value = pop();
          const Item key = pop();
          fill_top(Kind::kDict, "SETITEM", std::max(key.depth, value.depth), 1);
          if (make_) {
            insert(made_[made_.size() - 3], made_[made_.size() - 2], made_.back());
            drop_made(2);
            keys_held(made_.back());
          }
          break;
        }
        case 0x75: {  // SETITEMS
          const auto [n, deepest, text, distinct] = pop_mark("SETITEMS");
          if (n % 2 != 0) refuse("SETITEMS with an odd number of items");
          fill_top(Kind::kDict, "SETITEMS", deepest, std::min<uint64_t>(n / 2, distinct));
          if (make_) {
            PyObject* dict = made_[made_.size() - n - 1];
            for (size_t i = 0; i < n; i += 2) {
              insert(dict, made_[made_.size() - n + i], made_[made_.size() - n + i + 1]);
            }
            drop_made(n);
            keys_held(dict);
          }
          break;
        }
        case 0x90: {  // ADDITEMS
          const auto [n, deepest, text, distinct] = pop_mark("ADDITEMS");
          fill_top(Kind::kSet, "ADDITEMS", deepest, distinct);
          if (make_) {
            PyObject* set = made_[made_.size() - n - 1];
            for (size_t i = 0; i < n; ++i) insert(set, made_[made_.size() - n + i], nullptr);
            drop_made(n);
            keys_held(set);
          }
          break;
        }
        case 0x91: {  // FROZENSET
          const auto [n, deepest, text, distinct] = pop_mark("FROZENSET");
          // The frozenset, and the tuple of its members it is made from
          // while it is made; what the walk keeps to count its members while
          // it is made, and of the frozenset from then on (see
          // kNaNMemoBytes). Its members counted as a set's are (see
          // keys_held).
          const uint64_t members_tuple = kTupleBytes + 8 * n;
          value(kSetBytes + members_tuple, around(deepest), Value::kObject);
          keep(kNaNMemoBytes + kept_bytes(distinct));
          uint64_t members = distinct;
          if (make_) {
            make_frozenset(n);
            members = static_cast<uint64_t>(PySet_GET_SIZE(made_.back()));
          }
          unkeep(kept_bytes(distinct));
          table_grew({}, set_table(members));
          uncount(members_tuple);
          break;
        }
        case 0x74: {  // TUPLE
          const auto [n, deepest, text, distinct] = pop_mark("TUPLE");
          Item it{Kind::kTuple};
          it.depth = around(deepest);
          it.text = text;
          push(it, kTupleBytes + 8 * n);
          tuples_ = true;
          if (make_) made(tuple_of_made(n));
          break;
        }
        case 0x85: case 0x86: case 0x87: {  // TUPLE1, TUPLE2, TUPLE3
          size_t n = op - 0x84u;
          need(n, "TUPLE1-3");
          if (n == 3 && array_arguments()) break;
          uint64_t deepest = 0;
          bool text = false;
          for (size_t i = 0; i < n; ++i) {
            const Item item = pop();
            deepest = std::max<uint64_t>(deepest, item.depth);
            text |= item.kind == Kind::kText;
          }
          Item it{Kind::kTuple};
          it.depth = around(deepest);
          it.text = text;
          push(it, kTupleBytes + 8 * n);
          tuples_ = true;
          if (make_) made(tuple_of_made(n));
          break;
        }
        case 0x93: {  // STACK_GLOBAL: only the admitted names
          need(2, "STACK_GLOBAL");
          Item name = pop();
          Item module = pop();
          if (module.kind != Kind::kText || name.kind != Kind::kText) refuse("STACK_GLOBAL without two texts");
          std::string_view m = text_of(module), n = text_of(name);
          if (!admitted_global(m, n))
            refuse("global '" + shown_in_reason(m) + "." + shown_in_reason(n) + "' is forbidden");
          Item it{m == "numpy" ? Kind::kArrayClass : Kind::kClass};
          it.extra = m == "builtins" && n == "complex" ? 1 : 0;
          push(it, 8);
          if (make_) {
            drop_made(2);
            made(global(m, n));
          }
          break;
        }
        case 0x52: {  // REDUCE: an admitted class called with a tuple
          need(2, "REDUCE");
          Item args = pop_unsettled();
          Item callable = pop_unsettled();
          if (callable.kind == Kind::kArrayClass) {
            if (args.kind != Kind::kArrayArgs)
              refuse("numpy.ndarray called with anything but a shape, an element type arrays travel with and bytes");
            array();
          } else {
            if (callable.kind != Kind::kClass || (args.kind != Kind::kTuple && args.kind != Kind::kArrayArgs))
              refuse("REDUCE of anything but a class");
            settle(args);
            if (callable.extra == 1) {
              if (args.text) refuse("builtins.complex called with a text");
            }
            // What it makes holds no more than its arguments.
            value(kMadeByCallBytes, args.depth, callable.extra == 1 ? Value::kComplex : Value::kObject);
          }
          if (make_) {
            PyObject* made_args = take_made();
            PyObject* made_callable = take_made();
            PyObject* result = PyObject_CallObject(made_callable, made_args);
            Py_DECREF(made_args);
            Py_DECREF(made_callable);
            made(result);
          }
          break;
        }
        case 0x94: {  // MEMOIZE: the writer puts each object in the memo once, never a number
          need(1, "MEMOIZE");
          Item& top = stack_.back();
          if (container(top.kind)) {
            if (top.extra != 0) refuse("a list, dict or set put in the memo twice");
            top.extra = static_cast<uint32_t>(memo_.size() + 1);
          }
          if (top.kind == Kind::kValue && top.depth == 0) refuse("a number, a boolean or none put in the memo");
          memo_.push_back(top);
          memo_.back().count = 1;
          memo_.back().fetched = false;
          count(16);
          if (top.kind == Kind::kTuple || top.kind == Kind::kArrayArgs) keep(kNaNMemoBytes);
          if (make_) memo_made_.push_back(new_ref(made_.back()));
          break;
        }
        case 0x68: get(static_cast<uint8_t>(*take(1, "BINGET"))); break;
        case 0x6a: get(number<uint32_t>("LONG_BINGET")); break;
        case 0x4e: case 0x88: case 0x89: values(op, 1, 0); break;  // NONE, NEWTRUE, NEWFALSE
        case 0x4b: values(op, 2, 0); break;                       // BININT1: 0 to 255
        case 0x4d: {
          const uint16_t v = number<uint16_t>("BININT2");
          value(small_int(v) ? 0 : kIntBytes, 0, Value::kNumber, small_int(v));
          if (make_) made(PyLong_FromLong(v));
          break;
        }
        case 0x4a: {
          const int32_t v = number<int32_t>("BININT");
          value(small_int(v) ? 0 : kIntBytes, 0, Value::kNumber, small_int(v));
          if (make_) made(PyLong_FromLong(v));
          break;
        }
        case 0x8a: {  // LONG1
          uint64_t n = static_cast<uint8_t>(*take(1, "LONG1"));
          long_int(take(n, "LONG1"), n);
          break;
        }
        case 0x8b: {  // LONG4
          int32_t n = number<int32_t>("LONG4");
          if (n < 0) refuse("LONG4 with a negative length");
          long_int(take(static_cast<uint64_t>(n), "LONG4"), static_cast<uint64_t>(n));
          break;
        }
        case 0x47: values(op, 9, kFloatBytes); break;  // BINFLOAT
        case 0x8c: text(static_cast<uint8_t>(*take(1, "SHORT_BINUNICODE"))); break;
        case 0x58: text(number<uint32_t>("BINUNICODE")); break;
        case 0x43: bytes(static_cast<uint8_t>(*take(1, "SHORT_BINBYTES"))); break;
        case 0x42: bytes(number<uint32_t>("BINBYTES")); break;
        default: {
          char hex[8];
          std::snprintf(hex, sizeof hex, "0x%02x", op);
          refuse(std::string("opcode ") + hex + " is not one the array writer emits");
        }
      }
    }
  }

  const char* p_;
  const char* begin_;
  const char* end_;
  const char* frame_end_;  // the end of the frame being read; at or before p_ outside frames
  std::vector<Item> stack_;
  size_t size_ = 0;  // items on the stack
  std::vector<Item> memo_;
  std::vector<size_t> marks_;
  uint64_t cells_ = 0;  // items pushed
  uint64_t objects_ = 0;
  // The list's elements: the items put into the first item pushed (the list
  // the payload ends with, if it passes); the rest of their width in NumPy's
  // array beyond a cell each (see element_width).
  Elements elements_;
  uint64_t wide_ = 0;
  uint64_t peak_ = 0;  // the most counted at any moment
  uint64_t lists_ = 0;   // lists made
  bool tuples_ = false;  // whether a tuple or an array was made

  // The receiver's walk: the values made (one per item on the stack) and
  // those in the memo, and for a dict or set being filled the count of its
  // keys of each class.
  const bool make_;
  const uint64_t budget_;
  std::vector<PyObject*> made_;
  std::vector<PyObject*> memo_made_;
  std::vector<KeyCounts> key_counts_;
  std::vector<size_t> kept_from_;  // for each counts kept: how many keys were linked before (see filled)
  uint64_t kept_ = 0;  // what these and nans_ keep, counted (see keep)
  bool empty_tuple_ = false;  // whether the empty tuple was pushed
  // The comparisons of the keys put in so far.
  compare::Count compares_;
  uint64_t looked_ = 0;    // keys looked at, not charged yet (fewer than kLookedPerCompare)
  // Whether a tuple was fetched from the memo; the walk of a tuple key's
  // tuples to charge hashing them (see hashed).
  bool shared_tuples_ = false;
  struct Hashing {
    PyObject* tuple;
    Py_ssize_t at;
  };
  std::vector<Hashing> hashing_;
  // A key a dict, set or frozenset holds, linked to the last one of its
  // hash held before it (its place in residents_ plus one, 0 when none).
  struct Resident {
    PyObject* key;
    uint32_t before;
  };
  std::vector<Resident> residents_;
  NaNs nans_;
};

}  // namespace

uint64_t budget(uint64_t payload_bytes) {
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(payload_bytes, kBytesPerByte, &bytes)) return UINT64_MAX;
  return std::max(kFloorBytes, bytes);
}

// An array of objects takes a pointer for each element (within its cell);
// so does one beside a list, tuple, dict, set, frozenset, array, date, time
// or duration, whatever they hold (the decoder keeps a list, tuple or array
// that is an element as it is, in an array of objects). Otherwise, beside a
// text or a byte string, NumPy makes each element a text (4 bytes a
// character) or a byte string as wide as the widest element: texts, byte
// strings, numbers (up to 32 characters) and complex numbers (up to 64).
uint64_t element_width(const Elements& e) {
  if (e.objects || !(e.texts || e.bytes)) return kCellBytes;
  uint64_t chars = 1;
  if (e.texts) chars = std::max(chars, e.longest_text);
  if (e.bytes) chars = std::max(chars, e.longest_bytes);
  if (e.numbers || e.complex) chars = std::max<uint64_t>(chars, e.complex ? 64 : 32);
  return std::max(kCellBytes, (e.texts ? 4 : 1) * chars);
}

std::string check(const char* begin, const char* end) { return PickleCheck(begin, end, false).run().refused; }

Estimate estimate(const char* begin, const char* end) {
  PickleCheck walk(begin, end, false);
  Estimate e;
  e.refused = walk.run().refused;
  e.bytes = walk.peak();
  return e;
}

Read read(const char* begin, const char* end) {
  // Making values stops at the budget. Beyond the least budget, a payload
  // is walked once first making nothing, so one that the walk refuses costs
  // nothing beyond the walk however large it is; within it, making them up
  // to the refusal costs less than walking twice costs every payload, and a
  // payload whose making fails is walked again for the walk's reason (a
  // value that cannot be made may come before what the walk refuses: a
  // global's name that is no UTF-8).
  if (static_cast<uint64_t>(end - begin) > kFloorBytes / kBytesPerByte) {
    Read checked = PickleCheck(begin, end, false).run();
    if (!checked.refused.empty()) return checked;
    return PickleCheck(begin, end, true).run();
  }
  Read made = PickleCheck(begin, end, true).run();
  if (made.list != nullptr) return made;
  Read checked = PickleCheck(begin, end, false).run();
  if (checked.refused.empty()) return made;
  if (PyErr_Occurred() != nullptr) PyErr_Clear();
  return checked;
}

namespace {

uint64_t saturated_sum(std::initializer_list<uint64_t> terms) {
  uint64_t sum = 0;
  for (uint64_t t : terms) {
    if (__builtin_add_overflow(sum, t, &sum)) return UINT64_MAX;
  }
  return sum;
}

uint64_t saturated_product(uint64_t a, uint64_t b) {
  uint64_t p = 0;
  return __builtin_mul_overflow(a, b, &p) ? UINT64_MAX : p;
}

}  // namespace

// As the walk counts them: the list (its cell and memo entry), a mark each
// 1,000 elements; each text written, its object, cell and memo entry; each
// fetched, its cell and the fetch; each element appended, and the rest of
// its width in NumPy's array beyond its cell.
uint64_t flat_texts_bytes(const FlatTexts& f) {
  const uint64_t n = f.written + f.fetched;
  Elements e;
  e.count = n;
  (f.texts ? e.texts : e.bytes) = true;
  (f.texts ? e.longest_text : e.longest_bytes) = f.longest;
  const uint64_t each_written = (f.texts ? kTextBytes : kBytesObjectBytes) + kCellBytes + 16;
  return saturated_sum({kListBytes + kCellBytes + 16, 8 * ((n + 999) / 1000),
                        saturated_product(f.written, each_written),
                        saturated_product(f.content, f.texts ? 5 : 1), saturated_product(f.fetched, kCellBytes + 8),
                        saturated_product(n, 8 + element_width(e) - kCellBytes)});
}

// PROTO, EMPTY_LIST, MEMOIZE and STOP; a MARK and APPENDS each 1,000
// elements; each written, its opcode, its length (one byte, four from 256
// bytes on) and MEMOIZE; each fetched, BINGET at least.
uint64_t flat_texts_payload(const FlatTexts& f) {
  const uint64_t n = f.written + f.fetched;
  return saturated_sum({5, 2 * ((n + 999) / 1000), saturated_product(f.written, 3),
                        saturated_product(f.long_ones, 3), f.content, saturated_product(f.fetched, 2)});
}

bool always_read(uint64_t count, uint64_t item_size) {
  // What the walk counts for one element at most: its cell, as wide as four
  // bytes for each byte of the longest text's UTF-8 (up to four for each of
  // NumPy's characters), the text object, a memo entry, an append, a fetch;
  // and for the list around them a few cells and bytes more.
  if (item_size > kFloorBytes) return false;
  const uint64_t each = std::max<uint64_t>(kCellBytes, 4 * item_size) + kTextBytes + 5 * item_size + 40;
  return count < kFloorBytes / each - 8;
}

}  // namespace qvx::pickled
