"""Channel and error utilities: the package version, `run`, the channel and
port probes against real loopback listeners, and the error-record helpers."""
import contextlib
import inspect
import json
import logging
import pickle
import socket
import subprocess
import sys
import threading
import time
import zlib

import grpc
import pytest

import quillavex_core.utils.grpc as grpc_util
from grpc_helpers import RawServer, closed_address, serve
from quillavex_core.exceptions.quillavex_grpc_exception import QuillavexGrpcException

LOGGER = "quillavex_core.utils.grpc"


class Text(str):
    pass


@pytest.fixture(scope="module")
def grpc_address():
    with serve(lambda request, context: b"pong") as address:
        yield address


@pytest.fixture
def tcp_listener():
    """A plain TCP listener (no gRPC behind it); yields its port."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen(8)
        yield s.getsockname()[1]


# --- Package version ----------------------------------------------------------------------

@pytest.mark.parametrize("installed, expected", [
    ({}, "0.0.0"),
    ({"quillavex-core-dev": "2.0.0.dev1"}, "2.0.0.dev1"),
    ({"quillavex-core": "1.4.2", "quillavex-core-dev": "2.0.0.dev1"}, "1.4.2"),
])
def test_version_from_the_installed_distributions(python, installed, expected):
    proc = python(f"""
        import importlib.metadata
        installed = {installed!r}
        asked = []
        def version(name):
            asked.append(name)
            if name not in installed:
                raise importlib.metadata.PackageNotFoundError(name)
            return installed[name]
        importlib.metadata.version = version
        import quillavex_core.utils.grpc as g
        print(g.quillavex_version, asked)
    """)
    assert proc.returncode == 0, proc.stderr
    version, asked = proc.stdout.split(" ", 1)
    assert version == expected
    assert asked.strip() == str(["quillavex-core", "quillavex-core-dev"][:1 + ("quillavex-core" not in installed)])


def test_version_read_from_real_metadata_without_a_warning_or_pkg_resources(python, tmp_path):
    for name, version in [("quillavex_core", "3.1.4"), ("quillavex_core_dev", "9.9.9")]:
        info = tmp_path / f"{name}-{version}.dist-info"
        info.mkdir()
        (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: {name.replace('_', '-')}\nVersion: {version}\n")
    proc = python(f"""
        import sys, warnings
        warnings.simplefilter("error")
        sys.modules["pkg_resources"] = None  # as with setuptools 82 and later: not importable
        sys.path.insert(0, {str(tmp_path)!r})
        import quillavex_core.utils.grpc as g
        print(g.quillavex_version)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "3.1.4\n"
    assert proc.stderr == ""


# --- run ------------------------------------------------------------------------------------

@pytest.mark.parametrize("method, line", [
    (None, "method is None, skipping"),
    (5, "method is not callable: 5, skipping"),
    ("text", "method is not callable: text, skipping"),
])
def test_run_skips_what_it_cannot_call(caplog, method, line):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert grpc_util.run(method, 1, x=2) is None
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [("WARNING", line)]


def test_run_passes_the_arguments_through():
    def f(*args, **kwargs):
        return args, kwargs
    assert grpc_util.run(f, 1, "a", x=2, method_="m") == ((1, "a"), {"x": 2, "method_": "m"})
    assert grpc_util.run(method=f, x=3) == ((), {"x": 3})
    assert grpc_util.run(f) == ((), {})
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'method'"):
        grpc_util.run(x=1)
    with pytest.raises(TypeError, match="got multiple values for argument 'method'"):
        grpc_util.run(f, method=f)


def test_run_turns_an_error_into_the_record_error():
    def fail(value):
        raise ValueError(value)
    with pytest.raises(QuillavexGrpcException) as info:
        grpc_util.run(fail, "boom")
    e = info.value
    assert (e.error_type, e.error_message, e.quillavex_version) == ("ValueError", "boom", grpc_util.quillavex_version)
    assert e.stack_trace.endswith("ValueError: boom\n")
    assert "in fail" in e.stack_trace
    assert type(e.__context__) is ValueError and str(e.__context__) == "boom"
    assert e.__cause__ is None and not e.__suppress_context__
    assert e.args == (e.error_type, e.error_message, e.stack_trace, e.quillavex_version)


def test_run_uses_the_class_of_the_module_at_call_time(monkeypatch):
    class Recorded(Exception):
        @staticmethod
        def from_exception(exc):
            return Recorded(type(exc).__name__)
    monkeypatch.setattr(grpc_util, "QuillavexGrpcException", Recorded)
    with pytest.raises(Recorded, match="KeyError"):
        grpc_util.run({}.__getitem__, "k")


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_run_lets_non_exceptions_through(error):
    def stop():
        raise error("stop")
    with pytest.raises(error, match="stop"):
        grpc_util.run(stop)


# --- open_channel and the probes ---------------------------------------------------------

def test_open_channel_returns_an_open_channel(grpc_address):
    channel = grpc_util.open_channel(grpc_address)
    try:
        assert isinstance(channel, grpc.Channel)
        assert channel.unary_unary("/qvx.test.Probe/Call")(b"", timeout=5) == b"pong"
    finally:
        channel.close()


def test_open_channel_closes_it_when_asked(grpc_address):
    channel = grpc_util.open_channel(address=grpc_address, timeout=2, keep_open=False)
    assert isinstance(channel, grpc.Channel)
    with pytest.raises(ValueError, match="closed channel"):
        channel.unary_unary("/qvx.test.Probe/Call")(b"", timeout=1)


def compressed(data, window_bits):
    packer = zlib.compressobj(6, zlib.DEFLATED, window_bits)
    return packer.compress(data) + packer.flush()


ANSWER = bytes(100_000)
CALLS = 10


# Each call of the channel either is refused or gets the message as it was
# sent: a compressed answer is never inflated. The plain answer of the same
# server shows that it is the channel that refuses.
@pytest.mark.parametrize("encoding, body", [
    (None, ANSWER),
    ("gzip", compressed(ANSWER, 31)),
    ("deflate", compressed(ANSWER, 15)),
], ids=["plain", "gzip", "deflate"])
def test_open_channel_never_inflates_a_compressed_answer(encoding, body):
    with RawServer(body, encoding) as server:
        channel = grpc_util.open_channel(server.address)
        try:
            call = channel.unary_unary("/qvx.test.Probe/Call")
            for _ in range(CALLS):
                try:
                    answer = call(b"", timeout=10)
                except grpc.RpcError as e:
                    assert encoding and e.code() == grpc.StatusCode.UNIMPLEMENTED, e
                else:
                    assert answer == body
        finally:
            channel.close()


LATER_SERVER = """
import sys, time
from concurrent import futures
import grpc
delay, address = float(sys.argv[1]), sys.argv[2]
time.sleep(delay)
server = grpc.server(futures.ThreadPoolExecutor(max_workers=1))
server.add_generic_rpc_handlers([grpc.method_handlers_generic_handler(
    "qvx.test.Probe", {"Call": grpc.unary_unary_rpc_method_handler(lambda request, context: b"pong")})])
server.add_insecure_port(address)
server.start()
print("serving", flush=True)
server.wait_for_termination()
"""


@contextlib.contextmanager
def later_server(delay):
    """An address where another process starts serving `delay` seconds from
    now (None: never), so that no thread of this process serves it."""
    address = closed_address()
    if delay is None:
        yield address
        return
    proc = subprocess.Popen([sys.executable, "-c", LATER_SERVER, str(delay), address], stdout=subprocess.PIPE,
                            text=True)
    try:
        if delay == 0:
            assert proc.stdout.readline().strip() == "serving"
        yield address
    finally:
        proc.kill()
        proc.wait()


# Once the wait returns, ready or not, no thread of it is left (one left
# inside gRPC would be inherited amid its call by a child forked right after).
# A server that comes up during the wait is found.
@pytest.mark.parametrize("delay, timeout, ready", [
    (0, 10, True),
    (1.5, 10, True),
    (None, 1, False),
], ids=["listening", "listening-later", "never"])
def test_open_channel_leaves_no_thread_behind(delay, timeout, ready):
    with later_server(delay) as address:
        before = set(threading.enumerate())
        start = time.monotonic()
        if ready:
            channel = grpc_util.open_channel(address, timeout)
        else:
            with pytest.raises(grpc.FutureTimeoutError):
                grpc_util.open_channel(address, timeout)
            assert 0.8 < time.monotonic() - start < 5
        assert set(threading.enumerate()) - before == set()
        if ready:
            assert channel.unary_unary("/qvx.test.Probe/Call")(b"", timeout=5) == b"pong"
            channel.close()


def test_open_channel_times_out_where_nothing_listens():
    start = time.monotonic()
    with pytest.raises(grpc.FutureTimeoutError):
        grpc_util.open_channel(closed_address(), 1)
    assert 0.8 < time.monotonic() - start < 5


# The close of a channel that never got ready: its error gives way to the
# wait's, an interrupt or exit request does not.
@pytest.mark.parametrize("error, raised", [
    (ValueError, grpc.FutureTimeoutError),
    (KeyboardInterrupt, KeyboardInterrupt),
    (SystemExit, SystemExit),
])
@pytest.mark.parametrize("on_main_thread", [True, False], ids=["main thread", "another thread"])
def test_the_close_after_a_failed_wait_lets_interrupts_through(monkeypatch, error, raised, on_main_thread):
    from grpc._channel import Channel

    closed = []
    real_close = Channel.close

    def close(channel):
        real_close(channel)
        closed.append(channel)
        raise error("from close")

    monkeypatch.setattr(Channel, "close", close)
    outcome = []

    def wait():
        try:
            grpc_util.open_channel(closed_address(), 1)
        except BaseException as e:
            outcome.append(e)

    if on_main_thread:
        wait()
    else:
        thread = threading.Thread(target=wait)
        thread.start()
        thread.join(30)
    assert len(closed) == 1 and type(outcome[0]) is raised, outcome


@pytest.mark.parametrize("function", ["open_channel", "is_channel_available", "is_port_opened"])
@pytest.mark.parametrize("args, message", [
    ((None,), "Argument 'address' has incorrect type (expected str, got NoneType)"),
    ((Text("127.0.0.1:1"),), "Argument 'address' has incorrect type (expected str, got Text)"),
    ((b"127.0.0.1:1",), "Argument 'address' has incorrect type (expected str, got bytes)"),
    (("127.0.0.1:1", 0.5), "Argument 'timeout' has incorrect type (expected int, got float)"),
    (("127.0.0.1:1", True), "Argument 'timeout' has incorrect type (expected int, got bool)"),
    (("127.0.0.1:1", None), "Argument 'timeout' has incorrect type (expected int, got NoneType)"),
])
def test_probe_arguments_are_checked_first(function, args, message):
    with pytest.raises(TypeError) as info:
        getattr(grpc_util, function)(*args)
    assert str(info.value) == message


def test_is_channel_available(grpc_address):
    assert grpc_util.is_channel_available(grpc_address) is True
    assert grpc_util.is_channel_available(address=grpc_address, timeout=2) is True
    start = time.monotonic()
    assert grpc_util.is_channel_available(closed_address(), 1) is False
    assert 0.8 < time.monotonic() - start < 5


@pytest.mark.parametrize("address", ["localhost", "nohost:", ":", "bad host:80"])
def test_is_channel_available_is_false_for_any_failure(address):
    assert grpc_util.is_channel_available(address, 1) is False


def test_is_channel_available_goes_through_open_channel(monkeypatch):
    calls = []
    monkeypatch.setattr(grpc_util, "open_channel", lambda *a, **k: calls.append((a, k)))
    assert grpc_util.is_channel_available("h:1", 7) is True
    assert calls == [(("h:1", 7, False), {})]
    monkeypatch.setattr(grpc_util, "open_channel", lambda *a: 1 / 0)
    assert grpc_util.is_channel_available("h:1") is False


def test_is_port_opened_true_for_any_tcp_listener(tcp_listener, grpc_address):
    assert grpc_util.is_port_opened(f"127.0.0.1:{tcp_listener}") is True
    assert grpc_util.is_port_opened(f"localhost: {tcp_listener} ", 1) is True
    assert grpc_util.is_port_opened(grpc_address, timeout=1) is True


@pytest.mark.parametrize("address", [
    "127.0.0.1", "127.0.0.1:80:90", "[::1]:80", "::1", "127.0.0.1:abc", "127.0.0.1:", "127.0.0.1:70000",
    "127.0.0.1:-1", "no-such-host.invalid:80",
])
def test_is_port_opened_false_for_bad_addresses(address):
    assert grpc_util.is_port_opened(address, 1) is False


def test_is_port_opened_false_for_a_closed_port():
    assert grpc_util.is_port_opened(closed_address()) is False


def test_is_port_opened_closes_its_socket_on_every_path(monkeypatch, tcp_listener):
    made = []

    class Recording(socket.socket):
        def __init__(self, *args):
            super().__init__(*args)
            made.append(self)

        def connect(self, address):
            if address[1] == 1:
                raise KeyboardInterrupt
            return super().connect(address)

    closed = closed_address()
    monkeypatch.setattr(socket, "socket", Recording)
    assert grpc_util.is_port_opened(f"127.0.0.1:{tcp_listener}") is True
    assert grpc_util.is_port_opened(closed) is False
    with pytest.raises(KeyboardInterrupt):
        grpc_util.is_port_opened("127.0.0.1:1")
    assert len(made) == 3 and all(s.fileno() == -1 for s in made)


# --- get_exception_details and abort_with_exception --------------------------------------

def test_get_exception_details_inside_a_handler():
    try:
        try:
            {}["k"]
        except KeyError as inner:
            raise KeyError("outer") from inner
    except KeyError as e:
        details = grpc_util.get_exception_details(e)
    assert type(details) is tuple and len(details) == 4
    name, message, trace, version = details
    assert (name, message, version) == ("KeyError", "'outer'", grpc_util.quillavex_version)
    assert trace.splitlines()[-1] == "KeyError: 'outer'"
    assert "KeyError: 'k'" in trace and "direct cause" in trace


def test_get_exception_details_reads_type_and_trace_from_the_handled_error():
    try:
        raise KeyError("handled")
    except KeyError:
        name, message, trace, _ = grpc_util.get_exception_details(ValueError("given"))
    assert (name, message) == ("KeyError", "given")
    assert trace.endswith("KeyError: 'handled'\n")


def test_get_exception_details_outside_a_handler():
    with pytest.raises(AttributeError):
        grpc_util.get_exception_details(ValueError("x"))
    with pytest.raises(TypeError, match=r"Argument 'e' has incorrect type \(expected Exception, got NoneType\)"):
        grpc_util.get_exception_details(None)


class RecordingContext:
    def __init__(self, raises=None):
        self.calls = []
        self.raises = raises

    def abort(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.raises:
            raise self.raises
        return "ignored"


def test_abort_with_exception_writes_the_record():
    ctx = RecordingContext()
    try:
        raise ValueError("boom")
    except ValueError as e:
        assert grpc_util.abort_with_exception(ctx, "An error occured on the simulator", e) is None
    [(args, kwargs)] = ctx.calls
    assert kwargs == {} and args[0] is grpc.StatusCode.ABORTED
    record = json.loads(args[1])
    assert list(record) == ["quillavex_version", "error_type", "error_message", "stack_trace"]
    assert args[1] == json.dumps(record)
    assert record["error_type"] == "ValueError"
    assert record["error_message"] == "An error occured on the simulator: boom"
    assert record["stack_trace"].endswith("ValueError: boom\n")
    assert record["quillavex_version"] == grpc_util.quillavex_version


def test_abort_with_exception_lets_the_abort_error_through():
    ctx = RecordingContext(raises=Exception())
    try:
        raise KeyError("k")
    except KeyError as e:
        with pytest.raises(Exception) as info:
            grpc_util.abort_with_exception(ctx=ctx, msg="m", e=e)
    assert type(info.value) is Exception and len(ctx.calls) == 1


@pytest.mark.parametrize("args, message", [
    (("ctx", None, ValueError()), "Argument 'msg' has incorrect type (expected str, got NoneType)"),
    (("ctx", Text("m"), ValueError()), "Argument 'msg' has incorrect type (expected str, got Text)"),
    (("ctx", "m", "e"), "Argument 'e' has incorrect type (expected Exception, got str)"),
])
def test_abort_with_exception_checks_its_arguments(args, message):
    with pytest.raises(TypeError) as info:
        grpc_util.abort_with_exception(*args)
    assert str(info.value) == message


def test_functions_look_like_the_modules_own():
    for name in ["run", "open_channel", "is_channel_available", "is_port_opened", "get_exception_details",
                 "abort_with_exception"]:
        fn = getattr(grpc_util, name)
        assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, name, "quillavex_core.utils.grpc")
    assert grpc_util.open_channel.__annotations__ == {
        "address": str, "timeout": int, "keep_open": bool, "return": grpc.Channel}
    signatures = {name: str(inspect.signature(getattr(grpc_util, name))) for name in [
        "run", "open_channel", "is_channel_available", "is_port_opened", "get_exception_details",
        "abort_with_exception"]}
    assert signatures == {
        "run": "(method, *args, **kwargs)",
        "open_channel": "(address: str, timeout: int = 10, keep_open: bool = True) -> grpc.Channel",
        "is_channel_available": "(address: str, timeout: int = 1)",
        "is_port_opened": "(address: str, timeout: int = 1)",
        "get_exception_details": "(e: Exception) -> Tuple[str, str, str, str]",
        "abort_with_exception": "(ctx: grpc.ServicerContext, msg: str, e: Exception)"}
    assert pickle.loads(pickle.dumps(grpc_util.run)) is grpc_util.run
