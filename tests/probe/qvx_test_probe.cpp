// Test-only module: classes made with the support library, so the tests can
// check the class builder's promises on their own.
#include <pybind11/stl.h>
#include <qvx/comparisons.hpp>
#include <qvx/coroutine.hpp>
#include <qvx/deep_stack.hpp>
#include <qvx/pickled_list.hpp>
#include <qvx/support.hpp>

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// C++ coroutines for the coroutine adapter's tests.
qvx::Coroutine probe_await(py::object awaitable) {
  py::object result = co_await awaitable;
  co_return result;
}

qvx::Coroutine probe_sum(std::vector<py::object> awaitables) {
  py::object total = py::int_(0);
  for (py::object& a : awaitables) total = total + (co_await a);
  co_return total;
}

qvx::Coroutine probe_nested(py::object awaitable) {
  py::object result = co_await probe_await(awaitable);
  co_return py::make_tuple(py::str("nested"), result);
}

// Appends `text` to `log` when the frame is unwound or finished.
struct Note {
  py::object log;
  const char* text;
  ~Note() {
    try {
      log.attr("append")(text);
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("Note");
    }
  }
};

qvx::Coroutine probe_guarded(py::object awaitable, py::object log) {
  Note note{log, "unwound"};
  try {
    co_await awaitable;
    log.attr("append")("finished");
  } catch (py::error_already_set& e) {
    log.attr("append")(qvx::type_name(e.value()));
    throw;
  }
  co_return py::none();
}

// Awaits `fallback` when awaiting `awaitable` failed with an Exception.
qvx::Coroutine probe_recover(py::object awaitable, py::object fallback) {
  try {
    py::object result = co_await awaitable;
    co_return result;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  py::object result = co_await fallback;
  co_return result;
}

// Swallows whatever ends the first wait (GeneratorExit included) and awaits again.
qvx::Coroutine probe_ignore_exit(py::object first, py::object second) {
  try {
    co_await first;
  } catch (py::error_already_set&) {
  }
  co_await second;
  co_return py::none();
}

// Helpers of the exit held at one stage (qvx::set_exit_helper_hold): each
// waits for a byte on g_hold_fd, or at most g_hold_ms milliseconds when
// that is not negative, its thread id noted.
std::atomic<int> g_hold_fd{-1};
std::atomic<int> g_hold_stage{0};
std::atomic<int> g_hold_ms{-1};
std::atomic<int> g_release_fd{-1};
std::atomic<long> g_held_thread{0};
std::atomic<bool> g_hold_passed{false};  // a held helper has gone on

void hold_exit_helper(int stage) {
  if (stage != g_hold_stage.load()) return;
  g_held_thread.store(::syscall(SYS_gettid));
  pollfd hold{g_hold_fd.load(), POLLIN, 0};
  int ready;
  while ((ready = ::poll(&hold, 1, g_hold_ms.load())) < 0 && errno == EINTR) {
  }
  char byte;
  if (ready > 0 && ::read(hold.fd, &byte, 1) < 0) return;
  g_hold_passed.store(true);
}

// Run by Py_AtExit, once the interpreter has been finalized: lets the held
// helper go, waits (60 s at most) until its thread has ended, and says so on
// the standard error; or says that it had gone on before (its hold timed
// out).
void release_at_finalization() {
  const char* line = "the held helper had gone on before\n";
  if (!g_hold_passed.load()) {
    const char byte = 'x';
    if (::write(g_release_fd.load(), &byte, 1) < 0) return;
    bool ended = false;
    for (int i = 0; i < 6000 && !ended; ++i) {
      const long thread = g_held_thread.load();
      struct stat st;
      ended = thread != 0 && ::stat(("/proc/self/task/" + std::to_string(thread)).c_str(), &st) != 0;
      if (!ended) ::usleep(10000);
    }
    line = ended ? "the held helper ended\n" : "the held helper did not end\n";
  }
  if (::write(2, line, std::strlen(line)) < 0) return;
}

qvx::Coroutine probe_raise(py::object error) {
  qvx::raise_instance(error);
  co_return py::none();
}

qvx::Coroutine probe_ping(py::object self, py::object delay) {
  co_await qvx::import_attr("asyncio", "sleep")(delay);
  co_return self;
}

}  // namespace

PYBIND11_MODULE(qvx_test_probe, m) {
  py::object abc_meta = qvx::import_attr("abc", "ABCMeta");

  qvx::ClassBuilder(m, "Hooks")
      .meta(abc_meta)
      .attr("act", qvx::abstract_noop("act"))
      .attr("observe", qvx::abstract_noop("observe"))
      .method("run", [](py::object self, py::object x) { return self.attr("act")(x); })
      .staticmethod("twice", [](py::object x) { return x.attr("__mul__")(2); })
      .attr("label", qvx::property(qvx::function("label", [](py::object) { return py::str("hooks"); })))
      .finish();

  qvx::make_str_enum(m, "Color", {{"RED", "red"}, {"DARK_BLUE", "dark-blue"}});

  m.def("exact_dict", [](py::object d) {
    qvx::require_exact(d, &PyDict_Type, "d", "dict");
    return true;
  });
  m.def("guarded", [](py::object fn) {
    return qvx::catch_exception([&]() -> py::object { return fn(); },
                                [](py::object err) -> py::object {
                                  // The caught error is the one being handled here.
                                  return py::object(qvx::import_attr("sys", "exc_info")()[py::int_(1)]).is(err)
                                             ? py::str("handled") : py::str("not handled");
                                });
  });
  m.def("raise_while_handling", [](py::object fn) {
    return qvx::catch_exception([&]() -> py::object { return fn(); },
                                [](py::object) -> py::object { qvx::raise_general("second"); });
  });
  m.def("make_decorated", [](py::object wrapped) {
    qvx::FunctionSpec spec;
    spec.name = "wrapper";
    py::object fn = qvx::make_function(spec, [wrapped](py::args a, py::kwargs k) {
      return wrapped(*a, **k);
    });
    qvx::update_wrapper(fn, wrapped);
    return fn;
  });
  m.def("sleep", &qvx::sleep);
  // The walk of a pickled list: why it refuses `payload`, or "" when it
  // passes.
  m.def("pickled_check", [](py::bytes payload) -> std::string {
    const std::string_view v = payload;
    return qvx::pickled::check(v.data(), v.data() + v.size());
  });
  // The memory the walk counts reading `payload` would take at the most:
  // (why it refuses it or "", the bytes), and the bytes it allows.
  m.def("pickled_estimate", [](py::bytes payload) -> py::tuple {
    const std::string_view v = payload;
    const qvx::pickled::Estimate e = qvx::pickled::estimate(v.data(), v.data() + v.size());
    return py::make_tuple(e.refused, e.bytes, qvx::pickled::budget(v.size()));
  });
  // The receiver's walk: (why it refuses `payload`, None), or ("", what it
  // made: the list, or the error making a value raised).
  m.def("pickled_read", [](py::bytes payload) -> py::tuple {
    const std::string_view v = payload;
    qvx::pickled::Read r = qvx::pickled::read(v.data(), v.data() + v.size());
    if (!r.refused.empty()) return py::make_tuple(r.refused, py::none());
    if (r.list != nullptr) return py::make_tuple("", py::reinterpret_steal<py::object>(r.list));
    py::error_already_set e;
    return py::make_tuple("", e.value());
  });
  // What comparing `a` with `b` costs CPython, counted as a receiver counts
  // it before it compares a peer's values, without a budget (`keys`: as the
  // pickled-list walk counts two keys, "==" only): with `op` "==", (whether
  // they are equal: "equal", "unequal" or "unknown", the comparisons
  // counted); with "<" or ">", (None, the comparisons counted).
  m.def("compare_count", [](py::object a, py::object b, const std::string& op, bool keys) -> py::tuple {
    if (keys && op != "==") throw py::value_error("the count of keys counts \"==\" only");
    qvx::compare::Count count(!keys, UINT64_MAX);
    try {
      if (op == "==") {
        const qvx::compare::Outcome outcome = count.equal(a.ptr(), b.ptr());
        const char* said = outcome == qvx::compare::Outcome::kEqual     ? "equal"
                           : outcome == qvx::compare::Outcome::kUnequal ? "unequal"
                                                                        : "unknown";
        return py::make_tuple(said, count.spent());
      }
      count.ordered(a.ptr(), b.ptr(), op == "<" ? Py_LT : Py_GT);
    } catch (const qvx::compare::PythonFailed&) {
      throw py::error_already_set();
    }
    return py::make_tuple(py::none(), count.spent());
  }, py::arg("a"), py::arg("b"), py::arg("op"), py::arg("keys") = false);

  // fn() on the deep stack (this module's own): (True, its result), or
  // (False, None) when the stack is taken or missing. Unlike the stack's
  // real users, fn runs Python code there, so that a test can hold the stack
  // across a fork (a thread waiting there lets the others run).
  m.def("on_deep_stack", [](py::object fn) -> py::tuple {
    struct Call {
      PyObject* fn;
      PyObject* result;
    } call{fn.ptr(), nullptr};
    const bool ran = qvx::on_deep_stack(
        [](void* p) noexcept {
          auto* c = static_cast<Call*>(p);
          c->result = PyObject_CallNoArgs(c->fn);
        },
        &call);
    if (!ran) return py::make_tuple(false, py::none());
    return py::make_tuple(true, qvx::steal(call.result));
  });

  // Registered daemon threads in the three waiting shapes: blocked in a
  // Python call, asleep, and busy between checkpoints. Each body holds
  // Python objects in its frames while it waits.
  m.def("start_waiters", [](py::object q, py::object work) {
    py::list threads;
    threads.append(qvx::start_thread([q]() {
      py::object get = q.attr("get");
      for (;;) {
        py::object item = qvx::call_blocking(get);
        item.attr("append")(py::str("seen"));
      }
    }, true, "probe-blocked"));
    threads.append(qvx::start_thread([]() {
      py::list held;
      for (;;) {
        held.append(py::str("tick"));
        qvx::sleep(0.05);
        if (py::len(held) > 100) held = py::list();
      }
    }, true, "probe-asleep"));
    threads.append(qvx::start_thread([work]() {
      for (;;) {
        qvx::checkpoint();
        py::object r = work();
      }
    }, true, "probe-busy"));
    return threads;
  });

  // Helpers of the exit: held as they begin (stage 0) or once they have
  // made their thread state (stage 1), until a byte comes on `fd` or for
  // `ms` milliseconds (when not negative); that byte written once the
  // interpreter has been finalized; one started (during the exit) running
  // `fn`, its caller giving up on it or not.
  m.def("hold_exit_helpers", [](int fd, int stage, int ms) {
    g_hold_fd.store(fd);
    g_hold_stage.store(stage);
    g_hold_ms.store(ms);
    qvx::set_exit_helper_hold(&hold_exit_helper);
  }, py::arg("fd"), py::arg("stage") = 0, py::arg("ms") = -1);
  m.def("release_exit_helpers_at_finalization", [](int fd) {
    g_release_fd.store(fd);
    Py_AtExit(&release_at_finalization);
  });
  m.def("start_exit_helper", [](py::object fn, bool give_up) {
    auto* helper = new qvx::Helper([fn] { fn(); }, "probe-exit");  // kept, as a caller would keep it
    helper->start();
    if (give_up) helper->release();
  });
  m.def("exit_begun", &qvx::exit_begun);

  m.def("coro_await", [](py::object a) { return probe_await(a).to_python(); });
  m.def("coro_sum", [](std::vector<py::object> a) { return probe_sum(std::move(a)).to_python(); });
  m.def("coro_nested", [](py::object a) { return probe_nested(a).to_python(); });
  m.def("coro_guarded", [](py::object a, py::object log) { return probe_guarded(a, log).to_python(); });
  m.def("coro_recover", [](py::object a, py::object b) { return probe_recover(a, b).to_python(); });
  m.def("coro_ignore_exit", [](py::object a, py::object b) { return probe_ignore_exit(a, b).to_python(); });
  m.def("coro_raise", [](py::object e) { return probe_raise(e).to_python(); });
  qvx::FunctionSpec ping;
  ping.name = "ping";
  qvx::ClassBuilder(m, "Pinger")
      .attr("ping", qvx::coroutine_function(ping, {{"self"}, {"delay", py::int_(0)}},
                                            [](std::vector<py::object> v) { return probe_ping(v[0], v[1]); }))
      .finish();
}
