"""Process settings and the package logger."""
import logging
import threading

import pytest

from quillavex_core.settings import RuntimeMode, settings
from quillavex_core.utils import logger as logger_util


@pytest.mark.parametrize("attr, env, raw, expected", [
    ("RUN_ID", "QUILLAVEX_RUN_ID", "run-abc", "run-abc"),
    ("MODE", "QUILLAVEX_MODE", "DEV", RuntimeMode.DEV),
    ("MODE", "QUILLAVEX_MODE", "test", RuntimeMode.TEST),
    ("QUILLAVEX_HISTORIAN_MONIKER", "QUILLAVEX_HISTORIAN_MONIKER", "mqtt://h:1883", "mqtt://h:1883"),
    ("QUILLAVEX_HISTORIAN_TOPIC", "QUILLAVEX_HISTORIAN_TOPIC", "t1", "t1"),
    ("QUILLAVEX_TELEMETRY_OPT_OUT", "QUILLAVEX_TELEMETRY_OPT_OUT", "1", True),
    ("QUILLAVEX_TELEMETRY_OPT_OUT", "QUILLAVEX_TELEMETRY_OPT_OUT", "no", False),
    ("user_id", "QUILLAVEX_USER_ID", "u-1", "u-1"),
    ("API_KEY_SEGMENT", "QUILLAVEX_API_KEY_SEGMENT", "k", "k"),
    ("HISTORIAN_CONNECT_TIMEOUT", "QUILLAVEX_HISTORIAN_CONNECT_TIMEOUT", "2.5", 2.5),
])
def test_values_are_read_from_the_environment_when_used(monkeypatch, attr, env, raw, expected):
    monkeypatch.setenv(env, raw)
    assert getattr(settings, attr) == expected
    monkeypatch.delenv(env)
    assert getattr(settings, attr) != expected or attr == "QUILLAVEX_TELEMETRY_OPT_OUT"


def test_defaults_keep_a_fresh_process_quiet_and_offline(python):
    proc = python("""
        from quillavex_core.settings import settings, RuntimeMode
        assert settings.MODE is RuntimeMode.PROD
        assert settings.user_id is None and settings.is_telemetry_enabled is False
        assert settings.QUILLAVEX_HISTORIAN_MONIKER is None
        assert settings._enable_historian() is False
        assert settings.RUN_ID == settings.RUN_ID and settings.RUN_ID.startswith("run-")
        assert {settings.QUILLAVEX_TELEMETRY_OPT_OUT} == {False}
        print("ok")
    """, env={k: "" for k in ()})
    assert proc.returncode == 0, proc.stderr


@pytest.mark.parametrize("user, mode, opt_out, enabled", [
    ("u", "prod", "0", True),
    (None, "prod", "0", False),
    ("u", "dev", "0", False),
    ("u", "prod", "1", False),
])
def test_telemetry_enabled_needs_user_production_and_no_opt_out(monkeypatch, user, mode, opt_out, enabled):
    if user:
        monkeypatch.setenv("QUILLAVEX_USER_ID", user)
    else:
        monkeypatch.delenv("QUILLAVEX_USER_ID", raising=False)
    monkeypatch.setenv("QUILLAVEX_MODE", mode)
    monkeypatch.setenv("QUILLAVEX_TELEMETRY_OPT_OUT", opt_out)
    assert settings.is_telemetry_enabled is enabled


def test_assigned_value_overrides_the_environment(monkeypatch):
    monkeypatch.setenv("QUILLAVEX_RUN_ID", "from-env")
    monkeypatch.setattr(settings, "RUN_ID", "assigned", raising=False)
    assert settings.RUN_ID == "assigned"
    monkeypatch.undo()
    assert settings.RUN_ID != "assigned"


def test_unknown_attribute(monkeypatch):
    with pytest.raises(AttributeError):
        settings.NO_SUCH_SETTING


def test_logger_levels_and_warn_alias(caplog):
    log = logger_util.get_logger("quillavex_core.tests.sample")
    root_level = logging.getLogger().level
    with caplog.at_level(logging.DEBUG, logger="quillavex_core"):
        log.debug("d 100%")
        log.info("i")
        log.warning("w")
        log.warn("w2")
        log.error("e")
    got = [(r.name, r.levelname, r.getMessage()) for r in caplog.records]
    assert got == [
        ("quillavex_core.tests.sample", "DEBUG", "d 100%"),
        ("quillavex_core.tests.sample", "INFO", "i"),
        ("quillavex_core.tests.sample", "WARNING", "w"),
        ("quillavex_core.tests.sample", "WARNING", "w2"),
        ("quillavex_core.tests.sample", "ERROR", "e"),
    ]
    assert logging.getLogger().level == root_level


@pytest.fixture
def no_user_id():
    """The settings object without a user id of its own, as it was after."""
    missing = object()
    before = vars(settings).pop("user_id", missing)
    yield
    vars(settings).pop("user_id", None)
    if before is not missing:
        vars(settings)["user_id"] = before


@pytest.mark.parametrize("call", [
    lambda: settings.set_user_id("u-1"),
    lambda: settings.set_user_id(user_id="u-1"),
], ids=["positional", "keyword"])
def test_set_user_id_takes_its_argument_by_name_or_position(no_user_id, call):
    call()
    assert vars(settings)["user_id"] == "u-1" and settings.user_id == "u-1"


@pytest.mark.parametrize("call, message", [
    (lambda: settings.set_user_id(), "set_user_id() missing 1 required positional argument: 'user_id'"),
    (lambda: settings.set_user_id(uid="u"), "set_user_id() got an unexpected keyword argument 'uid'"),
    (lambda: settings.set_user_id("u", "v"), "set_user_id() takes 2 positional arguments but 3 were given"),
])
def test_set_user_id_argument_errors_read_as_pythons(no_user_id, call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message
    assert "user_id" not in vars(settings)


def test_set_user_id_signature():
    import inspect

    assert str(inspect.signature(type(settings).set_user_id)) == "(self, user_id)"
    assert str(inspect.signature(settings.set_user_id)) == "(user_id)"


SAMPLE = "quillavex_core.tests.sample"


@pytest.mark.parametrize("call, level, message", [
    (lambda log: log.info("value %s", 1), "INFO", "value 1"),
    (lambda log: log.debug("%s and %d", "a", 2), "DEBUG", "a and 2"),
    (lambda log: log.warning("%(k)s", {"k": "mapped"}), "WARNING", "mapped"),
    (lambda log: log.warn(msg="by name %s"), "WARNING", "by name %s"),
    (lambda log: log.error("no arguments 100%"), "ERROR", "no arguments 100%"),
])
def test_logger_methods_format_as_logging_does(caplog, call, level, message):
    log = logger_util.get_logger(SAMPLE)
    with caplog.at_level(logging.DEBUG, logger="quillavex_core"):
        assert call(log) is None
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [(SAMPLE, level, message)]


def test_logger_keywords_reach_the_record(caplog):
    log = logger_util.get_logger(SAMPLE)

    def helper():
        log.info("from the helper's caller", stacklevel=2)

    with caplog.at_level(logging.DEBUG, logger="quillavex_core"):
        try:
            raise ValueError("boom")
        except ValueError:
            log.error("failed", exc_info=True, extra={"job": 7})
        log.debug("stack", stack_info=True)
        helper()
    failed, stack, called = caplog.records
    assert failed.exc_info[0] is ValueError and failed.job == 7 and "boom" in caplog.text
    assert stack.stack_info and "test_logger_keywords_reach_the_record" in stack.stack_info
    # The package's method adds no frame: a record names the caller's line.
    assert failed.funcName == "test_logger_keywords_reach_the_record"
    assert called.funcName == "test_logger_keywords_reach_the_record"


def test_logger_method_signatures_and_errors():
    import inspect

    log = logger_util.get_logger(SAMPLE)
    for name in ("debug", "info", "warning", "warn", "error"):
        assert str(inspect.signature(getattr(log, name))) == (
            "(msg, *args, exc_info=None, stack_info=False, stacklevel=1, extra=None)")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'msg'"):
        log.info()
    with pytest.raises(TypeError, match="unexpected keyword argument 'colour'"):
        log.info("x", colour="red")
    assert str(inspect.signature(logger_util.Logger)) == "(name)"


def test_logger_is_safe_from_many_threads(caplog):
    log = logger_util.get_logger("quillavex_core.tests.threads")

    def work(i):
        for j in range(50):
            log.info(f"{i}-{j}")

    with caplog.at_level(logging.INFO, logger="quillavex_core"):
        threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert sorted(r.getMessage() for r in caplog.records) == sorted(
        f"{i}-{j}" for i in range(8) for j in range(50)
    )


def test_lines_reach_stderr_without_any_logging_setup(python):
    proc = python("""
        from quillavex_core.utils.logger import get_logger
        log = get_logger("quillavex_core.demo")
        log.info("hello")
        log.warn("careful")
    """, env={"PYTHONWARNINGS": "error"})
    assert proc.returncode == 0, proc.stderr
    assert "INFO quillavex_core.demo: hello" in proc.stderr
    assert "WARNING quillavex_core.demo: careful" in proc.stderr


@pytest.mark.parametrize("env, code", [
    # A log level logging does not know falls back to INFO instead of failing the load.
    ({"QUILLAVEX_LOG_LEVEL": "verbose"}, """
        import logging
        from quillavex_core.utils.logger import get_logger
        get_logger("quillavex_core.a"); get_logger("quillavex_core.b")
        pkg = logging.getLogger("quillavex_core")
        assert pkg.level == logging.INFO and len(pkg.handlers) == 1
    """),
    ({"QUILLAVEX_LOG_LEVEL": "debug"}, """
        import logging
        from quillavex_core.utils.logger import get_logger
        get_logger("quillavex_core.a")
        assert logging.getLogger("quillavex_core").level == logging.DEBUG
    """),
    # Values that are not valid UTF-8 are read as text, never a binding error.
    ({"QUILLAVEX_TELEMETRY_OPT_OUT": "yes\udcff"}, """
        from quillavex_core.settings import settings
        assert settings.QUILLAVEX_TELEMETRY_OPT_OUT is False
    """),
    ({"QUILLAVEX_MODE": "d\udcffv"}, """
        from quillavex_core.settings import RuntimeMode, settings
        assert settings.MODE is RuntimeMode.PROD
    """),
])
def test_odd_environment_values(python, env, code):
    proc = python(code, env=env)
    assert proc.returncode == 0, proc.stderr
