"""SimServicer behind a real gRPC server on loopback: the thirteen calls, their
run events, the transition record, and failures as ABORTED error records."""
import inspect
import json
import logging
import pickle
import queue
from concurrent import futures

import grpc
import gymnasium as gym
import numpy as np
import pytest

from quillavex_core.agent.scenario.scenario import Scenario
from quillavex_core.exceptions.quillavex_grpc_exception import QuillavexGrpcException
from quillavex_core.grpc.server import sim_servicer as servicer_module
from quillavex_core.grpc.server.sim_servicer import SimServicer, grpc_exception_handler
from quillavex_core.proto.quillavex.v1 import main_pb2 as proto
from quillavex_core.proto.quillavex.v1 import main_pb2_grpc as service
from quillavex_core.singletons import telemetry_sink as telemetry_sink_module
from quillavex_core.utils.deserializer import Deserializer
from quillavex_core.utils.serializer import Serializer

LOGGER = "quillavex_core.grpc.server.sim_servicer"
FAILURE = "An error occured on the simulator"


class Journal:
    """One ordered list of what the simulator and the run-event sink saw."""

    def __init__(self):
        self.entries = []
        self.enabled = []

    def sink(self, category, category_sub, data):
        self.entries.append((category, category_sub, data))

    def enable(self, **kwargs):
        self.enabled.append(kwargs)

    def events(self):
        return [(c, s, type(d).__name__) for c, s, d in self.entries if c.startswith("sim-grpc")]


class RecordingSim:
    """A simulator that notes each call in the journal; `results` overrides
    what an operation returns (a callable is called with the arguments)."""

    journal = None

    def __init__(self, *args, **kwargs):
        self.init_args = (args, kwargs)
        self.results = {}
        self.calls = []

    def _call(self, name, *args):
        self.calls.append((name, args))
        self.journal.entries.append(("sim", name, args))
        result = self.results.get(name, DEFAULTS[name])
        return result(*args) if callable(result) else result

    def Make(self, env_id, env_init):
        return self._call("Make", env_id, env_init)

    def ObservationSpaceInfo(self):
        return self._call("ObservationSpaceInfo")

    def ActionSpaceInfo(self):
        return self._call("ActionSpaceInfo")

    def ActionSpaceSample(self):
        return self._call("ActionSpaceSample")

    def Reset(self):
        return self._call("Reset")

    def Step(self, action):
        return self._call("Step", action)

    def Close(self):
        return self._call("Close")

    def SetScenario(self, scenario):
        return self._call("SetScenario", scenario)

    def GetScenario(self):
        return self._call("GetScenario")

    def SetRenderMode(self, render_mode):
        return self._call("SetRenderMode", render_mode)

    def GetRenderMode(self):
        return self._call("GetRenderMode")

    def GetRender(self):
        return self._call("GetRender")


DEFAULTS = {
    "Make": {"id": "Sim-v0"},
    "ObservationSpaceInfo": gym.spaces.Box(0.0, 1.0, (2,), dtype=np.float32),
    "ActionSpaceInfo": gym.spaces.Discrete(3),
    "ActionSpaceSample": 1,
    "Reset": ([0.0, 0.0], {"episode": 1}),
    "Step": lambda action: ([1.0, 2.0], 0.5, False, True, {"seen": action}),
    "Close": None,
    "SetScenario": None,
    "GetScenario": {"level": 2},
    "SetRenderMode": None,
    "GetRenderMode": "rgb_array",
    "GetRender": np.zeros((2, 2), dtype=np.uint8),
}


@pytest.fixture
def journal(monkeypatch):
    j = Journal()
    monkeypatch.setattr(servicer_module, "telemetry_sink", j)
    monkeypatch.setattr(RecordingSim, "journal", j)
    return j


@pytest.fixture
def served(journal):
    """(stub, servicer): a SimServicer around RecordingSim on a real server."""
    servicer = SimServicer(RecordingSim)
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    service.add_QuillavexServicer_to_server(servicer, server)
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    channel = grpc.insecure_channel(f"127.0.0.1:{port}")
    yield service.QuillavexStub(channel), servicer
    channel.close()
    server.stop(0)


def aborted(stub_call, request):
    """Calls and returns the error record of the ABORTED status."""
    with pytest.raises(grpc.RpcError) as info:
        stub_call(request)
    assert info.value.code() == grpc.StatusCode.ABORTED
    return QuillavexGrpcException.from_json(info.value.details())


def value(message):
    """The decoded value; arrays as lists."""
    decoded = Deserializer.deserialize(message)
    return decoded.tolist() if isinstance(decoded, np.ndarray) else decoded


CALLS = [
    ("Make", proto.MakeRequest(runId="run-1", envId="Sim-v0", envInit=Serializer.serialize({"a": 1})), "make"),
    ("State", proto.StateRequest(), "state"),
    ("ObservationSpaceInfo", proto.ObservationSpaceInfoRequest(), "observation-space-info"),
    ("ActionSpaceInfo", proto.ActionSpaceInfoRequest(), "action-space-info"),
    ("ActionSpaceSample", proto.ActionSpaceSampleRequest(), "action-space-sample"),
    ("Reset", proto.ResetRequest(), "reset"),
    ("Step", proto.StepRequest(action=Serializer.serialize(2)), "step"),
    ("Close", proto.CloseRequest(), "close"),
    ("SetScenario", proto.SetScenarioRequest(scenario=Serializer.serialize({"level": 1})), "set-scenario"),
    ("GetScenario", proto.GetScenarioRequest(), "get-scenario"),
    ("SetRenderMode", proto.SetRenderModeRequest(mode="human"), "set-render-mode"),
    ("GetRenderMode", proto.GetRenderModeRequest(), "get-render-mode"),
    ("GetRender", proto.GetRenderRequest(), "get-render"),
]


@pytest.mark.parametrize("call, request_message, sub", CALLS, ids=[c[0] for c in CALLS])
def test_every_call_records_request_then_response(served, journal, call, request_message, sub):
    stub, _ = served
    reply = getattr(stub, call)(request_message)
    assert type(reply).__name__ == f"{call}Response"
    events = [(c, s, d) for c, s, d in journal.entries]
    request_event, *middle, response_event = events
    assert request_event[:2] == ("sim-grpc-req", sub) and request_event[2] == request_message
    assert response_event[:2] == ("sim-grpc-res", sub) and response_event[2] == reply
    # The simulator is called between the two events (State reaches no simulator).
    assert [m[1] for m in middle] == ([] if call == "State" else [call])


def test_sub_categories_are_distinct():
    assert len({sub for _, _, sub in CALLS}) == len(CALLS)


def test_reset_step_state(served):
    stub, servicer = served
    state = stub.State(proto.StateRequest())
    assert [value(getattr(state, f)) for f in ("s", "a", "r", "s_next", "a_next")] == [None] * 5

    reset = stub.Reset(proto.ResetRequest())
    assert value(reset.observation) == [0.0, 0.0] and value(reset.info) == {"episode": 1}
    state = stub.State(proto.StateRequest())
    assert [value(getattr(state, f)) for f in ("s", "a", "r", "s_next", "a_next")] == [[0.0, 0.0], None, None, None,
                                                                                      None]

    step = stub.Step(proto.StepRequest(action=Serializer.serialize(2)))
    assert (value(step.observation), step.reward, step.terminated, step.truncated) == ([1.0, 2.0], 0.5, False, True)
    assert value(step.info) == {"seen": 2}
    state = stub.State(proto.StateRequest())
    assert [value(getattr(state, f)) for f in ("s", "a", "r", "s_next", "a_next")] == [None, None, 0.5, [1.0, 2.0], 2]
    assert servicer._server_impl.calls[-1] == ("Step", (2,))


def test_make_stores_the_run_id_and_passes_decoded_arguments(served, caplog):
    stub, servicer = served
    caplog.set_level(logging.DEBUG, LOGGER)
    reply = stub.Make(proto.MakeRequest(runId="run-7", envId="Sim-v0"))
    assert value(reply.spec) == {"id": "Sim-v0"}
    assert servicer.run_id == "run-7"
    assert servicer._server_impl.calls[-1] == ("Make", ("Sim-v0", None))  # unset envInit decodes to None
    assert "[sim-unknown] Creating an environment (run: 'run-7')" in caplog.messages

    servicer._server_impl.results["Make"] = lambda *a: 1 / 0
    record = aborted(stub.Make, proto.MakeRequest(runId="run-8"))
    assert record.error_type == "ZeroDivisionError"
    assert servicer.run_id == "run-8"


TAKEOVER = ("[sim-unknown] Run 'run-b' makes environment 'Pendulum-v1' in place of environment 'CartPole-v1' "
            "that run 'run-a' made: a server serves one training run at a time, and the calls of run 'run-a' now "
            "reach the new environment")


@pytest.mark.parametrize("before, warned", [
    # Another run's Make replaces the environment: one warning naming both runs and environments.
    ([("Make", "run-a", "CartPole-v1")], True),
    # The same run making again (a reconnecting client) is not another run.
    ([("Make", "run-b", "CartPole-v1")], False),
    # Nothing was made, or what was made was closed, or its Make failed.
    ([], False),
    ([("Make", "run-a", "CartPole-v1"), ("Close",)], False),
    ([("FailingMake", "run-a", "CartPole-v1")], False),
    # A failed Make of another run leaves the first run's environment in place.
    ([("Make", "run-a", "CartPole-v1"), ("FailingMake", "run-c", "Acrobot-v1")], True),
], ids=["other-run", "same-run", "first", "closed", "failed", "after-failed-takeover"])
def test_a_make_of_another_run_is_warned(served, caplog, before, warned):
    stub, servicer = served
    for call, *args in before:
        if call == "Close":
            servicer._server_impl.results["Close"] = None
            stub.Close(proto.CloseRequest())
            continue
        servicer._server_impl.results["Make"] = (lambda *a: 1 / 0) if call == "FailingMake" else {"id": args[1]}
        request = proto.MakeRequest(runId=args[0], envId=args[1])
        stub.Make(request) if call == "Make" else aborted(stub.Make, request)
    servicer._server_impl.results["Make"] = {"id": "Pendulum-v1"}
    caplog.clear()
    stub.Make(proto.MakeRequest(runId="run-b", envId="Pendulum-v1"))
    warnings = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER and r.levelno > logging.DEBUG]
    assert warnings == ([(logging.WARNING, TAKEOVER)] if warned else [])


def test_simulator_error_arrives_as_the_error_record(served, journal, caplog):
    stub, servicer = served
    servicer._server_impl.results["Step"] = lambda action: (_ for _ in ()).throw(ValueError("boom"))
    caplog.set_level(logging.DEBUG, LOGGER)
    record = aborted(stub.Step, proto.StepRequest(action=Serializer.serialize(1)))
    assert record.error_type == "ValueError"
    assert record.error_message == f"{FAILURE}: boom"
    assert record.stack_trace.rstrip().endswith("ValueError: boom")
    assert [r for r in caplog.records if r.name == LOGGER] == []  # the abort path logs nothing
    assert journal.events() == [("sim-grpc-req", "step", "StepRequest")]  # no response event
    # The servicer keeps serving.
    assert stub.Reset(proto.ResetRequest()).info is not None


def test_observation_the_encoder_refuses(served):
    stub, servicer = served
    observation = object()
    servicer._server_impl.results["Step"] = lambda action: (observation, 1.0, False, False, {})
    record = aborted(stub.Step, proto.StepRequest(action=Serializer.serialize(3)))
    assert record.error_type == "ValueError"
    assert "[Serializer] Unsupported Type: " in record.error_message
    # The record was updated before the encoding failed.
    assert servicer._state.state_next is observation
    assert (servicer._state.reward, servicer._state.action_next) == (1.0, 3)


@pytest.mark.parametrize("call, result, error_type, record_kept", [
    ("Reset", ([0], {}, "extra"), "ValueError", True),
    ("Reset", 5, "TypeError", True),
    ("Step", lambda a: (1, 2.0, False, {}), "ValueError", True),
    # The response class refuses the reward after the record was updated.
    ("Step", lambda a: ([1], "not a number", False, False, {}), "TypeError", False),
], ids=["reset-three", "reset-not-iterable", "step-four", "step-bad-reward"])
def test_bad_results_abort(served, call, result, error_type, record_kept):
    stub, servicer = served
    stub.Reset(proto.ResetRequest())
    servicer._server_impl.results[call] = result
    request = proto.ResetRequest() if call == "Reset" else proto.StepRequest(action=Serializer.serialize(1))
    record = aborted(getattr(stub, call), request)
    assert record.error_type == error_type
    state = stub.State(proto.StateRequest())
    assert (value(state.s), value(state.r)) == (([0.0, 0.0], None) if record_kept else (None, "not a number"))


@pytest.mark.parametrize("scenario", [Serializer.serialize(5), Serializer.serialize([1, 2]), None],
                         ids=["number", "list", "unset"])
def test_set_scenario_with_a_non_map_aborts_before_the_simulator(served, scenario):
    stub, servicer = served
    record = aborted(stub.SetScenario, proto.SetScenarioRequest(scenario=scenario))
    assert record.error_type == "TypeError" and "'data'" in record.error_message
    assert not [c for c in servicer._server_impl.calls if c[0] == "SetScenario"]


def test_scenarios_travel_as_maps(served):
    stub, servicer = served
    stub.SetScenario(proto.SetScenarioRequest(scenario=Serializer.serialize({"level": 1})))
    (given,) = servicer._server_impl.calls[-1][1]
    assert isinstance(given, Scenario)
    servicer._server_impl.results["GetScenario"] = given
    assert value(stub.GetScenario(proto.GetScenarioRequest()).scenario) == given.to_json()


def test_space_queries_wrap_the_encoded_space(served):
    stub, servicer = served
    box = stub.ObservationSpaceInfo(proto.ObservationSpaceInfoRequest()).result
    assert box.WhichOneof("kind") == "box"
    assert value(box) == DEFAULTS["ObservationSpaceInfo"]
    servicer._server_impl.results["ActionSpaceInfo"] = gym.spaces.MultiDiscrete([2, 3])
    nested = stub.ActionSpaceInfo(proto.ActionSpaceInfoRequest()).result
    assert nested.WhichOneof("kind") == "space"
    servicer._server_impl.results["ObservationSpaceInfo"] = 7
    record = aborted(stub.ObservationSpaceInfo, proto.ObservationSpaceInfoRequest())
    assert "Unsupported action space type: " in record.error_message


class TwoEntries:
    """A value whose protocol form is a list of two value messages."""

    def to_proto(self):
        return [Serializer.serialize(1), Serializer.serialize("b")]


@pytest.mark.parametrize("sample, expected", [(4, [4]), ((1, 2), [(1, 2)]), ([1, 2], [[1, 2]]),
                                              (TwoEntries(), [1, "b"])],
                         ids=["int", "tuple", "array", "list-form"])
def test_action_space_sample_is_a_list_of_encoded_values(served, sample, expected):
    stub, servicer = served
    servicer._server_impl.results["ActionSpaceSample"] = sample
    reply = stub.ActionSpaceSample(proto.ActionSpaceSampleRequest())
    assert [value(v) for v in reply.action] == expected


def test_render_calls(served):
    stub, servicer = served
    assert stub.SetRenderMode(proto.SetRenderModeRequest()) == proto.SetRenderModeResponse()
    assert servicer._server_impl.calls[-1] == ("SetRenderMode", ("",))
    assert value(stub.GetRenderMode(proto.GetRenderModeRequest()).render_mode) == "rgb_array"
    np.testing.assert_array_equal(value(stub.GetRender(proto.GetRenderRequest()).image), DEFAULTS["GetRender"])
    servicer._server_impl.results["GetRender"] = None
    assert stub.GetRender(proto.GetRenderRequest()).image.WhichOneof("value") == "none"
    stub.Close(proto.CloseRequest())
    stub.Reset(proto.ResetRequest())  # the same instance serves on after Close
    assert [c[0] for c in servicer._server_impl.calls][-2:] == ["Close", "Reset"]


ATTACKED = []


def attack():
    ATTACKED.append("ran")
    return [1]


class Exploit:
    def __reduce__(self):
        return (attack, ())


def test_a_crafted_action_runs_no_code(served):
    stub, servicer = served
    payload = pickle.dumps([Exploit()], protocol=4)
    action = proto.DataType(array=proto.DataTypeArray(values=payload, dtype="custom", shape=[1]))
    record = aborted(stub.Step, proto.StepRequest(action=action))
    assert ATTACKED == []
    assert not [c for c in servicer._server_impl.calls if c[0] == "Step"]
    assert record.error_type


# --------------------------------------------------------------------------
# Construction
# --------------------------------------------------------------------------

@pytest.mark.parametrize("env, expected", [(None, "sim-unknown"), ("", ""), ("sim-42", "sim-42")])
def test_sim_id_from_the_environment(journal, monkeypatch, env, expected):
    if env is None:
        monkeypatch.delenv("QUILLAVEX_SIM_ID", raising=False)
    else:
        monkeypatch.setenv("QUILLAVEX_SIM_ID", env)
    s = SimServicer(RecordingSim)
    assert (s.sim_id, s.run_id) == (expected, "unknown")
    assert s._state.state is None and journal.enabled == []


def test_arguments_reach_the_simulator_class(journal):
    s = SimServicer(RecordingSim, None, "topic", 1, 2, k=3)
    assert s._server_impl.init_args == ((1, 2), {"k": 3})
    s = SimServicer(RecordingSim, historian_topic="t", k=4)
    assert s._server_impl.init_args == ((), {"k": 4})


@pytest.mark.parametrize("kwargs, message", [
    ({"historian_topic": None}, "Argument 'historian_topic' has incorrect type (expected str, got NoneType)"),
    ({"historian_moniker_mqtt": 1883}, "Argument 'historian_moniker_mqtt' has incorrect type (expected str, got int)"),
    ({"historian_topic": type("Text", (str,), {})("t")}, "expected str, got Text"),
])
def test_wrong_argument_types_make_no_simulator(journal, kwargs, message):
    made = []
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        SimServicer(lambda: made.append(1), **kwargs)
    assert made == []
    with pytest.raises(TypeError, match="server_impl"):
        SimServicer()


@pytest.mark.parametrize("moniker", ["", "mqtt://127.0.0.1:1"])
def test_a_broker_address_enables_the_sink_once(journal, monkeypatch, moniker):
    monkeypatch.setenv("QUILLAVEX_SIM_ID", "sim-9")
    SimServicer(RecordingSim, historian_moniker_mqtt=moniker, historian_topic="runs")
    assert journal.enabled == [{"run_id": "unknown", "moniker_mqtt": moniker, "topic": "runs", "source": "sim-9"}]


# --------------------------------------------------------------------------
# The error decorator and the recorder called directly
# --------------------------------------------------------------------------

def test_decorator_keeps_the_identity_of_the_wrapped_function():
    def handler(self, req: int, ctx: str) -> bool:
        """Doc."""

    wrapped = grpc_exception_handler(handler)
    assert (wrapped.__name__, wrapped.__qualname__, wrapped.__doc__, wrapped.__module__) == (
        "handler", handler.__qualname__, "Doc.", __name__)
    assert wrapped.__annotations__ == handler.__annotations__ and wrapped.__wrapped__ is handler
    assert wrapped(None, 1, 2) is None
    assert SimServicer.Step.__name__ == "Step" and SimServicer.Step.__qualname__ == "SimServicer.Step"
    assert SimServicer.Step.__annotations__ == {"req": proto.StepRequest, "ctx": grpc.ServicerContext}


@pytest.mark.parametrize("fn, shown", [
    (SimServicer.__init__, "(self, server_impl, historian_moniker_mqtt=None, historian_topic='events', "
                           "*args, **kwargs)"),
    (SimServicer.Step, "(self, req, ctx)"),
    (SimServicer._handle_log, "(self, category, category_sub, obj)"),
    (grpc_exception_handler, "(func)"),
], ids=["init", "handler", "recorder", "decorator"])
def test_signatures(fn, shown):
    signature = inspect.signature(fn)
    bare = signature.replace(parameters=[p.replace(annotation=p.empty) for p in signature.parameters.values()])
    assert str(bare) == shown


def test_without_a_call_context_the_error_is_logged_and_raised(journal, caplog):
    s = SimServicer(RecordingSim)
    s._server_impl.results["Reset"] = lambda: {}["missing"]
    with pytest.raises(KeyError) as info:
        s.Reset(proto.ResetRequest(), None)
    errors = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert errors[0] == FAILURE
    assert errors[1].startswith("Traceback") and errors[1].rstrip().endswith("KeyError: 'missing'")
    assert info.value.args == ("missing",)


def test_an_interrupt_passes_untouched(served, caplog):
    stub, servicer = served

    def interrupt():
        raise KeyboardInterrupt

    servicer._server_impl.results["Close"] = interrupt
    with pytest.raises(KeyboardInterrupt):
        servicer.Close(proto.CloseRequest(), object())
    assert [r for r in caplog.records if r.name == LOGGER] == []


def test_a_failing_recorder_is_logged_and_aborts_the_call(served, journal, caplog, monkeypatch):
    stub, servicer = served

    class Broken:
        def sink(self, **kwargs):
            raise OSError("queue gone")

    monkeypatch.setattr(servicer_module, "telemetry_sink", Broken())
    record = aborted(stub.Close, proto.CloseRequest())
    assert record.error_type == "OSError"
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER][0] == FAILURE
    with pytest.raises(TypeError, match="Argument 'category' has incorrect type"):
        servicer._handle_log(1, "x", None)


def _recorder_in_a_subclass(seen):
    class Quiet(SimServicer):
        def _handle_log(self, category, category_sub, obj):
            seen.append((category, category_sub))

    return Quiet(RecordingSim)


def _recorder_on_the_instance(seen):
    s = SimServicer(RecordingSim)
    s._handle_log = lambda category, category_sub, obj: seen.append((category, category_sub))
    return s


@pytest.mark.parametrize("make", [_recorder_in_a_subclass, _recorder_on_the_instance],
                         ids=["overridden in a subclass", "set on the instance"])
def test_a_replaced_recorder_is_used(journal, make):
    seen = []
    make(seen).GetRenderMode(proto.GetRenderModeRequest(), None)
    assert seen == [("sim-grpc-req", "get-render-mode"), ("sim-grpc-res", "get-render-mode")]
    assert journal.events() == []


def _sink_fakes():
    """Ways of making the package's own sink record something: each is
    applied to the sink singleton (and its class) with monkeypatch."""

    class Connected:
        def is_connected(self):
            return True

    def client(monkeypatch, sink, seen):
        items = queue.Queue()
        monkeypatch.setattr(sink, "_client", Connected())
        monkeypatch.setattr(sink, "_items", items)
        return lambda: [(r["category"], r["category_sub"]) for r in list(items.queue)]

    def class_sink(monkeypatch, sink, seen):
        monkeypatch.setattr(type(sink), "sink", lambda self, category, category_sub, data: seen.append(
            (category, category_sub)))
        return lambda: seen

    def instance_sink(monkeypatch, sink, seen):
        monkeypatch.setattr(sink, "sink", lambda category, category_sub, data: seen.append((category, category_sub)),
                            raising=False)
        return lambda: seen

    return {"broker client set": client, "sink replaced on the class": class_sink,
            "sink set on the instance": instance_sink}


SINK_FAKES = _sink_fakes()


@pytest.mark.parametrize("make", SINK_FAKES.values(), ids=SINK_FAKES.keys())
def test_the_package_sink_records_whenever_it_would_do_something(monkeypatch, make):
    monkeypatch.setattr(RecordingSim, "journal", Journal())
    sink = servicer_module.telemetry_sink
    assert sink is telemetry_sink_module.telemetry_sink
    recorded = make(monkeypatch, sink, [])
    SimServicer(RecordingSim).GetRenderMode(proto.GetRenderModeRequest(), None)
    assert recorded() == [("sim-grpc-req", "get-render-mode"), ("sim-grpc-res", "get-render-mode")]
