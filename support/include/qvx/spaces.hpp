// Reading space messages into Gymnasium spaces.
//
// The value decoder (`Deserializer`) and the space-message reader
// (`GymSpaceReader`) read the nine kinds of space the same way; they differ
// only in their class, the name of their wrapper reader and their entry
// dispatch. Every child (a tuple or dict entry, a sequence element, a graph's
// node and edge spaces) is read through the reader's class, looked up in its
// module at the time of the call, so an operation replaced on the class is
// the one reached.
//
// Each reader module holds the names `proto` (the generated protocol
// module), `np` and `gym_space` (gymnasium.spaces); they are read from the
// module at the time of each call.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "qvx/classes.hpp"
#include "qvx/core.hpp"

namespace qvx::spaces {

// The most elements one read may build: the sizes of every Box, MultiBinary
// and MultiDiscrete shape added up, a stacked Sequence counting its element
// space once more (it builds that space's arrays again, batched). A message
// of a few bytes names a MultiBinary of any size, so a read that would go
// beyond is refused (the general error) before anything is built. No real
// space comes near it: 2**22 is a 1024x1024 RGBA image. The agent parts
// hold the nested lists they make of a decoded array to the same bound
// (parts::bounded_tolist).
constexpr uint64_t kMaxSpaceElements = uint64_t{1} << 22;

// One budget of kMaxSpaceElements for everything read on this thread while
// the outermost scope lives: every reader opens one, and so does the value
// decoder for a whole value, so the spaces inside one message share it.
class ElementBudget {
 public:
  ElementBudget();
  ~ElementBudget();
  ElementBudget(const ElementBudget&) = delete;
  ElementBudget& operator=(const ElementBudget&) = delete;
};

struct Reader {
  py::handle module;   // the reader's module
  const char* cls;     // name of the reader class in that module
  const char* unwrap;  // name of its wrapper reader
};

// Calls `<cls>.<op>(arg)` through the class as it is now.
py::object call(const Reader& r, const char* op, py::handle arg);

// The name of the kind reader for a bare kind message (`SpaceBox` ...
// `SpaceTuple`, tested by instance in the readers' order), or nullptr.
const char* kind_reader(const Reader& r, py::handle msg);

// The wrapper reader: tests the members of a `Space` in order; a kind member
// goes to `<cls>.deserialize`, a nested `Space` to `<cls>.<unwrap>`; a
// `Space` with no member set is a ValueError "Unsupported space type: "
// followed by the argument's type.
py::object unwrap(const Reader& r, py::handle space);

// The nine kind readers.
py::object box(const Reader& r, py::handle msg);
py::object discrete(const Reader& r, py::handle msg);
py::object tuple(const Reader& r, py::handle msg);
py::object dict(const Reader& r, py::handle msg);
py::object sequence(const Reader& r, py::handle msg);
py::object graph(const Reader& r, py::handle msg);
py::object multi_binary(const Reader& r, py::handle msg);
py::object multi_discrete(const Reader& r, py::handle msg);
py::object text(const Reader& r, py::handle msg);

// Adds the nine kind readers to a class being built, with their parameter
// names and annotations (texts), in the order the reader classes declare
// them: box, discrete, tuple, dict, sequence, graph, multi_binary,
// multi_discrete, text. `r` must stay valid for the life of the process.
void add_kind_readers(ClassBuilder& b, const Reader& r);

}  // namespace qvx::spaces
