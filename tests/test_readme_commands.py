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
    with tempfile.TemporaryDirectory(prefix="qvx-readme-") as top:
        checkout = os.path.join(top, "checkout")
        os.mkdir(checkout)
        for name in os.listdir(ROOT):
            if name not in (".venv", ".git", "my-sim"):
                os.symlink(os.path.join(ROOT, name), os.path.join(checkout, name))
        venv = os.path.join(checkout, ".venv")
        subprocess.run([sys.executable, "-m", "venv", venv], check=True, timeout=300)
        subprocess.run([os.path.join(venv, "bin", "python"), "-m", "pip", "install", "-q", "--no-index",
                        "--find-links", wheels, "quillavex_core"], check=True, timeout=600)
        yield checkout


def run_block(checkout, block, timeout):
    env = {"HOME": os.environ.get("HOME", "/root"), "PATH": FRESH_PATH,
           "DOCKER_ENGINE_DIR": os.path.join(ROOT, "build", "docker-engine")}
    return subprocess.run(["env", "-i", *(f"{k}={v}" for k, v in env.items()), "bash", "-e", "-c", block],
                          cwd=checkout, capture_output=True, text=True, timeout=timeout)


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
