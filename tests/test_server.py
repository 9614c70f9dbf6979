"""Server, the worker-pool runner: blocking start, stop from another thread,
calls cut by stop, run events to a real broker, and process exit."""
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import grpc
import pytest

from conftest import wait_until
from conftest_mqtt import mqtt_broker, mqtt_subscriber  # noqa: F401
from conftest_sim import EchoSim, analytics, free_port, quiet_sink  # noqa: F401
from quillavex_core.exceptions.quillavex_grpc_exception import QuillavexGrpcException
from quillavex_core.grpc.server import server as server_module
from quillavex_core.grpc.server import sim_servicer
from quillavex_core.grpc.server.server import Server
from quillavex_core.proto.quillavex.v1 import main_pb2 as proto
from quillavex_core.proto.quillavex.v1 import main_pb2_grpc as service
from quillavex_core.utils.serializer import Serializer

STOP_TIMEOUT = 10.0


pytestmark = pytest.mark.usefixtures("quiet_sink")


def run_in_thread(runner):
    result = {}

    def target():
        try:
            result["value"] = runner.start()
        except BaseException as e:  # noqa: BLE001 - reported to the test
            result["error"] = e

    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    return thread, result


def stub_of(runner):
    channel = grpc.insecure_channel(f"127.0.0.1:{runner.port}")
    grpc.channel_ready_future(channel).result(timeout=10)
    return channel, service.QuillavexStub(channel)


def test_start_blocks_until_stop_from_another_thread(analytics):
    runner = Server(EchoSim, "127.0.0.1", free_port())
    thread, result = run_in_thread(runner)
    channel, stub = stub_of(runner)
    assert stub.Reset(proto.ResetRequest()).info is not None
    time.sleep(0.1)
    assert thread.is_alive()
    runner.stop()
    thread.join(STOP_TIMEOUT)
    assert not thread.is_alive() and result == {"value": None}
    props = {"id": runner.id, "host": "127.0.0.1", "port": runner.port}
    assert analytics.events[1:] == [("sim_server_started", props), ("sim_server_stopped", props)]
    channel.close()


def test_a_simulator_failure_arrives_as_aborted_with_the_record(analytics):
    runner = Server(EchoSim, "127.0.0.1", free_port())
    thread, _ = run_in_thread(runner)
    channel, stub = stub_of(runner)
    try:
        with pytest.raises(grpc.RpcError) as info:
            stub.Step(proto.StepRequest(action=Serializer.serialize("fail")))
        assert info.value.code() == grpc.StatusCode.ABORTED
        record = QuillavexGrpcException.from_json(info.value.details())
        assert record.error_type == "ValueError"
        assert record.error_message == "An error occured on the simulator: the simulator broke"
    finally:
        channel.close()
        runner.stop()
        thread.join(STOP_TIMEOUT)


def test_stop_cuts_a_slow_call_and_does_not_wait(analytics, monkeypatch):
    made = []

    class Slow(EchoSim):
        def __init__(self, *a, **k):
            super().__init__(*a, **k)
            made.append(self)

    runner = Server(Slow, "127.0.0.1", free_port())
    thread, _ = run_in_thread(runner)
    channel, stub = stub_of(runner)
    call = stub.Step.future(proto.StepRequest(action=Serializer.serialize("slow")))
    assert made[0].entered.wait(10)
    began = time.monotonic()
    runner.stop()
    assert time.monotonic() - began < 1.0  # stop returns before the call has ended
    with pytest.raises(grpc.RpcError) as info:
        call.result(timeout=5)
    assert info.value.code() != grpc.StatusCode.OK
    made[0].release.set()
    thread.join(STOP_TIMEOUT)
    assert not thread.is_alive()
    channel.close()


def test_start_on_a_runner_that_is_not_ready(analytics):
    runner = Server(EchoSim, "127.0.0.1", free_port())
    runner.is_ready = False
    with pytest.raises(Exception, match="Server is not ready to start"):
        runner.start()
    channel = grpc.insecure_channel(f"127.0.0.1:{runner.port}")
    with pytest.raises(grpc.FutureTimeoutError):
        grpc.channel_ready_future(channel).result(timeout=0.3)
    channel.close()
    assert analytics.names() == ["sim_server_created"]


def test_stop_without_start_sends_its_event_first(analytics):
    runner = Server(EchoSim, "127.0.0.1", free_port())
    runner.stop()
    assert analytics.names() == ["sim_server_created", "sim_server_stopped"]


def test_a_stop_before_start_ends_that_start_before_it_serves(analytics):
    """gRPC's server forgets a stop that comes before its start; the runner
    keeps it for the next start, which then returns without serving. The
    start after that one serves again."""
    runner = Server(EchoSim, "127.0.0.1", free_port())
    runner.stop()
    thread, result = run_in_thread(runner)
    thread.join(STOP_TIMEOUT)
    assert not thread.is_alive() and result == {"value": None}
    assert analytics.names() == ["sim_server_created", "sim_server_stopped"]
    thread, result = run_in_thread(runner)
    channel, stub = stub_of(runner)
    assert stub.Reset(proto.ResetRequest()).info is not None
    runner.stop()
    thread.join(STOP_TIMEOUT)
    assert not thread.is_alive() and result == {"value": None}
    channel.close()


def test_the_worker_pool(analytics, monkeypatch):
    pools = []
    real = server_module.futures.ThreadPoolExecutor

    class Recording:
        def ThreadPoolExecutor(self, **kwargs):
            pools.append(kwargs)
            return real(**kwargs)

    monkeypatch.setattr(server_module, "futures", Recording())
    Server(EchoSim, "127.0.0.1", free_port())
    assert pools == [{"max_workers": 100}]


def test_run_events_reach_the_historian(mqtt_broker, mqtt_subscriber):
    sub = mqtt_subscriber(mqtt_broker)
    port = free_port()
    code = f"""
        import sys, threading, grpc
        from quillavex_core.grpc.server.server import Server
        from quillavex_core.proto.quillavex.v1 import main_pb2 as proto, main_pb2_grpc as service

        class Sim:
            def Reset(self):
                return 1, {{}}

        runner = Server(Sim, "127.0.0.1", {port})
        thread = threading.Thread(target=runner.start)
        thread.start()
        channel = grpc.insecure_channel("127.0.0.1:{port}")
        service.QuillavexStub(channel).Reset(proto.ResetRequest())
        sys.stdin.read()  # serving until the test has seen the run events
        channel.close()
        runner.stop()
        thread.join()
        print("done")
    """
    env = dict(os.environ, HISTORIAN_MONIKER_MQTT=mqtt_broker.url(), QUILLAVEX_SIM_ID="sim-7",
               QUILLAVEX_TELEMETRY_OPT_OUT="true")
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                            cwd=tempfile.gettempdir())

    def records():
        return [r for raw in list(sub.messages) for r in json.loads(json.loads(raw)["data"])]

    try:
        wait_until(lambda: len(records()) >= 2 or proc.poll() is not None, timeout=30)
        out, err = proc.communicate("", timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0 and out == "done\n", err
    assert [(r["run_id"], r["source"], r["category"], r["category_sub"]) for r in records()] == [
        ("unknown", "sim-7", "sim-grpc-req", "reset"), ("unknown", "sim-7", "sim-grpc-res", "reset")]


def test_exit_while_serving_on_a_daemon_thread(python):
    proc = python("""
        import threading, time
        from quillavex_core.grpc.server.server import Server

        class Sim:
            pass

        runner = Server(Sim, "127.0.0.1", 0)
        threading.Thread(target=runner.start, daemon=True).start()
        time.sleep(0.3)
        print("leaving")
    """.replace('"127.0.0.1", 0', f'"127.0.0.1", {free_port()}'), env={"PYTHONDEVMODE": "1"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "leaving"


def test_a_subclass_from_main_travels_by_value(python, tmp_path):
    """A user's runner subclass defined in a script, pickled by value, is
    served by another process."""
    blob = tmp_path / "runner.pkl"
    port = free_port()
    made = python(f"""
        import cloudpickle
        from quillavex_core.grpc.server.server import Server

        class Sim:
            def Reset(self):
                return "from-main", {{}}

        class MyServer(Server):
            def stop(self):
                print("stopping", self.port)
                super().stop()

        open({str(blob)!r}, "wb").write(cloudpickle.dumps((MyServer, Sim)))
    """)
    assert made.returncode == 0, made.stderr
    used = python(f"""
        import pickle, threading, grpc
        from quillavex_core.proto.quillavex.v1 import main_pb2 as proto, main_pb2_grpc as service
        from quillavex_core.utils.deserializer import Deserializer
        MyServer, Sim = pickle.loads(open({str(blob)!r}, "rb").read())
        runner = MyServer(Sim, "127.0.0.1", {port})
        thread = threading.Thread(target=runner.start)
        thread.start()
        channel = grpc.insecure_channel("127.0.0.1:{port}")
        reply = service.QuillavexStub(channel).Reset(proto.ResetRequest())
        print(Deserializer.deserialize(reply.observation))
        channel.close()
        runner.stop()
        thread.join()
    """, env={"QUILLAVEX_TELEMETRY_OPT_OUT": "true"})
    assert used.returncode == 0, used.stderr
    assert used.stdout.split() == ["from-main", "stopping", str(port)]
