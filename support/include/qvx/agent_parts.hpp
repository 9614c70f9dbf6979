// What the agent parts (scenarios, sensors, perceptors, teachers, coaches,
// skills) have in common: their protocol form is the value encoder's
// DataType of their JSON form, read back from the message's serialized bytes.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "qvx/core.hpp"

namespace qvx::parts {

// Serializer.serialize(self.to_json()), the encoder looked up at call time.
py::object to_proto(py::object self);

// The decoded value of a serialized DataType; `proto_str` must be exactly
// bytes (the package's argument type error otherwise).
py::object decode_proto(py::object proto_str);

// value.tolist(), the nested lists of an array (any other value's `tolist`
// is called as it is). A message of a few bytes decodes into an array of
// any shape, and its lists cost memory whether or not it has elements: an
// array shaped (100000, 100000, 0) makes 10**10 empty lists. So an array
// whose lists and elements would number more than the space reader's
// budget (spaces::kMaxSpaceElements) is refused with a ValueError naming
// `owner` and the shape, before anything is built.
py::object bounded_tolist(py::handle value, const char* owner);

// The interval test of a scenario parameter compares the two elements of a
// two-element list or array with `<` (`op` Py_LT; a scenario's space
// declaration with `>`, Py_GT). Before they are compared, what the
// comparison will do is followed as CPython makes it (qvx/comparisons.hpp),
// as far as it goes (a list's first pair not equal, a dict's first key not
// found), and checked:
//   * NumPy broadcasts two arrays before it compares them: arrays shaped
//     (N, 1) and (1, N) make N*N results, from a message a few bytes long.
//     So a two-element list or array (of one dimension or more) is refused
//     with a ValueError naming `who` and both shapes when comparing its
//     elements would compare two arrays of different shapes: the elements
//     themselves (an array with an array, list or tuple), or arrays they
//     hold in the same place, which the comparison reaches through arrays
//     of objects, lists, tuples and dicts. A scalar (or a 0-d array) is
//     compared with each of the other's elements, and passes.
//   * Comparing two values can cost far more than their size: a part equal
//     in both but made apart (one large frozenset held by every key of a
//     dict, say) is compared in full wherever both reach it. So what the
//     comparison costs is counted, and the value is refused with a
//     ValueError naming `who` when it would take more than a few
//     milliseconds of comparisons (kFloorIntervalCompares, whatever the
//     values' size) and more than kComparesPerHeld times what the two
//     elements hold (Holdings: each object once, a shared part too).
//     Comparing two values made apart takes no more than what they hold,
//     so no value is refused whose comparison meets each of its parts
//     once, nor one whose comparison CPython makes in a few milliseconds.
// The check costs a few times the comparison it guards: it follows what
// the comparison follows, and walks what the elements hold only as far as
// the comparisons counted pass the floor.
void check_interval(py::handle value, const std::string& who, int op);

// data[key] of a JSON form, or the empty text when the key is missing.
py::object entry_or_empty(py::dict data, const char* key);

// Reading a JSON form: a missing or ill-typed entry is reported under the
// entry's own name, never as the reader's argument (the form itself, which
// was a mapping), so the message says what is wrong with the form.
//
// The class record under `key`: the mapping's key error carrying `key` when
// it is missing, the package's argument type error naming `key` when it is
// not exactly a plain mapping.
py::object class_record(py::handle data, const char* key);
// The list under `key`, or `fallback` when the key is missing. Any iterable
// serves (a list, or the array the value decoder gives back for one) except
// a text, a byte string and a mapping, which are refused with the argument
// type error naming `key`, as is what cannot be iterated.
py::object entry_list(py::handle data, const char* key, py::object fallback);
// The argument type error for item `index` of the list `key`, named
// "key[index]".
[[noreturn]] void raise_item_type(py::handle item, const char* key, size_t index, const char* expected);

// The teaching hooks shared by Teacher and Coach.
//
// An abstract hook `name(self, <first>, action)` that does nothing.
py::object hook2(const char* name, const char* first = "transformed_obs");
// The abstract `compute_reward(self, transformed_obs, action, sim_reward)`.
py::object reward_hook();
// The done test: the success test first; only when it holds, the
// termination test. Either hook's own result is returned.
py::object compute_done(py::object self, py::object transformed_obs, py::object action);

}  // namespace qvx::parts
