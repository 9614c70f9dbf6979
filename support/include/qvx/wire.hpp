// The protocol buffers wire form of the value messages (DataType and the
// messages inside it), read and written in C++ on the step path so that no
// message object is made per nested value.
//
// The field numbers below are the ones main.proto gives; `check_wire_fields`
// compares them with the generated descriptors, and the modules that use them
// refuse to load when the two differ, so the protocol cannot drift away from
// this code.
#pragma once

#include <qvx/core.hpp>

#include <cstdint>
#include <cstring>
#include <string>

namespace qvx::wire {

enum WireType : int { kVarint = 0, kI64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kI32 = 5 };

namespace field {
// DataType: one member of its one-of each.
constexpr uint32_t kBool = 1, kUint32 = 2, kInt32 = 3, kInt64 = 4, kUint64 = 5, kFloat = 6, kDouble = 7,
                   kString = 8, kBytes = 9, kTuple = 10, kArray = 11, kMap = 12, kNone = 13, kSpace = 14;
constexpr uint32_t kTupleValues = 1;                                    // DataTypeTuple.values
constexpr uint32_t kMapValues = 1;                                      // DataTypeMap.values
constexpr uint32_t kEntryKey = 1, kEntryValue = 2;                      // its entries
constexpr uint32_t kArrayValues = 1, kArrayDtype = 2, kArrayShape = 3;  // DataTypeArray
}  // namespace field

// Raises ImportError naming every difference between the field numbers and
// types above and the generated descriptors of `proto` (the main_pb2 module).
void check_wire_fields(pybind11::handle proto);

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

[[noreturn]] inline void malformed() { qvx::raise_value("malformed DataType message"); }

struct Span {
  const char* begin = nullptr;
  const char* end = nullptr;
  size_t size() const { return static_cast<size_t>(end - begin); }
};

class Cursor {
 public:
  explicit Cursor(Span s) : p_(s.begin), end_(s.end) {}
  bool done() const { return p_ >= end_; }

  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (p_ >= end_) malformed();
      auto b = static_cast<uint8_t>(*p_++);
      if (shift < 64) v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    malformed();
  }
  // Reads a tag; returns false at the end. A message parser takes a tag only
  // as a varint of at most five bytes whose value fits 32 bits, with a field
  // number from 1 to 2**29-1; anything else is malformed here too, so no
  // field number is cut to another (2**32+1 read as 1) or skipped as unknown.
  bool tag(uint32_t& field, int& wire) {
    if (p_ >= end_) return false;
    uint32_t t = static_cast<uint8_t>(*p_++);
    if (t >= 0x80) {
      t &= 0x7f;
      for (int shift = 7;; shift += 7) {
        if (p_ >= end_) malformed();
        auto b = static_cast<uint8_t>(*p_++);
        // The fifth byte may add only the four bits left of 32.
        if (shift == 28 && b > 0x0f) malformed();
        t |= static_cast<uint32_t>(b & 0x7f) << shift;
        if ((b & 0x80) == 0) break;
      }
    }
    field = t >> 3;
    if (field == 0) malformed();
    wire = static_cast<int>(t & 7);
    return true;
  }
  Span bytes() {
    uint64_t n = varint();
    if (n > static_cast<uint64_t>(end_ - p_)) malformed();
    Span s{p_, p_ + n};
    p_ += n;
    return s;
  }
  template <class T>
  T fixed() {
    if (static_cast<size_t>(end_ - p_) < sizeof(T)) malformed();
    T v;
    std::memcpy(&v, p_, sizeof(T));  // little-endian hosts only (x86-64, arm64)
    p_ += sizeof(T);
    return v;
  }
  // Passes over a field a reader does not read, when it is one a canonical
  // writer gives; false (nothing read) for a group, which a strict reader
  // leaves to a message parser.
  bool skip_plain(uint32_t field, int wire) {
    if (wire == kStartGroup || wire == kEndGroup) return false;
    skip(field, wire);
    return true;
  }
  void skip(uint32_t field, int wire) {
    switch (wire) {
      case kVarint: varint(); return;
      case kI64: fixed<uint64_t>(); return;
      case kLen: bytes(); return;
      case kI32: fixed<uint32_t>(); return;
      case kStartGroup: {
        uint32_t f;
        int w;
        while (tag(f, w)) {
          if (w == kEndGroup) {
            if (f != field) malformed();
            return;
          }
          skip(f, w);
        }
        malformed();
      }
      default: malformed();
    }
  }

 private:
  const char* p_;
  const char* end_;
};

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

inline size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// The varint form of `v` in `buf` (room for 10 bytes); returns its length.
inline size_t varint_bytes(uint64_t v, char* buf) {
  size_t n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<char>(v);
  return n;
}

inline void put_varint(std::string& out, uint64_t v) {
  char buf[10];
  out.append(buf, varint_bytes(v, buf));
}

inline void put_key(std::string& out, uint32_t number, WireType type) {
  put_varint(out, (static_cast<uint64_t>(number) << 3) | static_cast<uint64_t>(type));
}

template <class T>
void put_fixed(std::string& out, T v) {
  char raw[sizeof(T)];
  std::memcpy(raw, &v, sizeof(T));  // little-endian hosts only (x86-64, arm64)
  out.append(raw, sizeof(T));
}

inline void put_bytes(std::string& out, uint32_t number, const char* data, size_t size) {
  put_key(out, number, kLen);
  put_varint(out, size);
  out.append(data, size);
}

// The length-delimited field `number` whose body `body(out)` appends; `body`
// returns false when it gives up, and so does this. A body must stay under
// 2 GiB, the most one message may hold.
template <class Body>
bool put_nested(std::string& out, uint32_t number, Body&& body) {
  put_key(out, number, kLen);
  const size_t at = out.size();
  out.push_back('\0');  // room for a length under 128, the common case
  if (!body(out)) return false;
  const size_t size = out.size() - at - 1;
  if (size < 0x80) {
    out[at] = static_cast<char>(size);
    return true;
  }
  if (size > 0x7fffffffu) return false;
  char length[10];
  const size_t n = varint_bytes(size, length);
  out.insert(at, n - 1, '\0');  // a longer length moves the body once
  std::memcpy(&out[at], length, n);
  return true;
}

}  // namespace qvx::wire
