"""Ragged data: lists NumPy cannot make one array of are refused by the sender
with NumPy's own error, naming where the list sits; the ways docs/wire-format.md gives
to send ragged data (a tuple, a dict, an array of objects filled item by
item) arrive as sent, through a real server's Step."""
import threading

import numpy as np
import pytest

from quillavex_core.exceptions.quillavex_grpc_exception import QuillavexGrpcException
from quillavex_core.grpc.client.sim_link import SimLink
from quillavex_core.grpc.server.server import Server
from quillavex_core.utils import grpc as grpc_util
from quillavex_core.utils.host_tools import get_free_port
from quillavex_core.utils.serializer import Serializer

RAGGED = [
    pytest.param([[1], 1], id="list-beside-number"),
    pytest.param([(1, 2), "a"], id="tuple-beside-text"),
    pytest.param([[1], [2, 3]], id="lists-of-two-lengths"),
    pytest.param([np.zeros(3), np.zeros(4)], id="arrays-of-two-lengths"),
    pytest.param([np.zeros(4), np.zeros(2)], id="boxes"),
    pytest.param([np.ones(2), 1], id="array-beside-number"),
    pytest.param([np.ones(2), None], id="array-beside-none"),
    pytest.param([None, np.ones(2)], id="none-beside-array"),
]

# How the list is held in what the encoder is given, and how the error names
# that place.
PLACES = [
    pytest.param(lambda v: v, "the list given", id="top"),
    pytest.param(lambda v: {"boxes": v}, "the list at ['boxes']", id="dict-entry"),
    pytest.param(lambda v: (0, {"k": v, "n": 1}), "the list at [1]['k']", id="tuple-then-dict"),
    pytest.param(lambda v: {"a": {2: (v,)}}, "the list at ['a'][2][0]", id="int-key-then-tuple"),
]


def numpy_error(value):
    """What NumPy's array constructor raises for `value` (this NumPy's)."""
    with pytest.raises(Exception) as info:
        np.array(value)
    return info.value


def refused(value):
    with pytest.raises(Exception) as info:
        Serializer.serialize(value)
    return info.value


@pytest.mark.parametrize("hold, place", PLACES)
@pytest.mark.parametrize("ragged", RAGGED)
def test_a_ragged_list_is_refused_with_numpys_error_naming_its_place(ragged, hold, place):
    expected = numpy_error(ragged)
    err = refused(hold(ragged))
    assert type(err) is type(expected)
    assert str(err).startswith(f"[Serializer] NumPy cannot make an array of {place} (")
    assert str(err).endswith("): " + str(expected))
    assert type(err.__cause__) is type(expected) and str(err.__cause__) == str(expected)
    assert err.__context__ is err.__cause__


def test_the_array_entry_point_names_what_it_was_given():
    expected = numpy_error(((1,), 2))
    with pytest.raises(type(expected)) as info:
        Serializer.serialize_array(((1,), 2))
    assert str(info.value).startswith("[Serializer] NumPy cannot make an array of the value given (")
    assert str(info.value).endswith(str(expected))


def test_other_errors_of_the_array_constructor_propagate_as_they_are():
    class Broken:
        def __array__(self, *args, **kwargs):
            raise KeyError("no array here")

    with pytest.raises(KeyError) as info:
        Serializer.serialize({"a": [Broken()]})
    assert info.value.args == ("no array here",) and info.value.__cause__ is None


def test_a_place_that_cannot_be_named_leaves_numpys_error_as_it_is():
    class Key:
        def __repr__(self):
            raise RuntimeError("no repr")

    expected = numpy_error([[1], [2, 3]])
    err = refused({Key(): [[1], [2, 3]]})
    assert (type(err), str(err), err.__cause__) == (type(expected), str(expected), None)


def test_a_replaced_array_encoder_sees_the_place_of_the_list(monkeypatch):
    original = Serializer.serialize_array
    monkeypatch.setattr(Serializer, "serialize_array", staticmethod(lambda a: original(a)))
    err = refused({"boxes": [np.zeros(4), np.zeros(2)]})
    assert str(err).startswith("[Serializer] NumPy cannot make an array of the list at ['boxes'] (")


# ---------------------------------------------------------------------------
# Through a real server's Step
# ---------------------------------------------------------------------------

def object_array(*items):
    """An array of objects made by the caller and filled item by item."""
    a = np.empty(len(items), dtype=object)
    for i, item in enumerate(items):
        a[i] = item
    return a


# The ways of sending ragged data, and what each arrives as.
SENT_AS = [
    pytest.param((np.zeros(4), np.zeros(2)), id="tuple-of-arrays"),
    pytest.param((np.ones(2), 1, None), id="tuple-array-number-none"),
    pytest.param({"0": np.zeros(4), "1": np.zeros(2)}, id="dict-of-arrays"),
    pytest.param({"a": np.ones(3, dtype=np.float32), "b": np.arange(2)}, id="dict-of-arrays-of-two-types"),
    pytest.param(object_array(np.zeros(4), np.zeros(2)), id="objects-arrays"),
    pytest.param(object_array(np.zeros((2, 3)), np.zeros((2, 4))), id="objects-arrays-alike-in-first-dimension"),
    pytest.param(object_array(np.ones(2), None), id="objects-array-and-none"),
    pytest.param(object_array([1], [2, 3]), id="objects-lists"),
    pytest.param(object_array((1, 2), "a"), id="objects-tuple-and-text"),
]


class ValueSim:
    """Step returns the observation and the info the test put under the
    action's name."""

    results = {}

    def __init__(self, **kwargs):
        pass

    def Step(self, action):
        observation, info = self.results[action]
        return observation, 0.0, False, False, info


@pytest.fixture(scope="module")
def link():
    port = get_free_port()
    server = Server(ValueSim, "127.0.0.1", port)
    thread = threading.Thread(target=server.start, daemon=True)
    thread.start()
    address = f"127.0.0.1:{port}"
    assert grpc_util.is_channel_available(address, 30)
    client = SimLink("run-ragged", "sim-00000000ra", "env", address, None)
    yield client
    client.disconnect()
    server.stop()
    thread.join(30)


@pytest.fixture
def step(link):
    """step(observation, info): Step on the served simulator, which returns
    them; gives the observation and info the client decoded."""
    def run(observation, info):
        ValueSim.results["next"] = (observation, info)
        try:
            got = link.step("next")
        finally:
            ValueSim.results.clear()
        return got[0], got[4]
    return run


def same(sent, got):
    """Whether `got` is `sent` as it was sent: the same kinds of containers
    holding the same values, arrays of the same element type and shape."""
    if isinstance(sent, tuple):
        return type(got) is tuple and len(got) == len(sent) and all(map(same, sent, got))
    if isinstance(sent, dict):
        return type(got) is dict and got.keys() == sent.keys() and all(same(sent[k], got[k]) for k in sent)
    if isinstance(sent, np.ndarray):
        if type(got) is not np.ndarray or (got.dtype, got.shape) != (sent.dtype, sent.shape):
            return False
        if sent.dtype == object:
            return all(map(same, sent.ravel().tolist(), got.ravel().tolist()))
        return np.array_equal(sent, got)
    if isinstance(sent, list):
        return type(got) is list and len(got) == len(sent) and all(map(same, sent, got))
    return type(got) is type(sent) and got == sent


@pytest.mark.parametrize("sent", SENT_AS)
def test_each_documented_way_of_sending_ragged_data_arrives_as_sent(step, sent):
    observation, info = step(sent, {"boxes": sent})
    assert same(sent, observation)
    assert list(info) == ["boxes"] and same(sent, info["boxes"])


@pytest.mark.parametrize("returned_as, place", [
    ("observation", "the list given"),
    ("info", "the list at ['boxes']"),
])
@pytest.mark.parametrize("ragged", RAGGED)
def test_a_step_returning_a_ragged_list_fails_with_numpys_error_naming_its_place(step, ragged, returned_as, place):
    expected = numpy_error(ragged)
    observation, info = (ragged, {}) if returned_as == "observation" else (np.zeros(2), {"n": 1, "boxes": ragged})
    at_simulator = refused(observation if returned_as == "observation" else info)
    with pytest.raises(QuillavexGrpcException) as caught:
        step(observation, info)
    err = caught.value
    assert err.error_type == type(expected).__name__
    assert err.error_message == "An error occured on the simulator: " + str(at_simulator)
    assert f"NumPy cannot make an array of {place} (" in err.error_message
    assert err.error_message.endswith("): " + str(expected))
