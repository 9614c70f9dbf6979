"""Odd environment values: a setting that cannot be read falls back to its
default with one warning line naming the variable, and never makes a module
fail to load; the broker address is logged with its whole user-info hidden."""
import logging

import pytest

from conftest_mqtt import closed_port  # noqa: F401
from quillavex_core.settings import RuntimeMode, settings
from quillavex_core.singletons.telemetry_sink import TelemetrySink

SETTINGS_LOGGER = "quillavex_core.settings"


@pytest.mark.parametrize("env, raw, attr, expected, warns", [
    # enumerated settings: blanks trimmed, case ignored
    ("QUILLAVEX_MODE", " PROD", "MODE", RuntimeMode.PROD, False),
    ("QUILLAVEX_MODE", "Dev\t", "MODE", RuntimeMode.DEV, False),
    ("QUILLAVEX_MODE", "production", "MODE", RuntimeMode.PROD, True),
    ("QUILLAVEX_MODE", "", "MODE", RuntimeMode.PROD, True),
    ("QUILLAVEX_TELEMETRY_OPT_OUT", " YES ", "QUILLAVEX_TELEMETRY_OPT_OUT", True, False),
    ("QUILLAVEX_TELEMETRY_OPT_OUT", "Off", "QUILLAVEX_TELEMETRY_OPT_OUT", False, False),
    ("QUILLAVEX_TELEMETRY_OPT_OUT", "maybe", "QUILLAVEX_TELEMETRY_OPT_OUT", False, True),
    # durations: finite and not negative
    ("QUILLAVEX_HISTORIAN_CONNECT_TIMEOUT", " 2.5 ", "HISTORIAN_CONNECT_TIMEOUT", 2.5, False),
    ("QUILLAVEX_HISTORIAN_CONNECT_TIMEOUT", "0", "HISTORIAN_CONNECT_TIMEOUT", 0.0, False),
    ("QUILLAVEX_HISTORIAN_CONNECT_TIMEOUT", "nan", "HISTORIAN_CONNECT_TIMEOUT", 30.0, True),
    ("QUILLAVEX_HISTORIAN_CONNECT_TIMEOUT", "inf", "HISTORIAN_CONNECT_TIMEOUT", 30.0, True),
    ("QUILLAVEX_HISTORIAN_CONNECT_TIMEOUT", "-1", "HISTORIAN_CONNECT_TIMEOUT", 30.0, True),
    ("QUILLAVEX_HISTORIAN_CONNECT_TIMEOUT", "soon", "HISTORIAN_CONNECT_TIMEOUT", 30.0, True),
])
def test_odd_values_fall_back_with_one_warning(monkeypatch, caplog, env, raw, attr, expected, warns):
    monkeypatch.setenv(env, raw)
    caplog.set_level(logging.WARNING, SETTINGS_LOGGER)
    assert getattr(settings, attr) == expected
    assert getattr(settings, attr) == expected  # read again: no second line
    lines = [r.getMessage() for r in caplog.records if r.name == SETTINGS_LOGGER]
    if warns:
        assert len(lines) == 1 and env in lines[0] and repr(raw) in lines[0]
    else:
        assert lines == []


@pytest.mark.parametrize("env", [
    {"QUILLAVEX_MODE": " PROD"},
    {"QUILLAVEX_MODE": "production"},
    {"QUILLAVEX_MODE": "production", "QUILLAVEX_LOG_LEVEL": "loud"},
    {"QUILLAVEX_HISTORIAN_CONNECT_TIMEOUT": "nan", "QUILLAVEX_TELEMETRY_OPT_OUT": "perhaps"},
])
def test_odd_values_never_fail_an_import(python, env):
    proc = python("""
        import quillavex_core.agent.sensor
        import quillavex_core.singletons.telemetry
        from quillavex_core.settings import settings
        print(settings.MODE.value, settings.HISTORIAN_CONNECT_TIMEOUT)
    """, env=env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["prod", "30.0"]
    for name, value in env.items():
        warned = [line for line in proc.stderr.splitlines() if name in line]
        assert len(warned) == (value.strip().lower() != "prod"), proc.stderr


@pytest.mark.parametrize("raw, level, warns", [
    (" debug ", "DEBUG", False),
    ("Warning", "WARNING", False),
    ("verbose", "INFO", True),
])
def test_log_level_is_trimmed_and_an_unknown_one_warns(python, raw, level, warns):
    proc = python(f"""
        import logging
        from quillavex_core.utils.logger import get_logger
        get_logger("quillavex_core.a")
        assert logging.getLogger("quillavex_core").level == logging.{level}
    """, env={"QUILLAVEX_LOG_LEVEL": raw})
    assert proc.returncode == 0, proc.stderr
    assert ("QUILLAVEX_LOG_LEVEL" in proc.stderr) is warns


@pytest.mark.parametrize("userinfo, shown, secret", [
    ("tok_ABC@", "***@", "tok_ABC"),
    ("historian:hunter2@", "historian:***@", "hunter2"),
    ("tok%40x:@", "tok%40x:***@", None),
    ("", "", None),
])
def test_the_broker_address_is_logged_without_its_user_info(monkeypatch, caplog, closed_port, userinfo, shown,
                                                            secret):
    class Sink(TelemetrySink):
        _connect_poll_s = 0.05

    monkeypatch.setitem(vars(settings), "HISTORIAN_CONNECT_TIMEOUT", 1.0)
    caplog.set_level(logging.DEBUG, "quillavex_core")
    Sink().enable(run_id="r", moniker_mqtt=f"mqtt://{userinfo}127.0.0.1:{closed_port}/x")
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings == [f"Could not connect to the MQTT Broker at mqtt://{shown}127.0.0.1:{closed_port}/x"]
    if secret:
        assert all(secret not in r.getMessage() for r in caplog.records)
