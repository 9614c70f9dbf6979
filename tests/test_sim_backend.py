"""Simulator states, the backend base and the local-target backend."""
import enum
import logging
import threading
import time

import pytest

from quillavex_core.config.runtime_settings import RuntimeTargetConfig
from quillavex_core.sim.sim_backend import SimBackend
from quillavex_core.sim.sim_onhost import SimOnhost
from quillavex_core.sim.sim_state_enum import SimStatus

STATES = [
    ("SIM_REQUESTED", "sim-requested"),
    ("SIM_AWAIT_SCALE_OUT", "sim-await-scale-out"),
    ("SIM_SCHEDULED", "sim-scheduled"),
    ("SIM_CREATING", "sim-creating"),
    ("SIM_INITIALIZING", "sim-initializing"),
    ("SIM_STARTED", "sim-started"),
    ("SIM_CLIENT_CONNECTED", "sim-client-connected"),
    ("SIM_CLIENT_DISCONNECTED", "sim-client-disconnected"),
    ("SIM_STOPPING", "sim-stopping"),
    ("SIM_STOPPED", "sim-stopped"),
]


def test_status_members_in_order_and_their_text_forms():
    assert SimStatus.__bases__ == (str, enum.Enum)
    assert [(m.name, m.value) for m in SimStatus] == STATES
    for name, value in STATES:
        member = SimStatus[name]
        assert member == value and hash(member) == hash(value)
        assert f"[sim-1] {member}" == "[sim-1] " + value
        assert str(member) == "SimStatus." + name


class Complete(SimBackend):
    checks = 0

    @staticmethod
    def ensure_is_available():
        Complete.checks += 1
        return True

    def get_id(self):
        return "sim-x"

    def get_address(self):
        return None

    def start(self):
        pass

    def stop(self):
        self._status = SimStatus.SIM_STOPPED

    def print_logs(self):
        pass


def test_base_constructor_sets_status_and_stamp_then_runs_the_own_check():
    before = time.time()
    backend = Complete()
    assert backend.get_status() is SimStatus.SIM_REQUESTED
    assert before <= backend.get_status_ts() <= time.time()
    assert Complete.checks >= 1


def test_set_status_stamps_even_for_the_same_status_and_takes_plain_text():
    backend = Complete()
    first = backend.get_status_ts()
    time.sleep(0.01)
    backend.set_status(SimStatus.SIM_REQUESTED)
    assert backend.get_status_ts() > first
    backend.set_status("sim-stopped")
    assert backend.get_status() == SimStatus.SIM_STOPPED
    # A backend's own write leaves the stamp alone.
    stamp = backend.get_status_ts()
    backend._status = SimStatus.SIM_STARTED
    assert backend.get_status_ts() == stamp


def test_a_backend_without_its_own_check_cannot_be_built():
    class NoCheck(Complete):
        ensure_is_available = SimBackend.ensure_is_available

    with pytest.raises(NotImplementedError) as info:
        NoCheck()
    assert str(info.value) == ""
    with pytest.raises(NotImplementedError):
        SimBackend.ensure_is_available()


@pytest.mark.parametrize("missing", ["get_id", "get_address", "start", "stop", "print_logs"])
def test_a_backend_missing_an_operation_cannot_be_made(missing):
    namespace = {name: getattr(Complete, name) for name in ("get_id", "get_address", "start", "stop", "print_logs")}
    del namespace[missing]
    namespace["ensure_is_available"] = staticmethod(lambda: True)
    cls = type("Partial", (SimBackend,), namespace)
    with pytest.raises(TypeError, match=missing):
        cls()


def test_base_operations_raise_not_implemented_with_no_message():
    backend = Complete()
    for name in ("get_id", "get_address", "start", "stop", "print_logs"):
        with pytest.raises(NotImplementedError) as info:
            getattr(SimBackend, name)(backend)
        assert info.value.args == ()


# ---------------------------------------------------------------------------
# SimOnhost
# ---------------------------------------------------------------------------

@pytest.fixture
def local_target():
    return RuntimeTargetConfig.model_validate({"local": {"address": "127.0.0.1:5005"}})


def test_onhost_is_started_at_once_with_the_construction_stamp(local_target):
    before = time.time()
    sim = SimOnhost("sim-0123456789", local_target, 4242)
    assert sim.get_status() is SimStatus.SIM_STARTED
    assert before <= sim.get_status_ts() <= time.time()
    assert (sim.id, sim.port, sim.get_id()) == ("sim-0123456789", 4242, "sim-0123456789")
    assert sim.config is local_target.local
    assert SimOnhost.ensure_is_available() is True


def test_onhost_address_is_the_configured_text_whatever_happens(local_target, caplog):
    a = SimOnhost("sim-a", local_target, 1)
    b = SimOnhost("sim-b", local_target, 2)
    assert a.get_address() == b.get_address() == "127.0.0.1:5005"
    threads = threading.active_count()
    with caplog.at_level(logging.INFO, logger="quillavex_core.sim.sim_onhost"):
        a.start()
        a.start()
        assert a.get_status() is SimStatus.SIM_STARTED
        a.set_status(SimStatus.SIM_CLIENT_DISCONNECTED)
        stamp = a.get_status_ts()
        a.stop()
        a.stop()
        a.print_logs()
    assert threading.active_count() == threads
    assert a.get_status() is SimStatus.SIM_STOPPED and a.get_status_ts() == stamp
    assert a.get_address() == "127.0.0.1:5005"
    assert [r.getMessage() for r in caplog.records] == [
        "Local environment - not starting the simulator, start it manually",
        "Local environment - not starting the simulator, start it manually",
        "Local environment - not stopping the simulator",
        "Local environment - not stopping the simulator",
        "Local environment - logs are not available",
    ]
    assert all(r.levelno == logging.INFO for r in caplog.records)


@pytest.mark.parametrize("sim_id,port,arg", [
    (1, 1, "id"),
    (None, 1, "id"),
    ("sim-a", None, "port"),
    ("sim-a", "1", "port"),
    ("sim-a", 1.0, "port"),
])
def test_onhost_refuses_bad_arguments_before_anything(local_target, caplog, sim_id, port, arg):
    with caplog.at_level(logging.DEBUG):
        with pytest.raises(TypeError, match=f"Argument '{arg}' has incorrect type"):
            SimOnhost(sim_id, local_target, port)
    assert not caplog.records
