// Channel and error utilities around the gRPC library (imported by users as
// `grpc_util`): the package version carried by every error record, the
// channel and port probes, and the operations that describe the error being
// handled and send it to a client as an error record.
//
// This module and `quillavex_core.exceptions.quillavex_grpc_exception` load
// each other: each registers itself in sys.modules and defines its public
// names before it imports the other, so either may be imported first.
#include <qvx/arguments.hpp>
#include <qvx/channel_wait.hpp>
#include <qvx/fork.hpp>
#include <qvx/support.hpp>
#include <qvx/unpack.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <utility>
#include <vector>

namespace {

constexpr const char* kModule = "quillavex_core.utils.grpc";
constexpr const char* kRecordModule = "quillavex_core.exceptions.quillavex_grpc_exception";

qvx::LazyModule g_grpc("grpc");
qvx::LazyModule g_cygrpc("grpc._cython.cygrpc");
// The channel module, which grpc.insecure_channel imports on its first call.
qvx::LazyModule g_grpc_channel("grpc._channel");
qvx::LazyModule g_json("json");
qvx::LazyModule g_socket("socket");
qvx::LazyModule g_sys("sys");
qvx::LazyModule g_traceback("traceback");
qvx::LazyModule g_builtins("builtins");

// This module, kept for the life of the process (sys.modules holds it).
PyObject* g_self = nullptr;

// A module global, read at call time so that replacing it (a test's patch)
// takes effect, as it would for a Python module.
py::object global(const char* name) { return qvx::module_global(g_self, name); }

py::object type_of(PyObject* t) { return py::reinterpret_borrow<py::object>(t); }

// ---------------------------------------------------------------------------
// Package version
// ---------------------------------------------------------------------------

// The version of the installed distribution "quillavex-core", else of
// "quillavex-core-dev", else "0.0.0" (read from the installed metadata).
py::object package_version() {
  py::object metadata = py::module_::import("importlib.metadata");
  py::object not_found = metadata.attr("PackageNotFoundError");
  for (const char* name : {"quillavex-core", "quillavex-core-dev"}) {
    try {
      return metadata.attr("version")(name);
    } catch (py::error_already_set& e) {
      if (!e.matches(not_found)) throw;
    }
  }
  return py::str("0.0.0");
}

// ---------------------------------------------------------------------------
// Arguments
// ---------------------------------------------------------------------------

qvx::FunctionSpec spec_of(const char* name, const char* params, py::tuple defaults, py::object annotations) {
  qvx::FunctionSpec spec;
  spec.name = name;
  spec.module = kModule;
  spec.bind = false;
  spec.params = params;
  spec.defaults = std::move(defaults);
  spec.annotations = std::move(annotations);
  return spec;
}

void require_str(py::handle v, const char* arg) { qvx::require_exact(v, &PyUnicode_Type, arg, "str"); }
void require_int(py::handle v, const char* arg) { qvx::require_exact(v, &PyLong_Type, arg, "int"); }
void require_exception(py::handle v, const char* arg) {
  if (!qvx::is_instance(v, PyExc_Exception)) qvx::raise_arg_type(v, arg, "Exception");
}

// ---------------------------------------------------------------------------
// run
// ---------------------------------------------------------------------------

// def run(method, *args, **kwargs)
py::object run(py::args a, py::kwargs k) {
  py::object method;
  py::tuple rest;
  py::dict kwargs = py::reinterpret_steal<py::dict>(PyDict_Copy(k.ptr()));
  if (!kwargs) throw py::error_already_set();
  if (a.size() > 0) {
    if (kwargs.contains("method")) qvx::raise_type("run() got multiple values for argument 'method'");
    method = a[0];
    rest = a[py::slice(1, static_cast<Py_ssize_t>(a.size()), 1)];
  } else if (kwargs.contains("method")) {
    method = kwargs.attr("pop")("method");
    rest = py::tuple();
  } else {
    qvx::raise_type("run() missing 1 required positional argument: 'method'");
  }

  if (method.is_none()) {
    global("logger").attr("warning")("method is None, skipping");
    return py::none();
  }
  if (!PyCallable_Check(method.ptr())) {
    global("logger").attr("warning")("method is not callable: " + qvx::str_of(method) + ", skipping");
    return py::none();
  }
  return qvx::catch_exception([&]() -> py::object { return method(*rest, **kwargs); },
                              [](py::object err) -> py::object {
                                // Raised while `err` is being handled: it
                                // becomes the new error's context.
                                py::object record = global("QuillavexGrpcException").attr("from_exception")(err);
                                qvx::raise_instance(record);
                              });
}

// ---------------------------------------------------------------------------
// Channels and ports
// ---------------------------------------------------------------------------

// The options of every channel open_channel makes. The package's servers
// never compress, and a compressed response would be inflated whole in
// memory before its size is checked: a few hundred KiB from a simulator
// could grow its client by GiBs. So compressed messages are refused
// (status UNIMPLEMENTED), and since gRPC's refusal races with the message
// (a message that arrives with its header, or on a channel's later calls,
// can be inflated and delivered all the same), decompression is turned off
// too: a compressed message that gets past the refusal reaches the response
// parser as it was sent, and is never inflated.
py::list channel_options() {
  py::list options;
  options.append(py::make_tuple("grpc.compression_enabled_algorithms_bitset", 1));
  options.append(py::make_tuple("grpc.per_message_decompression", 0));
  return options;
}

// Waits until `channel` is ready, asking it to connect meanwhile, and raises
// grpc.FutureTimeoutError when `timeout` seconds pass first. The wait is
// made on the thread of open_channel's work, not with
// grpc.channel_ready_future, which watches from a thread of its own that
// stays inside gRPC's core for up to 200 ms after the channel is ready: a
// process forked then would leave its child's gRPC in the middle of that
// call. Each watch returns within 200 ms, so that a stop request ends the
// wait soon. A channel without gRPC's core channel (a stand-in) is waited
// for with channel_ready_future.
void wait_until_ready(py::handle channel, py::handle timeout, const std::atomic<bool>& stop) {
  py::object core = py::getattr(channel, "_channel", py::none());
  if (core.is_none() || !py::hasattr(core, "watch_connectivity_state") ||
      !py::hasattr(core, "check_connectivity_state")) {
    g_grpc.attr("channel_ready_future")(channel).attr("result")(py::arg("timeout") = timeout);
    return;
  }
  using std::chrono::duration;
  const py::object ready = g_cygrpc.attr("ConnectivityState").attr("ready");
  // Bounded so that the end stays within the clock's range (about 30 years).
  const double seconds = std::min(timeout.cast<double>(), 1e9);
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration<double>(seconds));
  py::object state = core.attr("check_connectivity_state")(true);
  while (!state.equal(ready) && !stop) {
    double left = duration<double>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) qvx::raise_instance(g_grpc.attr("FutureTimeoutError")());
    double epoch = duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    core.attr("watch_connectivity_state")(state, epoch + std::min(left, 0.2));
    // Where the wait runs on the thread that takes signals (while the
    // interpreter exits), a handler's error ends it here, between gRPC's calls.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    state = core.attr("check_connectivity_state")(true);
  }
}

// The channel of open_channel, made and waited for where no signal handler
// runs (gRPC's own Python code takes its channel's lock); given when it is
// ready (and open unless `keep_open` is false), closed otherwise.
py::object ready_channel(py::object address, py::object timeout, bool keep_open, const std::atomic<bool>& stop) {
  qvx::GrpcCall call;
  py::object channel = g_grpc.attr("insecure_channel")(address, py::arg("options") = channel_options());
  qvx::channel_opened(channel);
  try {
    wait_until_ready(channel, timeout, stop);
  } QVX_RETHROW_UNWIND catch (...) {
    // The channel of a failed attempt is not handed out; closing it stops its
    // connection attempts now rather than whenever it is collected. An error
    // of that close gives way to the wait's, an interrupt or exit request
    // does not.
    try {
      qvx::close_channel(channel);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
    throw;
  }
  // Stopped: the call that wanted it raises its handler's error instead.
  const bool stopped = stop;
  if (stopped || !keep_open) qvx::close_channel(channel);
  return stopped ? py::object(py::none()) : channel;
}

// def open_channel(address: str, timeout: int = 10, keep_open: bool = True) -> grpc.Channel
py::object open_channel(py::args a, py::kwargs k) {
  auto v = qvx::bind_arguments("open_channel", a, k,
                               {{"address"}, {"timeout", py::int_(10)}, {"keep_open", py::bool_(true)}});
  require_str(v[0], "address");
  require_int(v[1], "timeout");
  py::object address = v[0], timeout = v[1];
  const bool keep_open = py::bool_(v[2]);
  // What gRPC imports on a channel's first use is imported here, on the
  // calling thread: an import takes logging's module lock, which this thread
  // may have left held (a handler's error landing in its release) and which
  // then blocks every other thread.
  g_grpc_channel.get();
  qvx::GrpcCall call;
  // A helper held up all the same (by another lock of that kind) is not
  // waited for past the readiness bound and a grace.
  qvx::UnsignalledLimit limit{timeout.cast<double>(), [address, timeout](double) {
                                return g_grpc.attr("FutureTimeoutError")(
                                    qvx::channel_wait_timed_out(timeout, address) +
                                    " (the thread making the channel had not returned)");
                              }};
  return qvx::call_unsignalled(
      [address, timeout, keep_open](const std::atomic<bool>& stop) {
        return ready_channel(address, timeout, keep_open, stop);
      },
      std::move(limit),
      // A channel made although the call raised (a handler's error, its wait
      // given up).
      [keep_open](py::handle channel) {
        if (keep_open) qvx::close_channel(channel);
      });
}

// def is_channel_available(address: str, timeout: int = 1)
py::object is_channel_available(py::args a, py::kwargs k) {
  auto v = qvx::bind_arguments("is_channel_available", a, k, {{"address"}, {"timeout", py::int_(1)}});
  require_str(v[0], "address");
  require_int(v[1], "timeout");
  return qvx::catch_exception(
      [&]() -> py::object {
        global("open_channel")(v[0], v[1], false);
        return py::bool_(true);
      },
      [](py::object) -> py::object { return py::bool_(false); });
}

// def is_port_opened(address: str, timeout: int = 1)
py::object is_port_opened(py::args a, py::kwargs k) {
  auto v = qvx::bind_arguments("is_port_opened", a, k, {{"address"}, {"timeout", py::int_(1)}});
  require_str(v[0], "address");
  require_int(v[1], "timeout");
  py::object sock;
  auto close = [&]() {
    if (sock) sock.attr("close")();
  };
  py::object opened;
  try {
    opened = qvx::catch_exception(
        [&]() -> py::object {
          // host, port = address.split(":")
          auto parts = qvx::unpack(v[0].attr("split")(":"), 2);
          sock = g_socket.attr("socket")(g_socket.attr("AF_INET"), g_socket.attr("SOCK_STREAM"));
          sock.attr("settimeout")(v[1]);
          py::object port = g_builtins.attr("int")(parts[1]);
          sock.attr("connect")(py::make_tuple(parts[0], port));
          return py::bool_(true);
        },
        [](py::object) -> py::object { return py::bool_(false); });
  } QVX_RETHROW_UNWIND catch (...) {
    close();
    throw;
  }
  close();
  return opened;
}

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

// def get_exception_details(e: Exception) -> Tuple[str, str, str, str]
// Type and trace describe the error being handled; the message is str(e).
py::object get_exception_details(py::args a, py::kwargs k) {
  auto v = qvx::bind_arguments("get_exception_details", a, k, {{"e"}});
  require_exception(v[0], "e");
  py::tuple info = g_sys.attr("exc_info")();
  py::object name = info[0].attr("__name__");  // AttributeError when nothing is being handled
  py::str message(v[0]);
  py::object lines = g_traceback.attr("format_exception")(info[0], info[1], info[2]);
  py::object trace = py::str("").attr("join")(lines);
  return py::make_tuple(name, message, trace, global("quillavex_version"));
}

// The record travels in the call's status details, which gRPC sends as
// percent-encoded metadata and refuses past its metadata limit (8 KiB by
// default, counting the other metadata of the call too): a larger record
// would turn ABORTED into another status and be lost. The record is kept
// under this size on the wire.
constexpr Py_ssize_t kDetailsBudget = 7000;

// Bytes of a JSON text (ASCII, as the standard writer makes it by default) in
// the percent-encoded form gRPC sends: "%" becomes three characters.
Py_ssize_t wire_size(py::handle json_text) {
  Py_ssize_t percent = PyUnicode_Count(json_text.ptr(), py::str("%").ptr(), 0, PY_SSIZE_T_MAX);
  if (percent < 0) throw py::error_already_set();
  return PyUnicode_GET_LENGTH(json_text.ptr()) + 2 * percent;
}

Py_ssize_t encoded_size(py::handle value) { return wire_size(g_json.attr("dumps")(value)); }

// `text` with its middle cut so that `keep` of its characters remain (half
// from its start, half from its end), a marker in their place.
py::str cut_middle(const py::str& text, Py_ssize_t keep, const char* before, const char* after) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
  if (keep >= n) return text;
  Py_ssize_t tail = keep / 2;
  Py_ssize_t head = keep - tail;
  std::string marker = std::string(before) + "[... " + std::to_string(n - keep) +
                       " characters cut; the full error record is in the simulator's log ...]" + after;
  py::str start = text[py::slice(0, head, 1)];
  py::str end = text[py::slice(n - tail, n, 1)];
  return py::str(start + py::str(marker) + end);
}

// The largest number in [0, limit] for which `fits` holds, `fits` being
// monotone (keeping more characters never makes a text smaller); -1 when
// not even 0 fits.
template <class Fits>
Py_ssize_t largest_fitting(Py_ssize_t limit, Fits&& fits) {
  if (!fits(0)) return -1;
  Py_ssize_t lo = 0, hi = limit;
  while (lo < hi) {
    Py_ssize_t mid = lo + (hi - lo + 1) / 2;
    if (fits(mid)) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

// One text piece of a record member: a member is the concatenation of its
// pieces (the trace is its frames and its closing line).
struct Piece {
  size_t member;
  py::str text;
  const char* before;  // around the cut marker
  const char* after;
};

// Shortens the text members of `record` in place until its JSON text fits
// the budget. First only the middle of the trace's frames is cut (its
// closing line kept); when that is not enough, every text (frames, closing
// line, message, and if need be type and version) is cut to one common
// length, so a long message does not also cost the frames. Returns whether
// anything was cut.
bool shorten_record(py::dict record) {
  static const char* const keys[] = {"quillavex_version", "error_type", "error_message", "stack_trace"};
  std::vector<Piece> pieces;
  std::array<bool, 4> is_text{};
  std::array<Py_ssize_t, 4> fixed{};  // members that are not text keep their size
  Py_ssize_t frame = 0;
  {
    py::dict empty;
    for (auto item : record) empty[item.first] = py::str("");
    frame = encoded_size(empty) - 2 * static_cast<Py_ssize_t>(record.size());
  }
  Py_ssize_t trace_body = -1;  // index of the trace's frames among the pieces
  for (size_t i = 0; i < 4; ++i) {
    if (!record.contains(keys[i])) continue;
    py::object value = record[keys[i]];
    if (!PyUnicode_Check(value.ptr())) {
      fixed[i] = encoded_size(value);
      continue;
    }
    is_text[i] = true;
    py::str text = py::reinterpret_borrow<py::str>(value);
    if (std::string(keys[i]) == "stack_trace") {
      // The closing line: what follows the last line end before the final one.
      Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
      Py_ssize_t end = n > 0 && PyUnicode_READ_CHAR(text.ptr(), n - 1) == '\n' ? n - 1 : n;
      Py_ssize_t split = PyUnicode_FindChar(text.ptr(), '\n', 0, end, -1);
      if (split == -2) throw py::error_already_set();
      trace_body = static_cast<Py_ssize_t>(pieces.size());
      pieces.push_back({i, text[py::slice(0, split + 1, 1)], "", "\n"});
      pieces.push_back({i, text[py::slice(split + 1, n, 1)], " ", " "});
    } else {
      pieces.push_back({i, text, " ", " "});
    }
  }

  // The record with each piece cut to keep(piece index) characters.
  auto members = [&](auto&& keep) {
    std::array<py::str, 4> out;
    for (size_t p = 0; p < pieces.size(); ++p) {
      const Piece& piece = pieces[p];
      py::str part = cut_middle(piece.text, keep(p), piece.before, piece.after);
      out[piece.member] = out[piece.member] ? py::str(out[piece.member] + part) : part;
    }
    return out;
  };
  auto size_of = [&](auto&& keep) {
    auto out = members(keep);
    Py_ssize_t total = frame;
    for (size_t i = 0; i < 4; ++i) total += is_text[i] ? encoded_size(out[i]) : fixed[i];
    return total;
  };
  auto whole = [](size_t) { return PY_SSIZE_T_MAX; };
  if (size_of(whole) <= kDetailsBudget) return false;

  std::function<Py_ssize_t(size_t)> keep = whole;
  Py_ssize_t frames = -1;
  if (trace_body >= 0) {
    auto frames_cut_to = [&](Py_ssize_t k) {
      return [&, k](size_t p) { return static_cast<Py_ssize_t>(p) == trace_body ? k : PY_SSIZE_T_MAX; };
    };
    Py_ssize_t n = PyUnicode_GET_LENGTH(pieces[trace_body].text.ptr());
    frames = largest_fitting(std::min(n, kDetailsBudget),
                             [&](Py_ssize_t k) { return size_of(frames_cut_to(k)) <= kDetailsBudget; });
    if (frames >= 0) keep = frames_cut_to(frames);
  }
  if (frames < 0) {
    auto all_cut_to = [](Py_ssize_t k) { return [k](size_t) { return k; }; };
    Py_ssize_t common = largest_fitting(kDetailsBudget,
                                        [&](Py_ssize_t k) { return size_of(all_cut_to(k)) <= kDetailsBudget; });
    keep = all_cut_to(std::max<Py_ssize_t>(common, 0));
  }
  auto out = members(keep);
  for (size_t i = 0; i < 4; ++i)
    if (is_text[i]) record[keys[i]] = out[i];
  return true;
}

// def abort_with_exception(ctx: grpc.ServicerContext, msg: str, e: Exception)
py::object abort_with_exception(py::args a, py::kwargs k) {
  auto v = qvx::bind_arguments("abort_with_exception", a, k, {{"ctx"}, {"msg"}, {"e"}});
  require_str(v[1], "msg");
  require_exception(v[2], "e");
  auto details = qvx::unpack(global("get_exception_details")(v[2]), 4);
  py::object record_error = global("QuillavexGrpcException")(
      py::arg("error_type") = details[0],
      py::arg("error_message") = py::str(v[1]) + py::str(": ") + details[1],
      py::arg("stack_trace") = details[2], py::arg("quillavex_version") = details[3]);
  py::object record = record_error.attr("to_json")();
  py::object text = g_json.attr("dumps")(record);
  if (wire_size(text) > kDetailsBudget && PyDict_Check(record.ptr())) {
    py::dict shortened = py::reinterpret_steal<py::dict>(PyDict_Copy(record.ptr()));
    if (!shortened) throw py::error_already_set();
    if (shorten_record(shortened)) {
      global("logger").attr("error")(
          "The error record is too long for the call's status details and was sent shortened; the full record: " +
          qvx::utf8_of(text));
      text = g_json.attr("dumps")(shortened);
    }
  }
  v[0].attr("abort")(g_grpc.attr("StatusCode").attr("ABORTED"), text);
  return py::none();
}

// The documentation of open_channel, in the words of the README.
constexpr const char* kOpenChannelDoc =
    R"doc(Opens an insecure gRPC channel to `address` (host:port, a str) and waits
until it is ready, at most `timeout` seconds (an int, 10 by default);
returns the channel, open, or with `keep_open` False (a probe) closed: the
closed channel is returned. Every SimLink's channel comes from here.

The channel never inflates a compressed response: it is refused or fails to
parse, so a simulator cannot grow its client's memory with a small
compressed answer. A channel not ready in time is closed and
grpc.FutureTimeoutError raised; the wait ends within `timeout` and a
second's grace whatever holds gRPC up (then "timed out after N s waiting for
ADDRESS (the thread making the channel had not returned)"). Other types of
`address` or `timeout` raise TypeError. On the main thread the channel is
made and awaited on a helper thread, out of reach of signal handlers: a
handler's error (Ctrl-C) ends the call with that error once the helper has
stopped, and gRPC stays usable after it.)doc";

void define(py::module_& m) {
  py::object str_type = type_of(reinterpret_cast<PyObject*>(&PyUnicode_Type));
  py::object int_type = type_of(reinterpret_cast<PyObject*>(&PyLong_Type));
  py::object bool_type = type_of(reinterpret_cast<PyObject*>(&PyBool_Type));
  py::object exc_type = type_of(PyExc_Exception);
  py::object typing = py::module_::import("typing");

  auto fn = [&](const char* name, qvx::Callable call, const char* params, py::tuple defaults,
                py::object annotations = py::object(), const char* doc = nullptr) {
    qvx::FunctionSpec spec = spec_of(name, params, std::move(defaults), std::move(annotations));
    if (doc != nullptr) spec.doc = py::str(doc);
    m.attr(name) = qvx::make_function(std::move(spec), std::move(call));
  };
  auto ann = [](std::initializer_list<std::pair<const char*, py::object>> items) {
    py::dict d;
    for (auto& [k, v] : items) d[k] = v;
    return d;
  };

  fn("run", &run, "method, *args, **kwargs", py::tuple());
  fn("open_channel", &open_channel, "address, timeout, keep_open", py::make_tuple(10, true),
     ann({{"address", str_type}, {"timeout", int_type}, {"keep_open", bool_type},
          {"return", g_grpc.attr("Channel")}}), kOpenChannelDoc);
  fn("is_channel_available", &is_channel_available, "address, timeout", py::make_tuple(1), ann({{"address", str_type}, {"timeout", int_type}}));
  fn("is_port_opened", &is_port_opened, "address, timeout", py::make_tuple(1), ann({{"address", str_type}, {"timeout", int_type}}));
  py::object four_texts = typing.attr("Tuple")[py::make_tuple(str_type, str_type, str_type, str_type)];
  fn("get_exception_details", &get_exception_details, "e", py::tuple(), ann({{"e", exc_type}, {"return", four_texts}}));
  fn("abort_with_exception", &abort_with_exception, "ctx, msg, e", py::tuple(),
     ann({{"ctx", g_grpc.attr("ServicerContext")}, {"msg", str_type}, {"e", exc_type}}));
}

}  // namespace

PYBIND11_MODULE(grpc, m) {
  m.doc() = "Channel and port probes, and the error record of failed simulator calls.";
  g_self = m.ptr();
  qvx::track_grpc_forks();
  qvx::bind_registered(m, [](py::module_& m) {
    qvx::module_logger(m);
    m.attr("quillavex_version") = package_version();
    define(m);
    // Last: the record's module reads this one's operations when it loads.
    m.attr("QuillavexGrpcException") = py::module_::import(kRecordModule).attr("QuillavexGrpcException");
  });
}
