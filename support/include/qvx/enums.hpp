// Enumerations built with the enum module's functional API.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "qvx/core.hpp"

namespace qvx {

using Members = std::vector<std::pair<std::string, py::object>>;
using StrMembers = std::vector<std::pair<std::string, std::string>>;

// A string-valued enumeration (`enum.Enum(name, members, type=str)`), with
// __module__/__qualname__ set. format() and f-strings give the member's value
// on every Python version; str() stays "Class.MEMBER". Sets module.<name>.
py::object make_str_enum(py::module_ module, const char* name, const StrMembers& members,
                         const char* doc = nullptr);

// A plain enumeration (`enum.Enum(name, members)`); sets module.<name>.
py::object make_enum(py::module_ module, const char* name, const Members& members,
                     const char* doc = nullptr);

}  // namespace qvx
