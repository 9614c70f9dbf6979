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


# ---------------------------------------------------------------------------
# Under a raised recursion limit
# ---------------------------------------------------------------------------
#
# The interpreter's check counts levels, not bytes: under a recursion limit
# far above what the native stack holds (and on 3.11+, where Python calls
# take no C stack, such limits are common), the package's levels stop at the
# thread's stack floor instead, in the main thread, in a thread, and in a
# thread with a small stack alike. Protobuf, which recurses over a message
# without a limit of its own, is never handed a message deeper than it can
# follow. Every script runs its case in the three places and prints where it
# ran and how it ended.

NATIVE_PRELUDE = """
    import sys
    import threading

    sys.setrecursionlimit(200_000)

    def outcome(place, call):
        try:
            call()
            print(place, "result", flush=True)
        except RecursionError as e:
            ok = str(e).startswith("maximum recursion depth exceeded")
            print(place, "RecursionError" if ok else repr(e), flush=True)

    def everywhere(call):
        outcome("main", call)
        for place, size in (("thread", 0), ("small thread", 256 * 1024)):
            threading.stack_size(size)
            t = threading.Thread(target=outcome, args=(place, call))
            t.start()
            t.join()
        threading.stack_size(0)
        print("after", sum(range(10)), flush=True)

    from quillavex_core.proto.quillavex.v1 import main_pb2 as proto
    from quillavex_core.utils.deserializer import Deserializer
    from quillavex_core.utils.serializer import Serializer
"""

# Each case, and whether it may also end in a result.
NATIVE_SCRIPTS = {
    "encode a dict nested 20,000 deep": ("""
        value = {}
        for _ in range(20_000):
            value = {"k": value}
        everywhere(lambda: Serializer.serialize(value))
    """, True),
    # A message built in the process, nested through each kind of field
    # that holds messages: a DataType's tuple, map and space, a Space's
    # wrapper, tuple, dict and constant (back into a DataType).
    **{f"decode {kind} nested 50,000 deep": (f"""
        root = proto.DataType()
        cur = {start}
        for _ in range(50_000):
            cur = {step}
        cur.{leaf}
        everywhere(lambda: Deserializer.deserialize(root))
    """, False) for kind, start, step, leaf in [
        ("tuples", "root", "cur.tuple.values.add()", "int32 = 1"),
        ("maps", "root", 'cur.map.values["k"]', "int32 = 1"),
        ("wrapped spaces", "root.space", "cur.space", "discrete.n = 2"),
        ("space tuples", "root.space", "cur.tuple.spaces.add()", "discrete.n = 2"),
        ("space dicts", "root.space", 'cur.dict.spaces["k"]', "discrete.n = 2"),
        ("space constants", "root", "cur.space.constant.constant", "int32 = 1"),
    ]},
    # Within what protobuf serializes at all: the decoder's own walk of the
    # wire form finishes where the stack holds it and stops where not.
    **{f"decode {kind} nested 20,000 deep": (f"""
        root = proto.DataType()
        cur = root
        for _ in range(20_000):
            cur = {step}
        cur.int32 = 1
        everywhere(lambda: Deserializer.deserialize(root))
    """, True) for kind, step in [("tuples", "cur.tuple.values.add()"), ("maps", 'cur.map.values["k"]')]},
    # The same through a class put in the decoder's place, which is handed
    # every nested element as a message.
    **{f"decode {kind} nested 20,000 deep through a replaced class": (f"""
        from quillavex_core.utils import deserializer as deserializer_module

        class Replaced(Deserializer):
            @staticmethod
            def deserialize(data):
                return Deserializer.deserialize(data)

        deserializer_module.Deserializer = Replaced
        root = proto.DataType()
        cur = root
        for _ in range(20_000):
            cur = {step}
        cur.int32 = 1
        everywhere(lambda: Replaced.deserialize(root))
    """, True) for kind, step in [("tuples", "cur.tuple.values.add()"), ("maps", 'cur.map.values["k"]')]},
    "encode a to_proto result nested 50,000 deep": ("""
        class Deep:
            def to_proto(self):
                return msg

        msg = proto.DataType()
        cur = msg
        for _ in range(50_000):
            cur = cur.tuple.values.add()
        everywhere(lambda: Serializer.serialize((Deep(),)))
    """, False),
    "call a chain of 30,000 wrappers": ("""
        from quillavex_core.utils.timer import timer

        def leaf():
            return "leaf"

        f = leaf
        for _ in range(30_000):
            f = timer()(f)
        everywhere(f)
    """, True),
}

PLACES = ["main", "thread", "small thread"]


def run_native(code):
    code = textwrap.dedent(NATIVE_PRELUDE) + textwrap.dedent(code)
    return run_python(code, timeout=300, env={"PYTHONPATH": SCRIPT_PATH})


@pytest.mark.parametrize("kind", sorted(NATIVE_SCRIPTS))
def test_deep_levels_under_a_raised_limit_end_in_recursion_error(kind):
    code, may_finish = NATIVE_SCRIPTS[kind]
    proc = run_native(code)
    assert_no_signal(proc)
    assert proc.returncode == 0, proc.stderr[-3000:]
    lines = proc.stdout.splitlines()
    assert [line.split(" ")[:-1] for line in lines[:3]] == [p.split(" ") for p in PLACES], proc.stdout
    allowed = {"RecursionError", "result"} if may_finish else {"RecursionError"}
    assert {line.rsplit(" ", 1)[1] for line in lines[:3]} <= allowed, proc.stdout
    assert lines[3:] == ["after 45"], proc.stdout


def test_a_small_stack_still_takes_ordinary_nesting():
    # The floor keeps a margin, but a thread with a small stack still has
    # room for values nested as deep as observations and forms are.
    proc = run_native("""
        value = "leaf"
        for i in range(40):
            value = {"k": (value, i)} if i % 2 else (value, [i])

        def round_trip():
            back = Deserializer.deserialize(Serializer.serialize(value))
            # Lists come back as arrays, which encode as the lists did.
            assert Serializer.serialize(back) == Serializer.serialize(value)

        everywhere(round_trip)
    """)
    assert_no_signal(proc)
    assert proc.stdout.splitlines() == [f"{p} result" for p in PLACES] + ["after 45"], proc.stderr[-3000:]


# ---------------------------------------------------------------------------
# Python code run by the collector while a decode is under way
# ---------------------------------------------------------------------------
#
# The decoder has protobuf serialize a message built in the process on a
# stack of its own, deeper than a thread's. Protobuf's error for a message
# it cannot serialize (more than 65535 levels) allocates objects there, and
# under gc.set_threshold(1) every allocation may start a collection, with
# its gc.callbacks. A package call made from such a callback, under a
# recursion limit far above what any stack holds, stops with RecursionError
# at the floor of the thread's own stack, wherever the collection ran.

COLLECTOR_DURING_DECODE = """
    import gc
    import sys

    sys.setrecursionlimit(10**6)

    from quillavex_core.proto.quillavex.v1 import main_pb2 as proto
    from quillavex_core.utils.deserializer import Deserializer
    from quillavex_core.utils.serializer import Serializer

    # Deeper than 64 MiB of the encoder's levels.
    value = {}
    for _ in range(200_000):
        value = {"k": value}

    root = proto.DataType()
    cur = root
    for _ in range(70_000):
        cur = cur.tuple.values.add()
    cur.int32 = 1

    seen = []
    armed = False

    def callback(phase, info):
        # The first few collections of the decode each make the call.
        if phase == "start" and armed and len(seen) < 3:
            try:
                Serializer.serialize(value)
                seen.append("result")
            except RecursionError:
                seen.append("RecursionError")

    gc.callbacks.append(callback)
    # A young collection at every allocation; the old generations, which
    # hold the big value and message, are left alone.
    gc.set_threshold(1, 10**6, 10**6)
    armed = True
    try:
        Deserializer.deserialize(root)
        print("decoded", flush=True)
    except RecursionError:
        print("RecursionError", flush=True)
    armed = False
    gc.set_threshold(700, 10, 10)
    print(*seen, flush=True)
"""


def test_a_collection_during_a_decode_runs_no_package_call_past_the_stack_floor():
    # Five fresh interpreters: each one's collections fall where they fall.
    for _ in range(5):
        proc = run_python(COLLECTOR_DURING_DECODE, timeout=300, env={"PYTHONPATH": SCRIPT_PATH})
        assert_no_signal(proc)
        assert proc.returncode == 0, proc.stderr[-3000:]
        decoded, calls = proc.stdout.splitlines()
        assert decoded == "RecursionError"
        # The callback did run during the decode, and its call stopped.
        assert calls.split() and set(calls.split()) == {"RecursionError"}, proc.stdout


# ---------------------------------------------------------------------------
# The deep stack across a fork
# ---------------------------------------------------------------------------
#
# One deep stack serves a module (here the test probe's copy of the support
# library). A child forked while another thread was on it has no such
# thread, and gets the stack; a child forked from the stack itself is still
# on it, and does not. The probe runs Python code on the stack, which its
# real users never do, to be on it at the fork.

FORK_WITH_THE_STACK_HELD = """
    import os
    import threading

    import qvx_test_probe as probe
    from fork_child import wait_child

    def child(report):
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            os.write(w, repr(report()).encode())
            os._exit(0)
        os.close(w)
        status = wait_child(pid)
        with os.fdopen(r) as f:
            return f.read() if status == 0 else f"child ended with {status}"

    if WHERE == "another thread":
        entered, release = threading.Event(), threading.Event()

        def hold():
            entered.set()
            release.wait()
            return "held"

        held = []
        t = threading.Thread(target=lambda: held.append(probe.on_deep_stack(hold)))
        t.start()
        entered.wait()
        print("parent while held", probe.on_deep_stack(lambda: 1), flush=True)
        print("child", child(lambda: probe.on_deep_stack(lambda: 2)), flush=True)
        release.set()
        t.join()
        print("holder", held[0], flush=True)
    else:
        print("child", probe.on_deep_stack(lambda: child(lambda: probe.on_deep_stack(lambda: 2)))[1], flush=True)
    print("parent after", probe.on_deep_stack(lambda: 3), flush=True)
"""


@pytest.mark.parametrize("where, expected", [
    ("another thread", ["parent while held (False, None)", "child (True, 2)", "holder (True, 'held')",
                        "parent after (True, 3)"]),
    ("the forking thread", ["child (False, None)", "parent after (True, 3)"]),
])
def test_a_forked_child_gets_the_deep_stack_unless_it_is_on_it(where, expected):
    code = f"WHERE = {where!r}\n" + textwrap.dedent(FORK_WITH_THE_STACK_HELD)
    proc = run_python(code, timeout=120, env={"PYTHONPATH": SCRIPT_PATH})
    assert_no_signal(proc)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.splitlines() == expected, proc.stdout + proc.stderr[-3000:]


# ---------------------------------------------------------------------------
# Decoding through a replaced class
# ---------------------------------------------------------------------------
#
# While the decoder's class is replaced in its module (a subclass whose
# `deserialize` counts its calls) or one of its value operations is replaced
# on the class, every nested element is handed to the replacement: tuples
# and maps decode as deep as through the package's own class, at the
# interpreter's default recursion limit.

REPLACED = {
    "subclass in the module": """
        class Counting(Deserializer):
            @staticmethod
            def deserialize(data):
                calls.append(1)
                return Deserializer.deserialize(data)

        deserializer_module.Deserializer = Counting
    """,
    "deserialize_datatype on the class": """
        original = Deserializer.deserialize_datatype

        def counting(data):
            calls.append(1)
            return original(data)

        Deserializer.deserialize_datatype = staticmethod(counting)
    """,
}

THROUGH_REPLACED = """
    from quillavex_core.proto.quillavex.v1 import main_pb2 as proto
    from quillavex_core.utils import deserializer as deserializer_module
    from quillavex_core.utils.deserializer import Deserializer

    calls = []
    REPLACE
    root = proto.DataType()
    cur = root
    for _ in range(400):
        cur = STEP
    cur.int32 = 7
    value = deserializer_module.Deserializer.deserialize(root)
    for _ in range(400):
        UNWRAP
    print(value, len(calls), flush=True)
"""

NESTINGS = {"tuples": ("cur.tuple.values.add()", "(value,) = value"),
            "maps": ('cur.map.values["k"]', 'value = value["k"]')}


@pytest.mark.parametrize("nesting", sorted(NESTINGS))
@pytest.mark.parametrize("replaced", sorted(REPLACED))
def test_a_replaced_class_decodes_400_levels(replaced, nesting):
    step, unwrap = NESTINGS[nesting]
    code = (textwrap.dedent(THROUGH_REPLACED).replace("REPLACE", textwrap.dedent(REPLACED[replaced]))
            .replace("STEP", step).replace("UNWRAP", unwrap))
    proc = run_python(code, timeout=120, env={"PYTHONPATH": SCRIPT_PATH})
    assert_no_signal(proc)
    assert proc.returncode == 0, proc.stderr[-3000:]
    # The value, and one call of the replacement for each level and the leaf.
    assert proc.stdout.split() == ["7", "401"], proc.stderr[-3000:]
