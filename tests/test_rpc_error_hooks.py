"""Process error hooks of simulator server and client processes: what an
uncaught error prints once a hook is installed (in fresh processes)."""
import sys

import pytest

from quillavex_core.utils import rpc_client_error_hooks, rpc_server_error_hooks

MODULES = {"server": rpc_server_error_hooks, "client": rpc_client_error_hooks}
SERVER_LINES = ["Handling exception", "Unhandled exception occurred: <class 'ValueError'> boom"]
CLIENT_LINES = ["Unhandled exception occurred: <class 'ValueError'> boom"]


@pytest.mark.parametrize("side, argument, lines", [
    ("server", "None", ["handle"] + SERVER_LINES),
    ("server", "object()", ["handle"] + SERVER_LINES),
    ("client", "None", CLIENT_LINES),
    ("client", "grpc_client='a client'", CLIENT_LINES),
])
def test_an_uncaught_error_prints_lines_and_no_traceback(python, side, argument, lines):
    proc = python(f"""
        from quillavex_core.utils import rpc_{side}_error_hooks as hooks
        hooks.handle_global_exception({argument})
        raise ValueError("boom")
    """)
    assert proc.returncode == 1
    assert proc.stdout.splitlines() == lines
    assert proc.stderr == ""


@pytest.mark.parametrize("side, printed", [("server", "handle\n"), ("client", "")])
def test_installing_prints_at_once_only_on_the_server(python, side, printed):
    proc = python(f"""
        import sys
        from quillavex_core.utils import rpc_{side}_error_hooks as hooks
        before = sys.excepthook
        assert before is sys.__excepthook__
        assert hooks.handle_global_exception(None) is None
        assert sys.excepthook is hooks.handle_exception
        hooks.handle_global_exception(1)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == printed * 2


def test_loading_installs_nothing(python):
    proc = python("""
        import sys
        import quillavex_core.utils.rpc_server_error_hooks, quillavex_core.utils.rpc_client_error_hooks
        assert sys.excepthook is sys.__excepthook__
        raise KeyError("k")
    """)
    assert proc.returncode == 1
    assert "Traceback (most recent call last)" in proc.stderr


@pytest.mark.parametrize("order, lines", [
    (("server", "client"), ["handle"] + CLIENT_LINES),
    (("client", "server"), ["handle"] + SERVER_LINES),
])
def test_the_last_installed_hook_wins(python, order, lines):
    proc = python(f"""
        from quillavex_core.utils import rpc_{order[0]}_error_hooks as first, rpc_{order[1]}_error_hooks as second
        first.handle_global_exception(None)
        second.handle_global_exception(None)
        raise ValueError("boom")
    """)
    assert proc.stdout.splitlines() == lines


@pytest.mark.parametrize("side, lines", [("server", SERVER_LINES), ("client", CLIENT_LINES)])
def test_handle_exception_called_directly(capsys, side, lines):
    hook = MODULES[side].handle_exception
    assert hook(ValueError, ValueError("boom"), None) is None
    assert hook(exc_type=ValueError, exc_value=ValueError("boom"), exc_traceback=object()) is None
    assert capsys.readouterr().out.splitlines() == lines * 2


@pytest.mark.parametrize("side", MODULES)
@pytest.mark.parametrize("call, message", [
    (lambda m: m.handle_global_exception(), "handle_global_exception() missing 1 required positional argument: "
                                            "'grpc_client'"),
    (lambda m: m.handle_global_exception(1, 2), "handle_global_exception() takes 1 positional argument but 2 "
                                                "were given"),
    (lambda m: m.handle_exception(1, 2), "handle_exception() missing 1 required positional argument: "
                                         "'exc_traceback'"),
    (lambda m: m.handle_exception(1, 2, 3, tb=4), "handle_exception() got an unexpected keyword argument 'tb'"),
])
def test_wrong_calls(side, call, message):
    hook_before = sys.excepthook
    with pytest.raises(TypeError) as info:
        call(MODULES[side])
    assert str(info.value) == message
    assert sys.excepthook is hook_before


@pytest.mark.parametrize("side", MODULES)
def test_functions_look_like_the_modules_own(side):
    module = MODULES[side]
    assert module.sys is sys
    for name in ("handle_global_exception", "handle_exception"):
        fn = getattr(module, name)
        assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, name, module.__name__)
