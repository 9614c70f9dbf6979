"""Deep chains through the package's C++ frames end as the same code written
in Python does: a wrapper of a wrapper of ... (the call timer, the exception
trap) and a form nested inside a form (skill pairs, concerted skills, read
and written) raise RecursionError at the interpreter's default recursion
limit, and a chain within the limit still works. Each case runs in a fresh
interpreter, so a crash shows as a signal instead of ending the test run."""
import os
import signal
import textwrap

import pytest

from conftest import run_python

# The scripts import the tests' shared parts as well as the package.
SCRIPT_PATH = os.pathsep.join(
    filter(None, [os.path.dirname(os.path.abspath(__file__)), os.environ.get("PYTHONPATH")]))

# The depths users reached: the C stack overflowed long before them.
DEEP = {"trap_exception": 30_000}

# A concerted skill of one member, for the concerted forms' scripts; its coach
# is the skill tests' stand-in (the scripts see the tests' folder).
CONCERTED_PARTS = """
        from conftest_skill import QuietCoach
        from quillavex_core.agent.controller import Controller
        from quillavex_core.agent.skill.concerted_skill import ConcertedSkill
        from quillavex_core.agent.skill.skill import Skill

        class Walk(Controller):
            pass

        class Team(QuietCoach):
            pass

"""

# Every script builds its chain of `depth` levels and prints what calling
# through it gave: "ok <result>" or the error's type name. The default
# recursion limit is left as it is.
SCRIPTS = {
    "timer": """
        from quillavex_core.utils.timer import timer

        def leaf():
            return "leaf"

        f = leaf
        for _ in range(depth):
            f = timer()(f)
        outcome(f)
    """,
    "trap_exception": """
        from quillavex_core.decorators.trap_exception import trap_exception

        class Worker:
            pass  # no handler: a trapped error goes back to the caller

        def run(self):
            return "leaf"

        for _ in range(depth):
            run = trap_exception()(run)
        Worker.run = run
        outcome(Worker().run)
    """,
    "pair form read": """
        from quillavex_core.agent.skill.skill_pair import SkillPair
        from quillavex_core.agent.skill.skill import Skill
        from quillavex_core.agent.controller import Controller

        class Walk(Controller):
            pass

        leaf = Skill("a", Walk).to_json()
        form = [leaf, leaf]
        for _ in range(depth):
            form = [form, leaf]
        outcome(lambda: SkillPair.from_json(form).name[:10])
    """,
    "pair form written": """
        from quillavex_core.agent.skill.skill_pair import SkillPair
        from quillavex_core.agent.skill.skill import Skill
        from quillavex_core.agent.controller import Controller

        class Walk(Controller):
            pass

        a = Skill("a", Walk)
        pair = SkillPair(a, a)
        for _ in range(depth):
            pair = SkillPair(pair, a)
        outcome(lambda: len(pair.to_json()))
    """,
    "concerted form read": CONCERTED_PARTS + """
        form = ConcertedSkill("t", Team, [Skill("a", Walk)]).to_json()
        for _ in range(depth):
            form = dict(form, concerted_skills=[form])
        outcome(lambda: ConcertedSkill.from_json(form).name)
    """,
    "concerted form written": CONCERTED_PARTS + """
        team = ConcertedSkill("t", Team, [Skill("a", Walk)])
        for _ in range(depth):
            team = ConcertedSkill("t", Team, [team])
        outcome(lambda: len(team.to_json()))
    """,
}

PRELUDE = """
    depth = DEPTH

    def outcome(call):
        try:
            print("ok", call(), flush=True)
        except Exception as e:
            # The depth error itself, or an operation's own error raised
            # while handling it (a class record that could not be read).
            chain = [e]
            while chain[-1].__context__ is not None:
                chain.append(chain[-1].__context__)
            print(*sorted({type(c).__name__ for c in chain if isinstance(c, RecursionError)}) or [repr(e)],
                  flush=True)
        # The interpreter is still usable after the error.
        print("after", sum(range(10)), flush=True)
"""


def run_chain(kind, depth):
    code = textwrap.dedent(PRELUDE.replace("DEPTH", str(depth))) + textwrap.dedent(SCRIPTS[kind])
    return run_python(code, timeout=300, env={"PYTHONPATH": SCRIPT_PATH})


def assert_no_signal(proc):
    if proc.returncode < 0:
        raise AssertionError(f"killed by {signal.Signals(-proc.returncode).name}\n{proc.stderr[-3000:]}")


@pytest.mark.parametrize("kind", sorted(SCRIPTS))
def test_a_deep_chain_raises_recursion_error(kind):
    proc = run_chain(kind, DEEP.get(kind, 10_000))
    assert_no_signal(proc)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.splitlines() == ["RecursionError", "after 45"], proc.stderr[-3000:]


@pytest.mark.parametrize("kind", sorted(SCRIPTS))
def test_a_chain_within_the_limit_still_works(kind):
    # A few levels below what a Python chain of the same shape could take.
    proc = run_chain(kind, 40)
    assert_no_signal(proc)
    assert proc.returncode == 0, proc.stderr[-3000:]
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("ok ") and lines[1] == "after 45", proc.stdout + proc.stderr[-3000:]
