#include "qvx/arguments.hpp"

#include <string>

namespace qvx {

std::vector<py::object> bind_arguments(const char* fname, const py::args& args, const py::kwargs& kwargs,
                                       std::initializer_list<Param> params) {
  const size_t n = params.size();
  size_t required = 0;
  for (const Param& p : params)
    if (!p.default_value) ++required;
  const size_t given = args.size();
  if (given > n) {
    std::string msg = std::string(fname) + "() takes ";
    if (required == n) {
      msg += std::to_string(n) + (n == 1 ? " positional argument" : " positional arguments");
    } else {
      msg += "from " + std::to_string(required) + " to " + std::to_string(n) + " positional arguments";
    }
    msg += " but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
    raise_type(msg);
  }

  std::vector<py::object> values;
  values.reserve(n);
  size_t matched_keywords = 0;
  std::vector<std::string> missing;
  size_t i = 0;
  for (const Param& p : params) {
    bool by_keyword = kwargs.contains(p.name);
    if (i < given) {
      if (by_keyword) raise_type(std::string(fname) + "() got multiple values for argument '" + p.name + "'");
      values.push_back(args[i]);
    } else if (by_keyword) {
      values.push_back(kwargs[p.name]);
      ++matched_keywords;
    } else if (p.default_value) {
      values.push_back(p.default_value);
    } else {
      missing.push_back(p.name);
      values.push_back(py::object());
    }
    ++i;
  }
  if (matched_keywords < kwargs.size()) {
    for (auto item : kwargs) {
      bool known = false;
      for (const Param& p : params) {
        if (py::str(item.first).equal(py::str(p.name))) known = true;
      }
      if (!known)
        raise_type(std::string(fname) + "() got an unexpected keyword argument '" + str_of(item.first) + "'");
    }
  }
  if (!missing.empty()) {
    std::string msg = std::string(fname) + "() missing " + std::to_string(missing.size()) + " required positional argument" +
                      (missing.size() == 1 ? "" : "s") + ": ";
    for (size_t j = 0; j < missing.size(); ++j) {
      if (j > 0) msg += (j + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
      msg += "'" + missing[j] + "'";
    }
    raise_type(msg);
  }
  return values;
}

}  // namespace qvx
