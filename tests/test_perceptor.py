"""Perceptor: construction, perceive, JSON and protocol forms, and the
analytics event."""
import re

import pytest

from quillavex_core.agent import Perceptor
from quillavex_core.singletons import telemetry as telemetry_module

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


@pytest.fixture
def events(monkeypatch):
    sent = []
    monkeypatch.setattr(telemetry_module.telemetry, "track",
                        lambda event, properties: sent.append((event, properties)))
    return sent


class Counter:
    """Counts its constructions; `compute` keeps a running total."""
    made = 0

    def __init__(self):
        type(self).made += 1
        self.total = 0

    def compute(self, obs):
        self.total += obs
        return self.total


class Nothing:
    def compute(self, obs):
        return None


def test_construction_sets_attributes_owns_one_instance_and_sends_one_event(events):
    before = Counter.made
    p = Perceptor("sum", Counter, "running sum")
    assert UUID4.match(p.id) and (p.name, p.description) == ("sum", "running sum")
    assert type(p.cls) is Counter and Counter.made == before + 1
    assert events == [("perceptor_created", {"id": p.id, "name": "sum", "description": "running sum"})]
    assert list(events[0][1]) == ["id", "name", "description"]


def test_the_event_goes_through_the_modules_telemetry(monkeypatch):
    from quillavex_core.agent import perceptor as perceptor_module

    sent = []
    recorder = type("Recorder", (), {"track": lambda self, event, properties: sent.append(event)})()
    monkeypatch.setattr(perceptor_module, "telemetry", recorder)
    Perceptor("n", Nothing, "d")
    assert sent == ["perceptor_created"]


def test_two_perceptors_are_independent(events):
    a = Perceptor(perceptor_name="n", perceptor_cls=Counter, description="d")
    b = Perceptor("n", Counter, "d")
    assert a.id != b.id and a.cls is not b.cls and a != b
    assert len(events) == 2


def test_a_stateful_perceptor_computes_across_calls(events):
    p = Perceptor("sum", Counter, "")
    assert [p.perceive(x) for x in (1, 2, 3)] == [1, 3, 6]
    assert Perceptor("none", Nothing, "").perceive(5) is None


def test_perceive_passes_the_observation_unchanged():
    seen = []

    class Keep:
        def compute(self, obs):
            seen.append(obs)
            return "r"

    obs = {"a": [1]}
    assert Perceptor("k", Keep, "").perceive(obs) == "r" and seen[0] is obs


def test_text_forms_and_name_follow_the_attribute():
    p = Perceptor("first", Nothing, "")
    assert str(p) == repr(p) == "Perceptor: first" and p.get_name() == "first"
    p.name = "second"
    assert str(p) == repr(p) == "Perceptor: second" and p.get_name() == "second"
    assert p.to_json()["name"] == "second"


@pytest.mark.parametrize("name, description, arg, given", [
    (None, "d", "perceptor_name", "NoneType"),
    ("n", None, "description", "NoneType"),
    (type("S", (str,), {})("n"), "d", "perceptor_name", "S"),
    (1, None, "perceptor_name", "int"),  # the name is checked first
])
def test_name_and_description_must_be_exactly_text(events, name, description, arg, given):
    before = Counter.made
    with pytest.raises(TypeError) as err:
        Perceptor(name, Counter, description)
    assert str(err.value) == f"Argument '{arg}' has incorrect type (expected str, got {given})"
    assert Counter.made == before and events == []


def test_json_form_holds_name_description_and_the_class_record(events):
    p = Perceptor("sum", Counter, "d")
    before = Counter.made
    data = p.to_json()
    assert Counter.made == before + 1  # the class writer builds one instance
    assert list(data) == ["name", "description", "cls"]
    assert data["name"] == "sum" and data["description"] == "d"
    assert list(data["cls"]) == ["cls_name", "cls_deps", "cls_src"] and data["cls"]["cls_name"] == "Counter"


def test_json_round_trip_gives_a_new_perceptor_and_one_event(events):
    class Mine(Perceptor):
        pass

    p = Perceptor("sum", Counter, "d")
    del events[:]
    again = Mine.from_json(p.to_json())
    assert type(again) is Perceptor
    assert (again.name, again.description) == ("sum", "d") and again.id != p.id
    assert type(again.cls).__name__ == "Counter" and again.perceive(2) == 2
    assert [(e, props["id"]) for e, props in events] == [("perceptor_created", again.id)]


def test_protocol_round_trip_gives_a_new_perceptor_and_one_event(events):
    p = Perceptor("sum", Counter, "d")
    message = p.to_proto()
    assert message.WhichOneof("value") == "map"
    del events[:]
    again = Perceptor.from_proto(message.SerializeToString())
    assert (again.name, again.description) == ("sum", "d") and again.id != p.id
    assert again.perceive(4) == 4 and again.perceive(1) == 5
    assert [e for e, _ in events] == ["perceptor_created"]
    with pytest.raises(TypeError, match="Argument 'proto_str'"):
        Perceptor.from_proto(message)
    with pytest.raises(TypeError, match="Argument 'proto_str'"):
        Perceptor.from_proto(bytearray(message.SerializeToString()))


def test_a_record_alone_gives_empty_name_and_description(events):
    cls = Perceptor("x", Counter, "").to_json()["cls"]
    again = Perceptor.from_json({"cls": cls})
    assert (again.name, again.description) == ("", "")


class Derived(dict):
    pass


RECORD = "the class record of Counter"  # put in by the test


# A form that lacks an entry, or holds a wrong one, is reported under the
# entry's name, not as the reader's argument (which was a mapping).
@pytest.mark.parametrize("data, error, text", [
    (Derived(), TypeError, "Argument 'data' has incorrect type (expected dict, got Derived)"),
    (None, TypeError, "Argument 'data' has incorrect type (expected dict, got NoneType)"),
    ({}, KeyError, "'cls'"),
    ({"name": 1}, KeyError, "'cls'"),
    ({"name": "p", "cls": "Counter"}, TypeError, "Argument 'cls' has incorrect type (expected dict, got str)"),
    ({"cls": {"cls_src": ""}}, ValueError, "Could not deserialize the given class as it is empty."),
    ({"name": 1, "cls": RECORD}, TypeError, "Argument 'perceptor_name' has incorrect type (expected str, got int)"),
    ({"description": None, "cls": RECORD}, TypeError,
     "Argument 'description' has incorrect type (expected str, got NoneType)"),
])
def test_from_json_errors_make_nothing_and_send_nothing(events, data, error, text):
    if isinstance(data, dict) and data.get("cls") == RECORD:
        data = {**data, "cls": Perceptor("x", Counter, "").to_json()["cls"]}
        events.clear()
    with pytest.raises(error) as err:
        Perceptor.from_json(data)
    assert str(err.value) == text
    assert events == []


def test_errors_of_the_user_class_come_out_of_the_constructor_without_an_event(events):
    class Broken:
        def __init__(self):
            raise KeyError("broken")

    with pytest.raises(KeyError):
        Perceptor("b", Broken, "")
    assert events == []
