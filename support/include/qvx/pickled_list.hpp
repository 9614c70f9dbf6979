// The pickled element lists of "custom" arrays: what the array writer emits
// and what a receiver reads of it.
//
// An array whose element type is none of the ten raw ones travels as one
// pickled flat list of its elements. The writer (the encoder) makes the items
// of such a list plain values first: NumPy numbers become the Python numbers
// they hold, and a NumPy array inside an item is pickled as
// `numpy.ndarray(shape, element type, bytes)` for the element types
// `array_item_size` admits. The reader (the decoder) makes the values with
// `read`, the walk that checks a payload, so what it checks is what it makes;
// the writer walks what it wrote with `check`, the same walk making nothing,
// so a list that is sent is one the receiver reads.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qvx::pickled {

// The pickle protocol the array writer uses; a payload of another is refused.
constexpr int kProtocol = 4;

// How deep a payload's items nest at most, the list of elements counted as
// the first level: a list, tuple, dict or set is a level, and so are the
// arguments of a value written as a call.
inline constexpr size_t kMaxNesting = 1000;

// How many keys of one hash a dict, set or frozenset may hold, texts and
// byte strings aside (their hashes are keyed by a secret of the process).
inline constexpr uint32_t kMaxSameHash = 32;

// Whether a key of a dict, set or frozenset counts among the keys of its
// hash: texts and byte strings do not.
bool counted_key(PyObject* key);

// Whether keys hold a NaN: are a float NaN, or a complex number, tuple or
// frozenset holding one at any depth. What a key holds is met once however
// often it reaches it, and each frozenset is looked into once however many
// keys reach it (fetched again and again, or a part many keys share): it is
// held, with what it holds, as long as this is.
class NaNs {
 public:
  NaNs() = default;
  NaNs(const NaNs&) = delete;
  NaNs& operator=(const NaNs&) = delete;
  ~NaNs() { forget(); }
  bool held_by(PyObject* key);
  // Lets go of the frozensets and shared tuples it knows.
  void forget();
  // How many frozensets and shared tuples it knows.
  size_t known() const { return known_.size(); }

 private:
  std::unordered_map<PyObject*, bool> known_;
};

// The keys a dict, set or frozenset holds, counted by class: a key's class
// is its hash, except that every key holding a NaN is of one class. Python
// 3.9 hashes every NaN to 0, later versions by identity: with one class for
// them, a container is counted alike on every supported interpreter, and
// on each no key is compared with more than 2 * kMaxSameHash others.
//
// The hashes are a peer's to choose (an int's hash is the int), so the
// table of them is placed by a hash of its own keyed by a secret of the
// process (see KeyCounts::slot): no set of distinct hashes a peer can write
// (multiples of a table size, of a power of two) falls into one bucket but
// by chance, and counting n keys takes time in proportion to n.
class KeyCounts {
 public:
  enum Over { kWithin, kSameHash, kNaN };
  // The class of `key`, of hash `hash`.
  struct Class {
    Py_hash_t hash;
    bool nan;
  };
  // How many keys of class `of` are counted.
  uint32_t count(Class of) const;
  // Counts a key of class `of`, which the container did not hold before;
  // whether its class now holds more than kMaxSameHash keys (and which).
  Over add(Class of);
  // What a reader keeps beside the count for each hash (a key of that hash,
  // NaN or not): 0 until it sets it.
  uint32_t mark_of(Py_hash_t hash) const;
  uint32_t& mark(Py_hash_t hash) { return of_hash(hash).mark; }
  // How many hashes and classes are kept.
  size_t classes() const { return hashes_.size() + (nans_ != 0 ? 1 : 0); }

 private:
  struct OfHash {
    Py_hash_t hash;
    uint32_t count = 0;  // keys of the hash holding no NaN
    uint32_t mark = 0;
    uint32_t next = 0;  // the next of its bucket (its place in hashes_ plus one), 0 for none
  };
  // The bucket of `hash` among 2**bits_.
  size_t slot(Py_hash_t hash) const;
  const OfHash* find(Py_hash_t hash) const;
  OfHash& of_hash(Py_hash_t hash);  // kept from now on
  std::vector<OfHash> hashes_;
  std::vector<uint32_t> buckets_;  // the first of each (its place in hashes_ plus one), 0 for none
  int bits_ = 0;
  uint32_t nans_ = 0;
};

// Whether a payload may name the global `module.name`: the classes of
// builtins and datetime that plain values pickle with, and `numpy.ndarray`
// for the arrays inside items.
bool admitted_global(std::string_view module, std::string_view name);

// The size in bytes of one element of the NumPy element type `dtype`, as
// `dtype.str` writes it, when arrays of that type travel inside an item:
// booleans ("|b1"), integers ("|i1", "<i8", ">u4", ...), floats ("<f2",
// "<f4", "<f8"), complex numbers ("<c8", "<c16"), texts ("<U5") and byte
// strings ("|S3"), in either byte order. 0 for any other text: objects,
// records, dates, long doubles.
uint64_t array_item_size(std::string_view dtype);

// What reading a payload may take at most: kBytesPerByte for each of its
// bytes, and 4 MiB (gRPC's message) for any smaller one. CPython itself
// holds up to 66 bytes a payload byte of honest sets (of one-member
// frozensets, as the set's table moves to one four times as large), and
// the walk counts what it holds a little above that.
inline constexpr uint64_t kBytesPerByte = 80;
inline constexpr uint64_t kFloorBytes = uint64_t{4} << 20;
uint64_t budget(uint64_t payload_bytes);

// The elements of a list as NumPy sees them when it makes its array: how
// many, and what kinds of values among them.
struct Elements {
  uint64_t count = 0;
  uint64_t longest_text = 0;  // in UTF-8 bytes: NumPy's characters at most
  uint64_t longest_bytes = 0;
  bool texts = false, bytes = false, numbers = false, complex = false, objects = false;
};
// The bytes an element of NumPy's array of them takes (the pointer of an
// array of objects counted as one). Beside a text or a byte string, NumPy
// makes every element as wide as the widest text, byte string or number
// written as a text; of numbers alone, 16 bytes at most.
uint64_t element_width(const Elements& e);

// A pickled list of texts (or byte strings), as the array writer pickles
// the elements of NumPy's array of texts (or byte strings): `written` of
// them written out, `content` bytes of UTF-8 (or bytes) in all, `long_ones`
// of them of 256 bytes or more, the longest `longest` bytes; and `fetched`
// more fetched from the memo (CPython makes each text of one character
// below U+0100, each byte string of one byte, and the empty ones, once: the
// pickler writes each once).
struct FlatTexts {
  bool texts = true;  // else byte strings
  uint64_t written = 0, fetched = 0, content = 0, long_ones = 0, longest = 0;
};
// What `check` counts reading such a list (its estimate, exactly), and the
// least payload the pickler writes of it (frames not counted).
uint64_t flat_texts_bytes(const FlatTexts& f);
uint64_t flat_texts_payload(const FlatTexts& f);

// Walks the payload [begin, end) opcode by opcode, following the
// unpickler's stack, marks and memo, without making anything. Empty when
// the array writer could have written it and reading it stays within the
// memory bound (see pickled_list.cpp), else why it is refused (bytes of the
// payload it quotes that are no UTF-8 shown as \xNN).
std::string check(const char* begin, const char* end);

// The same walk making the values as it goes, as CPython's unpickler makes
// them, each counted against the bound as it is made (a large payload is
// walked once first making nothing). Making them, it also refuses a dict,
// set or frozenset with too many keys of one hash, or holding a NaN.
struct Read {
  std::string refused;  // empty when the payload passes
  // Whether any list but one, any tuple or any array is made: only then may
  // an item of the list be a list, a tuple or an array.
  bool sequences = false;
  // A new reference to the list when the payload passes. Null when it is
  // refused, or when making a value failed (`refused` is then empty, and the
  // Python error set).
  PyObject* list = nullptr;
};
Read read(const char* begin, const char* end);

// The walk of `check`, and the most it counted reading the payload would
// take at any moment (what unpickling makes, what the receiver's walk keeps,
// NumPy's array of the elements): what the bound holds to.
struct Estimate {
  std::string refused;
  uint64_t bytes = 0;
};
Estimate estimate(const char* begin, const char* end);

// Whether the pickled list of `count` texts or byte strings, each held by
// NumPy in `item_size` bytes at most, passes `check` however it was
// pickled: reading it costs less than any payload may.
bool always_read(uint64_t count, uint64_t item_size);

}  // namespace qvx::pickled
