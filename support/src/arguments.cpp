/*
 * Binds a Python call's arguments to named parameter slots and raises the TypeError the
 * interpreter itself would raise when they do not fit. The vectorcall-shaped bind_call does the
 * work; the pybind11 overload lays `*args` and `**kwargs` out in that shape first, and
 * bind_arguments builds the parameter list from `Param`s and fills unbound slots with their
 * defaults.
 */
#include "qvx/arguments.hpp"

#include <string>

namespace qvx {

// The checks run in the interpreter's order: keywords (unknown, given
// twice), then too many positional arguments, then missing ones.
bool bind_call(const char* fname, const char* const* params, int nparams, int required,
               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  // Slots past `nargs` start empty; extra positional values are not stored here but refused after
  // the keywords are checked.
  for (int p = 0; p < nparams; ++p) out[p] = p < nargs ? args[p] : nullptr;
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t j = 0; j < nkw; ++j) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, j);
    int idx = -1;
    for (int p = 0; p < nparams && idx < 0; ++p)
      if (PyUnicode_CompareWithASCIIString(key, params[p]) == 0) idx = p;
    if (idx < 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
      return false;
    }
    if (out[idx] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, params[idx]);
      return false;
    }
    // Keyword values follow the positional ones in `args`, in the order of `kwnames`.
    out[idx] = args[nargs + j];
  }
  if (nargs > nparams) {
    const char* verb = nargs == 1 ? "was" : "were";
    // With no optional parameters the message gives one count, otherwise a range; "was" or "were"
    // follows the number given, not the number taken.
    if (required == nparams) {
      PyErr_Format(PyExc_TypeError, "%s() takes %d positional argument%s but %zd %s given", fname, nparams,
                   nparams == 1 ? "" : "s", nargs, verb);
    } else {
      PyErr_Format(PyExc_TypeError, "%s() takes from %d to %d positional arguments but %zd %s given", fname,
                   required, nparams, nargs, verb);
    }
    return false;
  }
  int missing = 0;
  // Only the first `required` slots are checked, so parameters without a default must come before
  // those with one.
  for (int p = 0; p < required; ++p) missing += out[p] == nullptr;
  if (missing > 0) {
    std::string names;
    int listed = 0;
    for (int p = 0; p < required; ++p) {
      if (out[p] != nullptr) continue;
      // With 'a', 'b' and 'c' missing this makes "'a', 'b', and 'c'"; with two missing, "'a' and
      // 'b'".
      if (listed > 0) names += listed + 1 < missing ? ", " : (missing > 2 ? ", and " : " and ");
      names += std::string("'") + params[p] + "'";
      ++listed;
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %d required positional argument%s: %s", fname, missing,
                 missing == 1 ? "" : "s", names.c_str());
    return false;
  }
  return true;
}

void bind_call(const char* fname, const char* const* params, int nparams, int required, const py::args& args,
               const py::kwargs& kwargs, PyObject** out) {
  // Lay the call out as a vectorcall: positional values, then keyword values.
  std::vector<PyObject*> flat;
  flat.reserve(args.size() + kwargs.size());
  for (py::handle a : args) flat.push_back(a.ptr());
  py::tuple kwnames(kwargs.size());
  size_t j = 0;
  for (auto item : kwargs) {
    kwnames[j++] = item.first;
    flat.push_back(item.second.ptr());
  }
  if (!bind_call(fname, params, nparams, required, flat.data(), static_cast<Py_ssize_t>(args.size()),
                 kwargs.size() ? kwnames.ptr() : nullptr, out))
    throw py::error_already_set();
}

std::vector<py::object> bind_arguments(const char* fname, const py::args& args, const py::kwargs& kwargs,
                                       std::initializer_list<Param> params) {
  std::vector<const char*> names;
  int required = 0;
  for (const Param& p : params) {
    names.push_back(p.name);
    // A `Param` whose `default_value` is empty counts as required.
    if (!p.default_value) ++required;
  }
  std::vector<PyObject*> out(names.size());
  bind_call(fname, names.data(), static_cast<int>(names.size()), required, args, kwargs, out.data());
  std::vector<py::object> values;
  values.reserve(names.size());
  size_t i = 0;
  for (const Param& p : params) {
    // A bound value is borrowed from the caller's arguments; an unbound optional slot takes the
    // parameter's default.
    values.push_back(out[i] ? py::reinterpret_borrow<py::object>(out[i]) : p.default_value);
    ++i;
  }
  return values;
}

}  // namespace qvx
