// What the simulator backends share: the start of every backend's
// constructor, the splitting of a streamed log into whole lines, the thread
// that copies it, and what a simulator that ended leaves behind (the last
// lines of its output).
#pragma once

#include <qvx/support.hpp>

#include <deque>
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
// without its newline, to `on_line` as it completes.
//
// Only the text a chunk adds is searched for newlines: a terminal's stream
// comes a byte at a time, and a long line must not be scanned again for each.
template <class OnLine>
class LineSplitter {
 public:
  explicit LineSplitter(OnLine on_line)
      : decoder_(qvx::import_attr("codecs", "getincrementaldecoder")("utf-8")(py::arg("errors") = "replace")),
        on_line_(std::forward<OnLine>(on_line)) {}

  void feed(py::handle chunk) { append(decoder_.attr("decode")(chunk)); }

  // Ends the stream; returns the text after the last newline.
  std::string finish() {
    append(decoder_.attr("decode")(py::bytes(), true));
    return buffer_;
  }

 private:
  void append(py::handle decoded) {
    std::size_t start = 0, from = buffer_.size(), newline;
    buffer_ += qvx::utf8_of(decoded);
    while ((newline = buffer_.find('\n', from)) != std::string::npos) {
      on_line_(buffer_.substr(start, newline - start));
      start = from = newline + 1;
    }
    buffer_.erase(0, start);
  }

  py::object decoder_;
  OnLine on_line_;
  std::string buffer_;
};

// Splits every chunk of `chunks` into lines as above. Returns the text after
// the last newline.
template <class OnLine>
std::string for_each_line(py::handle chunks, OnLine&& on_line) {
  LineSplitter<OnLine&> lines(on_line);
  for (py::handle chunk : chunks) lines.feed(chunk);
  return lines.finish();
}

// True while the simulator is still coming up: the statuses before the
// pool's readiness wait has ended. Only then does the platform decide the
// status (a Pod's conditions, a container that has ended); later statuses
// belong to the pool.
inline bool coming_up(py::handle states, py::handle current) {
  for (const char* name : {"SIM_REQUESTED", "SIM_AWAIT_SCALE_OUT", "SIM_SCHEDULED", "SIM_CREATING", "SIM_INITIALIZING"}) {
    if (current.equal(states.attr(name))) return true;
  }
  return false;
}

// The last lines of a simulator's output, at most `keep` of them, as the
// backends keep them on the object (`last_output`) once it has ended. Blanks
// and carriage returns at a line's end are dropped.
class OutputTail {
 public:
  explicit OutputTail(std::size_t keep) : keep_(keep) {}

  void add(std::string line) {
    line.erase(line.find_last_not_of(" \t\r\n\f\v") + 1);
    if (keep_ == 0) return;
    if (lines_.size() == keep_) lines_.pop_front();
    lines_.push_back(std::move(line));
  }

  py::list to_list() const {
    py::list out;
    for (const auto& line : lines_) out.append(py::str(line));
    return out;
  }

 private:
  std::size_t keep_;
  std::deque<std::string> lines_;
};

// The number of output lines a backend keeps (its class's `last_output_lines`).
inline std::size_t output_lines_kept(py::handle self) {
  long n = PyLong_AsLong(self.attr("last_output_lines").ptr());
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  return n > 0 ? static_cast<std::size_t>(n) : 0;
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
