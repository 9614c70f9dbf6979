// What the simulator backends share: the start of every backend's
// constructor, the splitting of a streamed log into whole lines and the
// thread that copies it.
#pragma once

#include <qvx/support.hpp>

#include <string>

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
//
// Only the text a chunk adds is searched for newlines: a terminal's stream
// comes a byte at a time, and a long line must not be scanned again for each.
template <class OnLine>
std::string for_each_line(py::handle chunks, OnLine&& on_line) {
  py::object decoder =
      qvx::import_attr("codecs", "getincrementaldecoder")("utf-8")(py::arg("errors") = "replace");
  std::string buffer;
  auto append = [&](py::handle decoded) {
    std::size_t start = 0, from = buffer.size(), newline;
    buffer += qvx::utf8_of(decoded);
    while ((newline = buffer.find('\n', from)) != std::string::npos) {
      on_line(buffer.substr(start, newline - start));
      start = from = newline + 1;
    }
    buffer.erase(0, start);
  };
  for (py::handle chunk : chunks) append(decoder.attr("decode")(chunk));
  append(decoder.attr("decode")(py::bytes(), true));
  return buffer;
}

// Starts copying the simulator's log (`self._print_container_logs(*args)`) on
// a thread kept as `self.<attr>`. Not a background thread, whoever calls: it
// keeps the process alive until the log ends.
inline void start_log_copy(py::handle self, const char* attr, py::tuple args = py::tuple()) {
  py::object thread = qvx::import_attr("threading", "Thread")(
      py::arg("target") = self.attr("_print_container_logs"), py::arg("args") = args, py::arg("daemon") = false);
  self.attr(attr) = thread;
  thread.attr("start")();
}

}  // namespace qvx_backend
