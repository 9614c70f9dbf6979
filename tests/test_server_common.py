"""ServerCommon, the runners' shared construction, start and stop (through
the worker-pool runner where a real gRPC server is needed)."""
import inspect
import logging
import threading
import uuid

import grpc
import pytest
from grpc_reflection.v1alpha import reflection_pb2, reflection_pb2_grpc

from conftest_sim import EchoSim, analytics, free_port  # noqa: F401
from quillavex_core.grpc.server import sim_servicer
from quillavex_core.grpc.server.server import Server
from quillavex_core.grpc.server.server_common import ServerCommon
from quillavex_core.grpc.server.server_eventloop import ServerEventloop
from quillavex_core.proto.quillavex.v1 import main_pb2 as proto
from quillavex_core.proto.quillavex.v1 import main_pb2_grpc as service
from quillavex_core.utils.deserializer import Deserializer

LOGGER = "quillavex_core.grpc.server.server_common"


class SinkRecorder:
    def __init__(self):
        self.enabled = []

    def enable(self, **kwargs):
        self.enabled.append(kwargs)

    def sink(self, **kwargs):
        pass


@pytest.fixture
def sink(monkeypatch):
    recorder = SinkRecorder()
    monkeypatch.setattr(sim_servicer, "telemetry_sink", recorder)
    return recorder


@pytest.fixture
def clean_env(monkeypatch):
    for name in ("HISTORIAN_MONIKER_MQTT", "IS_REFLECTION_ENABLED", "QUILLAVEX_SIM_ID"):
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


@pytest.fixture
def serving(analytics, sink, clean_env):
    """serve(*args, **kwargs) -> (runner, stub): a started Server on loopback."""
    started = []

    def serve(*args, **kwargs):
        runner = Server(EchoSim, "127.0.0.1", free_port(), *args, **kwargs)
        thread = threading.Thread(target=runner.start, daemon=True)
        thread.start()
        channel = grpc.insecure_channel(f"127.0.0.1:{runner.port}")
        grpc.channel_ready_future(channel).result(timeout=10)
        started.append((runner, thread, channel))
        return runner, channel

    yield serve
    for runner, thread, channel in started:
        channel.close()
        runner.stop()
        thread.join(10)


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


def test_construction(analytics, sink, clean_env, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    port = free_port()
    runner = Server(EchoSim, "127.0.0.1", port)
    assert str(uuid.UUID(runner.id, version=4)) == runner.id
    assert (runner.host, runner.port, runner.server_impl, runner.timeout) == ("127.0.0.1", port, EchoSim, 60)
    assert runner.is_ready is True and runner.historian_moniker_mqtt is None and runner.enable_reflection is True
    assert isinstance(runner.server, grpc.Server)
    assert analytics.events == [("sim_server_created", {
        "id": runner.id, "host": "127.0.0.1", "port": port, "is_reflection_enabled": True,
        "is_historian_enabled": False})]
    assert list(analytics.events[0][1]) == ["id", "host", "port", "is_reflection_enabled", "is_historian_enabled"]
    assert messages(caplog) == [f"Starting server on 127.0.0.1:{port}",
                                "- Historian Enabled? False (set HISTORIAN_MONIKER_MQTT)",
                                "- Reflection Enabled? True"]
    assert sink.enabled == []
    other = Server(EchoSim, "127.0.0.1", free_port(), timeout="anything")
    assert other.id != runner.id and other.timeout == "anything"
    assert analytics.names() == ["sim_server_created"] * 2


@pytest.mark.parametrize("argument, env, expected, shown", [
    (True, "x", True, "True"),
    (False, None, False, "False"),
    (False, "", False, "False"),
    (False, "false", True, "True"),
    (False, "0", True, "True"),
    (None, None, False, "False"),
    (0, "yes", True, "True"),
    (1, None, 1, "1"),
], ids=["default-on", "off", "off-empty", "env-false-text", "env-zero-text", "none", "zero", "one"])
def test_reflection_setting(analytics, sink, clean_env, caplog, argument, env, expected, shown):
    if env is not None:
        clean_env.setenv("IS_REFLECTION_ENABLED", env)
    caplog.set_level(logging.INFO, LOGGER)
    runner = Server(EchoSim, "127.0.0.1", free_port(), enable_reflection=argument)
    assert runner.enable_reflection == expected and type(runner.enable_reflection) is type(expected)
    assert analytics.events[0][1]["is_reflection_enabled"] is runner.enable_reflection
    assert messages(caplog)[-1] == f"- Reflection Enabled? {shown}"


def list_services(channel):
    stub = reflection_pb2_grpc.ServerReflectionStub(channel)
    (reply,) = stub.ServerReflectionInfo(iter([reflection_pb2.ServerReflectionRequest(list_services="")]))
    return sorted(s.name for s in reply.list_services_response.service)


@pytest.mark.parametrize("env, expected", [(None, None), ("1", ["grpc.reflection.v1alpha.ServerReflection",
                                                                "quillavex.v1.Quillavex"])])
def test_reflection_by_environment_on_a_served_runner(serving, clean_env, env, expected):
    if env is not None:
        clean_env.setenv("IS_REFLECTION_ENABLED", env)
    _, channel = serving(enable_reflection=False)
    if expected is None:
        with pytest.raises(grpc.RpcError) as info:
            list_services(channel)
        assert info.value.code() == grpc.StatusCode.UNIMPLEMENTED
    else:
        assert list_services(channel) == expected


@pytest.mark.parametrize("value, flag, line", [
    ("mqtt://127.0.0.1:1", True, "- Historian Enabled? True"),
    ("", True, "- Historian Enabled? True"),
])
def test_historian_variable_reaches_the_servicer(analytics, sink, clean_env, caplog, monkeypatch, value, flag, line):
    clean_env.setenv("HISTORIAN_MONIKER_MQTT", value)
    clean_env.setenv("QUILLAVEX_SIM_ID", "sim-3")
    caplog.set_level(logging.INFO, LOGGER)
    runner = Server(EchoSim, "127.0.0.1", free_port(), historian_topic="runs")
    assert runner.historian_moniker_mqtt == value
    assert analytics.events[0][1]["is_historian_enabled"] is flag
    assert line in messages(caplog)
    assert sink.enabled == [{"run_id": "unknown", "moniker_mqtt": value, "topic": "runs", "source": "sim-3"}]


def test_enable_historian_alone_does_not_enable_it(analytics, sink, clean_env):
    Server(EchoSim, "127.0.0.1", free_port(), enable_historian=True)
    assert analytics.events[0][1]["is_historian_enabled"] is False and sink.enabled == []


@pytest.mark.parametrize("host, port, message", [
    (None, 1, "Argument 'host' has incorrect type (expected str, got NoneType)"),
    (type("Host", (str,), {})("h"), 1, "Argument 'host' has incorrect type (expected str, got Host)"),
    ("127.0.0.1", "1337", "Argument 'port' has incorrect type (expected int, got str)"),
    ("127.0.0.1", True, "Argument 'port' has incorrect type (expected int, got bool)"),
])
def test_host_and_port_are_checked_first(analytics, sink, clean_env, host, port, message):
    with pytest.raises(TypeError) as info:
        Server(EchoSim, host, port)
    assert str(info.value) == message
    assert analytics.events == []


@pytest.mark.parametrize("port", [99999, -5, 65536, -1, 2**64 + 1])
@pytest.mark.parametrize("runner", [Server, ServerEventloop], ids=["pool", "eventloop"])
def test_a_port_outside_the_port_range_is_refused_before_anything_happens(analytics, sink, clean_env, caplog,
                                                                          runner, port):
    """gRPC would serve such a number on another port than the one announced."""
    made = []

    class Counting(runner):
        def _init_server(self):
            made.append(1)
            super()._init_server()

    caplog.set_level(logging.DEBUG)
    with pytest.raises(ValueError) as info:
        Counting(EchoSim, "127.0.0.1", port)
    assert str(info.value) == f"Argument 'port' is out of range (expected 0 to 65535, got {port})"
    assert analytics.events == [] and caplog.records == [] and made == []


@pytest.mark.parametrize("port", [0, 65535])
def test_the_ends_of_the_port_range_are_taken(analytics, sink, clean_env, port):
    # The event-loop runner binds when it starts, so no port is taken here.
    assert ServerEventloop(EchoSim, "127.0.0.1", port).port == port


def test_missing_arguments(analytics):
    with pytest.raises(TypeError, match=r"missing 2 required positional arguments: 'host' and 'port'"):
        Server(EchoSim)
    with pytest.raises(TypeError, match=r"missing 3 required positional arguments: 'server_impl', 'host', and 'port'"):
        Server()
    assert analytics.events == []


def test_signature():
    signature = inspect.signature(ServerCommon)
    bare = signature.replace(parameters=[p.replace(annotation=p.empty) for p in signature.parameters.values()])
    assert str(bare) == (
        "(server_impl, host, port, timeout=60, enable_historian=False, enable_reflection=True, *args, **kwargs)")
    assert str(inspect.signature(Server.start)) == "(self)"


def test_the_base_itself_cannot_serve(analytics, sink, clean_env):
    assert ServerCommon._init_server.__isabstractmethod__ is True
    assert Server._init_server.__override__ is True
    with pytest.raises(NotImplementedError, match="^_init_server not implemented but is required$"):
        ServerCommon(EchoSim, "127.0.0.1", free_port())
    assert analytics.names() == ["sim_server_created"]


def test_a_runner_that_makes_no_server_fails_at_first_use(analytics, sink, clean_env):
    class NoServer(ServerCommon):
        def _init_server(self):
            pass

    with pytest.raises(AttributeError):
        NoServer(EchoSim, "127.0.0.1", free_port())
    with pytest.raises(AttributeError):
        NoServer(EchoSim, "127.0.0.1", free_port(), enable_reflection=False)
    assert analytics.names() == ["sim_server_created"] * 2


def test_start_and_stop_of_the_base(analytics, sink, clean_env, caplog):
    runner = Server(EchoSim, "127.0.0.1", free_port())
    caplog.set_level(logging.INFO, LOGGER)
    ServerCommon.stop(runner)
    ServerCommon.start(runner)
    ServerCommon.start(runner)
    props = {"id": runner.id, "host": "127.0.0.1", "port": runner.port}
    assert analytics.events[1:] == [("sim_server_stopped", props), ("sim_server_started", props),
                                    ("sim_server_started", props)]
    assert messages(caplog)[-1] == f"Listening on 127.0.0.1:{runner.port}."
    runner.is_ready = False
    caplog.clear()
    with pytest.raises(Exception, match="^Server is not ready to start$") as info:
        ServerCommon.start(runner)
    assert type(info.value) is Exception
    assert messages(caplog) == [] and len(analytics.events) == 4


def test_a_broker_keyword_collides_with_the_runners_own(analytics, sink, clean_env):
    made = []

    class Counting(Server):
        def _init_server(self):
            made.append(1)
            super()._init_server()

    with pytest.raises(TypeError, match="got multiple values for keyword argument 'historian_moniker_mqtt'"):
        Counting(EchoSim, "127.0.0.1", free_port(), historian_moniker_mqtt="mqtt://h:1")
    assert made == [1] and analytics.names() == ["sim_server_created"]


def reset_info(channel):
    reply = service.QuillavexStub(channel).Reset(proto.ResetRequest())
    return Deserializer.deserialize(reply.info)


@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {"speed": 3}, {"args": (), "kwargs": {"speed": "3"}}),
    ((60, False, True, "level-1", 2), {"speed": 3}, {"args": ("level-1", "2"), "kwargs": {"speed": "3"}}),
    ((60, False, True, "level-1"), {"historian_topic": "runs"}, {"args": ("level-1",), "kwargs": {}}),
], ids=["keywords", "positional-and-keywords", "positional-and-topic"])
def test_extra_arguments_reach_the_simulator_class(serving, args, kwargs, expected):
    _, channel = serving(*args, **kwargs)
    assert reset_info(channel) == expected


# ---------------------------------------------------------------------------
# The call guard: an interrupt or exit request out of the simulator
# ---------------------------------------------------------------------------

class Aborted(Exception):
    pass


class CallContext:
    """A call context whose abort returns (the event loop's before gRPC
    1.85) or raises (the worker-pool server's, and the event loop's since)."""

    def __init__(self, abort_raises):
        self.abort_raises = abort_raises
        self.aborted = []

    def abort(self, code, details):
        self.aborted.append((code, details))
        if self.abort_raises:
            raise Aborted(details)


@pytest.mark.parametrize("abort_raises", [False, True], ids=["abort-returns", "abort-raises"])
@pytest.mark.parametrize("error, handed_on", [
    (SystemExit(3), True),
    (KeyboardInterrupt(), True),
    (GeneratorExit(), False),
], ids=["exit", "interrupt", "generator-exit"])
def test_the_guard_ends_the_call_and_hands_on_the_request_however_abort_ends(error, handed_on, abort_raises):
    from quillavex_core.grpc.server.server_common import _guard_handler

    def behaviour(request, context):
        raise error

    requests = []
    guarded = _guard_handler(grpc.unary_unary_rpc_method_handler(behaviour), False, requests.append, None)
    context = CallContext(abort_raises)
    if abort_raises:
        with pytest.raises(Aborted):
            guarded.unary_unary(b"", context)
    else:
        assert guarded.unary_unary(b"", context) is None
    assert context.aborted == [(grpc.StatusCode.UNKNOWN, f"Exception calling application: {error!r}")]
    assert requests == ([error] if handed_on else [])
