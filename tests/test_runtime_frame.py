"""RuntimeFrame: construction and process hooks, the hooks' errors, the run
report and the start-up sequence."""
import logging
import os
import signal

import pytest

from quillavex_core import runtime_frame
from quillavex_core.config.runtime_settings import RuntimeSettings, RuntimeTargetConfig
from quillavex_core.deploy_target_enum import DeployTargetEnum
from quillavex_core.runtime_frame import RuntimeFrame
from quillavex_core.settings import RuntimeMode, settings

SEPARATOR = "=" * 68
ABSTRACT = ["train", "_init_runtime", "_init_sim_pool", "_init_env_mgr", "create_env_instance",
            "create_selector_env_instance", "_create_trainer", "_create_executable_agent", "is_running", "close",
            "_handle_signal_interrupt"]

RUNTIME_SOURCE = '''
from quillavex_core.runtime_frame import RuntimeFrame

class Runtime(RuntimeFrame):
    def __init__(self, config, calls=None):
        self.calls = [] if calls is None else calls
        super().__init__(config)
    def train(self, agent): pass
    def _init_runtime(self): self.calls.append("runtime")
    def _init_sim_pool(self, config): self.calls.append(("pool", config)); return "pool"
    def _init_env_mgr(self, actor_sim_pool): self.calls.append(("env", actor_sim_pool)); return "env"
    def create_env_instance(self, env_init): pass
    def create_selector_env_instance(self, env_init): pass
    def _create_trainer(self, skill, config): pass
    def _create_executable_agent(self, agent, top_skill): pass
    def is_running(self): return False
    def close(self): pass
    def _handle_signal_interrupt(self, signal, frame):
        print("signal", self.name, signal, flush=True)
    def _cleanup(self):
        if hasattr(self, "name"):
            print("cleanup", self.name, flush=True)
'''
namespace = {}
exec(RUNTIME_SOURCE, namespace)
Runtime = namespace["Runtime"]

DOCKER = {"target": {"docker": {"image": "sim:1"}}}


@pytest.fixture
def restore_signals():
    saved = {s: signal.getsignal(s) for s in (signal.SIGTERM, signal.SIGINT)}
    yield
    for s, handler in saved.items():
        signal.signal(s, handler)


@pytest.fixture
def recorders(monkeypatch):
    events = []

    class Telemetry:
        def track(self, *args, **kwargs):
            events.append(("track", args, kwargs))

    class Sink:
        def enable(self, **kwargs):
            events.append(("enable", kwargs))

        def sink(self, **kwargs):
            events.append(("sink", kwargs))

    monkeypatch.setattr(runtime_frame, "telemetry", Telemetry())
    monkeypatch.setattr(runtime_frame, "telemetry_sink", Sink())
    return events


def test_the_frame_and_incomplete_subclasses_cannot_be_made(restore_signals):
    before = signal.getsignal(signal.SIGTERM)
    with pytest.raises(TypeError):
        RuntimeFrame(DOCKER)
    lacking = type("Lacking", (Runtime,), {"is_running": RuntimeFrame.is_running})
    with pytest.raises(TypeError, match="is_running"):
        lacking(DOCKER)
    assert signal.getsignal(signal.SIGTERM) is before
    assert sorted(RuntimeFrame.__abstractmethods__) == sorted(ABSTRACT)


def test_construction_sets_the_state_and_the_handlers(restore_signals):
    runtime = Runtime(DOCKER)
    assert isinstance(runtime.config, RuntimeSettings)
    assert runtime.is_initialized is False and runtime.env_mgr is None
    assert not hasattr(runtime, "sim_pool")
    for s in (signal.SIGTERM, signal.SIGINT):
        assert signal.getsignal(s) == runtime._handle_signal_interrupt


OFF_MAIN = ("Runtime built off the main thread: the process keeps its SIGTERM and SIGINT handlers, "
            "so _handle_signal_interrupt is not called on these signals")


@pytest.mark.parametrize("off_main", [False, True], ids=["main thread", "other thread"])
def test_a_runtime_built_off_the_main_thread_warns_that_it_keeps_the_handlers(restore_signals, caplog, off_main):
    import threading

    before = {s: signal.getsignal(s) for s in (signal.SIGTERM, signal.SIGINT)}
    built = []

    def build():
        built.append(Runtime(DOCKER))

    with caplog.at_level(logging.WARNING, logger="quillavex_core.runtime_frame"):
        if off_main:
            thread = threading.Thread(target=build)
            thread.start()
            thread.join(30)
        else:
            build()
    [runtime] = built
    warnings = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "quillavex_core.runtime_frame"]
    after = {s: signal.getsignal(s) for s in (signal.SIGTERM, signal.SIGINT)}
    if off_main:
        assert warnings == [("WARNING", OFF_MAIN)] and after == before
    else:
        assert warnings == [] and set(after.values()) == {runtime._handle_signal_interrupt}


def test_a_configuration_that_does_not_validate_installs_nothing(restore_signals):
    before = signal.getsignal(signal.SIGINT)
    with pytest.raises(Exception) as info:
        Runtime({"target": {"docker": {"image": 5}}})
    assert type(info.value).__name__ == "ValidationError"
    assert signal.getsignal(signal.SIGINT) is before


@pytest.mark.parametrize("name,args,message", [
    ("train", (None,), "train not implemented but is required"),
    ("_init_runtime", (), "_init_runtime not implemented but is required"),
    ("_init_sim_pool", (None,), "_init_sim_pool not implemented but is required"),
    ("_init_env_mgr", (None,), "_init_env_mgr not implemented but is required"),
    ("create_env_instance", (None,), "create_env_instance not implemented but is required"),
    ("create_selector_env_instance", (None,), "create_selector_env_instance not implemented but is required"),
    ("_create_trainer", (None, None), "create_trainer not implemented but is required"),
    ("_create_executable_agent", (None, None), "_create_executable_agent not implemented but is required"),
    ("is_running", (), "is_running not implemented but is required"),
    ("close", (), "close not implemented but is required"),
    ("_handle_signal_interrupt", (2, None), "_handle_signal_interrupt not implemented but is required"),
    ("_cleanup", (), "_cleanup not implemented but is required"),
])
def test_the_frames_own_hooks_raise_their_message(restore_signals, name, args, message):
    runtime = Runtime(DOCKER)
    with pytest.raises(NotImplementedError) as info:
        getattr(RuntimeFrame, name)(runtime, *args)
    assert info.value.args == (message,)
    with pytest.raises(TypeError):
        getattr(RuntimeFrame, name)(runtime, *args, None)


def test_parts_handed_to_the_runtime(restore_signals):
    runtime = Runtime(DOCKER)
    runtime.add_sensors(["a"])
    runtime.add_sensors(None)
    assert runtime.sensors is None
    marker = object()
    runtime.add_perceptors(marker)
    assert runtime.perceptors is marker
    with pytest.raises(AttributeError, match="skill_pairs"):
        runtime.add_skill_pair("a")
    runtime.skill_pairs = []
    runtime.add_skill_pair("a")
    runtime.add_skill_pair(["b", "c"])
    assert runtime.skill_pairs == ["a", ["b", "c"]]
    assert runtime.get_run_id() == settings.RUN_ID


def test_hooks_and_exit_in_a_process(python):
    proc = python(RUNTIME_SOURCE + '''
import os, signal, threading
first = Runtime({"target": {"local": {"address": "127.0.0.1:1"}}}); first.name = "first"
second = Runtime({"target": {"local": {"address": "127.0.0.1:1"}}}); second.name = "second"
os.kill(os.getpid(), signal.SIGTERM)
os.kill(os.getpid(), signal.SIGINT)
print("alive", flush=True)
# Off the main thread the process keeps its handlers.
def elsewhere():
    third = Runtime({"target": {"local": {"address": "127.0.0.1:1"}}}); third.name = "third"
threading.Thread(target=elsewhere).start()
''')
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "signal second 15", "signal second 2", "alive", "cleanup third", "cleanup second", "cleanup first"]
    assert "Traceback" not in proc.stderr


def test_a_configuration_that_does_not_validate_registers_no_exit_hook(python):
    proc = python(RUNTIME_SOURCE + '''
runtime = None
try:
    Runtime({"target": {"docker": {"image": 5}}})
except Exception as e:
    print("refused", type(e).__name__, flush=True)
''')
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["refused ValidationError"]
    assert "Traceback" not in proc.stderr


def test_a_runtime_without_cleanup_fails_at_exit(python):
    proc = python(RUNTIME_SOURCE + '''
from quillavex_core.runtime_frame import RuntimeFrame
class NoCleanup(Runtime):
    _cleanup = RuntimeFrame._cleanup
NoCleanup({"target": {"local": {"address": "127.0.0.1:1"}}})
''')
    assert "_cleanup not implemented but is required" in proc.stderr


# ---------------------------------------------------------------------------
# Run report
# ---------------------------------------------------------------------------

def report_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "quillavex_core.runtime_frame"]


@pytest.mark.parametrize("mode,debug", [("prod", False), ("dev", True), ("test", False)])
def test_run_report_lines(restore_signals, recorders, monkeypatch, caplog, mode, debug):
    monkeypatch.setenv("QUILLAVEX_MODE", mode)
    monkeypatch.setitem(vars(settings), "QUILLAVEX_TELEMETRY_OPT_OUT", True)
    facts = {"short": 1, "a-key-longer-than-twenty-two": "x"}
    monkeypatch.setattr(runtime_frame.debug_util, "get_debug_info", lambda: facts, raising=False)
    runtime = Runtime({"target": {"kubernetes_job": {"image": "sim:1"}}, "flags": {"print_debug_info": debug}})
    with caplog.at_level(logging.INFO, logger="quillavex_core.runtime_frame"):
        runtime._print_header()
        runtime._print_run_info()
        runtime._print_debug_info()
        runtime._print_log_line()
    lines = report_lines(caplog)
    assert lines[0] == lines[7] == SEPARATOR
    assert all(len(line) == 68 for line in lines[1:7])
    info = lines[8:]
    expected = []
    if mode != "prod":
        assert info[0].startswith(" " * 0) and info[0].endswith(" : True") and len(info[0].split(" : ")[0]) == 22
        expected.append(info[0])
    debug_util = runtime_frame.debug_util
    versions = "(Main={}, Core={}, Train={}, CLI={})".format(
        debug_util.get_quillavex_version(), debug_util.get_quillavex_core_version(),
        debug_util.get_quillavex_train_version(), debug_util.get_quillavex_cli_version())
    expected += [
        "Run ID                 : " + str(settings.RUN_ID),
        "PID                    : %d" % os.getpid(),
        "Mode                   : " + str(settings.MODE),
        "Version                : " + versions,
        "Target                 : DeployTargetEnum.KUBERNETES_JOB",
        "Telemetry Enabled      : {True}",
        SEPARATOR,
    ]
    if debug:
        expected += ["short                  : 1", "a-key-longer-than-twenty-two : x", SEPARATOR]
    expected.append(SEPARATOR)
    assert info == expected


@pytest.mark.parametrize("label", ["größe", "温度", "é" * 21, "ü" * 22, "ß" * 30])
def test_report_labels_are_padded_by_characters(restore_signals, monkeypatch, caplog, label):
    monkeypatch.setattr(runtime_frame.debug_util, "get_debug_info", lambda: {label: "v"}, raising=False)
    runtime = Runtime({"target": {"local": {"address": "127.0.0.1:1"}}, "flags": {"print_debug_info": True}})
    with caplog.at_level(logging.INFO, logger="quillavex_core.runtime_frame"):
        runtime._print_debug_info()
    assert report_lines(caplog) == [label.ljust(22) + " : v", SEPARATOR]


# ---------------------------------------------------------------------------
# Start-up sequence
# ---------------------------------------------------------------------------

PROGRESS = ["Runtime: Initializing", "- Core Runtime: OK (target: docker)", "- Sim Manager: OK",
            "- Env Manager: OK", "Runtime: initialized"]


def test_start_up_sequence_order(restore_signals, recorders, monkeypatch, caplog):
    facts = {"k": "v"}
    monkeypatch.setattr(runtime_frame.debug_util, "get_debug_info", lambda: facts, raising=False)
    calls = []
    runtime = Runtime(DOCKER, calls)
    # Hooks, events and lines in one sequence.
    class Lines(logging.Handler):
        def emit(self, record):
            if record.getMessage() in PROGRESS:
                recorders.append(("line", record.getMessage()))

    class Hooked(list):
        def append(self, item):
            recorders.append(("hook", item if isinstance(item, str) else item[0]))
            super().append(item)

    runtime.calls = Hooked()
    handler = Lines()
    logging.getLogger("quillavex_core.runtime_frame").addHandler(handler)
    try:
        with caplog.at_level(logging.INFO, logger="quillavex_core.runtime_frame"):
            runtime.init()
    finally:
        logging.getLogger("quillavex_core.runtime_frame").removeHandler(handler)
    assert [e[0] if e[0] in ("track", "enable", "sink") else e for e in recorders] == [
        "track", "enable", ("line", "Runtime: Initializing"), ("hook", "runtime"),
        ("line", "- Core Runtime: OK (target: docker)"), ("hook", "pool"), ("line", "- Sim Manager: OK"),
        ("hook", "env"), ("line", "- Env Manager: OK"), ("line", "Runtime: initialized"), "sink"]
    recorders[:] = []
    caplog.clear()
    calls = runtime.calls = []
    with caplog.at_level(logging.INFO, logger="quillavex_core.runtime_frame"):
        runtime.init()
    lines = report_lines(caplog)
    assert lines[-5:] == PROGRESS
    assert lines[-7:-5] == [SEPARATOR, SEPARATOR]
    assert calls == ["runtime", ("pool", runtime.config.target), ("env", "pool")]
    assert calls[1][1] is runtime.config.target
    assert (runtime.sim_pool, runtime.env_mgr, runtime.is_initialized) == ("pool", "env", True)
    track, enable, sink = recorders
    assert track[0] == "track" and track[1][0] == "runtime_initialized"
    assert list(track[1][1]) == ["target", "debug"]
    assert track[1][1]["target"] is DeployTargetEnum.DOCKER and track[1][1]["debug"] is facts
    assert enable == ("enable", {"run_id": settings.RUN_ID, "moniker_mqtt": settings.QUILLAVEX_HISTORIAN_MONIKER,
                                 "topic": settings.QUILLAVEX_HISTORIAN_TOPIC, "source": "sdk-runtime"})
    assert sink == ("sink", {"category": "runtime", "category_sub": "initialized",
                             "data": {"target": DeployTargetEnum.DOCKER}})
    # A second init runs every step again.
    runtime.init()
    assert len(calls) == 6 and len(recorders) == 6


def test_an_env_manager_failure_keeps_the_pool(restore_signals, recorders, caplog):
    class Failing(Runtime):
        def _init_env_mgr(self, actor_sim_pool):
            raise LookupError("no manager")

    runtime = Failing(DOCKER)
    with caplog.at_level(logging.INFO, logger="quillavex_core.runtime_frame"):
        with pytest.raises(LookupError, match="no manager"):
            runtime.init()
    assert report_lines(caplog)[-1] == "- Sim Manager: OK"
    assert runtime.sim_pool == "pool" and runtime.env_mgr is None and runtime.is_initialized is False
    assert [e[0] for e in recorders] == ["track", "enable"]


def test_no_target_fails_at_the_target_line(restore_signals, recorders, caplog):
    runtime = Runtime({})
    with caplog.at_level(logging.INFO, logger="quillavex_core.runtime_frame"):
        with pytest.raises(Exception, match="No compute type specified"):
            runtime.init()
    assert report_lines(caplog)[-1].startswith("Version ")
    assert recorders == []
