"""Sensor: identity, analytics event, JSON and protocol forms."""
import re

import pytest

from quillavex_core.agent.sensor import Sensor
from quillavex_core.singletons import telemetry as telemetry_module

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


@pytest.fixture
def events(monkeypatch):
    """The analytics events sent while the test runs."""
    sent = []
    monkeypatch.setattr(telemetry_module.telemetry, "track",
                        lambda event, properties: sent.append((event, properties)))
    return sent


def test_a_sensor_has_a_name_an_empty_description_and_a_fresh_id(events):
    sensor = Sensor("speed")
    assert UUID4.match(sensor.id) and sensor.name == "speed" and sensor.description == ""
    assert str(sensor) == repr(sensor) == "Sensor: speed"
    assert list(sensor.to_json().items()) == [("name", "speed"), ("description", "")]
    assert events == [("sensor_created", {"id": sensor.id, "sensor_name": "speed", "description": ""})]
    assert list(events[0][1]) == ["id", "sensor_name", "description"]


def test_the_event_goes_through_the_modules_telemetry(monkeypatch):
    from quillavex_core.agent import sensor as sensor_module

    sent = []
    recorder = type("Recorder", (), {"track": lambda self, event, properties: sent.append(event)})()
    monkeypatch.setattr(sensor_module, "telemetry", recorder)
    Sensor("x")
    assert sent == ["sensor_created"]


def test_sensors_with_the_same_arguments_are_different(events):
    a, b = Sensor("x", "d"), Sensor(sensor_name="x", description="d")
    assert a.id != b.id and a != b and len(events) == 2


def test_to_dict_follows_an_overridden_to_json():
    class Mine(Sensor):
        def to_json(self):
            return {"mine": True}

    sensor = Sensor("x")
    assert sensor.to_dict() == sensor.to_json() and sensor.to_dict() is not sensor.to_json()
    assert Mine("y").to_dict() == {"mine": True}


@pytest.mark.parametrize("data, name, description", [
    ({}, "", ""),
    ({"name": "a", "description": "b", "id": "given"}, "a", "b"),
    ({"name": None}, None, ""),
])
def test_from_json_builds_a_new_sensor_and_sends_its_event(events, data, name, description):
    sensor = Sensor.from_json(data)
    assert type(sensor) is Sensor and (sensor.name, sensor.description) == (name, description)
    assert sensor.id != data.get("id")
    assert [e for e, _ in events] == ["sensor_created"]


def test_protocol_round_trip_gives_a_new_sensor_and_one_more_event(events):
    class Mine(Sensor):
        pass

    sensor = Sensor("speed", "km/h")
    message = sensor.to_proto()
    assert message.WhichOneof("value") == "map"
    again = Mine.from_proto(message.SerializeToString())
    assert type(again) is Sensor
    assert (again.name, again.description) == ("speed", "km/h") and again.id != sensor.id
    assert len(events) == 2 and events[1][1]["id"] == again.id


class Derived(dict):
    pass


@pytest.mark.parametrize("call, arg, name, expected, given", [
    (Sensor.from_json, Derived(name="a"), "data", "dict", "Derived"),
    (Sensor.from_json, [], "data", "dict", "list"),
    (Sensor.from_json, None, "data", "dict", "NoneType"),
    (Sensor.from_proto, bytearray(b"\x62\x00"), "proto_str", "bytes", "bytearray"),
    (Sensor.from_proto, memoryview(b""), "proto_str", "bytes", "memoryview"),
])
def test_conversions_take_exactly_their_types_and_send_nothing(events, call, arg, name, expected, given):
    with pytest.raises(TypeError) as err:
        call(arg)
    assert str(err.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {given})"
    assert events == []


def test_from_proto_of_empty_bytes_fails_in_from_json(events):
    with pytest.raises(TypeError, match="Argument 'data' has incorrect type"):
        Sensor.from_proto(b"")
    assert events == []


def test_from_proto_of_malformed_bytes_is_the_decode_error(events):
    from google.protobuf.message import DecodeError

    with pytest.raises(DecodeError):
        Sensor.from_proto(b"\xff\xff\xff")
    assert events == []
