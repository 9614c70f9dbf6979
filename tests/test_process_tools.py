"""Child-process runners: relayed lines, exit codes, the asynchronous runner's
relay threads, and output that is not valid text."""
import os
import signal
import sys
import threading

import pytest

from quillavex_core.utils.process_tools import run_command_with_async, run_command_with_live_output

pytestmark = pytest.mark.timeout(60)


def child(code):
    return [sys.executable, "-c", code]


def relayed(out):
    return out.splitlines()


def test_lines_of_both_streams_are_relayed_with_their_prefix(capsys, tmp_path):
    code = (
        "import os, sys\n"
        "print('first')\n"
        "print()\n"
        "print('  third \\t ')\n"
        "sys.stdout.write('no newline at the end')\n"
        "sys.stderr.write('oops\\n')\n"
        "sys.stderr.write(os.getcwd() + '\\n')\n"
    )
    assert run_command_with_live_output(child(code), cwd=str(tmp_path)) == 0
    lines = relayed(capsys.readouterr().out)
    assert [l for l in lines if l.startswith("STDOUT")] == [
        "STDOUT: first", "STDOUT: ", "STDOUT: third", "STDOUT: no newline at the end"]
    assert [l for l in lines if l.startswith("STDERR")] == ["STDERR: oops", f"STDERR: {tmp_path}"]
    assert lines[-1] == "Process finished with return code: 0"


@pytest.mark.parametrize("code, expected", [
    ("pass", 0),
    ("import sys; sys.exit(3)", 3),
    ("import os, signal; os.kill(os.getpid(), signal.SIGTERM)", -signal.SIGTERM),
])
def test_exit_code_is_printed_last_and_returned(capsys, code, expected):
    assert run_command_with_live_output(child("print('before'); " + code)) == expected
    lines = relayed(capsys.readouterr().out)
    assert lines == ["STDOUT: before", f"Process finished with return code: {expected}"]


def test_async_runner_returns_while_the_child_runs_and_relays_keep_going(capsys, tmp_path):
    go = tmp_path / "go"
    code = (
        "import os, time\n"
        "print('early', flush=True)\n"
        f"while not os.path.exists({str(go)!r}): time.sleep(0.01)\n"
        "print('late')\n"
    )
    process, out_thread, err_thread = run_command_with_async(child(code))
    try:
        assert process.poll() is None
        assert out_thread.is_alive() and err_thread.is_alive()
        assert not out_thread.daemon and not err_thread.daemon  # they keep the process up
        assert out_thread is not err_thread
    finally:
        go.touch()
        assert process.wait(timeout=30) == 0
        out_thread.join(30)
        err_thread.join(30)
    assert relayed(capsys.readouterr().out) == ["STDOUT: early", "STDOUT: late"]


@pytest.mark.parametrize("runner", [run_command_with_live_output, run_command_with_async])
@pytest.mark.parametrize("command", [
    ["qvx-no-such-program"],
    "echo hello",  # one text names the program: no shell splits it
])
def test_a_program_that_does_not_exist_raises_before_any_relay(capsys, runner, command):
    before = threading.active_count()
    with pytest.raises(FileNotFoundError):
        runner(command)
    assert threading.active_count() == before
    assert capsys.readouterr().out == ""


def test_output_that_is_not_valid_text_is_relayed_and_does_not_block_the_child(python, tmp_path):
    # The child writes bytes that are not UTF-8, then far more than a pipe
    # holds: a relay that stopped reading would leave it blocked for ever.
    script = tmp_path / "child.py"
    script.write_text(
        "import sys\n"
        "sys.stdout.buffer.write(b'bad \\xff\\xfe bytes\\n\\xc3\\n')\n"
        "for _ in range(300):\n"
        "    sys.stdout.write('x' * 1000 + '\\n')\n"
        "print('end')\n"
    )
    code = f"""
        import sys
        from quillavex_core.utils.process_tools import run_command_with_live_output
        code = run_command_with_live_output([sys.executable, {str(script)!r}])
        sys.stderr.write("code=%d" % code)
    """
    proc = python(code, timeout=30, env={"PYTHONIOENCODING": "utf-8", "LC_ALL": "C.UTF-8"})
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[:2] == ["STDOUT: bad \ufffd\ufffd bytes", "STDOUT: \ufffd"]
    assert lines[2:-2] == ["STDOUT: " + "x" * 1000] * 300
    assert lines[-2:] == ["STDOUT: end", "Process finished with return code: 0"]
    assert proc.stderr == "code=0"
