"""Loopback gRPC servers for the tests, on free ports of 127.0.0.1: a
generic service whose one method runs a given handler, and a bare HTTP/2
server that sends answers of its own making."""
import contextlib
import socket
import struct
import threading
import zlib
from concurrent import futures

import grpc
import h2.config
import h2.connection
import h2.events
import h2.exceptions

SERVICE = "qvx.test.Probe"
METHOD = f"/{SERVICE}/Call"


@contextlib.contextmanager
def serve(handler, interceptors=()):
    """Serves `handler(request_bytes, context)` as METHOD; yields the address."""
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4), interceptors=list(interceptors))
    method = grpc.unary_unary_rpc_method_handler(handler)
    server.add_generic_rpc_handlers([grpc.method_handlers_generic_handler(SERVICE, {"Call": method})])
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    try:
        yield f"127.0.0.1:{port}"
    finally:
        server.stop(0)


def call(address, request=b"", timeout=10):
    """One call of METHOD; returns the response bytes (raises grpc.RpcError)."""
    with grpc.insecure_channel(address) as channel:
        return channel.unary_unary(METHOD)(request, timeout=timeout)


def closed_address():
    """An address of 127.0.0.1 on which nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"127.0.0.1:{port}"


class RawServer:
    """A gRPC server written on bare HTTP/2 (h2), on a free port of
    127.0.0.1, for answers no gRPC server library sends: every call, whatever
    its method, is answered with one message whose body is `body`, flagged
    as compressed and sent with `grpc-encoding: <encoding>` when `encoding`
    is given, then status OK. It reads the request whole first and stops
    sending on a stream the client resets. `calls` lists the paths called."""

    def __init__(self, body, encoding=None):
        self.body = body
        self.encoding = encoding
        self.calls = []
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(8)
        self.address = f"127.0.0.1:{self._listener.getsockname()[1]}"
        self._threads = []
        self._conns = []
        self._stopping = False
        self._spawn(self._accept)

    def _spawn(self, target, *args):
        thread = threading.Thread(target=target, args=args, daemon=True)
        self._threads.append(thread)
        thread.start()

    def _accept(self):
        while True:
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return  # closed
            if self._stopping:
                sock.close()
                return
            self._conns.append(sock)
            self._spawn(self._serve, sock)

    def _serve(self, sock):
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
        conn.initiate_connection()
        flag = b"\x01" if self.encoding else b"\x00"
        message = flag + struct.pack(">I", len(self.body)) + self.body
        pending = {}  # stream id: the bytes of its message still to send
        try:
            sock.sendall(conn.data_to_send())
            while True:
                data = sock.recv(65536)
                if not data:
                    return
                for event in conn.receive_data(data):
                    if isinstance(event, h2.events.RequestReceived):
                        self.calls.append(dict(event.headers)[b":path"].decode())
                    elif isinstance(event, h2.events.DataReceived):
                        conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                    elif isinstance(event, h2.events.StreamEnded):
                        headers = [(":status", "200"), ("content-type", "application/grpc")]
                        if self.encoding:
                            headers.append(("grpc-encoding", self.encoding))
                        conn.send_headers(event.stream_id, headers)
                        pending[event.stream_id] = memoryview(message)
                    elif isinstance(event, h2.events.StreamReset):
                        pending.pop(event.stream_id, None)
                for stream, left in list(pending.items()):
                    try:
                        while left:
                            size = min(conn.local_flow_control_window(stream), conn.max_outbound_frame_size,
                                       len(left))
                            if size <= 0:
                                break
                            conn.send_data(stream, left[:size].tobytes())
                            left = left[size:]
                        pending[stream] = left
                        if not left:
                            conn.send_headers(stream, [("grpc-status", "0")], end_stream=True)
                            del pending[stream]
                    except h2.exceptions.StreamClosedError:
                        del pending[stream]  # the client broke this call off
                sock.sendall(conn.data_to_send())
        except (OSError, h2.exceptions.ProtocolError):
            return  # the client went away or broke off
        finally:
            sock.close()

    def close(self):
        self._stopping = True
        with contextlib.suppress(OSError):
            self._listener.shutdown(socket.SHUT_RDWR)  # wakes the accept
        self._listener.close()
        for sock in list(self._conns):
            with contextlib.suppress(OSError):
                sock.shutdown(socket.SHUT_RDWR)
        for thread in self._threads:
            thread.join(10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def compression_bomb(size, encoding="gzip"):
    """A message compressed with gRPC's `encoding` ("gzip" or "deflate")
    that inflates to `size` bytes: a protocol message whose field 1
    (length-delimited) holds zeros to its end. Never held inflated: after a
    full flush the compressor starts afresh, so every whole MiB of zeros
    compresses to the same bytes, compressed once and repeated."""
    length = size - 6  # after the tag and a 5-byte length
    assert 1 << 28 <= length < 1 << 35
    head = b"\x0a" + bytes([length >> shift & 0x7F | 0x80 for shift in (0, 7, 14, 21)]) + bytes([length >> 28])
    zeros = bytes(1 << 20)
    whole, rest = divmod(length, len(zeros))
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)  # raw deflate, framed below
    start = packer.compress(head) + packer.flush(zlib.Z_FULL_FLUSH)
    block = packer.compress(zeros) + packer.flush(zlib.Z_FULL_FLUSH)
    end = packer.compress(zeros[:rest]) + packer.flush()
    body = start + block * whole + end
    if encoding == "deflate":  # the zlib format
        check = zlib.adler32(head)
        for _ in range(whole):
            check = zlib.adler32(zeros, check)
        check = zlib.adler32(zeros[:rest], check)
        return b"\x78\xda" + body + struct.pack(">I", check)
    assert encoding == "gzip", encoding
    crc = zlib.crc32(head)
    for _ in range(whole):
        crc = zlib.crc32(zeros, crc)
    crc = zlib.crc32(zeros[:rest], crc)
    gzip_header = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff"
    return gzip_header + body + struct.pack("<II", crc, size & 0xFFFFFFFF)
