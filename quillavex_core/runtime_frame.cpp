// RuntimeFrame: the abstract base of every training runtime. It validates the
// run configuration, installs the process hooks, writes the run report,
// sends the start-up events, connects the run-event sink and asks its
// subclass, in a fixed order, for the runtime, the simulator pool and the
// environment manager. Training itself belongs to the subclass.
#include <qvx/signatures.hpp>
#include <qvx/support.hpp>

#include <string>

namespace {

// Attributes such as settings, logger, telemetry and debug_util are read through this module
// object at each call, so every method sees whatever the module holds at that moment; the module
// body below sets them at import.
qvx::LazyModule g_self("quillavex_core.runtime_frame");
qvx::LazyModule g_os("os");

// The logger's name, the module's dotted path, passed to get_logger when the module loads.
const char kModule[] = "quillavex_core.runtime_frame";

// print_header logs these rows as they stand, one info line each, between two separator lines of
// 68 '=' characters.
const char* const kBanner[] = {
    " ####   #    #  ###  #       #         ##    #     #  ######  #    #",
    "#    #  #    #   #   #       #        #  #   #     #  #        #  # ",
    "#    #  #    #   #   #       #       #    #  #     #  #####     ##  ",
    "#  # #  #    #   #   #       #       ######   #   #   #         ##  ",
    "#   #   #    #   #   #       #       #    #    # #    #        #  # ",
    " ### #   ####   ###  ######  ######  #    #     #     ######  #    #",
};

py::object logger() { return g_self.attr("logger"); }
py::object settings() { return g_self.attr("settings"); }
// Every report line goes to the module logger at info level, so the report appears only where that
// logger lets info through.
void info(const std::string& line) { logger().attr("info")(line); }

// The label left-aligned in 22 characters (not bytes: a label may hold any
// text), " : " and the value.
std::string report_line(const std::string& label, const std::string& value) {
  // Counts characters, not bytes, so that labels holding multi-byte text still line up with plain
  // ASCII labels.
  std::size_t characters = 0;
  // A byte counts only when its top two bits are not 10, so each UTF-8 continuation byte is
  // skipped: "Run ID" counts 6, and a two-byte letter counts once.
  for (unsigned char c : label) characters += (c & 0xC0) != 0x80;  // UTF-8 lead bytes
  std::string line = label;
  // Example: "PID" counts 3, so 19 spaces follow, then " : " and the value; a label of 22 or more
  // characters gets no padding and pushes its value further right.
  if (characters < 22) line.append(22 - characters, ' ');
  return line + " : " + value;
}

// The run configuration's target type, read afresh from the validated config each time; the
// report, the analytics event and the final run event all use it.
py::object target_type(py::handle self) { return self.attr("config").attr("target").attr("type"); }

// ---------------------------------------------------------------------------
// Construction and hooks
// ---------------------------------------------------------------------------

void init_frame(py::object self, py::object config) {
  // model_validate raises pydantic's ValidationError for a config that does not fit, before any
  // hook is installed, so a rejected config leaves no atexit entry and no signal handler behind.
  self.attr("config") = g_self.attr("RuntimeSettings").attr("model_validate")(config);
  // The bound _cleanup is looked up here, so a subclass's override is what atexit runs; the
  // registration holds that bound method, and through it the instance, until the interpreter
  // exits.
  qvx::import_attr("atexit", "register")(self.attr("_cleanup"));
  // False until init has run every step; sim_pool is not set here at all, so it exists only once
  // init reaches it, while env_mgr exists from construction as None.
  self.attr("is_initialized") = false;
  self.attr("env_mgr") = py::none();
  // The interpreter takes signal handlers from the main thread only; a
  // runtime built elsewhere keeps the process's handlers.
  py::object threading = py::module_::import("threading");
  // Identity of the thread objects tells the main thread apart; signal.signal raises ValueError on
  // any other thread, so this branch is what lets a runtime be built off the main thread at all.
  if (threading.attr("current_thread")().is(threading.attr("main_thread")())) {
    py::object signal = py::module_::import("signal");
    // One bound method serves both signals and is looked up once, here: a later reassignment of
    // _handle_signal_interrupt on the instance does not change the installed handlers.
    py::object handler = self.attr("_handle_signal_interrupt");
    signal.attr("signal")(signal.attr("SIGTERM"), handler);
    signal.attr("signal")(signal.attr("SIGINT"), handler);
  } else {
    logger().attr("warning")(
        "Runtime built off the main thread: the process keeps its SIGTERM and SIGINT handlers, "
        "so _handle_signal_interrupt is not called on these signals");
  }
}

// The frame's own body of a hook the subclass must supply: it binds its
// arguments as the Python signature would, then raises.
template <class... Names>
py::object required(const char* name, const char* shown, py::dict annotations, bool abstract, Names... params) {
  // The message names `shown`, which can differ from `name`: _create_trainer is built with shown
  // "create_trainer", so it raises "create_trainer not implemented but is required".
  std::string message = std::string(shown) + " not implemented but is required";
  // decltype(params, py::object()) is py::object for every name in the pack, so the body takes
  // self plus exactly one object per parameter name, and a call with the wrong number of arguments
  // fails in binding before the raise.
  auto body = [message](py::object /*self*/, decltype(params, py::object())... /*args*/) -> py::object {
    qvx::raise(PyExc_NotImplementedError, message);
  };
  qvx::FunctionSpec spec;
  spec.name = name;
  spec.abstract = abstract;
  // Only a non-empty dict becomes the spec's annotations; hook always passes an empty one.
  if (annotations.size()) spec.annotations = annotations;
  // py::arg(params)... names each parameter after its string, so Python sees the signature the
  // subclass must match, for example train(self, agent).
  return qvx::wrap_function(std::move(spec), qvx::function(name, body, py::arg("self"), py::arg(params)...));
}

template <class... Names>
py::object hook(const char* name, Names... params) {
  // The common case: abstract, no annotations, and the message names the method itself.
  return required(name, name, py::dict(), true, params...);
}

// ---------------------------------------------------------------------------
// Run report
// ---------------------------------------------------------------------------

void print_log_line(py::object) { info(std::string(68, '=')); }

// Separator lines go through self._print_log_line rather than the C++ function, so a subclass that
// overrides it changes every separator in the report.
void print_header(py::object self) {
  self.attr("_print_log_line")();
  for (const char* line : kBanner) info(line);
  self.attr("_print_log_line")();
}

void print_run_info(py::object self) {
  py::object mode_enum = g_self.attr("RuntimeMode");
  // The "Native Build" line appears only in DEV and TEST modes; MODE is compared by equality with
  // each RuntimeMode member in turn.
  if (settings().attr("MODE").equal(mode_enum.attr("DEV")) || settings().attr("MODE").equal(mode_enum.attr("TEST")))
    info(report_line("Native Build", "True"));
  info(report_line("Run ID", qvx::str_of(settings().attr("RUN_ID"))));
  info(report_line("PID", qvx::str_of(g_os.attr("getpid")())));
  info(report_line("Mode", qvx::str_of(settings().attr("MODE"))));
  py::object debug = g_self.attr("debug_util");
  // Each component's version is formatted with qvx::format_of, then the four are joined into one
  // value such as "(Main=..., Core=..., Train=..., CLI=...)".
  std::string main = qvx::format_of(debug.attr("get_quillavex_version")());
  std::string core = qvx::format_of(debug.attr("get_quillavex_core_version")());
  std::string train = qvx::format_of(debug.attr("get_quillavex_train_version")());
  std::string cli = qvx::format_of(debug.attr("get_quillavex_cli_version")());
  info(report_line("Version", "(Main=" + main + ", Core=" + core + ", Train=" + train + ", CLI=" + cli + ")"));
  info(report_line("Target", qvx::str_of(target_type(self))));
  py::set opt_out;
  opt_out.add(settings().attr("QUILLAVEX_TELEMETRY_OPT_OUT"));
  info(report_line("Telemetry Enabled", qvx::str_of(opt_out)));
  self.attr("_print_log_line")();
}

void print_debug_info(py::object self) {
  // Nothing, not even the closing separator, is logged unless the config's print_debug_info flag
  // is truthy.
  if (!py::bool_(self.attr("config").attr("flags").attr("print_debug_info"))) return;
  py::object facts = g_self.attr("debug_util").attr("get_debug_info")();
  // One report line per key of the mapping get_debug_info returns, in its iteration order, with
  // key and value each turned to text.
  for (py::handle key : facts) info(report_line(qvx::str_of(key), qvx::str_of(facts[key])));
  self.attr("_print_log_line")();
}

// ---------------------------------------------------------------------------
// Start-up sequence
// ---------------------------------------------------------------------------

void init_historian(py::object) {
  py::object s = settings();
  // The settings' own _enable_historian runs before the sink is enabled with run id, moniker and
  // topic read from the same settings object; the source is always "sdk-runtime".
  s.attr("_enable_historian")();
  g_self.attr("telemetry_sink").attr("enable")(
      py::arg("run_id") = s.attr("RUN_ID"), py::arg("moniker_mqtt") = s.attr("QUILLAVEX_HISTORIAN_MONIKER"),
      py::arg("topic") = s.attr("QUILLAVEX_HISTORIAN_TOPIC"), py::arg("source") = "sdk-runtime");
}

void init_run(py::object self) {
  // The header, run info and debug info each end on their own separator, so together with the one
  // below the report always closes with two separator lines in a row.
  self.attr("_print_header")();
  self.attr("_print_run_info")();
  self.attr("_print_debug_info")();
  self.attr("_print_log_line")();

  py::dict properties;
  // The analytics event carries the target type and a fresh get_debug_info result, gathered even
  // when the report skipped the debug section.
  properties["target"] = target_type(self);
  properties["debug"] = g_self.attr("debug_util").attr("get_debug_info")();
  g_self.attr("telemetry").attr("track")("runtime_initialized", properties);

  // The run-event sink is enabled before any subclass hook runs; a failure here stops init before
  // the runtime, pool or manager is asked for.
  self.attr("_init_historian")();
  info("Runtime: Initializing");
  // The three hooks run in this fixed order, and any exception passes straight to the caller,
  // leaving is_initialized False and later attributes untouched: a failing _init_env_mgr leaves
  // sim_pool set and env_mgr still None.
  self.attr("_init_runtime")();
  info("- Core Runtime: OK (target: " + qvx::format_of(target_type(self)) + ")");
  // The pool hook gets only config.target, not the whole config, and its result must be stored on
  // self before _init_env_mgr is handed self.sim_pool.
  self.attr("sim_pool") = self.attr("_init_sim_pool")(self.attr("config").attr("target"));
  info("- Sim Manager: OK");
  self.attr("env_mgr") = self.attr("_init_env_mgr")(self.attr("sim_pool"));
  info("- Env Manager: OK");
  info("Runtime: initialized");
  py::dict data;
  data["target"] = target_type(self);
  // One run event with category runtime, sub-category initialized and the target type, sent only
  // after all three hooks have returned.
  g_self.attr("telemetry_sink").attr("sink")(py::arg("category") = "runtime", py::arg("category_sub") = "initialized",
                                             py::arg("data") = data);
  // Set last, so True means every step of init above completed without raising.
  self.attr("is_initialized") = true;
}

// The documentation of the class and its public operations, in the words of
// the README.
constexpr const char* kFrameDoc =
    R"(Interface that every runtime implements: a runtime creates the distributed
environment and the skill trainers that run on it.

RuntimeFrame(config): `config` is the run configuration, validated as
RuntimeSettings (pydantic's ValidationError when it does not fit). Building
a runtime installs two process hooks:
  - signal handlers: the subclass's `_handle_signal_interrupt(signal,
    frame)` for SIGINT and SIGTERM (signal.signal). They are wholly the
    subclass's: the frame neither closes the runtime nor ends the process,
    and SIGINT no longer raises KeyboardInterrupt unless the handler raises
    it. A handler that only clears a flag is seen between episodes, never
    while the pool waits for a simulator (up to about 12 minutes). Built off
    the main thread, the runtime keeps the process's handlers and logs a
    warning.
  - an exit hook: the subclass's `_cleanup`, registered with atexit, which
    runs at the interpreter's normal exit (also when a SIGTERM handler ends
    the process). Stop the pool's simulators there (`sim_pool.stop_all()`,
    bounded by SimPool.stop_all_timeout); the frame's own `_cleanup` raises
    NotImplementedError.

`init` then writes the run report, connects the run-event sink and asks the
subclass for the runtime, the simulator pool and the environment manager.
Training (`train`) and the other hooks belong to the subclass.

A subclass implements the eleven abstract operations (a class that leaves
one out cannot be constructed: TypeError), and `_cleanup`:
  - called by `init`, in this order: `_init_runtime()`,
    `_init_sim_pool(config)` (returns the pool, kept as `sim_pool`),
    `_init_env_mgr(actor_sim_pool)` (kept as `env_mgr`);
  - called by the process: `_handle_signal_interrupt(signal, frame)` and
    `_cleanup()` (the hooks above);
  - never called by the frame, for the subclass's users and its own code:
    `train(agent)`, `create_env_instance(env_init)`,
    `create_selector_env_instance(env_init)`, `_create_trainer(skill,
    config)`, `_create_executable_agent(agent, top_skill)`, `is_running()`,
    `close()`.
The frame's own body of each raises NotImplementedError "NAME not
implemented but is required".)";

constexpr const char* kInitDoc =
    R"(Initializes the run: writes the run report to the log (run id, PID, mode,
versions, target), sends the analytics event, enables the run-event sink
(QUILLAVEX_HISTORIAN_MONIKER and QUILLAVEX_HISTORIAN_TOPIC, source
sdk-runtime; waiting for the broker at most HISTORIAN_CONNECT_TIMEOUT
seconds plus one), then calls the subclass's `_init_runtime()`,
`_init_sim_pool(config.target)` (kept as `sim_pool`) and
`_init_env_mgr(sim_pool)` (kept as `env_mgr`), sends one run event (category
runtime, sub-category initialized) and sets `is_initialized`. Errors of the
hooks reach the caller.)";

// This text and those after it are attached to their operations with qvx::documented in the module
// body; kInitDoc is passed as init's docstring and kFrameDoc as the class's.
constexpr const char* kCloseDoc =
    R"(The subclass's end of the run (abstract): stop what the runtime started,
such as the pool's simulators (`sim_pool.stop_all()`), so that the stop is
the clean-up of an interrupt that passes through it. The frame never calls
it: the subclass's users and its `_cleanup` do. The frame's own body raises
NotImplementedError "close not implemented but is required".)";

// The abstract operations a subclass supplies: when the frame calls each,
// what it does with the result, and what the frame's own body raises.
constexpr const char* kTrainDoc =
    R"(The subclass's training (abstract): trains `agent` (an Agent) against the
runtime's simulators. The frame never calls it: a run builds the runtime,
calls `init`, then `train`. The frame's own body raises NotImplementedError
"train not implemented but is required".)";

constexpr const char* kInitRuntimeDoc =
    R"(Starts what the runtime itself needs (abstract). `init` calls it once,
after logging "Runtime: Initializing" and before it asks for the pool; the
result is ignored. The frame's own body raises NotImplementedError
"_init_runtime not implemented but is required".)";

constexpr const char* kInitSimPoolDoc =
    R"(Returns the run's simulator pool (abstract), usually `SimPool(config)`.
`init` calls it once with `config`, the `target` section of the run
configuration (a RuntimeTargetConfig), and keeps the result as `sim_pool`;
stop its simulators in `close` and `_cleanup` (`sim_pool.stop_all()`). The
frame's own body raises NotImplementedError "_init_sim_pool not implemented
but is required".)";

constexpr const char* kInitEnvMgrDoc =
    R"(Returns the run's environment manager (abstract): what hands environments
to training (the runtime itself will do). `init` calls it once, right after
`_init_sim_pool`, with the pool (`actor_sim_pool`), and keeps the result as
`env_mgr`. The frame's own body raises NotImplementedError "_init_env_mgr
not implemented but is required".)";

constexpr const char* kCreateEnvInstanceDoc =
    R"(Returns one environment for training, made with `env_init` (abstract):
usually the (sim_id, SimLink) pair of
`self.sim_pool.create_with_client(name, env_init)`. The frame never calls
it; it is for the subclass's own training code. The frame's own body raises
NotImplementedError "create_env_instance not implemented but is required".)";

constexpr const char* kCreateSelectorEnvInstanceDoc =
    R"(Returns one environment for training a selector (a ChooserSkill), made
with `env_init` (abstract); often the same as `create_env_instance`. The
frame never calls it; it is for the subclass's own training code. The
frame's own body raises NotImplementedError "create_selector_env_instance
not implemented but is required".)";

constexpr const char* kCreateTrainerDoc =
    R"(Returns the trainer of `skill` (a Skill or ChooserSkill) under the run
settings `config` (a RuntimeSettings) (abstract). The frame never calls it;
it is for the subclass's own training code. The frame's own body raises
NotImplementedError "create_trainer not implemented but is required".)";

constexpr const char* kCreateExecutableAgentDoc =
    R"(Returns `agent` (an Agent) made ready to run with `top_skill` (a Skill) at
its head (abstract). The frame never calls it; it is for the subclass's own
code. The frame's own body raises NotImplementedError
"_create_executable_agent not implemented but is required".)";

constexpr const char* kIsRunningDoc =
    R"(Whether the runtime is running (abstract): a bool for the subclass's users
and its own training loop. The frame never calls it. The frame's own body
raises NotImplementedError "is_running not implemented but is required".)";

constexpr const char* kHandleSignalDoc =
    R"(The runtime's handler of SIGINT and SIGTERM (abstract). The constructor
installs it with signal.signal (on the main thread only); the interpreter
calls it with `signal`, the signal number, and `frame`, the interrupted stack
frame, and ignores its result. It is wholly the subclass's: the frame neither closes the
runtime nor ends the process, and SIGINT raises KeyboardInterrupt only if
this handler raises it. A handler that only clears a flag is seen between
episodes, never while the pool waits for a simulator (up to about 12
minutes): raise KeyboardInterrupt to end such a wait. The frame's own body
raises NotImplementedError "_handle_signal_interrupt not implemented but is
required".)";

constexpr const char* kCleanupDoc =
    R"(The runtime's exit hook: the constructor registers it with atexit, and the
interpreter calls it without arguments at its normal exit (also when a
SIGTERM handler ends the process). Stop the pool's simulators here
(`sim_pool.stop_all()`, or `close()`). Not abstract, but the frame's own
body raises NotImplementedError "_cleanup not implemented but is required"
(reported by atexit at the exit): every runtime supplies its own.)";

}  // namespace

// At import the module binds its collaborators as attributes, creates its logger under kModule and
// calls warning_filters.apply() once; the frame's methods later find all of these through g_self.
PYBIND11_MODULE(runtime_frame, m) {
  m.doc() = "The abstract base of every training runtime.";
  m.attr("debug_util") = py::module_::import("quillavex_core.utils.debug");
  m.attr("logger_util") = py::module_::import("quillavex_core.utils.logger");
  m.attr("Skill") = qvx::import_attr("quillavex_core.agent", "Skill");
  m.attr("Agent") = qvx::import_attr("quillavex_core.agent.agent", "Agent");
  m.attr("ChooserSkill") = qvx::import_attr("quillavex_core.agent.skill.chooser_skill", "ChooserSkill");
  m.attr("RuntimeSettings") = qvx::import_attr("quillavex_core.config.runtime_settings", "RuntimeSettings");
  m.attr("RuntimeTargetConfig") = qvx::import_attr("quillavex_core.config.runtime_settings", "RuntimeTargetConfig");
  m.attr("RuntimeMode") = qvx::import_attr("quillavex_core.settings", "RuntimeMode");
  m.attr("settings") = qvx::import_attr("quillavex_core.settings", "settings");
  m.attr("telemetry") = qvx::import_attr("quillavex_core.singletons.telemetry", "telemetry");
  m.attr("telemetry_sink") = qvx::import_attr("quillavex_core.singletons.telemetry_sink", "telemetry_sink");
  m.attr("warning_filters") = py::module_::import("quillavex_core.utils.warning_filters");
  m.attr("logger") = m.attr("logger_util").attr("get_logger")(kModule);
  m.attr("warning_filters").attr("apply")();

  // Builds the annotations dict for required from (name, type) pairs; an empty list gives an empty
  // dict, which required then leaves unset.
  auto ann = [](std::initializer_list<std::pair<const char*, py::object>> items) {
    py::dict d;
    for (const auto& [k, v] : items) d[k] = v;
    return d;
  };
  py::object Skill = m.attr("Skill"), ChooserSkill = m.attr("ChooserSkill"), Agent = m.attr("Agent");
  // _create_trainer's skill parameter is annotated Union[Skill, ChooserSkill], built by
  // subscripting typing.Union with a tuple of the two classes.
  py::object skill_or_chooser = qvx::import_attr("typing", "Union")[py::make_tuple(Skill, ChooserSkill)];

  // With abc.ABC as base, the operations built through hook, or through required with abstract
  // true, are the abstract ones; _cleanup is built with abstract false, so it has the frame's
  // raising body without being abstract.
  qvx::ClassBuilder(m, "RuntimeFrame")
      .base(qvx::import_attr("abc", "ABC"))
      .doc(kFrameDoc)
      .method("__init__", &init_frame, py::arg("config"))
      .method("init", &init_run, kInitDoc)
      .method("_init_historian", &init_historian)
      .attr("train", qvx::documented(required("train", "train", ann({{"agent", Agent}}), true, "agent"), kTrainDoc))
      .attr("_init_runtime", qvx::documented(hook("_init_runtime"), kInitRuntimeDoc))
      .attr("_init_sim_pool",
            qvx::documented(required("_init_sim_pool", "_init_sim_pool",
                                     ann({{"config", m.attr("RuntimeTargetConfig")}}), true, "config"),
                            kInitSimPoolDoc))
      .attr("_init_env_mgr", qvx::documented(hook("_init_env_mgr", "actor_sim_pool"), kInitEnvMgrDoc))
      .attr("create_env_instance", qvx::documented(hook("create_env_instance", "env_init"), kCreateEnvInstanceDoc))
      .attr("create_selector_env_instance",
            qvx::documented(hook("create_selector_env_instance", "env_init"), kCreateSelectorEnvInstanceDoc))
      .method("get_run_id", [](py::object) { return settings().attr("RUN_ID"); })
      .method("_print_log_line", &print_log_line)
      .method("_print_run_info", &print_run_info)
      .method("_print_header", &print_header)
      .method("_print_debug_info", &print_debug_info)
      .attr("_create_trainer",
            qvx::documented(required("_create_trainer", "create_trainer",
                                     ann({{"skill", skill_or_chooser}, {"config", m.attr("RuntimeSettings")}}), true,
                                     "skill", "config"),
                            kCreateTrainerDoc))
      .attr("_create_executable_agent",
            qvx::documented(required("_create_executable_agent", "_create_executable_agent",
                                     ann({{"agent", Agent}, {"top_skill", Skill}}), true, "agent", "top_skill"),
                            kCreateExecutableAgentDoc))
      .method("add_sensors", [](py::object self, py::object sensors) { self.attr("sensors") = sensors; },
              py::arg("sensors"))
      .method("add_perceptors", [](py::object self, py::object perceptors) { self.attr("perceptors") = perceptors; },
              py::arg("perceptors"))
      .method("add_skill_pair", [](py::object self, py::object pair) { self.attr("skill_pairs").attr("append")(pair); },
              py::arg("skill_pairs"))
      .attr("is_running", qvx::documented(hook("is_running"), kIsRunningDoc))
      .attr("close", qvx::documented(hook("close"), kCloseDoc))
      .attr("_handle_signal_interrupt",
            qvx::documented(hook("_handle_signal_interrupt", "signal", "frame"), kHandleSignalDoc))
      .attr("_cleanup", qvx::documented(required("_cleanup", "_cleanup", py::dict(), false), kCleanupDoc))
      .finish();
}
