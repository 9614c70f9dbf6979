"""The error record: its mapping and JSON text, rebuilding from JSON and from
the error being handled, and its road through a real gRPC call."""
import inspect
import json
import logging
import pickle

import grpc
import pytest

import quillavex_core.utils.grpc as grpc_util
from grpc_helpers import call, serve
from quillavex_core.exceptions import quillavex_grpc_exception as record_module
from quillavex_core.exceptions.quillavex_grpc_exception import QuillavexGrpcException

KEYS = ["quillavex_version", "error_type", "error_message", "stack_trace"]
SIM_MSG = "An error occured on the simulator"
UTIL_LOGGER = "quillavex_core.utils.grpc"


@pytest.mark.parametrize("first, second", [
    ("quillavex_core.exceptions.quillavex_grpc_exception", "quillavex_core.utils.grpc"),
    ("quillavex_core.utils.grpc", "quillavex_core.exceptions.quillavex_grpc_exception"),
])
def test_either_module_loads_first(python, first, second):
    proc = python(f"""
        import importlib, sys
        importlib.import_module({first!r})
        importlib.import_module({second!r})
        import quillavex_core.utils.grpc as util
        import quillavex_core.exceptions.quillavex_grpc_exception as rec
        assert util.QuillavexGrpcException is rec.QuillavexGrpcException
        assert rec.grpc_util is util and rec.json is sys.modules["json"]
        try:
            raise KeyError("k")
        except KeyError as e:
            r = rec.QuillavexGrpcException.from_exception(e)
        assert r.error_type == "KeyError", r.error_type
        try:
            util.run(int, "x")
        except rec.QuillavexGrpcException as e:
            assert e.error_type == "ValueError"
        print("ok")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "ok\n"


def test_class_shape():
    assert QuillavexGrpcException.__mro__[1:] == (Exception, BaseException, object)
    assert QuillavexGrpcException.__module__ == "quillavex_core.exceptions.quillavex_grpc_exception"
    assert QuillavexGrpcException.__qualname__ == "QuillavexGrpcException"
    assert "__str__" not in vars(QuillavexGrpcException)
    assert QuillavexGrpcException.to_json.__annotations__ == {"return": dict}
    assert str(inspect.signature(QuillavexGrpcException)) == (
        "(error_type, error_message, stack_trace, quillavex_version)")
    assert str(inspect.signature(QuillavexGrpcException.from_json)) == "(data: Union[dict, str])"
    assert QuillavexGrpcException.from_exception.__annotations__ == {"exception": Exception}


def test_to_json_holds_the_attributes_in_record_order():
    e = QuillavexGrpcException("a", "b", "c", "d")
    assert list(vars(e)) == ["error_type", "error_message", "stack_trace", "quillavex_version"]
    record = e.to_json()
    assert list(record.items()) == [("quillavex_version", "d"), ("error_type", "a"),
                                    ("error_message", "b"), ("stack_trace", "c")]
    assert record is not e.to_json()
    payload = object()
    e.error_message = payload
    assert e.to_json()["error_message"] is payload
    del e.stack_trace
    with pytest.raises(AttributeError):
        e.to_json()


@pytest.mark.parametrize("args, kwargs, text", [
    (("T", "m", "t", "v"), {}, "('T', 'm', 't', 'v')"),
    ((), dict(error_type="T", error_message="m", stack_trace="t", quillavex_version="v"), ""),
    (("T", "m"), dict(stack_trace="t", quillavex_version="v"), "('T', 'm')"),
])
def test_text_form_comes_from_the_positional_arguments(args, kwargs, text):
    e = QuillavexGrpcException(*args, **kwargs)
    assert str(e) == text
    assert e.args == args
    assert (e.error_type, e.quillavex_version) == ("T", "v")


@pytest.mark.parametrize("args, kwargs, message", [
    (("a", "b", "c"), {}, "__init__() missing 1 required positional argument: 'quillavex_version'"),
    (("a", "b", "c", "d", "e"), {}, "__init__() takes 5 positional arguments but 6 were given"),
    (("a", "b", "c", "d"), {"colour": 1}, "__init__() got an unexpected keyword argument 'colour'"),
    (("a", "b", "c", "d"), {"error_type": 1}, "__init__() got multiple values for argument 'error_type'"),
])
def test_constructor_refuses_wrong_arguments(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        QuillavexGrpcException(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("data, expected", [
    ("{}", ("", "", "", "")),
    ({"error_type": "KeyError"}, ("KeyError", "", "", "")),
    ({"error_message": None, "extra": 1}, ("", None, "", "")),
    ('{"stack_trace": "t", "quillavex_version": "1.2", "error_type": "E", "error_message": "m"}',
     ("E", "m", "t", "1.2")),
    ('{"error_message": [1, {"a": 2}]}', ("", [1, {"a": 2}], "", "")),
])
def test_from_json(data, expected):
    e = QuillavexGrpcException.from_json(data)
    assert type(e) is QuillavexGrpcException
    assert (e.error_type, e.error_message, e.stack_trace, e.quillavex_version) == expected
    assert e.args == expected
    assert str(e) == str(expected)
    copy = pickle.loads(pickle.dumps(e))
    assert type(copy) is QuillavexGrpcException and vars(copy) == vars(e) and copy.args == expected


class TextSubclass(str):
    pass


def test_from_json_parses_text_subclasses_and_takes_any_object_with_get():
    e = QuillavexGrpcException.from_json(TextSubclass('{"error_type": "X"}'))
    assert e.error_type == "X"

    class Lookup:
        def get(self, key, default):
            return key.upper()
    e = QuillavexGrpcException.from_json(Lookup())
    assert e.to_json() == {k: k.upper() for k in KEYS}


@pytest.mark.parametrize("data, error", [
    ("abc", json.JSONDecodeError),
    ("[1, 2]", AttributeError),
    ("3", AttributeError),
    (None, AttributeError),
    ([("error_type", "x")], AttributeError),
])
def test_from_json_errors_pass_through(data, error):
    with pytest.raises(error):
        QuillavexGrpcException.from_json(data)


def test_from_exception_inside_the_handler():
    try:
        raise ValueError("boom")
    except ValueError as caught:
        e = QuillavexGrpcException.from_exception(caught)
    assert type(e) is QuillavexGrpcException
    assert (e.error_type, e.error_message, e.quillavex_version) == ("ValueError", "boom", grpc_util.quillavex_version)
    assert e.stack_trace.startswith("Traceback (most recent call last):\n")
    assert e.stack_trace.splitlines()[-1] == "ValueError: boom"
    assert e.args == (e.error_type, e.error_message, e.stack_trace, e.quillavex_version)


@pytest.mark.parametrize("value", [None, "boom", ValueError, KeyboardInterrupt()])
def test_from_exception_refuses_non_errors_before_anything_else(monkeypatch, value):
    monkeypatch.setattr(grpc_util, "get_exception_details", lambda e: pytest.fail("called"))
    with pytest.raises(TypeError) as info:
        QuillavexGrpcException.from_exception(value)
    assert str(info.value) == (
        f"Argument 'exception' has incorrect type (expected Exception, got {type(value).__name__})")


def test_from_exception_uses_the_utilities_at_call_time(monkeypatch):
    monkeypatch.setattr(grpc_util, "get_exception_details", lambda e: iter(["T", "m", "t", "v"]))
    assert QuillavexGrpcException.from_exception(KeyError()).args == ("T", "m", "t", "v")
    monkeypatch.setattr(grpc_util, "get_exception_details", lambda e: ("T", "m", "t"))
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 4, got 3\)"):
        QuillavexGrpcException.from_exception(KeyError())


def test_from_exception_outside_a_handler_raises_attribute_error():
    with pytest.raises(AttributeError):
        QuillavexGrpcException.from_exception(ValueError("not raised"))


# --- The record's road through a real call --------------------------------------------


def failing_handler(exc):
    def handler(request, context):
        try:
            raise exc
        except Exception as e:
            grpc_util.abort_with_exception(context, SIM_MSG, e)
    return handler


def received_record(address):
    with pytest.raises(grpc.RpcError) as info:
        call(address)
    assert info.value.code() == grpc.StatusCode.ABORTED
    return info.value.details(), QuillavexGrpcException.from_json(info.value.details())


def test_record_crosses_a_real_call_byte_for_byte():
    with serve(failing_handler(ValueError("boom ü \u2603 \U0001F600 \"q\" \\ %"))) as address:
        details, e = received_record(address)
    assert details == json.dumps(e.to_json())
    assert list(json.loads(details)) == KEYS
    assert e.error_type == "ValueError"
    assert e.error_message == SIM_MSG + ": boom ü \u2603 \U0001F600 \"q\" \\ %"
    assert e.stack_trace.splitlines()[-1] == "ValueError: boom ü \u2603 \U0001F600 \"q\" \\ %"
    assert e.quillavex_version == grpc_util.quillavex_version
    assert "\\u2603" in details and "\\ud83d\\ude00" in details and "\n" not in details


def nested_failure(depth, width):
    """A ValueError whose trace has `depth` chained errors of `width` characters."""
    def raise_at(level):
        if level == depth:
            raise ValueError("final")
        try:
            raise_at(level + 1)
        except ValueError as e:
            raise ValueError(f"level {level} " + "x" * width) from e
    try:
        raise_at(0)
    except ValueError as e:
        return e


@pytest.mark.parametrize("exc, check", [
    # A 20 KB message: the message and the trace's closing line are cut.
    (ValueError("m" * 20_000), "message"),
    # Percent signs take three bytes on the wire.
    (ValueError("%" * 5_000), "message"),
    (ValueError("\u2603" * 4_000), "message"),
    # A long trace with a short closing line: only the trace's middle is cut.
    (nested_failure(60, 300), "trace"),
], ids=["20kb-message", "percent", "non-ascii", "long-trace"])
def test_long_records_still_arrive_as_aborted(caplog, exc, check):
    caplog.set_level(logging.ERROR, logger=UTIL_LOGGER)
    with serve(failing_handler(exc)) as address:
        details, e = received_record(address)
    wire = len(details) + 2 * details.count("%")
    assert wire <= 7000
    assert e.error_type == "ValueError"
    assert e.quillavex_version == grpc_util.quillavex_version
    assert "characters cut; the full error record is in the simulator's log" in e.stack_trace
    assert e.stack_trace.startswith("Traceback (most recent call last):\n")
    if check == "trace":
        # The message and the closing line are whole.
        assert e.error_message == SIM_MSG + ": level 0 " + "x" * 300
        assert e.stack_trace.endswith("\nValueError: " + "level 0 " + "x" * 300 + "\n")
    else:
        assert e.error_message.startswith(SIM_MSG + ": ")
        assert "characters cut" in e.error_message
        assert e.stack_trace.splitlines()[-1].startswith("ValueError: ")
    logged = [r.getMessage() for r in caplog.records if r.name == UTIL_LOGGER]
    assert len(logged) == 1
    full = json.loads(logged[0].split("the full record: ", 1)[1])
    assert list(full) == KEYS
    assert full["error_message"] == SIM_MSG + ": " + str(exc)


def test_short_records_are_not_logged(caplog):
    caplog.set_level(logging.DEBUG, logger=UTIL_LOGGER)
    with serve(failing_handler(KeyError("k"))) as address:
        _, e = received_record(address)
    assert e.error_message == SIM_MSG + ": 'k'"
    assert [r for r in caplog.records if r.name == UTIL_LOGGER] == []
