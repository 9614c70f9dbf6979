"""Scenario: construction from mappings, sampling, JSON and protocol forms,
equality and text form."""
import re

import numpy as np
import pytest
from gymnasium import spaces

from quillavex_core.agent.scenario import Scenario
from quillavex_core.agent.scenario.scenario_param import QuillavexDiscrete, ScenarioParam
from quillavex_core.agent.sensor import Sensor

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


@pytest.fixture
def mixed():
    """A scenario with a sensor key, a nested mapping and the three parameter kinds."""
    interval = [0, 1]
    sensor = Sensor("speed")
    initial = {
        sensor: 3.5,
        "pos": {"x": interval, "y": 3},
        "color": ["red", "green", "blue"],
        "level": [2, 9],
    }
    return Scenario(initial, "name", "desc"), interval


def test_construction_maps_keys_and_values_to_entries(mixed):
    scenario, interval = mixed
    assert UUID4.match(scenario.id)
    assert (scenario.name, scenario.description) == ("name", "desc")
    assert list(scenario.state) == ["speed", "pos", "color", "level"]
    nested = scenario.state["pos"]
    assert type(nested) is Scenario and nested.id != scenario.id and nested.name == "" == nested.description
    assert nested.state["x"].value is interval and isinstance(nested.state["x"].space, spaces.Box)
    assert isinstance(scenario.state["color"].space, QuillavexDiscrete)
    assert scenario.state["speed"].space is None


def test_a_sensor_key_and_its_name_are_one_key_the_later_value_wins():
    scenario = Scenario({Sensor("a"): 1, "b": 2, "a": 3})
    assert list(scenario.state) == ["a", "b"]
    assert scenario.state["a"].value == 3


@pytest.mark.parametrize("draw", range(5))
def test_sample_draws_every_entry(mixed, draw):
    scenario, _ = mixed
    sample = scenario.sample()
    assert list(sample) == ["speed", "pos", "color", "level"]
    assert sample["speed"] == 3.5
    assert 0 <= sample["pos"]["x"][0] <= 1 and sample["pos"]["y"] == 3
    assert sample["color"] in ("red", "green", "blue")
    assert 2 <= sample["level"][0] <= 9


def test_items_is_a_new_sample_each_call(mixed):
    scenario, _ = mixed
    a, b = scenario.items(), scenario.items()
    assert a is not b and list(a) == list(scenario.sample())


def test_items_goes_through_an_overridden_sample():
    class Fixed(Scenario):
        def sample(self):
            return {"fixed": True}

    assert Fixed({"a": 1}).items() == {"fixed": True}


def test_nested_scenarios_are_of_the_base_class_even_in_a_subclass():
    class Mine(Scenario):
        pass

    assert type(Mine({"n": {"a": 1}}).state["n"]) is Scenario


def test_json_form_holds_the_raw_values_and_no_identity(mixed):
    scenario, interval = mixed
    data = scenario.to_json()
    assert data == {"speed": 3.5, "pos": {"x": [0, 1], "y": 3}, "color": ["red", "green", "blue"], "level": [2, 9]}
    assert data["pos"]["x"] is interval
    assert data is not scenario.to_json()


def test_json_round_trip_gives_a_new_scenario_with_the_same_entries(mixed):
    scenario, _ = mixed
    again = Scenario.from_json(scenario.to_json())
    assert type(again) is Scenario and again.id != scenario.id
    assert (again.name, again.description) == ("", "")
    assert again.to_json() == scenario.to_json()
    assert again != scenario  # parameters compare by identity


def test_protocol_round_trip_turns_lists_into_arrays_that_keep_their_meaning(mixed):
    scenario, _ = mixed
    message = scenario.to_proto()
    assert message.WhichOneof("value") == "map"
    again = Scenario.from_proto(message.SerializeToString())
    assert type(again) is Scenario and again.id != scenario.id
    x = again.state["pos"].state["x"]
    assert isinstance(x.value, np.ndarray) and x.value.tolist() == [0, 1]
    assert isinstance(x.space, spaces.Box) and x.space.low[0] == 0 and x.space.high[0] == 1
    assert again.state["pos"].state["y"].value == 3
    assert again.state["speed"].value == 3.5
    assert isinstance(again.state["color"].space, QuillavexDiscrete)
    assert again.state["color"].space.choices == ["red", "green", "blue"]


def test_from_json_and_from_proto_build_the_base_class_through_a_subclass(mixed):
    class Mine(Scenario):
        pass

    scenario, _ = mixed
    assert type(Mine.from_json({"a": 1})) is Scenario
    assert type(Mine.from_proto(scenario.to_proto().SerializeToString())) is Scenario


class Derived(dict):
    pass


@pytest.mark.parametrize("call, arg, given", [
    (lambda v: Scenario(v), Derived(a=1), "Derived"),
    (lambda v: Scenario({"n": v}), Derived(a=1), "Derived"),
    (lambda v: Scenario({})._map_variables(v), None, "NoneType"),
])
def test_a_derived_mapping_is_refused_as_initial_state(call, arg, given):
    with pytest.raises(TypeError) as err:
        call(arg)
    assert str(err.value) == f"Argument 'initial_state' has incorrect type (expected dict, got {given})"


@pytest.mark.parametrize("call, arg, name, expected, given", [
    (Scenario.from_json, Derived(), "data", "dict", "Derived"),
    (Scenario.from_json, None, "data", "dict", "NoneType"),
    (Scenario.from_proto, bytearray(b""), "proto_str", "bytes", "bytearray"),
    (Scenario.from_proto, None, "proto_str", "bytes", "NoneType"),
])
def test_conversions_take_exactly_their_types(call, arg, name, expected, given):
    with pytest.raises(TypeError) as err:
        call(arg)
    assert str(err.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {given})"


def test_from_proto_refuses_the_message_object(mixed):
    scenario, _ = mixed
    with pytest.raises(TypeError, match="Argument 'proto_str'"):
        Scenario.from_proto(scenario.to_proto())


@pytest.mark.parametrize("value", [[1, 2], None, "text", 5])
def test_construction_needs_a_mapping(value):
    with pytest.raises(Exception) as err:
        Scenario(value)
    assert type(err.value) is Exception
    assert str(err.value) == "Scenario must be initialized with a dictionary"


def test_equality_looks_at_own_keys_and_entry_identity():
    one = Scenario({"a": 1})
    assert one == one and not (one != one)
    assert one != Scenario({"a": 1})
    shared = ScenarioParam(1)
    left, right = Scenario({}), Scenario({"b": 2})
    left.state["a"] = right.state["a"] = shared
    assert left == right          # the extra key of `right` does not matter
    assert right != left          # `left` lacks "b"
    empty = Scenario({})
    assert empty == None and empty == 5  # noqa: E711
    with pytest.raises(AttributeError):
        one == 5  # noqa: B015


def test_nested_scenarios_are_compared_by_the_same_rule():
    shared = ScenarioParam(1)
    left, right = Scenario({"n": {}}), Scenario({"n": {}})
    left.state["n"].state["a"] = right.state["n"].state["a"] = shared
    assert left == right
    right.state["n"].state["a"] = ScenarioParam(1)
    assert left != right


def test_scenarios_are_unhashable():
    with pytest.raises(TypeError, match="unhashable"):
        hash(Scenario({}))
    with pytest.raises(TypeError):
        {Scenario({})}


def test_text_form_shows_the_state_mapping():
    assert str(Scenario({})) == "Scenario: {}" == repr(Scenario({}))
    text = str(Scenario({"n": {}}))
    assert text == "Scenario: {'n': Scenario: {}}"
    assert "ScenarioParam object at" in str(Scenario({"a": 1}))


@pytest.mark.parametrize("value, low, high", [
    ([0, 5], 0, 5),
    ([3], 3, 3),
    ([3, 4, 5], 3, 3),
    (2.5, 2.5, 2.5),
    (7, 7, 7),
])
def test_process_value_gives_a_box_of_one_dimension(value, low, high):
    box = Scenario.process_value(value)
    assert isinstance(box, spaces.Box) and box.shape == (1,)
    assert (box.low[0], box.high[0]) == (low, high)


@pytest.mark.parametrize("value, result", [("text", "text"), (None, None), ((0, 5), None), ({}, None)])
def test_process_value_passes_texts_and_drops_the_rest(value, result):
    assert Scenario.process_value(value) == result


@pytest.mark.parametrize("value, error, text", [
    ([5, 1], Exception, "Space declaration is backwards! Please order values from least to greatest"),
    ([], IndexError, None),
    ([1, "a"], TypeError, None),
])
def test_process_value_errors(value, error, text):
    with pytest.raises(error) as err:
        Scenario.process_value(value)
    if text:
        assert str(err.value) == text


def test_to_proto_passes_on_the_encoders_error_for_a_key_that_is_not_text():
    with pytest.raises(Exception):
        Scenario({1: 2}).to_proto()


# ---------------------------------------------------------------------------
# Two arrays of different shapes as a parameter's two elements
# ---------------------------------------------------------------------------

def pair(low, high):
    """A two-element array of objects holding `low` and `high`."""
    out = np.empty(2, dtype=object)
    out[0], out[1] = low, high
    return out


def shapes_differ(who, low, high):
    return (f"{who}: its two elements are arrays of different shapes, {low} and {high}, which cannot be "
            "compared without broadcasting them")


@pytest.mark.parametrize("initial, who", [
    ({"speed": [np.zeros((3, 1)), np.ones((1, 3))]}, "[Scenario] Parameter 'speed'"),
    ({"pos": {"x": pair(np.zeros((3, 1)), np.ones((1, 3)))}}, "[Scenario] Parameter 'x'"),
    ({Sensor("speed"): [np.zeros((3, 1)), np.ones((1, 3))]}, "[Scenario] Parameter 'speed'"),
], ids=["list", "nested-array-of-objects", "sensor-key"])
def test_a_parameter_whose_two_arrays_differ_in_shape_is_refused_by_name(initial, who):
    with pytest.raises(ValueError) as e:
        Scenario(initial)
    assert str(e.value) == shapes_differ(who, (3, 1), (1, 3))


def test_process_value_refuses_two_arrays_of_different_shapes():
    with pytest.raises(ValueError) as e:
        Scenario.process_value([np.zeros((3, 1)), np.ones((1, 3))])
    assert str(e.value) == shapes_differ("[Scenario] The space declaration", (3, 1), (1, 3))


# A peer's scenario whose one parameter "x" holds two arrays that NumPy would
# broadcast to N*N elements (1.6 GB) before comparing them: a message of
# 80 KB (0.3 MB with a list). Read in a fresh process under a memory cap.
N = 40_000
COLUMN, ROW = np.zeros((N, 1), np.uint8), np.ones((1, N), np.uint8)
ROWS_OF_OBJECTS = np.empty((2, 1), dtype=object)
ROWS_OF_OBJECTS[0, 0], ROWS_OF_OBJECTS[1, 0] = COLUMN, ROW
HELD = "its two elements hold arrays of different shapes in the same place"
BROADCAST = {
    "column-and-row": (pair(COLUMN, ROW), (N, 1), (1, N)),
    "column-and-list": (pair(COLUMN, list(range(N))), (N, 1), (N,)),
    # A list's `<` compares its items with `==`, as a tuple's does.
    "held-in-lists-and-tuples": (pair([(0, COLUMN)], [(0, ROW)]), (N, 1), (1, N)),
    "held-in-rows-of-objects": (ROWS_OF_OBJECTS, (N, 1), (1, N)),
}


def broadcast_scenario(name):
    from quillavex_core.utils.serializer import Serializer
    value, low, high = BROADCAST[name]
    text = shapes_differ("[Scenario] Parameter 'x'", low, high)
    if name.startswith("held-"):
        text = text.replace("its two elements are arrays of different shapes", HELD)
    return Serializer.serialize({"x": value}), text


def within_budget(outcome, msg):
    # What the walk lets the decode take (64 bytes a payload byte), and a
    # little for the first uses of code and buffers.
    assert outcome["peak_growth"] < 64 * msg.ByteSize() + (16 << 20), outcome


@pytest.mark.parametrize("reader", ["Scenario.from_proto", "Scenario.from_json"])
@pytest.mark.parametrize("name", list(BROADCAST))
def test_a_peers_parameter_of_two_arrays_of_different_shapes_is_refused_within_the_budget(python, tmp_path,
                                                                                            name, reader):
    from test_hostile_messages import decode_in_capped_process
    msg, text = broadcast_scenario(name)
    outcome = decode_in_capped_process(python, tmp_path, msg, reader)
    assert (outcome.get("error"), outcome.get("text")) == ("ValueError", text), outcome
    within_budget(outcome, msg)


@pytest.mark.parametrize("name", list(BROADCAST))
def test_a_simulator_server_refuses_such_a_scenario_by_name_and_answers_the_next_call(python, tmp_path, name):
    from test_hostile_messages import set_scenario_on_a_server
    msg, text = broadcast_scenario(name)
    outcome, code, record = set_scenario_on_a_server(python, tmp_path, msg)
    assert (code, record.error_type, record.error_message) == (
        "ABORTED", "ValueError", f"An error occured on the simulator: {text}")
    within_budget(outcome, msg)


# ---------------------------------------------------------------------------
# Two elements dearer to compare than they are large
# ---------------------------------------------------------------------------

ONE_HASH = [i * (2 ** 61 - 1) + 1 for i in range(32)]  # integers whose hashes are all 1


def keys_sharing(part):
    """32 keys of one hash, (part, k): comparing two of them meets `part`."""
    return {(part, k): j for j, k in enumerate(ONE_HASH)}


# Each element holds 32 keys of one hash sharing one frozenset of 3,000
# integers. Made apart, the two frozensets are equal, and comparing the two
# elements compares them in full at each pair of keys of one hash (about
# 500 times); shared, comparing them meets it by identity.
HOLDERS = {
    "dicts-in-lists": lambda part: [keys_sharing(part)],
    "sets-in-tuples": lambda part: (set(keys_sharing(part)),),
    "frozensets-in-lists": lambda part: [frozenset(keys_sharing(part))],
}


def dear_interval(holder, shared=False):
    part = frozenset(range(3000))
    return [HOLDERS[holder](part), HOLDERS[holder](part if shared else frozenset(range(3000)))]


COMPARING = re.compile(r"comparing its two elements would take (\d+) comparisons, more than (\d+) for values of "
                       r"this size$")


@pytest.mark.parametrize("entry, who", [
    (lambda value: ScenarioParam(value), "[ScenarioParam] The value"),
    (lambda value: Scenario({"x": value}), "[Scenario] Parameter 'x'"),
    (lambda value: Scenario({"pos": {"x": value}}), "[Scenario] Parameter 'x'"),
    (Scenario.process_value, "[Scenario] The space declaration"),
], ids=["parameter", "scenario", "nested-scenario", "process-value"])
@pytest.mark.parametrize("holder", list(HOLDERS))
def test_two_elements_whose_comparison_costs_far_more_than_their_size_are_refused_before_it(entry, who, holder):
    with pytest.raises(ValueError) as e:
        entry(dear_interval(holder))
    assert str(e.value).startswith(f"{who}: "), str(e.value)
    taken, most = COMPARING.search(str(e.value)).groups()
    assert int(taken) > int(most) >= 4096


@pytest.mark.parametrize("holder", list(HOLDERS))
def test_two_elements_sharing_the_dear_part_are_compared(holder):
    value = dear_interval(holder, shared=True)
    assert ScenarioParam(value).space.choices is value
    assert Scenario({"x": value}).state["x"].space.choices is value
