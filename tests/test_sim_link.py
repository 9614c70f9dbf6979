"""SimLink against a small servicer on loopback: construction, the channel,
error translation, close and disconnect, pickling, and what each call sends
and returns. The road through the package's own servers is in
test_sim_road.py."""
import gc
import gzip
import json
import logging
import os
import pickle
import signal
import subprocess
import sys
import tempfile
import threading
import time
import types
import weakref
from concurrent import futures

import grpc
import gymnasium as gym
import numpy as np
import pytest

from grpc_helpers import RawServer, compression_bomb
from quillavex_core.exceptions.quillavex_grpc_exception import QuillavexGrpcException
from quillavex_core.grpc.client import client as client_factory
from quillavex_core.grpc.client import sim_link
from quillavex_core.grpc.client.sim_link import SimLink, handle_grpc_errors
from quillavex_core.proto.quillavex.v1 import main_pb2 as proto
from quillavex_core.proto.quillavex.v1 import main_pb2_grpc as proto_grpc
from quillavex_core.utils.attribute_map import AttributeMap
from quillavex_core.utils.deserializer import Deserializer
from quillavex_core.utils.serializer import Serializer

LOGGER = "quillavex_core.grpc.client.sim_link"
STATE_KEYS = ["runId", "simId", "envId", "address", "env_init", "render_mode", "stop",
              "observation_space", "action_space"]
RECORD = {"quillavex_version": "1.2.3", "error_type": "ValueError",
          "error_message": "An error occured on the simulator: boom", "stack_trace": "Traceback...\nValueError: boom\n"}


def value(v):
    return Serializer.serialize(v)


class Recorder(proto_grpc.QuillavexServicer):
    """Answers every call with fixed values and records (call, request).
    `fail[call] = (code, details)` ends that call with the status instead;
    `hold[call]` is an event the call waits for before it answers."""

    def __init__(self):
        self.calls = []
        self.fail = {}
        self.hold = {}
        self.render = np.arange(12, dtype=np.uint8).reshape(2, 2, 3)

    def _enter(self, name, req, ctx):
        self.calls.append((name, req))
        if name in self.hold:
            self.hold[name].wait(10)
        if name in self.fail:
            ctx.abort(*self.fail[name])

    def names(self):
        return [c for c, _ in self.calls]

    def Make(self, req, ctx):
        self._enter("Make", req, ctx)
        return proto.MakeResponse(spec=value({"id": "ignored", "max_episode_steps": 7}))

    def State(self, req, ctx):
        self._enter("State", req, ctx)
        return proto.StateResponse(s=value(np.float32([1, 2])), a=value(3), r=value(0.5),
                                   s_next=value(np.float32([4, 5])), a_next=value(None))

    def ObservationSpaceInfo(self, req, ctx):
        self._enter("ObservationSpaceInfo", req, ctx)
        return proto.ObservationSpaceInfoResponse(
            result=Serializer.serialize_space_wrap_in_space(value(gym.spaces.Box(-1, 1, (2,), np.float32))))

    def ActionSpaceInfo(self, req, ctx):
        self._enter("ActionSpaceInfo", req, ctx)
        return proto.ActionSpaceInfoResponse(
            result=Serializer.serialize_space_wrap_in_space(value(gym.spaces.Discrete(3))))

    def ActionSpaceSample(self, req, ctx):
        self._enter("ActionSpaceSample", req, ctx)
        return proto.ActionSpaceSampleResponse(action=[value(2)])

    def Reset(self, req, ctx):
        self._enter("Reset", req, ctx)
        return proto.ResetResponse(observation=value(np.float32([0, 0])), info=value({"seed": 1}))

    def Step(self, req, ctx):
        self._enter("Step", req, ctx)
        action = Deserializer.deserialize(req.action)
        return proto.StepResponse(observation=value(np.float32([action, action])), reward=1.5,
                                  terminated=True, truncated=False, info=value({"action": action}))

    def Close(self, req, ctx):
        self._enter("Close", req, ctx)
        return proto.CloseResponse()

    def SetScenario(self, req, ctx):
        self._enter("SetScenario", req, ctx)
        return proto.SetScenarioResponse()

    def GetScenario(self, req, ctx):
        self._enter("GetScenario", req, ctx)
        return proto.GetScenarioResponse(scenario=value({"level": 2}))

    def SetRenderMode(self, req, ctx):
        self._enter("SetRenderMode", req, ctx)
        return proto.SetRenderModeResponse()

    def GetRenderMode(self, req, ctx):
        self._enter("GetRenderMode", req, ctx)
        return proto.GetRenderModeResponse(render_mode=value("rgb_array"))

    def GetRender(self, req, ctx):
        self._enter("GetRender", req, ctx)
        return proto.GetRenderResponse(image=value(self.render))


@pytest.fixture
def served():
    """A Recorder served on a free loopback port: (recorder, address, server)."""
    recorder = Recorder()
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    proto_grpc.add_QuillavexServicer_to_server(recorder, server)
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    yield recorder, f"127.0.0.1:{port}", server
    gc.collect()  # clients left by the test say Close while the server still answers
    server.stop(0)


@pytest.fixture
def link(served):
    recorder, address, _ = served
    client = SimLink("run-1", "sim-0123456789", "env-a", address, {"size": 4})
    yield client
    recorder.fail.clear()
    recorder.hold.clear()
    client.disconnect()


# ---------------------------------------------------------------------------
# Construction and the channel
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("flag", [1, False, "yes", None])
def test_only_the_true_value_opens_the_channel(flag, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    client = SimLink("r", "s", "e", "127.0.0.1:1", None, init_client=flag)
    assert client.client is None and not hasattr(client, "channel")
    assert caplog.records == []


def test_construction_sets_attributes_in_order_and_opens_the_channel(served, caplog):
    recorder, address, _ = served
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    client = SimLink("run-1", "sim-1", "env-a", address, {"a": 1}, unknown="ignored")
    assert list(vars(client)) == ["client", "runId", "simId", "envId", "address", "render_mode", "stop",
                                  "observation_space", "action_space", "env_init", "channel"]
    assert isinstance(client.client, proto_grpc.QuillavexStub)
    assert (client.render_mode, client.stop, client.observation_space, client.action_space) == ("human", False, None, None)
    assert [r.getMessage() for r in caplog.records] == [
        f"[sim-1] Opening gRPC channel on {address}", f"[sim-1] gRPC channel opened on {address}"]
    assert all(r.levelno == logging.DEBUG for r in caplog.records)
    assert recorder.calls == []  # no Make before init


# A constructor that fails on its arguments leaves an instance without a sim
# id, whose destruction cannot form its log line: an ignored error.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_arguments_by_name_and_render_mode():
    client = SimLink(runId="r", simId="s", envId="e", address="x", env_init=None, render_mode="rgb_array",
                     init_client=False)
    assert client.render_mode == "rgb_array"
    assert SimLink.metadata == {"render.modes": ["human"]}
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'env_init'"):
        SimLink("r", "s", "e", "x")


def test_a_channel_that_never_gets_ready_fails_the_constructor(monkeypatch):
    seen = []

    def open_channel(address, timeout=10, keep_open=True):
        seen.append((address, timeout, keep_open))
        raise grpc.FutureTimeoutError()

    monkeypatch.setattr(sim_link.grpc_util, "open_channel", open_channel)
    with pytest.raises(grpc.FutureTimeoutError):
        SimLink("r", "s", "e", "127.0.0.1:9", None)
    assert seen == [("127.0.0.1:9", 10, True)]


def test_init_client_again_replaces_channel_and_stub(link):
    first_channel, first_stub = link.channel, link.client
    link.init_client()
    assert link.channel is not first_channel and link.client is not first_stub


# ---------------------------------------------------------------------------
# Error translation
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("details, expected", [
    (json.dumps(RECORD), ("ValueError", RECORD["error_message"], RECORD["stack_trace"], "1.2.3")),
    ("abc", ("UNKNOWN", "Unknown error occured on the simulator: abc", None, "JSONDecodeError")),
    ("[]", ("UNKNOWN", "Unknown error occured on the simulator: []", None, "AttributeError")),
    ("null", ("UNKNOWN", "Unknown error occured on the simulator: null", None, "AttributeError")),
    ('"x"', ("UNKNOWN", 'Unknown error occured on the simulator: "x"', None, "AttributeError")),
    ("[" * 5000, ("UNKNOWN", "Unknown error occured on the simulator: " + "[" * 5000, None, "RecursionError")),
], ids=["record", "not-json", "list", "null", "text", "too-deep"])
def test_aborted_becomes_the_simulator_error(link, served, capsys, details, expected):
    recorder, _, _ = served
    recorder.fail["Reset"] = (grpc.StatusCode.ABORTED, details)
    with pytest.raises(QuillavexGrpcException) as info:
        link.reset()
    err = info.value
    assert (err.error_type, err.error_message) == expected[:2]
    if expected[2] is None:
        assert expected[3] in err.stack_trace.splitlines()[-1]
        assert err.quillavex_version == sim_link.grpc_util.quillavex_version
    else:
        assert (err.stack_trace, err.quillavex_version) == expected[2:]
    context = err.__context__
    while context is not None and not isinstance(context, grpc.RpcError):
        context = context.__context__
    assert context is not None  # raised while the call's error was handled
    assert capsys.readouterr().out == ""


def test_other_status_is_printed_and_raised_again(link, served, capsys):
    recorder, _, _ = served
    recorder.fail["GetRender"] = (grpc.StatusCode.UNAVAILABLE, "sim is gone")
    with pytest.raises(grpc.RpcError) as info:
        link.get_render()
    assert info.value.code() == grpc.StatusCode.UNAVAILABLE
    assert capsys.readouterr().out == "Received a non-aborted gRPC error: UNAVAILABLE with details: sim is gone\n"


def test_local_errors_pass_unchanged(link, served, capsys):
    recorder, _, _ = served
    with pytest.raises(ValueError, match=r"\[Serializer\] Unsupported Type: "):
        link.step(object())
    assert "Step" not in recorder.names()
    assert capsys.readouterr().out == ""


def test_the_decorator_keeps_names_and_passes_arguments():
    def op(a, b=2, *, c=3):
        """doc of op"""
        return a, b, c

    wrapped = handle_grpc_errors(op)
    assert (wrapped.__name__, wrapped.__doc__, wrapped.__wrapped__) == ("op", "doc of op", op)
    assert wrapped(1, c=5) == (1, 2, 5)
    assert SimLink.step.__name__ == "step" and SimLink.step.__qualname__ == "SimLink.step"

    def interrupted():
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        handle_grpc_errors(interrupted)()


def test_a_cycle_through_a_wrapped_function_is_collected():
    def op():
        return wrapped  # the wrapper holds op, op's closure holds the wrapper

    wrapped = handle_grpc_errors(op)
    ref = weakref.ref(wrapped)
    del op, wrapped
    gc.collect()
    assert ref() is None


def test_space_query_failure_inside_init_is_reported_twice(link, served, capsys):
    recorder, _, _ = served
    recorder.fail["ActionSpaceInfo"] = (grpc.StatusCode.UNAVAILABLE, "down")
    with pytest.raises(grpc.RpcError):
        link.init()
    assert capsys.readouterr().out.count("Received a non-aborted gRPC error: UNAVAILABLE") == 2
    assert link.spec == {"id": "env-a", "max_episode_steps": 1000} and link.action_space is None


# ---------------------------------------------------------------------------
# Calls
# ---------------------------------------------------------------------------

def test_init_makes_then_asks_action_then_observation_space(link, served, caplog):
    recorder, _, _ = served
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert link.observation_space_info() is None and link.action_space_info() is None
    assert link.init() is None
    assert recorder.names() == ["Make", "ActionSpaceInfo", "ObservationSpaceInfo"]
    make = recorder.calls[0][1]
    assert (make.runId, make.envId) == ("run-1", "env-a")
    assert Deserializer.deserialize(make.envInit) == {"size": 4}
    assert isinstance(link.spec, AttributeMap) and link.spec == {"id": "env-a", "max_episode_steps": 1000}
    assert link.spec.max_episode_steps == 1000
    assert link.action_space == gym.spaces.Discrete(3)
    assert link.observation_space == gym.spaces.Box(-1, 1, (2,), np.float32)
    assert link.observation_space_info() is link.observation_space and link.action_space_info() is link.action_space
    assert len(recorder.calls) == 3  # the accessors make no call
    assert [r.getMessage() for r in caplog.records] == [
        "[sim-0123456789] Initializing the gRPC client",
        f"[env-a] Initialization Done (obs space: {link.observation_space}, action space: {link.action_space})"]


def test_init_with_no_env_init_sends_the_none_value(served):
    recorder, address, _ = served
    SimLink("r", "s", "e", address, None).init()
    assert recorder.calls[0][1].envInit.WhichOneof("value") == "none"


def test_the_calls_and_their_results(link, served):
    recorder, _, _ = served
    obs, info = link.reset()
    assert obs.tolist() == [0, 0] and info == {"seed": 1}
    result = link.step(2)
    assert len(result) == 5
    obs, reward, terminated, truncated, info = result
    assert obs.tolist() == [2, 2] and (reward, terminated, truncated, info) == (1.5, True, False, {"action": 2})
    assert Deserializer.deserialize(recorder.calls[-1][1].action) == 2
    s, a, r, s_next, a_next = link.state()
    assert (s.tolist(), a, r, s_next.tolist(), a_next) == ([1, 2], 3, 0.5, [4, 5], None)
    assert link.action_space_sample() == [2]
    assert link.get_scenario() == {"level": 2}
    assert link.get_render_mode() == "rgb_array"
    assert np.array_equal(link.get_render(), recorder.render)
    response = link.set_render_mode("rgb_array")
    assert isinstance(response, proto.SetRenderModeResponse) and link.render_mode == "rgb_array"
    assert recorder.calls[-1][1].mode == "rgb_array"
    assert link.close() is None
    assert recorder.names()[-1] == "Close"
    assert link.reset()[1] == {"seed": 1}  # close leaves the client usable


def test_set_render_mode_keeps_the_mode_when_the_call_fails(link, served):
    recorder, _, _ = served
    recorder.fail["SetRenderMode"] = (grpc.StatusCode.ABORTED, "{}")
    with pytest.raises(QuillavexGrpcException):
        link.set_render_mode("ansi")
    assert link.render_mode == "ansi"


class NoMap:
    def __init__(self, proto_form):
        self.proto_form = proto_form

    def to_proto(self):
        return self.proto_form


@pytest.mark.parametrize("scenario, sent", [
    ({"level": 3, "name": "a"}, {"level": 3, "name": "a"}),
    (NoMap(proto.DataTypeMap(values={"k": value(1)})), {"k": 1}),  # no `map` field: taken as the map itself
    (5, {}),  # a value message without a map sends the empty map
])
def test_set_scenario_sends_a_map_value(link, served, scenario, sent):
    recorder, _, _ = served
    assert link.set_scenario(scenario) is None
    request = recorder.calls[-1][1]
    assert request.scenario.WhichOneof("value") == "map"
    assert Deserializer.deserialize(request.scenario) == sent


def test_set_scenario_with_another_message_fails_before_the_call(link, served):
    recorder, _, _ = served
    with pytest.raises(TypeError):
        link.set_scenario(gym.spaces.Discrete(2))
    assert recorder.names() == []


def test_calls_on_an_unconnected_client_fail_without_translation(capsys):
    client = SimLink("r", "s", "e", "x", None, init_client=False)
    with pytest.raises(AttributeError):
        client.reset()
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------------------
# Close, disconnect and pickling
# ---------------------------------------------------------------------------

def test_disconnect_twice(link, served, caplog, capsys):
    recorder, _, _ = served
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    link.disconnect()
    link.disconnect()
    assert recorder.names() == ["Close"]  # the second Close meets the closed channel
    assert [r.getMessage() for r in caplog.records] == [
        "[sim-0123456789] Client closed gRPC Channel",
        "[sim-0123456789] Could not disconnect the client as the sim closed the channel already (due to the sim stopping)"]
    assert capsys.readouterr().out == ""


def test_a_failed_close_still_closes_the_channel(link, served, caplog, capsys):
    recorder, _, server = served
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    server.stop(0).wait()
    link.disconnect()
    assert capsys.readouterr().out.startswith("Received a non-aborted gRPC error: UNAVAILABLE with details: ")
    assert caplog.records[-1].getMessage().endswith("Could not disconnect the client as the sim closed the "
                                                    "channel already (due to the sim stopping)")
    with pytest.raises(ValueError, match="closed channel"):
        link.client.Reset(proto.ResetRequest())


# A dropped client: a connected one closes its channel and sends nothing; a
# disconnected one, or one never connected, does nothing at all.
@pytest.mark.parametrize("state", ["connected", "disconnected", "never connected"])
def test_a_dropped_client_closes_only_a_channel_it_still_holds(served, caplog, capsys, state):
    recorder, address, _ = served
    client = SimLink("r", "sim-x", "e", address, None, init_client=state != "never connected")
    if state == "disconnected":
        client.disconnect()
    channel = getattr(client, "channel", None)
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    del client
    gc.collect()
    assert recorder.names() == (["Close"] if state == "disconnected" else [])
    assert caplog.records == [] and capsys.readouterr().out == ""
    if channel is not None:
        with pytest.raises(ValueError, match="closed channel"):
            channel.unary_unary("/qvx.test.Probe/Call")(b"")


# A client dropped while a signal comes whose handler raises: `case` "waits"
# is a simulator that holds Close and, as it has it, sends SIGINT to the
# client's process (while a finalizer sending it would wait), or SIGINT sent
# by the program once the drop is over; "inside" is SIGINT (Ctrl-C's
# KeyboardInterrupt), and "inside-sigterm" SIGTERM with a handler that exits
# (a runtime's), landing inside the finalizer's own work (the channel's
# close). The handler's error reaches the program either way, which would
# otherwise sleep on and say so.
DROPPED_AMID_SIGNAL = r"""
import faulthandler, json, os, signal, sys, threading, time
import grpc._channel
from quillavex_core.grpc.client.sim_link import SimLink

case, address = ARGUMENTS
faulthandler.dump_traceback_later(60, exit=True)
signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(143))
client = SimLink("r", "sim-0", "e", address, None)
if case != "waits":
    close = grpc._channel.Channel.close

    def interrupted_close(channel):
        os.kill(os.getpid(), signal.SIGTERM if case == "inside-sigterm" else signal.SIGINT)
        for _ in range(100000):  # the handler runs here
            pass
        close(channel)

    grpc._channel.Channel.close = interrupted_close
result = {}
try:
    del client
    result["dropped"] = True
    if case == "waits":
        os.kill(os.getpid(), signal.SIGINT)
    time.sleep(30)
    result["outcome"] = "carried on"
except (KeyboardInterrupt, SystemExit) as e:
    result["outcome"] = type(e).__name__
print(json.dumps(result))
"""


def run_holding(recorder, call, code, interrupt):
    """Runs `code` in a fresh interpreter (development mode) while the
    simulator holds its `call` until the child has ended; the call's arrival
    sends the child SIGINT when `interrupt`. Gives the child's output, once
    it ended with status 0 and reported no dropped error."""
    children, release = [], threading.Event()

    def interrupt_and_hold(timeout):
        if interrupt:
            children[0].send_signal(signal.SIGINT)
        return release.wait(timeout)

    recorder.hold[call] = types.SimpleNamespace(wait=interrupt_and_hold)
    children.append(subprocess.Popen(
        [sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=dict(os.environ, PYTHONDEVMODE="1"), cwd=tempfile.gettempdir()))
    try:
        out, err = children[0].communicate(timeout=120)
    finally:
        release.set()
        if children[0].poll() is None:
            children[0].kill()
            children[0].communicate()
    assert children[0].returncode == 0, err[-3000:]
    assert "Exception ignored" not in err, err[-3000:]
    return out, err


@pytest.mark.parametrize("case, raised", [("waits", "KeyboardInterrupt"), ("inside", "KeyboardInterrupt"),
                                          ("inside-sigterm", "SystemExit")])
def test_a_signal_while_a_client_is_dropped_reaches_the_program(served, case, raised):
    recorder, address, _ = served
    out, _ = run_holding(recorder, "Close", DROPPED_AMID_SIGNAL.replace("ARGUMENTS", repr((case, address))),
                         interrupt=case == "waits")
    result = json.loads(out.splitlines()[-1])
    assert result["outcome"] == raised, out
    if case == "waits":
        assert result.get("dropped"), out  # before the signal came


# A Ctrl-C (SIGINT) landing inside a dropped client's finalizer (in its
# channel's close), then what comes next in the program: a long sleep, or the
# finalizer of another object dropped in the same instruction. The interrupt
# reaches the program at once, before the sleep (the interpreter from 3.12
# would see it only when the sleep returns), and never inside the other
# finalizer (where it would be reported and dropped).
INTERRUPT_THEN = r"""
import faulthandler, json, os, signal, sys, time
import grpc._channel
from quillavex_core.grpc.client.sim_link import SimLink

follows, address = ARGUMENTS
faulthandler.dump_traceback_later(120, exit=True)
client = SimLink("r", "sim-0", "e", address, None)
close = grpc._channel.Channel.close


def interrupted_close(channel):
    os.kill(os.getpid(), signal.SIGINT)
    for _ in range(100000):  # the handler runs here
        pass
    close(channel)


grpc._channel.Channel.close = interrupted_close
result = {}


class Other:
    def __del__(self):
        result["other finalized"] = True


pair = [client, Other()]
del client
began = time.monotonic()
try:
    if follows == "a long sleep":
        del pair[0]
        time.sleep(60)
    else:
        pair = None
    result["went on"] = True
    time.sleep(60)
except KeyboardInterrupt:
    result["raised after"] = time.monotonic() - began
print(json.dumps(result))
"""


@pytest.mark.parametrize("follows", ["a long sleep", "another object's finalizer"])
def test_an_interrupt_in_a_dropped_clients_finalizer_reaches_the_program_at_once(served, python, follows):
    _, address, _ = served
    done = python(INTERRUPT_THEN.replace("ARGUMENTS", repr((follows, address))), env={"PYTHONDEVMODE": "1"},
                  timeout=180)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "Exception ignored" not in done.stderr, done.stderr[-3000:]
    result = json.loads(done.stdout.splitlines()[-1])
    assert "raised after" in result, result
    if follows != "a long sleep":
        assert result["other finalized"], result
    if (3, 10) <= sys.version_info[:2] < (3, 12):
        # These interpreters run a pending call only where their loop checks
        # for one (not before a C call such as `time.sleep`): the interrupt
        # reaches the program, late, and is never lost.
        return
    assert "went on" not in result, result
    # Raised before the sleep (60 s) could end, with room for a loaded machine.
    assert result["raised after"] < 30, result


# A client handed to a worker thread after a Ctrl-C cut its step short, with
# its channel's lock left held by the main thread (as an interrupt landing in
# gRPC's own code leaves it; taken here so that the moment is certain). The
# worker drops the client: its finalizer must not wait for that lock. The
# channel is closed all the same, by the main thread, which can take it.
INTERRUPTED_STEP_THEN_WORKER = r"""
import faulthandler, json, os, sys, threading
import grpc
from quillavex_core.grpc.client.sim_link import SimLink

address, = ARGUMENTS
faulthandler.dump_traceback_later(120, exit=True)
client = SimLink("r", "sim-0", "e", address, None)
result = {}
try:
    client.step(1)  # the simulator holds it and sends SIGINT meanwhile
    result["step"] = "answered"
except KeyboardInterrupt:
    result["step"] = "interrupted"
channel = client.channel
channel._connectivity_state.lock.acquire()
handed = [client]
del client
worker = threading.Thread(target=handed.clear, daemon=True)
worker.start()
worker.join(30)
result["worker ended"] = not worker.is_alive()
for _ in range(1000):  # the main thread goes on
    pass
try:
    channel.unary_unary("/qvx.test.Probe/Call")(b"", timeout=5)
    result["channel"] = "open"
except ValueError as e:
    result["channel"] = str(e)
except grpc.RpcError:
    result["channel"] = "open"
print(json.dumps(result), flush=True)
os._exit(0)  # a worker still blocked would hold up the exit
"""


def test_a_client_dropped_on_a_worker_after_an_interrupted_step_never_blocks_it(served):
    recorder, address, _ = served
    # The step is at the simulator, held there until the child has ended.
    out, err = run_holding(recorder, "Step", INTERRUPTED_STEP_THEN_WORKER.replace("ARGUMENTS", repr((address,))),
                           interrupt=True)
    result = json.loads(out.splitlines()[-1])
    assert result["step"] == "interrupted" and result["worker ended"], (result, err[-3000:])
    assert "closed channel" in result["channel"], result


# Two clients dropped on two threads at once, the first of the process's
# drops off the main thread: the first registers the fork hook that hands on
# such closes, and the second comes while it does (held there until the
# second drop has ended, or 30 s). Neither waits for the other.
TWO_DROPS_AT_ONCE = r"""
import faulthandler, json, os, threading
from quillavex_core.grpc.client.sim_link import SimLink

address, = ARGUMENTS
faulthandler.dump_traceback_later(60, exit=True)
links = {name: SimLink("r", "sim-" + name, "e", address, None) for name in ("first", "second")}
registering, second_dropped = threading.Event(), threading.Event()
result = {}
real_register = os.register_at_fork

def register(**hooks):
    if not registering.is_set():
        registering.set()
        result["second dropped meanwhile"] = second_dropped.wait(30)
    return real_register(**hooks)

os.register_at_fork = register

def drop(name):
    if name == "second":
        registering.wait(30)
    del links[name]
    if name == "second":
        second_dropped.set()

threads = [threading.Thread(target=drop, args=(name,)) for name in ("first", "second")]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join(30)
result["threads ended"] = not any(thread.is_alive() for thread in threads)
print(json.dumps(result), flush=True)
"""


def test_two_clients_dropped_on_two_threads_at_once_never_wait_for_each_other(served, python):
    _, address, _ = served
    done = python(TWO_DROPS_AT_ONCE.replace("ARGUMENTS", repr((address,))), timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert json.loads(done.stdout.splitlines()[-1]) == {"second dropped meanwhile": True, "threads ended": True}


def test_pickle_round_trip(served, caplog):
    recorder, address, _ = served
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    client = SimLink("run-1", "sim-p", "env-a", address, {"size": 4}, render_mode="rgb_array")
    client.init()
    del recorder.calls[:]

    payload = pickle.dumps(client)
    assert recorder.names() == ["Close"]  # pickling closes the environment
    restored = pickle.loads(payload)
    assert recorder.names() == ["Close"]  # unpickling makes none
    assert {k: getattr(restored, k) for k in STATE_KEYS} == {k: getattr(client, k) for k in STATE_KEYS}
    assert restored.render_mode == "rgb_array" and restored.env_init == {"size": 4}
    assert restored.action_space == gym.spaces.Discrete(3)
    assert not hasattr(restored, "spec") and restored.channel is not client.channel
    assert restored.reset()[1] == {"seed": 1}
    assert list(restored.__getstate__()) == STATE_KEYS
    messages = [r.getMessage() for r in caplog.records]
    assert "[sim-p] Closing gRPC channel (pickling)" in messages
    assert "[sim-p] Restoring the gRPC Channel (depickling)" in messages


def test_setstate_with_a_missing_key_opens_no_channel():
    client = SimLink.__new__(SimLink)
    with pytest.raises(KeyError, match="address"):
        client.__setstate__({"simId": "s", "envId": "e", "runId": "r"})
    assert (client.simId, client.runId) == ("s", "r") and not hasattr(client, "channel")


# ---------------------------------------------------------------------------
# The end of the process
# ---------------------------------------------------------------------------

EXIT_SCRIPT = """
    import sys
    from quillavex_core.grpc.client import sim_link
    sim_link.CLOSE_TIMEOUT_AT_EXIT = 0.5
    client = sim_link.SimLink("r", "sim-exit", "e", sys.argv[1] if len(sys.argv) > 1 else "{address}", None)
    import time
    print("made", time.monotonic(), flush=True)
"""


@pytest.mark.parametrize("hold", [False, True], ids=["answers", "hangs"])
def test_a_client_left_at_exit_sends_close_and_never_blocks(served, python, hold):
    recorder, address, _ = served
    release = threading.Event()
    if hold:
        recorder.hold["Close"] = release
    try:
        done = python(EXIT_SCRIPT.format(address=address), env={"PYTHONDEVMODE": "1"}, timeout=60)
        ended = time.monotonic()
    finally:
        release.set()
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("made ")
    assert "Close" in recorder.names()
    # From the client's last line to the end of the process (the same clock
    # in both): the held Close would keep a process that waited for it until
    # the test's own timeout.
    assert ended - float(done.stdout.split()[1]) < 20
    if hold:
        assert "DEADLINE_EXCEEDED" in done.stdout


def test_an_unconnected_client_at_exit_prints_nothing(python):
    done = python("""
        from quillavex_core.grpc.client.sim_link import SimLink
        client = SimLink("r", "s", "e", "x", None, init_client=False)
    """, env={"PYTHONDEVMODE": "1"}, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "" and "Exception ignored" not in done.stderr


def test_a_subclass_from_main_travels_by_value_to_a_fresh_process(served, python, tmp_path):
    recorder, address, _ = served
    blob = tmp_path / "link.pkl"
    done = python(f"""
        import cloudpickle
        from quillavex_core.grpc.client.sim_link import SimLink

        class CountingLink(SimLink):
            def step(self, action):
                self.steps = getattr(self, "steps", 0) + 1
                return super().step(action)

        link = CountingLink("r", "sim-main", "e", "{address}", None)
        link.init()
        with open({str(blob)!r}, "wb") as f:
            f.write(cloudpickle.dumps(link))
    """)
    assert done.returncode == 0, done.stderr
    assert recorder.names() == ["Make", "ActionSpaceInfo", "ObservationSpaceInfo", "Close"]
    done = python(f"""
        import pickle
        with open({str(blob)!r}, "rb") as f:
            link = pickle.load(f)
        print(type(link).__name__, link.simId, link.action_space, link.step(1)[1], link.steps)
        link.disconnect()
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["CountingLink", "sim-main", "Discrete(3)", "1.5", "1"]
    assert recorder.names()[4:] == ["Step", "Close"]  # no Make after the restore


# ---------------------------------------------------------------------------
# A simulator that compresses its answers
# ---------------------------------------------------------------------------

BOMB_MIB = 512
BOMB_GROWTH_MIB = 128
INITS = 20  # on one channel: gRPC's own refusal of compression is not sure to hold past the first

# A trainer process: the pool's client, made by the factory, runs `init`
# against the simulator again and again; prints each outcome and how far its
# peak resident size grew meanwhile.
TRAINER_SCRIPT = """
    import json
    import grpc
    from quillavex_core.grpc.client import client

    def peak_mib():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) / 1024

    link = client.make("run-1", "sim-bomb", "env-a", "{address}", None)
    before = peak_mib()
    outcomes = []
    for _ in range({inits}):
        try:
            link.init()
            outcomes.append("returned")
        except grpc.RpcError as e:
            outcomes.append(e.code().name)
        if peak_mib() - before > {bar}:
            break
    print(json.dumps({{"outcomes": outcomes, "growth": peak_mib() - before}}))
"""


def test_a_compressed_answer_to_init_raises_and_is_never_inflated(python):
    with RawServer(compression_bomb(BOMB_MIB << 20), "gzip") as server:
        done = python(TRAINER_SCRIPT.format(address=server.address, inits=INITS, bar=BOMB_GROWTH_MIB), timeout=180)
        calls = list(server.calls)
    assert done.returncode == 0, done.stderr[-2000:]
    [result] = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    assert result["growth"] <= BOMB_GROWTH_MIB, f"peak grew by {result['growth']:.0f} MiB: {result}"
    assert len(result["outcomes"]) == INITS and "returned" not in result["outcomes"], result
    service = proto.DESCRIPTOR.services_by_name["Quillavex"].full_name
    assert [c for c in calls if c != f"/{service}/Close"] == [f"/{service}/Make"] * INITS  # each init stopped at Make


@pytest.mark.parametrize("made_by", ["make", "unpickling"])
def test_every_channel_of_the_client_refuses_compressed_answers(made_by, capsys):
    """A compressed answer that a channel would inflate gives values; the
    client's channels, however it was made, refuse it."""
    answer = proto.StepResponse(observation=value(1), info=value({})).SerializeToString()
    with RawServer(gzip.compress(answer), "gzip") as server:
        link = client_factory.make("run-1", "sim-z", "env-a", server.address, None)
        if made_by == "unpickling":
            link = pickle.loads(pickle.dumps(link))
        for call in [lambda: link.step(1), link.reset]:  # the wire path and the message path
            with pytest.raises(grpc.RpcError):
                call()
        link.disconnect()
    assert "Received a non-aborted gRPC error: " in capsys.readouterr().out


class CapturingStub:
    """Stands in for the stub: keeps the wire form of every Step request."""

    def __init__(self):
        self.sent = []

    def Step(self, req):
        self.sent.append(req.SerializeToString())
        return proto.StepResponse(observation=value(0), info=value({}))

    def Close(self, req):
        return proto.CloseResponse()


STEP_ACTIONS = {
    "int": 2, "float": 2.5, "bool": True, "none": None, "text": "left", "numpy int": np.int64(3),
    "numpy float": np.float32(0.5), "array": np.arange(4, dtype=np.float32), "list": [1, 2.0],
    "tuple": (1, "a"), "mapping": {"b": 1, "a": [2]}, "empty mapping": {},
    "object array": np.array(["x", 1], dtype=object), "bytes": b"\x00\x01",
}


@pytest.mark.parametrize("action", STEP_ACTIONS.values(), ids=STEP_ACTIONS.keys())
def test_the_step_request_is_the_keyword_construction(link, action):
    link.client = stub = CapturingStub()
    link.step(action)
    # Compared as messages: map entries may travel in another order.
    assert [proto.StepRequest.FromString(sent) for sent in stub.sent] == [
        proto.StepRequest(action=Serializer.serialize(action))]


def test_step_uses_a_replaced_encoder(link, monkeypatch):
    link.client = stub = CapturingStub()

    class Encoder:
        @staticmethod
        def serialize(v):
            return Serializer.serialize("replaced")

    monkeypatch.setattr(sim_link, "Serializer", Encoder)
    link.step(2)
    patched = value("patched")
    monkeypatch.setattr(Serializer, "serialize", staticmethod(lambda v: patched))
    monkeypatch.setattr(sim_link, "Serializer", Serializer)
    link.step(2)
    decoded = [Deserializer.deserialize(proto.StepRequest.FromString(b).action) for b in stub.sent]
    assert decoded == ["replaced", "patched"]


class Tagging:
    """A replacement decoder: every value it decodes comes back tagged."""

    @staticmethod
    def deserialize(message):
        return ("tagged", Deserializer.deserialize(message))


@pytest.mark.parametrize("call, decoded", [
    ("step", lambda r: [r[0], r[4]]),
    ("reset", list),
    ("state", list),
    ("action_space_sample", list),
    ("get_scenario", lambda r: [r]),
], ids=["step", "reset", "state", "action_space_sample", "get_scenario"])
def test_every_call_decodes_through_a_replaced_decoder(link, monkeypatch, call, decoded):
    assert "_step_wire" in vars(link.client)  # the stub the client made: Step may read the bytes itself
    run = (lambda: link.step(2)) if call == "step" else getattr(link, call)
    plain = run()
    monkeypatch.setattr(sim_link, "Deserializer", Tagging)
    replaced = run()
    assert all(isinstance(v, tuple) and v[0] == "tagged" for v in decoded(replaced))
    if call == "step":
        assert replaced[1:4] == plain[1:4] == (1.5, True, False)  # carried as they come, never decoded
        assert replaced[4] == ("tagged", plain[4])
    monkeypatch.setattr(sim_link, "Deserializer", Deserializer)
    assert "tagged" not in repr(run())
