// How deep a protocol message nests, measured before it is handed to
// protobuf's own recursive routines.
//
// Protobuf serializes, copies, merges and compares a message by recursing
// over its nested messages with no limit of its own that a thread's stack
// could take (the encoder stops only at 65535 levels). A message that a
// peer sends cannot be deep, the parser stops at 100 levels, but one built
// in the process can be (a loop of `values.add()`), and then serializing it
// overflows the native stack. The codecs measure such a message first,
// without recursion, and refuse it with RecursionError when it is deeper
// than protobuf can follow from where it is called.
#pragma once

#include <qvx/core.hpp>

#include <cstddef>

namespace qvx {

// Raises RecursionError "maximum recursion depth exceeded<where>" when the
// protocol message `msg` nests more than `most` message levels deep (the
// message itself is the first level; a map entry is one level of its own),
// or deeper than protobuf's recursion can follow from the caller's frame
// with the native stack the thread has left above its floor. The walk keeps
// its own stack, looks only at the fields that hold messages, and stops at
// the first level past the bound; a message type that cannot nest without
// end is counted, not walked. Anything that is not a protobuf message
// passes. GIL held.
void check_message_depth(py::handle msg, const char* where, size_t most = SIZE_MAX);

}  // namespace qvx
