"""Both server runners against hostile peers and simulators that misbehave:
undecodable and compressed requests, streams that never send their request,
a flood of streams opened and reset at once, calls that hang, simulators that
raise an interrupt or an exit request, and a port that is already taken. Each
server runs in its own process, so its memory can be read from /proc."""
import asyncio
import logging
import os
import socket
import struct
import subprocess
import sys
import textwrap
import threading
import time

import grpc
import h2.config
import h2.connection
import h2.events
import hpack
import hyperframe.frame
import pytest

from conftest_sim import EchoSim, analytics, free_port, quiet_sink  # noqa: F401
from grpc_helpers import compression_bomb
from quillavex_core.grpc.server import sim_servicer
from quillavex_core.grpc.server.server import Server
from quillavex_core.grpc.server.server_eventloop import ServerEventloop
from quillavex_core.proto.quillavex.v1 import main_pb2 as proto
from quillavex_core.proto.quillavex.v1 import main_pb2_grpc as service
from quillavex_core.utils.serializer import Serializer

RUNNERS = ["pool", "eventloop"]
STEP_PATH = f"/{proto.DESCRIPTOR.services_by_name['Quillavex'].full_name}/Step"

# Waiting constants (seconds), lowered by tests that need less.
READY_TIMEOUT = 60.0  # a server started on a loaded machine may take long to serve
ANSWER_WITHIN = 3.0
# A call that the simulator's interrupt or exit request ends: it ends with
# the server's error well before its deadline (CALL_DEADLINE), which a server
# that left it hanging would reach; a loaded machine has taken 3 s for it.
END_CALL_WITHIN = 15.0
CALL_DEADLINE = 60.0
HANG = 60.0  # how long a hung Step waits; the server is ended before then
SETTLE_LIMIT = 10.0

MIB = 1 << 20
# A request whose bytes do not parse: field 1 announcing more bytes than follow.
UNDECODABLE = b"\x0a\xff\xff\xff\xff\x0f"

SERVER_SCRIPT = """
import asyncio, sys, threading
from quillavex_core.grpc.server.server import Server
from quillavex_core.grpc.server.server_eventloop import ServerEventloop

class Sim:
    def Reset(self):
        return "ok", {}

    def Step(self, action):
        if action == "hang":
            threading.Event().wait(HANG)
        elif action == "exit":
            sys.exit(3)
        elif action == "interrupt":
            raise KeyboardInterrupt
        elif action == "generator-exit":
            raise GeneratorExit
        return 1, 0.0, False, False, {}

kind, port = sys.argv[1], int(sys.argv[2])
if kind == "pool":
    Server(Sim, "127.0.0.1", port).start()
else:
    asyncio.run(ServerEventloop(Sim, "127.0.0.1", port).start())
print("start returned", flush=True)
"""


pytestmark = pytest.mark.usefixtures("quiet_sink")


class ServedSim:
    """A runner serving `Sim` of SERVER_SCRIPT in a process of its own."""

    def __init__(self, kind, tmp_path, dev_mode=False):
        self.port = free_port()
        script = tmp_path / f"serve_{kind}.py"
        script.write_text(textwrap.dedent(SERVER_SCRIPT).replace("HANG", repr(HANG)))
        env = dict(os.environ, QUILLAVEX_TELEMETRY_OPT_OUT="true")
        env.pop("HISTORIAN_MONIKER_MQTT", None)
        if dev_mode:
            env["PYTHONDEVMODE"] = "1"
        self.proc = subprocess.Popen([sys.executable, str(script), kind, str(self.port)], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.address = f"127.0.0.1:{self.port}"
        self.channel = grpc.insecure_channel(self.address)
        try:
            grpc.channel_ready_future(self.channel).result(timeout=READY_TIMEOUT)
        except grpc.FutureTimeoutError:
            self.close()
            pytest.fail(f"the {kind} server did not come up: {self.proc.stderr.read()}")
        self.stub = service.QuillavexStub(self.channel)

    def memory_mib(self):
        """(resident, peak resident) of the server process, in MiB."""
        fields = {}
        with open(f"/proc/{self.proc.pid}/status") as status:
            for line in status:
                key, _, value = line.partition(":")
                fields[key] = value
        return int(fields["VmRSS"].split()[0]) / 1024, int(fields["VmHWM"].split()[0]) / 1024

    def threads(self):
        with open(f"/proc/{self.proc.pid}/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))

    def settle(self, still=0.5, limit=SETTLE_LIMIT):
        """Waits until the server's thread count has stayed the same for
        `still` seconds (or `limit` has passed): it has taken in what it was
        sent."""
        deadline = time.monotonic() + limit
        last, since = self.threads(), time.monotonic()
        while time.monotonic() < deadline:
            time.sleep(0.1)
            now = self.threads()
            if now != last:
                last, since = now, time.monotonic()
            elif time.monotonic() - since >= still:
                return

    def answers(self, timeout):
        """Whether a Reset from a client of its own (its own connection, too)
        is answered in time."""
        with grpc.insecure_channel(self.address, options=[("grpc.use_local_subchannel_pool", 1)]) as channel:
            try:
                service.QuillavexStub(channel).Reset(proto.ResetRequest(), timeout=timeout)
                return True
            except grpc.RpcError:
                return False

    def close(self):
        self.channel.close()
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate(timeout=10)


@pytest.fixture
def served(tmp_path):
    made = []

    def serve(kind, **options):
        made.append(ServedSim(kind, tmp_path, **options))
        return made[-1]

    yield serve
    for sim in made:
        sim.close()


class RawPeer:
    """An HTTP/2 peer on a plain socket that speaks as much gRPC as it likes."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.port = port
        self.flush()

    def flush(self):
        self.sock.sendall(self.conn.data_to_send())

    def open_stream(self, path, extra=()):
        """Sends the headers of a gRPC call, and no message."""
        stream = self.conn.get_next_available_stream_id()
        self.conn.send_headers(stream, [(":method", "POST"), (":scheme", "http"), (":path", path),
                                        (":authority", f"127.0.0.1:{self.port}"),
                                        ("content-type", "application/grpc"), ("te", "trailers"), *extra])
        return stream

    def call(self, path, message, compressed_as=None):
        """One call whose message is `message`, flagged as compressed with
        `compressed_as` when given; returns the status headers received."""
        extra = [("grpc-encoding", compressed_as)] if compressed_as else []
        stream = self.open_stream(path, extra)
        data = struct.pack(">BI", 1 if compressed_as else 0, len(message)) + message
        sent = 0
        headers = {}
        while True:
            while sent < len(data):
                size = min(self.conn.local_flow_control_window(stream), self.conn.max_outbound_frame_size,
                           len(data) - sent)
                if size <= 0:
                    break
                self.conn.send_data(stream, data[sent:sent + size], end_stream=sent + size == len(data))
                sent += size
            self.flush()
            received = self.sock.recv(65536)
            if not received:
                return headers
            for event in self.conn.receive_data(received):
                if isinstance(event, (h2.events.ResponseReceived, h2.events.TrailersReceived)):
                    headers.update((k.decode(), v.decode()) for k, v in event.headers)
                if isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset)) and event.stream_id == stream:
                    self.flush()
                    return headers
            self.flush()

    def close(self):
        self.sock.close()


def call_step(stub, action, timeout=10):
    return stub.Step(proto.StepRequest(action=Serializer.serialize(action)), timeout=timeout)


def in_threads(count, target):
    """Runs `target` on `count` threads at once and waits for them all."""
    threads = [threading.Thread(target=target) for _ in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


# ---------------------------------------------------------------------------
# Undecodable requests
# ---------------------------------------------------------------------------

REQUESTS = 20_000
CLIENT_THREADS = 8
UNDECODABLE_GROWTH_MIB = 32


# What a client is told of a request that does not parse, as each gRPC server
# words it.
@pytest.mark.parametrize("kind, code, details", [
    ("pool", grpc.StatusCode.INTERNAL, "Exception deserializing request!"),
    ("eventloop", grpc.StatusCode.UNKNOWN, "Unexpected <class 'google.protobuf.message.DecodeError'>: "),
])
def test_undecodable_requests_keep_their_status_and_cost_no_memory(served, kind, code, details):
    sim = served(kind)
    step = sim.channel.unary_unary(STEP_PATH)
    with pytest.raises(grpc.RpcError) as info:
        step(UNDECODABLE, timeout=10)
    assert info.value.code() == code and info.value.details().startswith(details)
    for _ in range(200):  # the server's pools and arenas warm up first
        with pytest.raises(grpc.RpcError):
            step(UNDECODABLE, timeout=10)
    before, _ = sim.memory_mib()
    codes = set()

    def send():
        for _ in range(REQUESTS // CLIENT_THREADS):
            try:
                step(UNDECODABLE, timeout=10)
            except grpc.RpcError as e:
                codes.add(e.code())

    in_threads(CLIENT_THREADS, send)
    after, _ = sim.memory_mib()
    assert codes == {code}
    assert after - before <= UNDECODABLE_GROWTH_MIB, f"grew by {after - before:.0f} MiB"
    assert call_step(sim.stub, 1).reward == 0.0


# ---------------------------------------------------------------------------
# Streams that never send their request
# ---------------------------------------------------------------------------

STALLED_STREAMS = 100


@pytest.mark.parametrize("kind", RUNNERS)
def test_streams_without_a_request_leave_other_clients_answered(served, kind):
    sim = served(kind)
    peer = RawPeer(sim.port)
    try:
        for _ in range(STALLED_STREAMS):
            peer.open_stream(STEP_PATH)
        peer.flush()
        sim.settle()
        began = time.monotonic()
        assert sim.answers(timeout=ANSWER_WITHIN), "another client's call was not answered"
        assert time.monotonic() - began < ANSWER_WITHIN
    finally:
        peer.close()


BUSY_CLIENT_THREADS = 24
BUSY_FOR = 1.5


@pytest.mark.parametrize("kind", RUNNERS)
def test_a_client_with_many_calls_going_on_one_connection_is_not_refused(served, kind):
    """The limit on one connection's streams leaves room for a client that
    keeps a thread pool's worth of calls going."""
    sim = served(kind)
    failures, answered = [], []
    until = time.monotonic() + BUSY_FOR

    def keep_calling():
        while time.monotonic() < until:
            try:
                sim.stub.Reset(proto.ResetRequest(), timeout=10)
                answered.append(1)
            except grpc.RpcError as e:
                failures.append(e.code())

    in_threads(BUSY_CLIENT_THREADS, keep_calling)
    assert answered and failures == []


# ---------------------------------------------------------------------------
# A rapid-reset flood on one connection
# ---------------------------------------------------------------------------

STREAM_LIMIT_AT_MOST = 100
FLOOD_FOR = 3.0
FLOOD_BATCH = 500  # streams per write
FLOOD_LEAST_STREAMS = 20_000  # unless the server ends the connection first
FLOOD_PEAK_GROWTH_MIB = 128


def frame(kind, flags, stream, payload=b""):
    """One HTTP/2 frame's bytes (packed by hand: a framing library's objects
    are too slow to send streams as fast as a flood does)."""
    return struct.pack(">I", len(payload))[1:] + struct.pack(">BBI", kind, flags, stream) + payload


class FloodPeer:
    """An HTTP/2 peer that opens streams and resets them at once, as fast as
    the connection's flow-control window lets it: HEADERS of a call, DATA with
    the whole (empty) request, RST_STREAM. It reads the server's frames on a
    thread of its own: SETTINGS, window updates and GOAWAY."""

    HEADERS, DATA, RST_STREAM, SETTINGS = 0x1, 0x0, 0x3, 0x4
    END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
    CANCEL = 0x8

    def __init__(self, port, path):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.unread = b""
        self.settings = None
        self.window = 65535  # the connection's, until the server adds to it
        self.ended = False  # the server closed or went away
        self.changed = threading.Condition()
        self.sent = 0
        headers = [(":method", "POST"), (":scheme", "http"), (":path", path), (":authority", f"127.0.0.1:{port}"),
                   ("content-type", "application/grpc"), ("te", "trailers")]
        # Never-indexed literals leave the server's header table as it was,
        # so every stream can send the same block.
        self.block = hpack.Encoder().encode([hpack.NeverIndexedHeaderTuple(k, v) for k, v in headers])
        self.sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(self.SETTINGS, 0, 0))
        while self.settings is None and self.receive():
            pass
        self.sock.sendall(frame(self.SETTINGS, self.ACK, 0))

    def receive(self):
        """Reads what the server sent; False once the connection has ended."""
        try:
            received = self.sock.recv(65536)
        except OSError:
            received = b""
        with self.changed:
            if not received:
                self.ended = True
                self.changed.notify_all()
                return False
            self.unread += received
            while len(self.unread) >= 9:
                header, length = hyperframe.frame.Frame.parse_frame_header(memoryview(self.unread[:9]))
                if len(self.unread) < 9 + length:
                    break
                header.parse_body(memoryview(self.unread[9:9 + length]))
                self.unread = self.unread[9 + length:]
                if isinstance(header, hyperframe.frame.SettingsFrame) and "ACK" not in header.flags:
                    self.settings = dict(header.settings)
                elif isinstance(header, hyperframe.frame.WindowUpdateFrame) and header.stream_id == 0:
                    self.window += header.window_increment
                elif isinstance(header, hyperframe.frame.GoAwayFrame):
                    self.ended = True
            self.changed.notify_all()
        return True

    def read_on(self):
        while self.receive():
            pass

    def flood(self, seconds):
        threading.Thread(target=self.read_on, daemon=True).start()
        message = struct.pack(">BI", 0, 0)
        cost = FLOOD_BATCH * len(message)
        stream = 1
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            with self.changed:
                if not self.changed.wait_for(lambda: self.ended or self.window >= cost, timeout=0.5):
                    continue
                if self.ended:
                    return
                self.window -= cost
            batch = []
            for _ in range(FLOOD_BATCH):
                batch += [frame(self.HEADERS, self.END_HEADERS, stream, self.block),
                          frame(self.DATA, self.END_STREAM, stream, message),
                          frame(self.RST_STREAM, 0, stream, struct.pack(">I", self.CANCEL))]
                stream += 2
            try:
                self.sock.sendall(b"".join(batch))
            except OSError:
                return
            self.sent += FLOOD_BATCH

    def close(self):
        self.sock.close()


@pytest.mark.parametrize("kind", RUNNERS)
def test_a_rapid_reset_flood_on_one_connection_leaves_other_clients_answered(served, kind):
    sim = served(kind)
    assert sim.answers(timeout=ANSWER_WITHIN)
    _, peak_before = sim.memory_mib()
    peer = FloodPeer(sim.port, STEP_PATH)
    unanswered = 0
    try:
        limit = peer.settings.get(hyperframe.frame.SettingsFrame.MAX_CONCURRENT_STREAMS)
        assert limit is not None and 0 < limit <= STREAM_LIMIT_AT_MOST, f"streams per connection: {limit}"
        flood = threading.Thread(target=peer.flood, args=(FLOOD_FOR,))
        flood.start()
        while flood.is_alive():
            began = time.monotonic()
            if not sim.answers(timeout=ANSWER_WITHIN) or time.monotonic() - began >= ANSWER_WITHIN:
                unanswered += 1
        flood.join()
    finally:
        peer.close()
    _, peak_after = sim.memory_mib()
    assert peer.sent >= FLOOD_LEAST_STREAMS or peer.ended, f"only {peer.sent} streams were sent"
    assert unanswered == 0, f"{unanswered} other clients were not answered within {ANSWER_WITHIN} s"
    assert peak_after - peak_before <= FLOOD_PEAK_GROWTH_MIB, f"peak grew by {peak_after - peak_before:.0f} MiB"
    assert sim.answers(timeout=ANSWER_WITHIN)


# ---------------------------------------------------------------------------
# Compressed requests
# ---------------------------------------------------------------------------

BOMB_MIB = 512
BOMB_PEAK_GROWTH_MIB = 128
# The compressed message formats gRPC names.
ENCODINGS = ("gzip", "deflate")


@pytest.fixture(scope="module")
def bombs():
    """Per encoding, a Step request of BOMB_MIB MiB compressed to about
    1/1000 of that: its action field announces the whole size."""
    return {name: compression_bomb(BOMB_MIB * MIB, name) for name in ENCODINGS}


@pytest.mark.parametrize("encoding", sorted(ENCODINGS))
@pytest.mark.parametrize("kind", RUNNERS)
def test_a_compression_bomb_is_refused_before_it_is_inflated(served, bombs, kind, encoding):
    sim = served(kind)
    assert len(bombs[encoding]) < 2 * MIB
    _, peak_before = sim.memory_mib()
    peer = RawPeer(sim.port)
    try:
        status = peer.call(STEP_PATH, bombs[encoding], compressed_as=encoding)
    finally:
        peer.close()
    _, peak_after = sim.memory_mib()
    assert status.get("grpc-status") == str(grpc.StatusCode.UNIMPLEMENTED.value[0])
    assert peak_after - peak_before <= BOMB_PEAK_GROWTH_MIB, f"peak grew by {peak_after - peak_before:.0f} MiB"
    assert sim.answers(timeout=ANSWER_WITHIN)


# ---------------------------------------------------------------------------
# Hung calls
# ---------------------------------------------------------------------------

HUNG_STEPS = 20


@pytest.mark.parametrize("kind", RUNNERS)
def test_hung_steps_leave_other_calls_answered(served, kind):
    sim = served(kind)
    hung = [sim.stub.Step.future(proto.StepRequest(action=Serializer.serialize("hang")), timeout=HANG)
            for _ in range(HUNG_STEPS)]
    sim.settle()  # the Steps have reached the simulator
    assert not any(call.done() for call in hung)
    began = time.monotonic()
    assert sim.answers(timeout=ANSWER_WITHIN)
    assert time.monotonic() - began < ANSWER_WITHIN
    for call in hung:
        call.cancel()


# ---------------------------------------------------------------------------
# Interrupts and exit requests raised by the simulator
# ---------------------------------------------------------------------------

# What the server does after the call. The worker-pool runner serves on: the
# request ends on its worker. Under the event-loop runner an interrupt or exit
# request reaches `start` in its termination wait, with the server stopped:
# an interrupt ends `start` normally, an exit request passes out of it and so
# ends the program with its status.
@pytest.mark.parametrize("kind, action, error, serves_on, start_returns, exit_code", [
    ("pool", "exit", "SystemExit(3)", True, None, None),
    ("pool", "interrupt", "KeyboardInterrupt()", True, None, None),
    ("pool", "generator-exit", "GeneratorExit()", True, None, None),
    ("eventloop", "exit", "SystemExit(3)", False, False, 3),
    ("eventloop", "interrupt", "KeyboardInterrupt()", False, True, 0),
    ("eventloop", "generator-exit", "GeneratorExit()", True, None, None),
])
def test_an_interrupt_or_exit_request_ends_the_call_with_an_error(served, kind, action, error, serves_on,
                                                                 start_returns, exit_code):
    sim = served(kind, dev_mode=True)  # the way out of the process is checked too
    began = time.monotonic()
    with pytest.raises(grpc.RpcError) as info:
        call_step(sim.stub, action, timeout=CALL_DEADLINE)
    assert time.monotonic() - began < END_CALL_WITHIN
    assert info.value.code() == grpc.StatusCode.UNKNOWN
    assert info.value.details() == f"Exception calling application: {error}"
    if serves_on:
        assert sim.answers(timeout=ANSWER_WITHIN)
        assert sim.proc.poll() is None
        return
    out, err = sim.proc.communicate(timeout=10)
    assert ("start returned" in out) == start_returns, err
    assert sim.proc.returncode == exit_code, err


# ---------------------------------------------------------------------------
# A port that is taken
# ---------------------------------------------------------------------------

def hold_with_socket(port):
    holder = socket.socket()
    holder.bind(("127.0.0.1", port))
    holder.listen()
    return holder.close


def hold_with_runner(port):
    runner = Server(EchoSim, "127.0.0.1", port)
    thread = threading.Thread(target=runner.start, daemon=True)
    thread.start()
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        grpc.channel_ready_future(channel).result(timeout=READY_TIMEOUT)  # it has announced itself

    def release():
        runner.stop()
        thread.join(10)

    return release


def start_pool(port):
    Server(EchoSim, "127.0.0.1", port).start()


def start_eventloop(port):
    runner = ServerEventloop(EchoSim, "127.0.0.1", port)

    async def main():
        await asyncio.wait_for(runner.start(), 10)

    asyncio.run(main())


@pytest.mark.parametrize("hold", [hold_with_socket, hold_with_runner], ids=["socket", "runner"])
@pytest.mark.parametrize("start", [start_pool, start_eventloop], ids=["pool", "eventloop"])
def test_a_taken_port_fails_before_anything_is_announced(analytics, caplog, hold, start):
    caplog.set_level(logging.INFO, "quillavex_core.grpc.server.server_common")
    port = free_port()
    release = hold(port)
    try:
        analytics.events.clear()
        caplog.clear()
        with pytest.raises(RuntimeError, match="bind"):
            start(port)
    finally:
        release()
    assert "sim_server_started" not in analytics.names()
    assert not [r for r in caplog.records if r.getMessage().startswith("Listening on")]
