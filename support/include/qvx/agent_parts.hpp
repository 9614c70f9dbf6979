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

// data[key] of a JSON form, or the empty text when the key is missing.
py::object entry_or_empty(py::dict data, const char* key);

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
