"""ServerEventloop, the event-loop runner: coroutines start and stop, the
asynchronous server made in the loop that runs it, failures as ABORTED."""
import asyncio
import inspect
import re
import socket
import sys
import time

import grpc
import pytest
from grpc import aio
from grpc_reflection.v1alpha import reflection_pb2, reflection_pb2_grpc

from conftest_sim import EchoSim, analytics, free_port, quiet_sink  # noqa: F401
from quillavex_core.exceptions.quillavex_grpc_exception import QuillavexGrpcException
from quillavex_core.grpc.server import server_eventloop, sim_servicer
from quillavex_core.grpc.server.server_eventloop import ServerEventloop
from quillavex_core.proto.quillavex.v1 import main_pb2 as proto
from quillavex_core.proto.quillavex.v1 import main_pb2_grpc as service
from quillavex_core.utils.deserializer import Deserializer
from quillavex_core.utils.serializer import Serializer


pytestmark = pytest.mark.usefixtures("quiet_sink")

# Where gRPC can crash stopping a server just after a client connected
# (CPython 3.9, grpcio below 1.80), every stop waits this long first.
SETTLES = sys.version_info < (3, 10) and tuple(map(int, re.match(r"(\d+)\.(\d+)", grpc.__version__).groups())) < (1, 80)
SETTLE = 0.05


async def wait_until_serving(port):
    async with aio.insecure_channel(f"127.0.0.1:{port}") as channel:
        await asyncio.wait_for(channel.channel_ready(), 10)


def test_coroutine_operations():
    for name in ("start", "stop"):
        fn = getattr(ServerEventloop, name)
        assert inspect.iscoroutinefunction(fn) and asyncio.iscoroutinefunction(fn)
        assert fn.__qualname__ == f"ServerEventloop.{name}"
    assert not inspect.iscoroutinefunction(ServerEventloop._init_server)
    assert ServerEventloop._init_server.__override__ is True


def test_serves_under_asyncio_run_and_failures_arrive_as_aborted(analytics):
    runner = ServerEventloop(EchoSim, "127.0.0.1", free_port(), 60, False, True, "level-2")
    assert isinstance(runner.server, aio.Server)

    async def main():
        serving = asyncio.ensure_future(runner.start())
        await wait_until_serving(runner.port)
        async with aio.insecure_channel(f"127.0.0.1:{runner.port}") as channel:
            stub = service.QuillavexStub(channel)
            reply = await stub.Reset(proto.ResetRequest())
            info = Deserializer.deserialize(reply.info)
            failures = []
            for call, request in (("Step", proto.StepRequest(action=Serializer.serialize("fail"))),
                                  ("Close", proto.CloseRequest())):
                with pytest.raises(grpc.RpcError) as error:
                    await getattr(stub, call)(request)
                failures.append((error.value.code(), QuillavexGrpcException.from_json(error.value.details())))
        await runner.stop()
        return info, failures, await asyncio.wait_for(serving, 10)

    info, failures, result = asyncio.run(main())
    assert info["args"] == ("level-2",)
    assert [(code, r.error_type, r.error_message) for code, r in failures] == [
        (grpc.StatusCode.ABORTED, "ValueError", "An error occured on the simulator: the simulator broke"),
        (grpc.StatusCode.ABORTED, "RuntimeError", "An error occured on the simulator: cannot close"),
    ]
    assert result is None
    assert analytics.names() == ["sim_server_created", "sim_server_started", "sim_server_stopped"]


def test_reflection_on_the_asynchronous_server(analytics):
    runner = ServerEventloop(EchoSim, "127.0.0.1", free_port())

    async def main():
        serving = asyncio.ensure_future(runner.start())
        await wait_until_serving(runner.port)
        async with aio.insecure_channel(f"127.0.0.1:{runner.port}") as channel:
            stub = reflection_pb2_grpc.ServerReflectionStub(channel)
            call = stub.ServerReflectionInfo()
            await call.write(reflection_pb2.ServerReflectionRequest(list_services=""))
            reply = await call.read()
            await call.done_writing()
        await runner.stop()
        await serving
        return sorted(s.name for s in reply.list_services_response.service)

    assert asyncio.run(main()) == ["grpc.reflection.v1alpha.ServerReflection", "quillavex.v1.Quillavex"]


def test_built_inside_a_running_loop(analytics):
    async def main():
        runner = ServerEventloop(EchoSim, "127.0.0.1", free_port())
        serving = asyncio.ensure_future(runner.start())
        await wait_until_serving(runner.port)
        await runner.stop()
        return await serving

    assert asyncio.run(main()) is None


def test_calling_without_awaiting_does_nothing(analytics):
    runner = ServerEventloop(EchoSim, "127.0.0.1", free_port())
    runner.is_ready = False
    for coro in (runner.start(), runner.stop()):
        coro.close()
    assert analytics.names() == ["sim_server_created"]


def test_start_on_a_runner_that_is_not_ready(analytics):
    runner = ServerEventloop(EchoSim, "127.0.0.1", free_port())
    runner.is_ready = False
    with pytest.raises(Exception, match="Server is not ready to start"):
        asyncio.run(runner.start())
    assert runner.server._server is None  # never made, never served
    assert analytics.names() == ["sim_server_created"]


def test_keyboard_interrupt_in_the_wait_stops_the_server(analytics):
    runner = ServerEventloop(EchoSim, "127.0.0.1", free_port())
    stops = []

    async def interrupted(timeout=None):
        raise KeyboardInterrupt

    real_stop = runner.server.stop

    async def recording_stop(grace):
        stops.append(grace)
        await real_stop(grace)

    runner.server.wait_for_termination = interrupted
    runner.server.stop = recording_stop
    assert asyncio.run(runner.start()) is None
    assert stops == [0]
    assert analytics.names() == ["sim_server_created", "sim_server_started"]


def test_keyboard_interrupt_while_starting_passes(analytics):
    runner = ServerEventloop(EchoSim, "127.0.0.1", free_port())

    async def interrupted():
        raise KeyboardInterrupt

    runner.server.start = interrupted
    coro = runner.start()
    with pytest.raises(KeyboardInterrupt):
        coro.send(None)


def test_a_python_subclass_in_a_script_under_dev_mode(python):
    """A user's subclass with coroutine overrides that await the runner's own,
    served and stopped under asyncio.run, and a clean exit in dev mode."""
    port = free_port()
    proc = python(f"""
        import asyncio, grpc
        from grpc import aio
        from quillavex_core.grpc.server.server_eventloop import ServerEventloop
        from quillavex_core.proto.quillavex.v1 import main_pb2 as proto, main_pb2_grpc as service

        class Sim:
            def Reset(self):
                return 1, {{}}

        class MyLoop(ServerEventloop):
            async def stop(self):
                print("stopping")
                await super().stop()

        async def main():
            runner = MyLoop(Sim, "127.0.0.1", {port})
            serving = asyncio.ensure_future(runner.start())
            async with aio.insecure_channel("127.0.0.1:{port}") as channel:
                await asyncio.wait_for(channel.channel_ready(), 10)
                await service.QuillavexStub(channel).Reset(proto.ResetRequest())
            await runner.stop()
            print("served", await serving)

        asyncio.run(main())
    """, env={"PYTHONDEVMODE": "1", "QUILLAVEX_TELEMETRY_OPT_OUT": "true"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["stopping", "served", "None"]
    assert "Traceback" not in proc.stderr and "never awaited" not in proc.stderr


class Seen(list):
    """A list with room for the stand-in it is recorded by."""


class ExitingSim(EchoSim):
    def Step(self, action):
        raise SystemExit(3)


@pytest.fixture
def stops(monkeypatch):
    """What the runner's stops do, in order: ("settle", seconds) for a wait
    before the real server's stop, ("stop", grace) for that stop. `hold`,
    when set to an event, makes the settling wait hold until it is
    cancelled, setting the event as it begins."""
    seen = Seen()

    class Asyncio:
        hold = None

        def __getattr__(self, name):
            return getattr(asyncio, name)

        async def sleep(self, delay):
            seen.append(("settle", delay))
            if self.hold is not None:
                self.hold.set()
                await asyncio.get_running_loop().create_future()
            await asyncio.sleep(delay)

    class Aio:
        def __getattr__(self, name):
            return getattr(aio, name)

        def server(self, *args, **kwargs):
            made = aio.server(*args, **kwargs)
            real_stop = made.stop

            async def stop(grace):
                seen.append(("stop", grace))
                return await real_stop(grace)

            made.stop = stop
            return made

    proxy = Asyncio()
    monkeypatch.setattr(server_eventloop, "asyncio", proxy)
    monkeypatch.setattr(server_eventloop, "aio", Aio())
    seen.asyncio = proxy
    return seen


async def stop_by_stop(runner, serving, connected):
    await runner.stop()
    assert await serving is None


async def stop_by_an_interrupt_in_the_wait(runner, serving, connected):
    connected.set()  # the termination wait raises KeyboardInterrupt now
    assert await serving is None


async def stop_by_a_calls_exit_request(runner, serving, connected):
    async with aio.insecure_channel(f"127.0.0.1:{runner.port}") as channel:
        with pytest.raises(grpc.RpcError):
            await service.QuillavexStub(channel).Step(proto.StepRequest(action=Serializer.serialize(1)))
    await serving  # raises the call's SystemExit, which leaves the loop


@pytest.mark.parametrize("stop, raised", [(stop_by_stop, None), (stop_by_an_interrupt_in_the_wait, None),
                                          (stop_by_a_calls_exit_request, SystemExit)],
                         ids=["stop", "interrupt in the wait", "exit request of a call"])
def test_every_stop_waits_before_the_real_stop_where_grpc_needs_it(analytics, stops, stop, raised):
    """On CPython 3.9 with grpcio below 1.80 every way the server is stopped
    waits first (a client has just connected in each); elsewhere none does."""
    async def main():
        connected = asyncio.Event()
        runner = ServerEventloop(ExitingSim, "127.0.0.1", free_port())
        if stop is stop_by_an_interrupt_in_the_wait:
            async def interrupted(timeout=None):
                await connected.wait()
                raise KeyboardInterrupt

            runner.server.wait_for_termination = interrupted
        serving = asyncio.ensure_future(runner.start())
        await wait_until_serving(runner.port)
        await stop(runner, serving, connected)

    if raised is None:
        asyncio.run(main())
    else:
        with pytest.raises(raised):
            asyncio.run(main())
    assert stops == ([("settle", SETTLE)] if SETTLES else []) + [("stop", 0)]


@pytest.mark.skipif(not SETTLES, reason="the stop waits only on CPython 3.9 with grpcio below 1.80")
def test_a_stop_cancelled_in_its_wait_still_stops_the_server(analytics, stops):
    async def main():
        stops.asyncio.hold = asyncio.Event()
        runner = ServerEventloop(EchoSim, "127.0.0.1", free_port())
        serving = asyncio.ensure_future(runner.start())
        await wait_until_serving(runner.port)
        stopping = asyncio.ensure_future(runner.stop())
        await asyncio.wait_for(stops.asyncio.hold.wait(), 10)
        stopping.cancel()
        with pytest.raises(asyncio.CancelledError):
            await stopping
        return await asyncio.wait_for(serving, 10)

    assert asyncio.run(main()) is None
    assert stops == [("settle", SETTLE), ("stop", 0)]


def test_a_client_dialling_a_runner_built_in_its_loop_before_it_starts_connects_at_once(analytics):
    """Built inside a running loop, the runner binds its port then: a client
    that dials it before its `start` has run waits in the port's queue and
    connects as soon as it serves, not after gRPC's reconnect back-off, which
    a client refused once waits out (measured first, in the same run)."""
    async def seconds_until_ready(channel):
        began = time.monotonic()
        await asyncio.wait_for(channel.channel_ready(), 30)
        return time.monotonic() - began

    async def main():
        port = free_port()
        async with aio.insecure_channel(f"127.0.0.1:{port}") as refused:
            state = refused.get_state(try_to_connect=True)
            while state != grpc.ChannelConnectivity.TRANSIENT_FAILURE:
                await asyncio.wait_for(refused.wait_for_state_change(state), 10)
                state = refused.get_state()
            runner = ServerEventloop(EchoSim, "127.0.0.1", port)
            serving = asyncio.ensure_future(runner.start())
            back_off = await seconds_until_ready(refused)
        await runner.stop()
        await serving

        runner = ServerEventloop(EchoSim, "127.0.0.1", free_port())
        serving = asyncio.ensure_future(runner.start())
        async with aio.insecure_channel(f"127.0.0.1:{runner.port}") as channel:
            took = await seconds_until_ready(channel)
        await runner.stop()
        await serving
        return back_off, took

    back_off, took = asyncio.run(main())
    assert took < back_off / 3, (took, back_off)


def test_a_runner_built_in_a_running_loop_is_bound_and_starts_only_there(analytics):
    async def build(port):
        return ServerEventloop(EchoSim, "127.0.0.1", port)

    def in_new_loop(coroutine):
        # A loop of its own each time (asyncio.run is nest_asyncio's once
        # another test applied it there, and reuses the thread's loop).
        loop = asyncio.new_event_loop()
        try:
            return loop.run_until_complete(coroutine)
        finally:
            loop.close()

    port = free_port()
    runner = in_new_loop(build(port))
    with socket.socket() as taker, pytest.raises(OSError):
        taker.bind(("127.0.0.1", port))  # bound when built
    with pytest.raises(RuntimeError, match="built in another event loop"):
        in_new_loop(runner.start())
    assert analytics.names() == ["sim_server_created"]
    with pytest.raises(RuntimeError, match="bind"):
        in_new_loop(build(port))  # the port is taken by the first
