// Cluster tools: a "kubectl port-forward" child run by a background thread
// that relays the child's error output to the log, and short random ids.
//
// The forwarder's thread spends its life waiting for the child's output and
// for its end. It runs as one of the package's registered threads and waits
// only at their rest points (short sleeps between looks at the pipes), so an
// interpreter exit parks it there instead of unwinding it.
#include <qvx/support.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

qvx::LazyModule g_self("quillavex_core.utils.cluster_tools");
qvx::LazyModule g_builtins("builtins");
qvx::LazyModule g_os("os");
qvx::LazyModule g_subprocess("subprocess");
qvx::LazyModule g_threading("threading");

// The forward listens on the loopback interface only: what it reaches in the
// cluster (the job controller, simulators) is not offered to the network.
constexpr const char* kAddressOption = "--address=127.0.0.1";
constexpr const char* kChildAttr = "_child";

// ---------------------------------------------------------------------------
// The child, as C++ sees it
// ---------------------------------------------------------------------------

// A process descriptor of the child, opened while the child surely exists
// (nobody has reaped it yet). Signals sent through it can never reach another
// process that later gets the same process number. -1 where the system has
// no process descriptors; the plain process number is used then.
struct ChildHandle {
  pid_t pid = -1;
  int pidfd = -1;

  explicit ChildHandle(pid_t p) : pid(p) {
#ifdef SYS_pidfd_open
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, p, 0));
    if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
#endif
  }
  ~ChildHandle() {
    if (pidfd >= 0) ::close(pidfd);
  }
  ChildHandle(const ChildHandle&) = delete;
  ChildHandle& operator=(const ChildHandle&) = delete;

  // SIGKILL through the descriptor. False when there is no descriptor, so the
  // caller falls back to the child-process handle's own signal.
  bool kill() const {
#ifdef SYS_pidfd_send_signal
    if (pidfd >= 0) {
      // ESRCH: already reaped, nothing to do.
      ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
      return true;
    }
#endif
    return false;
  }

  // True once the child has ended, without reaping it (the child-process
  // handle reaps it and keeps its exit code); also true when somebody else
  // has reaped it already. Never blocks.
  bool exited() const {
    for (;;) {
      siginfo_t info{};
      int rc;
#ifdef P_PIDFD
      if (pidfd >= 0) rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOWAIT | WNOHANG);
      else
#endif
        rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG);
      if (rc == 0) return info.si_pid != 0;
      if (errno != EINTR) return true;
    }
  }
};

using ChildPtr = std::shared_ptr<ChildHandle>;

py::object child_capsule(ChildPtr child) {
  return py::capsule(new ChildPtr(std::move(child)), "quillavex_core.utils.cluster_tools.child",
                     [](PyObject* cap) {
                       delete static_cast<ChildPtr*>(
                           PyCapsule_GetPointer(cap, "quillavex_core.utils.cluster_tools.child"));
                     });
}

ChildPtr child_of(py::handle self) {
  py::object cap = py::reinterpret_borrow<py::object>(self).attr("__dict__").attr("get")(kChildAttr);
  if (cap.is_none()) return nullptr;
  void* p = PyCapsule_GetPointer(cap.ptr(), "quillavex_core.utils.cluster_tools.child");
  if (p == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  return *static_cast<ChildPtr*>(p);
}

// ---------------------------------------------------------------------------
// Waiting at rest points
// ---------------------------------------------------------------------------

// Pauses between two looks at the child while nothing happens: short at
// first, longer while it stays quiet.
constexpr double kFirstPause = 0.001;
constexpr double kLongestPause = 0.02;

// Waits until `ready()` (plain system calls, never blocking) is true, in
// sleeps that are rest points of the thread.
template <class F>
void wait_until(F&& ready) {
  double pause = kFirstPause;
  while (!ready()) {
    qvx::sleep(pause);
    pause = std::min(pause * 2, kLongestPause);
  }
}

// Both output pipes of the child. Standard error is split into lines for the
// log; standard output is read and dropped, so the child never blocks on a
// full pipe.
struct OutputPipes {
  int err_fd;
  int out_fd;
  std::string pending;             // error output after the last line end
  std::vector<std::string> lines;  // complete lines read, not yet logged
  bool err_open = true;
  bool out_open = true;

  bool open() const { return err_open || out_open; }

  // Reads what the pipes hold now, without waiting. True when a line is
  // complete or both pipes are at end of file (at end of file the unfinished
  // last line counts as a line).
  bool read_ready() {
    char buf[65536];
    while (open() && lines.empty()) {
      pollfd fds[2];
      nfds_t n = 0;
      if (err_open) fds[n++] = {err_fd, POLLIN, 0};
      if (out_open) fds[n++] = {out_fd, POLLIN, 0};
      int ready = ::poll(fds, n, 0);
      if (ready < 0) {
        if (errno == EINTR) continue;
        err_open = out_open = false;  // nothing sensible left to wait for
        break;
      }
      if (ready == 0) return false;
      for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        bool eof = got <= 0;
        if (fds[i].fd == out_fd) {
          if (eof) out_open = false;
          continue;
        }
        if (eof) {
          err_open = false;
          if (!pending.empty()) lines.push_back(std::move(pending));
          pending.clear();
          continue;
        }
        pending.append(buf, static_cast<size_t>(got));
        size_t start = 0;
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
          lines.push_back(pending.substr(start, nl + 1 - start));
        pending.erase(0, start);
      }
    }
    return true;
  }
};

// Calls `fn(arg)` with plain pointers and consumes `arg`: code on the
// forwarder's thread owns no Python object while the call may wait (a log
// handler's or the console's write).
void call_consuming(PyObject* fn, PyObject* arg) {
  PyObject* result = fn ? PyObject_CallFunctionObjArgs(fn, arg, nullptr) : nullptr;
  Py_XDECREF(fn);
  Py_DECREF(arg);
  if (result == nullptr) throw py::error_already_set();
  Py_DECREF(result);
}

PyObject* logger_method(const char* level) {
  PyObject* logger = PyObject_GetAttrString(g_self.get().ptr(), "logger");
  if (logger == nullptr) return nullptr;
  PyObject* method = PyObject_GetAttrString(logger, level);
  Py_DECREF(logger);
  return method;
}

// Logs each line at error level: decoded as UTF-8 (undecodable bytes
// replaced), stripped of surrounding white space, no prefix.
void log_lines(std::vector<std::string>& lines) {
  for (const std::string& raw : lines) {
    PyObject* decoded = PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "replace");
    if (decoded == nullptr) throw py::error_already_set();
    PyObject* text = PyObject_CallMethod(decoded, "strip", nullptr);
    Py_DECREF(decoded);
    if (text == nullptr) throw py::error_already_set();
    call_consuming(logger_method("error"), text);
  }
  lines.clear();
}

// ---------------------------------------------------------------------------
// PortForwarder
// ---------------------------------------------------------------------------

void forwarder_init(py::object self, py::object service_name, py::object remote_port, py::object local_port,
                    py::object namespace_) {
  g_threading.attr("Thread").attr("__init__")(self);
  self.attr("service_name") = service_name;
  self.attr("namespace") = namespace_;
  self.attr("remote_port") = remote_port;
  self.attr("local_port") = py::bool_(local_port) ? local_port : remote_port;
  self.attr("daemon") = py::bool_(true);
  self.attr("stop_event") = g_threading.attr("Event")();
  self.attr("_stop_requested") = py::bool_(false);
}

py::list command_line(py::handle self) {
  py::object obj = py::reinterpret_borrow<py::object>(self);
  py::list args;
  args.append("kubectl");
  args.append("port-forward");
  args.append(kAddressOption);
  args.append(obj.attr("service_name"));
  args.append(py::str(obj.attr("local_port")) + py::str(":") + py::str(obj.attr("remote_port")));
  py::object ns = obj.attr("namespace");
  if (!ns.is_none() && py::bool_(ns)) {
    args.append("-n");
    args.append(ns);
  }
  return args;
}

void kill_child(py::handle self) {
  py::object process = py::reinterpret_borrow<py::object>(self).attr("process");
  ChildPtr child = child_of(self);
  // Without a process descriptor the handle's own signal is used: it sends
  // nothing once the child has been reaped.
  if (!child || !child->kill()) process.attr("send_signal")(SIGKILL);
}

bool stop_requested(py::handle self) {
  return py::bool_(py::reinterpret_borrow<py::object>(self).attr("_stop_requested"));
}

// Logs the command line and starts the child; gives its pipes' descriptors.
// The log line and the start of the child may wait (a handler's write, the
// child's exec): only plain pointers are held across them.
ChildPtr start_child(py::handle self, int& err_fd, int& out_fd) {
  PyObject* line;
  PyObject* popen;
  PyObject* call_args;
  PyObject* call_kwargs;
  {
    // Everything is made before the first wait, and handed over to plain
    // pointers only once all of it is there.
    py::object obj = py::reinterpret_borrow<py::object>(self);
    py::list args = command_line(self);
    py::str text = py::str("Starting port forwarding: '") + py::str(" ").attr("join")(args) +
                   py::str("' (port remote: ") + py::str(obj.attr("remote_port")) + py::str(" -> port local: ") +
                   py::str(obj.attr("local_port")) + py::str(")");
    py::object pipe = g_subprocess.attr("PIPE");
    py::dict kw;
    kw["stdout"] = pipe;
    kw["stderr"] = pipe;
    py::object start = g_subprocess.attr("Popen");
    py::tuple positional = py::make_tuple(args);
    line = text.release().ptr();
    popen = start.release().ptr();
    call_args = positional.release().ptr();
    call_kwargs = kw.release().ptr();
  }
  try {
    call_consuming(logger_method("debug"), line);
  } QVX_RETHROW_UNWIND catch (...) {
    Py_DECREF(popen);
    Py_DECREF(call_args);
    Py_DECREF(call_kwargs);
    throw;
  }
  PyObject* started = PyObject_Call(popen, call_args, call_kwargs);
  Py_DECREF(popen);
  Py_DECREF(call_args);
  Py_DECREF(call_kwargs);
  if (started == nullptr) throw py::error_already_set();
  py::object process = py::reinterpret_steal<py::object>(started);
  py::object obj = py::reinterpret_borrow<py::object>(self);
  obj.attr("process") = process;
  auto child = std::make_shared<ChildHandle>(process.attr("pid").cast<pid_t>());
  obj.attr(kChildAttr) = child_capsule(child);
  err_fd = process.attr("stderr").attr("fileno")().cast<int>();
  out_fd = process.attr("stdout").attr("fileno")().cast<int>();
  // A stop that came while the child was being started finds `process`
  // now, or is seen here: either way the child is killed.
  if (stop_requested(self)) kill_child(self);
  return child;
}

// The child's exit code, once it has ended: the handle reaps it (or has
// already, in `stop`) and both see the same code. Closing a pipe and reaping
// give up the GIL: only plain pointers are held meanwhile.
py::object finish_child(py::handle self) {
  PyObject* process = PyObject_GetAttrString(self.ptr(), "process");
  if (process == nullptr) throw py::error_already_set();
  for (const char* name : {"stderr", "stdout"}) {
    PyObject* pipe = PyObject_GetAttrString(process, name);
    PyObject* closed = pipe ? PyObject_CallMethod(pipe, "close", nullptr) : nullptr;
    Py_XDECREF(pipe);
    if (closed == nullptr) {
      Py_DECREF(process);
      throw py::error_already_set();
    }
    Py_DECREF(closed);
  }
  PyObject* code = PyObject_CallMethod(process, "wait", nullptr);
  Py_DECREF(process);
  if (code == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(code);
}

// Steps up to the child's end. Raises the general error for a non-zero
// exit code.
void forward(py::handle self) {
  if (stop_requested(self)) return;  // stopped before it started
  int err_fd = -1, out_fd = -1;
  ChildPtr child = start_child(self, err_fd, out_fd);
  OutputPipes pipes{err_fd, out_fd};
  while (pipes.open()) {
    wait_until([&] { return pipes.read_ready(); });
    if (!pipes.lines.empty()) log_lines(pipes.lines);
  }
  wait_until([&] { return child->exited(); });
  py::object code = finish_child(self);
  if (!code.equal(py::int_(0))) qvx::raise_general("Port forwarding exited with code " + qvx::str_of(code));
}

void set_stop_event(py::handle self) {
  PyObject* event = PyObject_GetAttrString(self.ptr(), "stop_event");
  PyObject* done = event ? PyObject_CallMethod(event, "set", nullptr) : nullptr;
  Py_XDECREF(event);
  if (done == nullptr) throw py::error_already_set();
  Py_DECREF(done);
}

// The thread's work. `self` is borrowed and the failure text is a plain
// pointer.
void relay(py::handle self) {
  PyObject* failure = nullptr;
  try {
    forward(self);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) {
      set_stop_event(self);  // ended all the same
      throw;
    }
    failure = PyUnicode_FromFormat("Error while port forwarding: %S", e.value().ptr());
  } catch (py::builtin_exception& e) {
    py::error_already_set pe = qvx::as_python_error(e);
    failure = PyUnicode_FromFormat("Error while port forwarding: %S", pe.value().ptr());
  }
  try {
    if (failure != nullptr) call_consuming(PyObject_GetAttrString(g_builtins.get().ptr(), "print"), failure);
    else if (PyErr_Occurred()) throw py::error_already_set();
  } QVX_RETHROW_UNWIND catch (...) {
    set_stop_event(self);
    throw;
  }
  set_stop_event(self);
}

// The thread body: the relay runs as a registered thread of the package (a
// daemon one when the thread is a daemon), so the interpreter's exit waits
// until it rests and parks it there.
void forwarder_run(py::handle self) {
  const bool daemon = py::bool_(py::reinterpret_borrow<py::object>(self).attr("daemon"));
  qvx::run_as_registered([self]() { relay(self); }, daemon);
}

void forwarder_stop(py::handle self) {
  py::object obj = py::reinterpret_borrow<py::object>(self);
  // Seen by a thread that has not started its child yet: it starts none.
  obj.attr("_stop_requested") = py::bool_(true);
  if (!py::hasattr(obj, "process")) return;
  kill_child(self);
  obj.attr("process").attr("wait")();
}

// ---------------------------------------------------------------------------
// random_id
// ---------------------------------------------------------------------------

py::object random_id(py::object length) {
  Py_ssize_t n = PyNumber_AsSsize_t(length.ptr(), PyExc_OverflowError);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  // Enough whole bytes for `length` digits (an odd length too), cut to size;
  // a negative length is refused by the random source itself.
  py::object bytes = g_os.attr("urandom")(n < 0 ? n : (n + 1) / 2);
  py::str hex = bytes.attr("hex")();
  return hex[py::slice(0, n, 1)];
}

}  // namespace

PYBIND11_MODULE(cluster_tools, m) {
  m.doc() = "Port forwarding into the cluster through a \"kubectl\" child, and short random ids.";
  qvx::module_logger(m);

  qvx::ClassBuilder(m, "PortForwarder")
      .base(g_threading.attr("Thread"))
      .doc("A background thread that runs one \"kubectl port-forward\" child, making a port of a\n"
           "cluster resource reachable on the loopback interface, and logs the child's error\n"
           "output until the child ends. `stop_event` is set when the thread is done.")
      .method("__init__", &forwarder_init, py::arg("service_name"), py::arg("remote_port"),
              py::arg("local_port") = py::none(), py::arg("namespace") = py::none())
      .method("run", &forwarder_run,
              "Starts the child, logs its error lines, and reports a non-zero exit on standard output.")
      .method("stop", &forwarder_stop,
              "Kills the child (SIGKILL) and waits until it has ended. Before the thread has\n"
              "started its child, makes sure none is started.")
      .finish();

  qvx::def(m, "random_id", &random_id, py::arg("length") = 6,
           "Returns `length` random lower-case hexadecimal digits from a secure source.");
}
