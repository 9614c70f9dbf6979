"""Loopback gRPC servers for the tests: a generic service whose one method
runs a given handler, served on a free port of 127.0.0.1."""
import contextlib
import socket
from concurrent import futures

import grpc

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
