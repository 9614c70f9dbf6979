"""Space-to-sensor converter: observation spaces flattened into sensors."""
import numpy as np
import pytest
from gymnasium import spaces

from quillavex_core.agent.sensor import Sensor
from quillavex_core.singletons import telemetry as telemetry_module
from quillavex_core.utils.space_sensor_tools import convert_to_sensors


@pytest.fixture
def events(monkeypatch):
    sent = []
    monkeypatch.setattr(telemetry_module.telemetry, "track",
                        lambda event, properties: sent.append((event, properties)))
    return sent


def names(sensors):
    return [s.name for s in sensors]


@pytest.mark.parametrize("space, prefix, expected", [
    (spaces.Discrete(3), "obs-", ["obs-0", "obs-1", "obs-2"]),
    (spaces.Discrete(3, start=5), "", ["0", "1", "2"]),
    (spaces.Discrete(1), "", ["0"]),
    (spaces.Box(0, 1, shape=()), "", ["box-0"]),
    (spaces.Box(0, 1, shape=(0,)), "", []),
    (spaces.Box(0, 1, shape=(3, 4)), "p-", ["p-box-0", "p-box-1", "p-box-2"]),
    (spaces.MultiDiscrete([3, 4, 5]), "", ["multidiscrete-0", "multidiscrete-1", "multidiscrete-2"]),
    (spaces.MultiBinary(4), "", [f"multibinary-{i}" for i in range(4)]),
    (spaces.MultiBinary([2, 5]), "", ["multibinary-0", "multibinary-1"]),
    (spaces.Text(5), "o-", ["o-text"]),
    (spaces.Sequence(spaces.Discrete(4)), "", ["sequence"]),
    (spaces.Graph(node_space=spaces.Discrete(3), edge_space=None), "", ["graph"]),
    (spaces.Tuple((spaces.Discrete(2), spaces.Text(3))), "", ["tuple[0]-0", "tuple[0]-1", "tuple[1]-text"]),
    (spaces.Dict({"a": spaces.Box(0, 1, (2,)), "b": spaces.Graph(spaces.Discrete(2), None)}), "",
     ["dict[a]-box-0", "dict[a]-box-1", "dict[b]-graph"]),
    (spaces.Dict({"a": spaces.Dict({"b": spaces.Discrete(1)}),
                  "t": spaces.Tuple((spaces.Tuple((spaces.Text(2),)), spaces.Discrete(1)))}), "P",
     ["Pdict[a]-dict[b]-0", "Pdict[t]-tuple[0]-tuple[0]-text", "Pdict[t]-tuple[1]-0"]),
    (spaces.Dict({3: spaces.Discrete(1)}), "", ["dict[3]-0"]),
    # a prefix that is not valid UTF-8 (a lone surrogate) is still a text
    (spaces.Dict({"\udcff": spaces.Box(0, 1, (1,))}), "\udcfe", ["\udcfedict[\udcff]-box-0"]),
], ids=lambda v: type(v).__name__ if isinstance(v, spaces.Space) else None)
def test_each_space_kind_gives_its_sensors(events, space, prefix, expected):
    sensors = convert_to_sensors(space, prefix)
    assert type(sensors) is list and names(sensors) == expected
    assert all(type(s) is Sensor and s.description == "" for s in sensors)
    assert len({s.id for s in sensors}) == len(sensors)
    assert [e for e, _ in events] == ["sensor_created"] * len(expected)
    assert [p["sensor_name"] for _, p in events] == expected


def test_a_given_list_is_extended_in_place(events):
    first = Sensor("first")
    given = [first]
    result = convert_to_sensors(spaces.Discrete(2), "d", sensors=given)
    assert result is given and names(result) == ["first", "d0", "d1"]


def test_an_unknown_kind_is_printed_and_skipped(events, capsys):
    assert convert_to_sensors(7) == []
    assert capsys.readouterr().out == "Unknown space: 7\n"
    given = []
    assert convert_to_sensors(np.zeros(2), sensors=given) is given and given == []
    assert events == []


@pytest.mark.parametrize("kwargs, name, expected, given", [
    ({"sensors": (1,)}, "sensors", "list", "tuple"),
    ({"name_prefix": None}, "name_prefix", "str", "NoneType"),
    ({"name_prefix": type("S", (str,), {})("x")}, "name_prefix", "str", "S"),
])
def test_argument_types_are_checked_before_anything_is_done(events, kwargs, name, expected, given):
    with pytest.raises(TypeError) as err:
        convert_to_sensors(spaces.Discrete(2), **kwargs)
    assert str(err.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {given})"
    assert events == []


def test_a_failing_sensor_leaves_earlier_dict_entries_in_the_target(monkeypatch):
    made = []

    def track(event, properties):
        if len(made) == 2:
            raise RuntimeError("analytics down")
        made.append(properties["sensor_name"])

    monkeypatch.setattr(telemetry_module.telemetry, "track", track)
    target = []
    space = spaces.Dict({"a": spaces.Text(1), "b": spaces.Text(1), "c": spaces.Text(1)})
    with pytest.raises(RuntimeError):
        convert_to_sensors(space, sensors=target)
    assert names(target) == ["dict[a]-text", "dict[b]-text"]
