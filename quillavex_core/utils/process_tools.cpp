// Runs a command as a child process and relays what it writes, line by line,
// to the console, each line marked with the stream it came from.
#include <qvx/arguments.hpp>
#include <qvx/support.hpp>

#include <string>
#include <utility>

namespace {

qvx::LazyModule g_builtins("builtins");
qvx::LazyModule g_subprocess("subprocess");
qvx::LazyModule g_threading("threading");

constexpr const char* kModule = "quillavex_core.utils.process_tools";

// The relay body: prints "<prefix>: <line stripped>" for every line of
// `pipe` until the stream ends.
py::object print_live_output(py::object pipe, py::object prefix) {
  py::object readline = pipe.attr("readline");
  py::str sep(": ");
  while (true) {
    py::object line = readline();
    if (!py::bool_(line)) break;
    g_builtins.attr("print")(prefix + sep + line.attr("strip")());
  }
  return py::none();
}

// A relay function made anew for each command, named as an inner function of
// the runner that made it.
py::object relay_function(const char* runner) {
  qvx::FunctionSpec spec;
  spec.name = "print_live_output";
  spec.qualname = std::string(runner) + ".<locals>.print_live_output";
  spec.module = kModule;
  return qvx::make_function(std::move(spec), [](py::args a, py::kwargs k) {
    auto v = qvx::bind_arguments("print_live_output", a, k, {{"pipe"}, {"prefix"}});
    return print_live_output(v[0], v[1]);
  });
}

py::object start_relay(const py::object& fn, py::object pipe, const char* prefix) {
  py::dict kw;
  kw["target"] = fn;
  kw["args"] = py::make_tuple(std::move(pipe), py::str(prefix));
  // Not a background thread: the process stays up until the output is relayed.
  kw["daemon"] = py::bool_(false);
  py::object thread = g_threading.attr("Thread")(**kw);
  thread.attr("start")();
  return thread;
}

struct Started {
  py::object process, stdout_thread, stderr_thread;
};

Started start_command(const char* runner, py::object command, py::object cwd) {
  py::object pipe = g_subprocess.attr("PIPE");
  py::dict kw;
  kw["cwd"] = std::move(cwd);
  kw["stdout"] = pipe;
  kw["stderr"] = pipe;
  kw["universal_newlines"] = py::bool_(true);
  kw["bufsize"] = py::int_(1);
  // Output that is not valid text is decoded with replacement characters, so
  // a relay never stops reading and the child never blocks on a full pipe.
  kw["errors"] = py::str("replace");
  // No shell: the command goes to the child-process facility unchanged.
  Started s;
  s.process = g_subprocess.attr("Popen")(std::move(command), **kw);
  py::object relay = relay_function(runner);
  s.stdout_thread = start_relay(relay, s.process.attr("stdout"), "STDOUT");
  s.stderr_thread = start_relay(relay, s.process.attr("stderr"), "STDERR");
  return s;
}

py::object run_command_with_live_output(py::object command, py::object cwd) {
  Started s = start_command("run_command_with_live_output", std::move(command), std::move(cwd));
  s.process.attr("wait")();
  s.stdout_thread.attr("join")();
  s.stderr_thread.attr("join")();
  py::object code = s.process.attr("returncode");
  g_builtins.attr("print")(py::str("Process finished with return code: ") + py::str(code));
  return code;
}

py::object run_command_with_async(py::object command, py::object cwd) {
  Started s = start_command("run_command_with_async", std::move(command), std::move(cwd));
  return py::make_tuple(s.process, s.stdout_thread, s.stderr_thread);
}

}  // namespace

PYBIND11_MODULE(process_tools, m) {
  m.doc() = "Child processes whose output is relayed to the console.";

  qvx::def(m, "run_command_with_live_output", &run_command_with_live_output, py::arg("command"),
        py::arg("cwd") = py::none(),
        "Runs `command` (no shell) in `cwd`, prints every line it writes prefixed\n"
        "with \"STDOUT: \" or \"STDERR: \", waits for it and returns its exit code.");
  qvx::def(m, "run_command_with_async", &run_command_with_async, py::arg("command"),
        py::arg("cwd") = py::none(),
        "Starts `command` (no shell) in `cwd` with its two output relays and\n"
        "returns (process, stdout_thread, stderr_thread) at once.");
}
