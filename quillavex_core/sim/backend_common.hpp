// What the simulator backends share: the start of every backend's
// constructor, and the splitting of a streamed log into whole lines.
#pragma once

#include <qvx/support.hpp>

#include <string>
#include <utility>

namespace qvx_backend {

// The constructor contract of every backend: `id` must be a text and `port`
// an integer (a bool is not one), refused before anything else; then the
// base constructor runs (through super() of the defining class `cls`), and
// `id`, the backend's own `section` of the target configuration and `port`
// are kept, in this order. Returns that section.
inline py::object begin_backend(py::handle cls, py::handle self, py::handle id, py::handle config,
                                const char* section, py::handle port) {
  if (!PyUnicode_Check(id.ptr())) qvx::raise_arg_type(id, "id", "str");
  if (!PyLong_Check(port.ptr()) || PyBool_Check(port.ptr())) qvx::raise_arg_type(port, "port", "int");
  qvx::import_attr("builtins", "super")(cls, self).attr("__init__")();
  py::object own = config.attr(section);
  self.attr("id") = id;
  self.attr("config") = own;
  self.attr("port") = port;
  return own;
}

// Decodes the byte chunks of a log stream incrementally (a character split
// across two chunks is joined; bytes that are not UTF-8 become replacement
// characters, so no output ends the stream) and hands each whole line,
// without its newline, to `on_line` as it completes. Returns the text after
// the last newline.
template <class OnLine>
std::string for_each_line(py::handle chunks, OnLine&& on_line) {
  py::object decoder =
      qvx::import_attr("codecs", "getincrementaldecoder")("utf-8")(py::arg("errors") = "replace");
  std::string buffer;
  auto flush = [&] {
    std::size_t newline;
    while ((newline = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      on_line(std::move(line));
    }
  };
  for (py::handle chunk : chunks) {
    buffer += qvx::utf8_of(decoder.attr("decode")(chunk));
    flush();
  }
  buffer += qvx::utf8_of(decoder.attr("decode")(py::bytes(), true));
  flush();
  return buffer;
}

}  // namespace qvx_backend
