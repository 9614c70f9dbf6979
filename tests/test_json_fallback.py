"""JsonFallback: the json encoder class for run events."""
import json

import numpy as np
import pytest

import quillavex_core.utils.json_fallback as json_fallback
from quillavex_core.proto.quillavex.v1 import main_pb2 as proto
from quillavex_core.utils.json_fallback import JsonFallback


def unexpected(kind):
    return f"Unexpected {kind}: Object of type {kind} is not JSON serializable\n"


@pytest.mark.parametrize("value, text, printed", [
    (np.int64(7), "7", ""),
    (np.uint64(np.iinfo(np.uint64).max), "18446744073709551615", ""),
    (np.int64(np.iinfo(np.int64).min), "-9223372036854775808", ""),
    (np.int8(-128), "-128", ""),
    (np.float32(0.1), "0.10000000149011612", ""),
    (np.float32(np.finfo(np.float32).max), "3.4028234663852886e+38", ""),
    (np.float16(0.5), "0.5", ""),
    (np.float64(np.finfo(np.float64).max), "1.7976931348623157e+308", ""),  # written by the encoder itself
    (np.arange(6, dtype=np.uint8).reshape(2, 3), "[[0, 1, 2], [3, 4, 5]]", ""),
    (np.array(2.5), "2.5", ""),
    (np.array([]), "[]", ""),
    (np.array([1, {2}], dtype=object), '[1, "{2}"]', unexpected("<class 'set'>")),
    (proto.DataType(), '"{}"', ""),
    (proto.SpaceDiscrete(n=3, start=1), json.dumps('{"n": "3", "start": "1"}'), ""),
    (np.bool_(True), '"True"', unexpected(str(np.bool_))),  # numpy 2 names it numpy.bool
    (np.complex128(1 + 2j), '"(1+2j)"', unexpected("<class 'numpy.complex128'>")),
    ({3}, '"{3}"', unexpected("<class 'set'>")),
    (b"ab", '"b\'ab\'"', unexpected("<class 'bytes'>")),
])
def test_values_are_written(value, text, printed, capsys):
    assert json.dumps({"data": value}, cls=JsonFallback) == '{"data": ' + text + "}"
    assert capsys.readouterr().out == printed


def test_each_replaced_object_prints_one_line_and_options_are_the_base_class_s(capsys):
    out = json.dumps({"b": [{1}, {2}], "a": np.int32(1)}, cls=JsonFallback, sort_keys=True, indent=1)
    assert out == '{\n "a": 1,\n "b": [\n  "{1}",\n  "{2}"\n ]\n}'
    assert capsys.readouterr().out == unexpected("<class 'set'>") * 2


def test_keys_never_reach_the_hook():
    with pytest.raises(TypeError, match="keys must be str"):
        json.dumps({np.int64(1): 1}, cls=JsonFallback)


def test_only_a_type_error_of_the_base_hook_is_absorbed(monkeypatch):
    class Refusing(json.JSONEncoder):
        def default(self, o):
            raise ValueError("refused")

    monkeypatch.setattr(json_fallback, "JSONEncoder", Refusing)
    with pytest.raises(ValueError, match="refused"):
        json.dumps({1}, cls=JsonFallback)


def test_class_shape():
    assert JsonFallback.__mro__ == (JsonFallback, json.JSONEncoder, object)
    assert (JsonFallback.__module__, JsonFallback.__qualname__) == ("quillavex_core.utils.json_fallback", "JsonFallback")
    assert "__init__" not in vars(JsonFallback) and "default" in vars(JsonFallback)
    assert JsonFallback().default(np.int16(3)) == 3
    assert JsonFallback().default(obj=np.float32(0.5)) == 0.5
