"""The shell command blocks of README.md and of every docs/ page, run as
written in a fresh shell after the README's two set-up commands.

Each ```sh block runs in `env -i HOME=... PATH=/usr/bin:/bin bash -e` from a
copy of the checkout (symbolic links to its files), as a newcomer runs it
after `bash scripts/install` and `bash scripts/test`. That copy has its own
`.venv`, made as the first command makes it: the package's wheel and its
run-time dependencies (the wheels that scripts/test made, named by
QVX_TEST_WHEELS as for the recipe test), no test tools. `build/` is the
checkout's, so the tests' environments that scripts/test made are there, and
`scripts/docker-engine` is pointed (DOCKER_ENGINE_DIR) at the checkout's
engine, the one the suite uses (DOCKER_HOST).

A ```python block whose first line is `# PATH.py: ...` is a file the page
asks the reader to save in the checkout (the README's simulator program and
training code): the copy has it before any block runs.

A block is left out only when the HTML comment on the line before it says
so, with its reason:
    <!-- not run by tests/test_readme_commands.py: REASON -->
The README's two set-up commands are such blocks, and so is every block that
builds, runs the suite's own tests or takes minutes. Every block, run or not,
names the interpreter of each command: a bare `python` or `pytest` finds
none of the set-up's environments in a fresh shell."""
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from conftest import require_service
from test_sim_image_recipe import ROOT, recipe_wheels

SKIP = re.compile(r"<!-- not run by tests/test_readme_commands\.py: (.+?) -->")
# Programs that a fresh shell runs from no environment of the set-up's.
BARE = {"python", "python3", "pip", "pip3", "pytest"}
FRESH_PATH = "/usr/bin:/bin:/usr/sbin:/sbin"
# Commands that must never run inside the suite: the set-up (it runs the
# suite) and stopping the engine that the suite uses.
NEVER_RUN = ("scripts/install", "scripts/test", "docker-engine stop")

pytestmark = pytest.mark.timeout(900)


def shell_blocks(text):
    """A page's ```sh blocks: (line number of the fence, text, reason it
    is not run or None), in order."""
    lines = text.splitlines()
    blocks = []
    i = 0
    while i < len(lines):
        if lines[i].strip() != "```sh":
            i += 1
            continue
        end = lines.index("```", i + 1)
        previous = lines[i - 1] if i else ""
        skipped = SKIP.fullmatch(previous.strip())
        blocks.append((i + 1, "\n".join(lines[i + 1:end]) + "\n", skipped[1] if skipped else None))
        i = end + 1
    return blocks


SAVED = re.compile(r"# ([\w./-]+\.py):")


def saved_files(text):
    """{path: text} of a page's ```python blocks that name, on their first
    line, the file to save them as."""
    files = {}
    for block in re.findall(r"^```python\n(.*?)^```", text, re.M | re.S):
        name = SAVED.match(block)
        if name:
            files[name[1]] = block
    return files


def commands(block):
    """The block's commands, one per line, split as the shell splits them."""
    return [shlex.split(line, comments=True) for line in block.splitlines() if line.strip()]


def pages():
    """README.md and the docs/ pages, as paths relative to the checkout."""
    return ["README.md"] + sorted(str(p.relative_to(ROOT)) for p in Path(ROOT, "docs").glob("*.md"))


def read_blocks(page):
    with open(os.path.join(ROOT, page), encoding="utf-8") as f:
        return shell_blocks(f.read())


def all_blocks():
    """(page, line, text, reason) of every page's ```sh blocks."""
    return [(page, *block) for page in pages() for block in read_blocks(page)]


def block_id(block):
    return f"{block[0]} line {block[1]}"


def read_saved_files():
    """{path: text} of the files that README.md and the docs/ pages ask to save."""
    files = {}
    for page in pages():
        with open(os.path.join(ROOT, page), encoding="utf-8") as f:
            files.update(saved_files(f.read()))
    return files


def test_docs_pages_are_read():
    assert "docs/stopping.md" in pages() and "docs/architecture.md" in pages()


@pytest.mark.parametrize("page", pages())
def test_every_command_names_its_interpreter(page):
    for line, block, _ in read_blocks(page):
        for words in commands(block):
            # `export NAME=$(...)` and the like run no interpreter.
            program = words[0] if words[0] != "export" else None
            assert program not in BARE, f"{page} line {line}: {' '.join(words)}"


def test_the_readme_begins_with_the_set_up_commands():
    blocks = read_blocks("README.md")
    # The set-up commands are the blocks left out as such; the rest run.
    assert [block.strip() for _, block, reason in blocks[:2]] == ["bash scripts/install", "bash scripts/test"]
    assert all(reason for _, _, reason in blocks[:2])
    assert any(reason is None for _, _, reason in blocks)


@pytest.mark.parametrize("args, found", [
    (["```sh", "a", "```"], [(1, "a\n", None)]),
    (["<!-- not run by tests/test_readme_commands.py: long -->", "```sh", "a", "b", "```", "```sh", "c", "```"],
     [(2, "a\nb\n", "long"), (6, "c\n", None)]),
    # Other blocks and a comment that is not the line before are not read.
    (["```python", "x", "```", "<!-- not run by tests/test_readme_commands.py: far -->", "", "```sh", "c", "```"],
     [(6, "c\n", None)]),
])
def test_blocks_and_their_markers_are_read(args, found):
    assert shell_blocks("\n".join(args)) == found


def test_files_to_save_are_read():
    text = "```python\n# a/b.py: a program\nx = 1\n```\n```python\nimport b\n```\n```python\n# note: c.py\n```\n"
    assert saved_files(text) == {"a/b.py": "# a/b.py: a program\nx = 1\n"}
    # The README's simulator and training code are found, each in the directory it names.
    assert {"coin/coin.py", "coin/coin_async.py", "coin/drive.py"} <= set(read_saved_files())


@pytest.mark.parametrize("block, uses", [
    ("export DOCKER_HOST=$(scripts/docker-engine start)\n.venv/bin/python examples/docker_run.py\n", True),
    ("docker build -t my-sim:latest my-sim\n", True),
    (".venv/bin/python tests/docker_images.py --help\n", False),
    (".venv/bin/python examples/main_job.py\n", False),
])
def test_blocks_that_use_the_engine_are_told_apart(block, uses):
    assert uses_the_engine(block) is uses


@pytest.fixture(scope="module")
def fresh_checkout():
    """A copy of the checkout made of links to its files, with a `.venv` of
    the package's wheel and its run-time dependencies only."""
    wheels = recipe_wheels()
    saved = read_saved_files()
    made_here = {".venv", ".git", "my-sim"} | {path.split("/")[0] for path in saved}
    with tempfile.TemporaryDirectory(prefix="qvx-readme-") as top:
        checkout = os.path.join(top, "checkout")
        os.mkdir(checkout)
        for name in os.listdir(ROOT):
            if name not in made_here:
                os.symlink(os.path.join(ROOT, name), os.path.join(checkout, name))
        for path, text in saved.items():
            os.makedirs(os.path.dirname(os.path.join(checkout, path)), exist_ok=True)
            with open(os.path.join(checkout, path), "w", encoding="utf-8") as f:
                f.write(text)
        venv = os.path.join(checkout, ".venv")
        subprocess.run([sys.executable, "-m", "venv", venv], check=True, timeout=300)
        subprocess.run([os.path.join(venv, "bin", "python"), "-m", "pip", "install", "-q", "--no-index",
                        "--find-links", wheels, "quillavex_core"], check=True, timeout=600)
        yield checkout


def run_block(checkout, block, timeout):
    """Runs the block in a session of its own: whatever it leaves running (a
    simulator it started in the background, when a command after it failed)
    is killed with it."""
    env = {"HOME": os.environ.get("HOME", "/root"), "PATH": FRESH_PATH,
           "DOCKER_ENGINE_DIR": os.path.join(ROOT, "build", "docker-engine")}
    with subprocess.Popen(["env", "-i", *(f"{k}={v}" for k, v in env.items()), "bash", "-e", "-c", block],
                          cwd=checkout, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          start_new_session=True) as shell:
        try:
            out, err = shell.communicate(timeout=timeout)
        finally:
            try:
                os.killpg(shell.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    return subprocess.CompletedProcess(shell.args, shell.returncode, out, err)


def uses_the_engine(block):
    """Whether a block talks to a Docker Engine: it starts the private one
    or runs the `docker` CLI (a helper's `--help` does not)."""
    return "docker-engine" in block or re.search(r"(^|\s)docker\s", block) is not None


def docker_engine_of_the_suite():
    """Skips (fails in CI) unless the suite's engine is the checkout's, which
    the pages' `scripts/docker-engine start` hands out."""
    own = subprocess.run([os.path.join(ROOT, "scripts", "docker-engine"), "host"], capture_output=True, text=True,
                         timeout=60).stdout.strip()
    require_service(os.environ.get("DOCKER_HOST") == own,
                    f"the pages' Docker blocks use the checkout's engine ({own}); DOCKER_HOST is "
                    f"{os.environ.get('DOCKER_HOST')!r}: start it with scripts/docker-engine")


# What a block that runs a program must print (stdout lines), by program.
EXPECTED = {
    "examples/local_run.py": [r"episode 4 +: return .*", r"simulator stopped +: exit status 0"],
    "examples/main_job.py": [r"steps per second +: \d+ \(300 steps in .*"],
    "examples/docker_run.py": [r"episode 12 +: return .*", r"simulators left +: 0"],
}

# What a program prints as its page says it, in backticks ("N" a number):
# (program, page, the words, stdout or stderr). A log line on stderr ends
# with the words.
SAYS = [
    ("coin/coin.py", "README.md", "`Listening on 127.0.0.1:1337.`", "stderr"),
    ("coin/drive.py", "README.md", "`10 episodes, 100 steps, reward N`", "stdout"),
]


def said(words):
    """The lines that `words` stand for, as a pattern."""
    return re.sub(r"\bN\b", r"\\d+", re.escape(words.strip("`")))


def prints_as_said(program, done):
    """The words the pages say `program` prints, each checked against what it printed."""
    for name, page, words, stream in SAYS:
        if name != program:
            continue
        with open(os.path.join(ROOT, page), encoding="utf-8") as f:
            assert words in f.read(), f"{page} no longer says {words}"
        printed = done.stdout if stream == "stdout" else done.stderr
        line = f"^{said(words)}$" if stream == "stdout" else f"^(.*: )?{said(words)}$"
        assert re.search(line, printed, re.M), f"{program}: no {stream} line {words}\n{printed}"


@pytest.mark.parametrize("block", [b for b in all_blocks() if b[3] is None], ids=block_id)
def test_the_block_runs_as_written_in_a_fresh_shell(block, fresh_checkout):
    page, line, text, _ = block
    never = [command for command in NEVER_RUN if command in text]
    assert not never, f"{page} line {line}: a block with {never} needs the marker that leaves it out"
    if uses_the_engine(text):
        docker_engine_of_the_suite()
    done = run_block(fresh_checkout, text, timeout=800)
    assert done.returncode == 0, f"{page} line {line}:\n{text}\n{done.stdout[-3000:]}\n{done.stderr[-5000:]}"
    assert "Traceback" not in done.stderr, done.stderr[-5000:]
    for program, outputs in EXPECTED.items():
        if program in text:
            for output in outputs:
                assert re.search(f"^{output}$", done.stdout, re.M), f"{program}: no line {output!r}\n{done.stdout}"
    for program in {says[0] for says in SAYS}:
        if program in text:
            prints_as_said(program, done)


def test_the_readme_runs_the_simulator_and_then_the_training_code():
    serve_and_drive = [text for page, _, text, reason in all_blocks()
                       if page == "README.md" and reason is None and "coin/drive.py" in text]
    assert [commands(text) for text in serve_and_drive] == [
        [[".venv/bin/python", "coin/coin.py", "&"], [".venv/bin/python", "coin/drive.py"], ["kill", "$!"]]]


@pytest.mark.parametrize("server", ["coin/coin.py", "coin/coin_async.py"])
@pytest.mark.parametrize("sig", ["TERM", "INT"])
def test_the_coin_simulators_serve_the_training_code_and_end_on_a_signal(server, sig, fresh_checkout):
    """Both runners of the README serve `drive.py`, and end with status 0 on
    SIGINT and SIGTERM (`wait` gives the simulator's status)."""
    block = f".venv/bin/python {server} &\n.venv/bin/python coin/drive.py\nkill -{sig} $!\nwait $!\n"
    done = run_block(fresh_checkout, block, timeout=300)
    assert done.returncode == 0, f"{block}\n{done.stdout[-3000:]}\n{done.stderr[-5000:]}"
    assert "Traceback" not in done.stderr and "RuntimeWarning" not in done.stderr, done.stderr[-5000:]
    prints_as_said("coin/coin.py", done)
    prints_as_said("coin/drive.py", done)
