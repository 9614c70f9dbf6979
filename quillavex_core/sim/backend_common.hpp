// What the simulator backends share: the start of every backend's
// constructor, the splitting of a streamed log into whole lines, the thread
// that copies it, and what a simulator that ended leaves behind (the last
// lines of its output).
#pragma once

#include <qvx/support.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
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

// ---------------------------------------------------------------------------
// A stop that comes while the start waits on the platform
// ---------------------------------------------------------------------------
//
// A start waits on the platform (a container's create and start, a Pod's
// create) for as long as the platform takes, and a stop may come from
// another thread meanwhile. Such a stop has nothing to stop yet and must not
// wait for the platform either: it is remembered (`_stop_requested`), the
// simulator is left stopping, and the start, once the platform has answered,
// hands what it made to the object and stops it through the object's own
// `stop`. A stop that comes before the start makes the start fail with
// nothing made.
//
// The two flags live in the instance's __dict__. Each step below reads and
// writes them through dictionary calls that run no Python code and never
// give up the GIL, so every step is one step for the other threads: a start
// and a stop cannot both miss each other.

inline constexpr char kStartUnderWay[] = "_start_under_way";
inline constexpr char kStopRequested[] = "_stop_requested";

inline py::object instance_dict(py::handle self) { return qvx::steal(PyObject_GenericGetDict(self.ptr(), nullptr)); }

inline bool flag_in(py::handle dict, const char* name) {
  return PyDict_GetItemString(dict.ptr(), name) == Py_True;
}

inline void set_flag_in(py::handle dict, const char* name, bool on) {
  if (PyDict_SetItemString(dict.ptr(), name, on ? Py_True : Py_False) < 0) throw py::error_already_set();
}

// A flag of any backend: false for one that has no such flag, or no
// __dict__ at all (a backend of the user's own).
inline bool flag_of(py::handle self, const char* name) {
  PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
  if (dict == nullptr) {
    PyErr_Clear();
    return false;
  }
  return flag_in(py::reinterpret_steal<py::object>(dict), name);
}

// Whether a stop was asked of the simulator (at any time so far).
inline bool stop_requested(py::handle self) { return flag_of(self, kStopRequested); }

// Whether a start is waiting on the platform now.
inline bool start_under_way(py::handle self) { return flag_of(self, kStartUnderWay); }

// Whether a start has asked the platform for the simulator (at any time so
// far): it has its flag, set or cleared.
inline bool start_began(py::handle self) {
  PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
  if (dict == nullptr) {
    PyErr_Clear();
    return false;
  }
  return PyDict_GetItemString(py::reinterpret_steal<py::object>(dict).ptr(), kStartUnderWay) != nullptr;
}

// Runs `body`, and `cleanup` when an error outside Exception ends it (a
// KeyboardInterrupt or SystemExit: a Ctrl-C, or a runtime's SIGTERM handler,
// which may come at any moment, also between the platform's answer and the
// moment the backend keeps what it made). The error then goes on untouched;
// it is the error being handled while `cleanup` runs, so a second interrupt
// there carries it as its context. Errors of Exception are the body's own
// to handle and pass through as they are.
template <class Body, class Cleanup>
auto cleanup_on_interrupt(Body&& body, Cleanup&& cleanup) -> decltype(body()) {
  try {
    return body();
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_Exception)) throw;
    {
      qvx::HandlingScope scope(e.value());
      cleanup();
    }
    throw;
  }
}

// "[sim id] ", how a backend's log lines and errors begin.
inline std::string tag(py::handle self) { return "[" + qvx::str_of(self.attr("id")) + "] "; }

// ---------------------------------------------------------------------------
// A request that makes something on the platform
// ---------------------------------------------------------------------------
//
// A container's or a Pod's create is never left halfway: once it is sent,
// the platform makes what it asked for whatever becomes of the caller. An
// interrupt that comes while it waits for the answer would otherwise leave
// the caller not knowing, and a removal by name sent then may come before
// the platform has made it ("not found"), after which the platform makes it
// all the same. So the request runs out of reach of signal handlers (on the
// main thread, on a helper while the caller runs the handlers), and an
// interrupt they raise is held until the request has its answer, which the
// request's own time limit bounds; the caller's clean-up then removes what it
// made, by its name. A second interrupt stops that wait (see call_held).
//
// `kCreateUnanswered` (in the instance's __dict__) is true from the moment the
// request is sent until the platform's answer (what it made, or its refusal)
// is in. It stays true when the request ended without an answer (a time-out,
// a lost connection) or the wait for it ran out or was stopped: what the
// platform makes of it is unknown then, and a removal that finds nothing
// does not show that nothing was made, until the create's time limit has
// passed (`nothing_made`).

inline constexpr char kCreateUnanswered[] = "create_unanswered";

// Whether the outcome of the last create is unknown (see above).
inline bool create_unanswered(py::handle self) { return flag_of(self, kCreateUnanswered); }

// What a held wait says (through the module's `logger`, at warning level)
// when it is interrupted: `awaited()` names what it waits for ("the Docker
// Engine's answer to the create of container sim-1"), and `left()` what may
// be left when a second interrupt stops the wait, with the command that
// removes it (none, or empty: nothing to name there). Lines begin with `tag`.
struct HeldWait {
  py::object logger;
  std::string tag;
  std::function<std::string()> awaited;
  std::function<std::string()> left;
};

// A `left` that names the same thing whenever it is asked.
inline std::function<std::string()> always(std::string text) {
  return [text = std::move(text)] { return text; };
}

// Whole seconds, rounded up: how the time a wait may still take is told.
inline std::string whole_seconds(double seconds) {
  return std::to_string(static_cast<long long>(std::ceil(std::max(0.0, seconds))));
}

// A bound as it was given: whole seconds as a whole number ("180"), any
// other as Python writes the number ("0.4").
inline std::string seconds_as_given(double seconds) {
  if (std::isfinite(seconds) && seconds == std::floor(seconds) && std::fabs(seconds) < 1e15) {
    return std::to_string(static_cast<long long>(seconds));
  }
  return qvx::str_of(py::float_(seconds));
}

// Runs `request()` (a call to the platform bounded by `seconds`, all its
// tries included) so that it is never left halfway by one interrupt: an
// interrupt that comes meanwhile is held until the request has ended, and
// raised then instead of its result or error (that error kept as its
// context). The first interrupt says at once what the program waits for
// and for how long at most; a second one stops the wait (the request goes
// on, on its own) and names what may be left (see HeldWait). A wait of a
// shutdown waits at most until the shutdown's deadline, and after a second
// interrupt only a moment (qvx::UnsignalledLimit::platform). A wait that
// runs out raises a TimeoutError that names what it waited for; the
// request's outcome is unknown then. `request` holds what it uses: it may
// outlive the call. It may take the flag that turns true once the caller
// no longer waits for it (`const std::atomic<bool>&`).
// `waited`, when given, is set to how long a wait that ran out waited.
template <class Request>
py::object call_held(double seconds, HeldWait wait, Request request, double* waited = nullptr) {
  auto told = std::make_shared<HeldWait>(std::move(wait));
  qvx::UnsignalledLimit limit{seconds, [told, waited, seconds](double spent) {
                                if (waited != nullptr) *waited = spent;
                                // A shutdown's deadline (or a second interrupt before) cut it short.
                                if (spent < seconds) {
                                  return py::handle(PyExc_TimeoutError)(
                                      "gave up waiting for " + told->awaited() +
                                      ": the clean-up after an interrupt has no time left for it");
                                }
                                return py::handle(PyExc_TimeoutError)("timed out after " +
                                                                      qvx::str_of(py::float_(spent)) +
                                                                      " s waiting for " + told->awaited());
                              }};
  limit.hold = true;
  limit.platform = true;
  limit.on_held = [told](double left) {
    told->logger.attr("warning")(told->tag + "Interrupted: waiting at most " + whole_seconds(left) + " s more for " +
                                 told->awaited() + "; press Ctrl-C again to stop waiting");
  };
  limit.on_forced = [told] {
    const std::string left = told->left ? told->left() : "";
    told->logger.attr("warning")(told->tag + "Stopped waiting for " + told->awaited() +
                                 (left.empty() ? "" : ": " + left));
  };
  return qvx::call_unsignalled(
      [request](const std::atomic<bool>& stop) -> py::object {
        if constexpr (std::is_invocable_v<const Request&, const std::atomic<bool>&>) {
          return request(stop);
        } else {
          return request();
        }
      },
      std::move(limit));
}

// The monotonic time (in the instance's __dict__) after which the last
// create, answered or not, has surely ended: its bound and the held wait's
// grace after it was sent.
inline constexpr char kCreateEnds[] = "_create_ends";

inline double monotonic_now() { return qvx::import_attr("time", "monotonic")().cast<double>(); }

// A removal by name found nothing while the create has had no answer. That
// shows that nothing was made once the create has surely ended (its time
// limit has passed): the platform makes nothing of a request that ended
// unanswered that long ago. Then the create counts as answered, the log
// says so (once: the flag stays cleared), and true is returned. `what`
// names what was not found ("container sim-1").
inline bool nothing_made(py::handle self, py::handle logger, const std::string& what) {
  py::object dict = instance_dict(self);
  PyObject* ends = PyDict_GetItemString(dict.ptr(), kCreateEnds);  // borrowed
  if (ends == nullptr || !PyFloat_Check(ends) || monotonic_now() < PyFloat_AS_DOUBLE(ends)) return false;
  set_flag_in(dict, kCreateUnanswered, false);
  logger.attr("info")(tag(self) + "No " + what + " was found after its create's time limit passed without an "
                      "answer: none was made");
  return true;
}

// Sends a create held as above: `request()` asks the platform and gives what
// it made, which `keep(made)` hands to the object at once (before a held
// interrupt is raised, also when the wait for it was stopped);
// `is_answer(err)` tells an error that is the platform's own answer (a
// refusal) from one of the transport. Its errors pass on as they are.
template <class Request, class IsAnswer, class Keep>
py::object create_held(py::handle self_handle, double seconds, HeldWait wait, Request request, IsAnswer is_answer,
                       Keep keep) {
  py::object self = py::reinterpret_borrow<py::object>(self_handle);
  py::object dict = instance_dict(self);
  set_flag_in(dict, kCreateUnanswered, true);
  py::float_ ends(monotonic_now() + seconds + qvx::kUnsignalledGraceSeconds);
  if (PyDict_SetItemString(dict.ptr(), kCreateEnds, ends.ptr()) < 0) throw py::error_already_set();
  return call_held(seconds, std::move(wait), [self, request, is_answer, keep] {
    py::object made;
    try {
      made = request();
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_Exception) && is_answer(e.value())) {
        set_flag_in(instance_dict(self), kCreateUnanswered, false);
      }
      throw;
    }
    set_flag_in(instance_dict(self), kCreateUnanswered, false);
    keep(made);
    return made;
  });
}

// ---------------------------------------------------------------------------
// A removal or stop that the platform did not answer
// ---------------------------------------------------------------------------
//
// A request that would remove or stop the simulator on the platform (a
// container's removal or stop, a Pod's delete) and had no answer (it timed
// out, lost its connection, or the wait for it ran out or was stopped) may
// still be under way, and the platform does not answer this simulator now.
// `kLeftUnanswered` (in the instance's __dict__) says so, from then until a
// later request has the platform's answer; the pool's stops that come in the
// same shutdown (qvx::shutting_down()) do not ask again, so the shutdown
// waits for each such request once, and what it may leave is named once.

inline constexpr char kLeftUnanswered[] = "_left_unanswered";

inline bool left_unanswered(py::handle self) { return flag_of(self, kLeftUnanswered); }

// Set by the pool on a backend whose stop it stopped waiting for, until that
// stop returns: in a shutdown it is not asked to stop again either.
inline constexpr char kStopNotReturned[] = "_stop_not_returned";

// Set by the pool on a backend whose stop is under way (on any thread), from
// the moment it is asked until it returns: the simulator stays in the pool
// meanwhile, and a later stop waits for that one instead of asking again.
inline constexpr char kStopInFlight[] = "_stop_in_flight";

// Set by the pool on a backend that a stop of a shutdown did not ask again
// (the platform had not answered its last removal or stop), until one asks.
inline constexpr char kNotAskedAgain[] = "_not_asked_again";

// Sets a flag on a backend that has a __dict__ (any other keeps none).
inline void set_flag_of(py::handle self, const char* name, bool on) {
  PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
  if (dict == nullptr) {
    PyErr_Clear();
    return;
  }
  set_flag_in(py::reinterpret_steal<py::object>(dict), name, on);
}

inline constexpr char kLeftNamed[] = "_left_named";

// An answer lets what may be left be named again.
inline void mark_unanswered(py::handle self, bool on) {
  set_flag_of(self, kLeftUnanswered, on);
  if (!on) set_flag_of(self, kLeftNamed, false);
}

// What may be left of the simulator and the command that removes it, as a
// line names it: `left`, unless a line of the same shutdown named it before
// (a wait's second interrupt included); then empty. A request that has the
// platform's answer lets it be named again.
inline std::string name_left_once(py::handle self, const std::string& left) {
  PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
  if (dict == nullptr) {
    PyErr_Clear();
    return left;
  }
  py::object own = py::reinterpret_steal<py::object>(dict);
  const bool named = flag_in(own, kLeftNamed);
  set_flag_in(own, kLeftNamed, true);
  return named && qvx::shutting_down() ? "" : left;
}

// Sends a removal or stop held as a create is (call_held), keeping what the
// platform answered: `is_answer(err)` tells an error that is the platform's
// own answer (a refusal, "not found") from one of the transport. A request
// without an answer marks the simulator (see above), one with an answer,
// also a late one after the wait for it was given up, clears the mark. Its
// errors and the wait's pass on as they are.
template <class Request, class IsAnswer>
py::object remove_held(py::handle self_handle, double seconds, HeldWait wait, Request request, IsAnswer is_answer) {
  py::object self = py::reinterpret_borrow<py::object>(self_handle);
  auto sent = std::make_shared<bool>(false);
  auto ended = std::make_shared<bool>(false);
  try {
    return call_held(seconds, std::move(wait), [self, request, is_answer, sent, ended] {
      *sent = true;
      try {
        py::object answer = request();
        *ended = true;
        mark_unanswered(self, false);
        return answer;
      } catch (py::error_already_set& e) {
        *ended = true;
        if (e.matches(PyExc_Exception)) mark_unanswered(self, !is_answer(e.value()));
        throw;
      }
    });
  } catch (py::error_already_set&) {
    // The wait ran out, or a second interrupt stopped it. A request never
    // sent (an interrupt came before it could be) was not left unanswered:
    // a later stop asks.
    if (*sent && !*ended) mark_unanswered(self, true);
    throw;
  }
}

// What every backend's stop does first, once it has marked the simulator
// stopping: the stop is asked (remembered), and true when a start is under
// way, which then stops the simulator itself once the platform has answered
// (told in the log), so the stop has nothing more to do now.
inline bool stop_left_to_start(py::handle self, py::handle logger) {
  py::object dict = instance_dict(self);
  set_flag_in(dict, kStopRequested, true);
  if (!flag_in(dict, kStartUnderWay)) return false;
  logger.attr("info")(tag(self) +
                      "Stop asked while the simulator is being started: its start stops it once the platform "
                      "has answered");
  return true;
}

// Runs a backend's start. `make` asks the platform for the simulator and
// hands what it made to the object, so that the object's `stop` stops it.
// A stop that came first fails the start before `make` runs; one that came
// while `make` ran is carried out here once `make` has returned or failed.
// A failure of `make` passes on as it is; a start that a stop overtook fails
// with "[sim id] Stopped while it was being started".
template <class Make>
void start_unless_stopped(py::handle self, py::handle logger, Make&& make) {
  const std::string tag = qvx_backend::tag(self);
  {
    py::object dict = instance_dict(self);
    if (flag_in(dict, kStopRequested)) qvx::raise_general(tag + "Stopped before it was started");
    set_flag_in(dict, kStartUnderWay, true);
  }
  // The start has had the platform's answer: true when a stop came meanwhile.
  auto ends = [&] {
    py::object dict = instance_dict(self);
    set_flag_in(dict, kStartUnderWay, false);
    return flag_in(dict, kStopRequested);
  };
  // A failure of this stop leaves the simulator stopping, with what is to be
  // stopped known to the object, as any failed stop does.
  auto stop = [&] {
    logger.attr("info")(tag + "A stop was asked while the simulator was being started: stopping it now");
    qvx::catch_exception([&] { self.attr("stop")(); return 0; },
                         [&](py::object err) {
                           logger.attr("error")(tag + "Could not stop it after its start: " + qvx::str_of(err));
                           return 0;
                         });
  };
  try {
    make();
  } QVX_RETHROW_UNWIND catch (...) {
    if (ends()) stop();
    throw;
  }
  if (ends()) {
    stop();
    qvx::raise_general(tag + "Stopped while it was being started");
  }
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
