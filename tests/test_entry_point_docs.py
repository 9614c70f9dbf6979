"""Every public entry point the user documentation (README.md and the docs/
pages) names carries its documentation: the classes, functions and methods
it names in backticks, found in the package as a user reaches them, say in
help() what they do (and the ones whose behaviour turns on a setting or a
bound, what that is); the operations of the classes a user subclasses each
have their own; and what some of them, and some pages, claim holds when run."""
import abc
import collections
import importlib
import inspect
import pkgutil
import pydoc
import re
from pathlib import Path

import grpc
import pytest

import quillavex_core
import quillavex_core.utils.grpc as grpc_util
from grpc_helpers import serve
from quillavex_core.grpc.server.server_quillavex import ServerQuillavex

ROOT = Path(__file__).resolve().parent.parent
# The pages a user reads. docs/architecture.md, the developers' page, names
# the package's internals as much as its entry points, and C++ helpers by the
# names of methods (`to_proto`): only the classes it names are read.
ARCHITECTURE = ROOT / "docs" / "architecture.md"
PAGES = [ROOT / "README.md"] + sorted(p for p in (ROOT / "docs").glob("*.md") if p != ARCHITECTURE)

# A span in backticks that may name an entry point: `Name`, `Name()`,
# `@name()`, `Class.method`, `instance.method(...)`, `a.b().c()`.
SPAN = re.compile(r"^@?([A-Za-z_]\w*)((?:\.[A-Za-z_]\w*)*)(\(.*\))?$")

# Named in backticks, but not an entry point that a user calls; each with
# why. (A path covers what lies below it.)
NOT_CALLED = {
    "grpc.server.sim_servicer.SimServicer":
        "the servicer's calls (`Make`, `Step`, ... name the protocol's calls), which gRPC makes",
    "config.runtime_settings.RuntimeSettings":
        "a pydantic model: its class text would become its JSON schema's description; its fields document it",
    "config.runtime_settings.RuntimeTargetConfig":
        "a pydantic model: its class text would become its JSON schema's description; its fields document it",
}


def package_index():
    """The package's public classes and functions by name, and the methods
    its classes define by name: {name: {path: object}} each (paths without
    the package's own prefix)."""
    top, methods = collections.defaultdict(dict), collections.defaultdict(dict)
    for info in pkgutil.walk_packages(quillavex_core.__path__, "quillavex_core."):
        if ".proto" in info.name:
            continue
        module = importlib.import_module(info.name)
        where = module.__name__[len("quillavex_core."):]
        for name, obj in vars(module).items():
            if name.startswith("_") or getattr(obj, "__module__", None) != module.__name__ or not callable(obj):
                continue
            top[name][f"{where}.{name}"] = obj
            if not inspect.isclass(obj):
                continue
            for attr, value in vars(obj).items():
                function = value.__func__ if isinstance(value, (staticmethod, classmethod)) else value
                if not attr.startswith("_") and callable(function) and not inspect.isclass(function):
                    methods[attr][f"{where}.{name}.{attr}"] = function
    return top, methods


def spans(pages):
    """The spans in backticks of the pages, outside their code blocks."""
    text = "\n".join(re.sub(r"```.*?```", "", page.read_text(encoding="utf-8"), flags=re.S) for page in pages)
    return re.findall(r"`([^`\n]+)`", text)


def readme_entry_points():
    """{path: object} of every entry point the pages name in backticks
    outside their code blocks: a class or function by its name, a class's
    method by `Class.method`, and a method named alone or after an instance
    (`step`, `client.step(...)`) wherever the package's classes define one
    of that name; and every class docs/architecture.md names."""
    top, methods = package_index()
    classes = {name: found for name, found in top.items() if any(inspect.isclass(o) for o in found.values())}
    named = {path: cls for span in spans([ARCHITECTURE]) for path, cls in classes.get(span, {}).items()
             if inspect.isclass(cls)}
    for span in spans(PAGES):
        match = SPAN.match(span)
        if not match:
            continue
        parts = [match.group(1)] + [p for p in match.group(2).split(".") if p]
        if parts[0] == "quillavex_core":
            continue  # a module
        if len(parts) == 1:
            named.update(top.get(parts[0], {}))
            named.update(methods.get(parts[0], {}))
        elif parts[0] in classes:
            for path, cls in classes[parts[0]].items():
                named[path] = cls
                member = inspect.getattr_static(cls, parts[1], None)
                member = member.__func__ if isinstance(member, (staticmethod, classmethod)) else member
                if callable(member) and not inspect.isclass(member):
                    named[f"{path}.{parts[1]}"] = member
        else:
            named.update(methods.get(parts[1], {}))
    return {path: obj for path, obj in named.items()
            if not any(path == skip or path.startswith(skip + ".") for skip in NOT_CALLED)}


ENTRY_POINTS = readme_entry_points()


def own_doc(obj):
    """The object's own documentation (a class's not taken from a base)."""
    doc = vars(obj).get("__doc__") if inspect.isclass(obj) else obj.__doc__
    return inspect.cleandoc(doc) if doc else ""


# Entry points the reading must find: pages reworded so that the reading
# misses its names would otherwise leave them unchecked.
EXPECTED = {
    "runtime_frame.RuntimeFrame", "runtime_frame.RuntimeFrame.init", "sim.sim_pool.SimPool",
    "sim.sim_pool.SimPool.create", "sim.sim_pool.SimPool.create_with_client", "sim.sim_pool.SimPool.stop_all",
    "sim.sim_pool.SimPool.sim_stop", "grpc.client.sim_link.SimLink", "grpc.client.sim_link.SimLink.disconnect",
    "grpc.client.sim_link.SimLink.reset", "grpc.client.sim_link.SimLink.step",
    "grpc.client.sim_link.SimLink.action_space_sample", "grpc.client.sim_link.SimLink.set_scenario",
    "grpc.client.sim_link.SimLink.action_space_info", "grpc.server.server.Server", "grpc.server.server.Server.start",
    "grpc.server.server.Server.stop", "grpc.server.server_eventloop.ServerEventloop", "utils.grpc.open_channel",
    "agent.scenario.scenario.Scenario.process_value", "singletons.telemetry_sink.TelemetrySink.enable",
    "singletons.telemetry_sink.TelemetrySink.sink", "sim.sim_boxed.SimBoxed.print_logs", "utils.timer.timer",
    "utils.docker.sim_start", "exceptions.quillavex_grpc_exception.QuillavexGrpcException",
    "grpc.server.server_quillavex.ServerQuillavex", "agent.scenario.scenario.Scenario.sample",
    "grpc.server.server_phase.State",
} | {f"grpc.server.server_quillavex.ServerQuillavex.{name}" for name in (
    "Make", "ObservationSpaceInfo", "ActionSpaceInfo", "ActionSpaceSample", "Reset", "Step", "Close", "SetScenario",
    "GetScenario", "SetRenderMode", "GetRenderMode", "GetRender")}


@pytest.mark.parametrize("path", sorted(set(ENTRY_POINTS) | EXPECTED))
def test_every_entry_point_the_readme_names_is_documented(path):
    assert path in ENTRY_POINTS, "not found among the names the pages give in backticks"
    doc = own_doc(ENTRY_POINTS[path])
    assert len(doc.split()) >= 4, f"{path}: {doc!r}"


# What the documentation of an entry point must name: the hooks it
# installs, where its behaviour comes from, the bound it waits within.
NAMES = {
    "runtime_frame.RuntimeFrame": ["SIGINT", "SIGTERM", "_handle_signal_interrupt", "exit hook", "_cleanup", "atexit"],
    "grpc.server.server.Server": ["HISTORIAN_MONIKER_MQTT", "enable_historian", "historian_topic"],
    "grpc.server.server_eventloop.ServerEventloop": ["HISTORIAN_MONIKER_MQTT", "enable_historian"],
    "sim.sim_pool.SimPool.create": ["ready_attempts", "ready_pause", "Sim did not become ready"],
    "sim.sim_pool.SimPool.create_with_client": ["env_init", "Could not attach a client to the sim"],
    "sim.sim_pool.SimPool.stop_all": ["stop_all_timeout", "second"],
    "sim.sim_pool.SimPool.sim_stop": ["stop_all_timeout"],
    "singletons.telemetry_sink.TelemetrySink.enable": ["HISTORIAN_CONNECT_TIMEOUT", "ValueError"],
    "utils.grpc.open_channel": ["timeout", "grpc.FutureTimeoutError", "keep_open", "the closed channel is returned"],
    "grpc.client.sim_link.SimLink.step": ["QuillavexGrpcException"],
    "agent.scenario.scenario.Scenario.process_value": ["ValueError", "Space declaration is backwards", "262,144",
                                                       "two lists nested 500 deep", "compared, not refused"],
}


@pytest.mark.parametrize("path, names", list(NAMES.items()), ids=list(NAMES))
def test_an_entry_points_documentation_names_what_it_turns_on(path, names):
    doc = " ".join(own_doc(ENTRY_POINTS[path]).split())
    assert [name for name in names if name not in doc] == [], doc


def subclassed():
    """The classes a user subclasses, each with the operations a subclass
    supplies: (class, {name: the function the class defines})."""
    from quillavex_core.runtime_frame import RuntimeFrame

    return [(cls, {name: vars(cls)[name] for name in sorted(cls.__abstractmethods__ | extra)})
            for cls, extra in [(ServerQuillavex, set()), (RuntimeFrame, {"_cleanup"})]]


def help_text(obj):
    """What help(obj) shows, its words joined by single blanks."""
    return " ".join(word for word in pydoc.render_doc(obj, renderer=pydoc.plaintext).split() if word != "|")


def frame_refusal(function):
    """The message of the NotImplementedError of the frame's own body."""
    parameters = list(inspect.signature(function).parameters)[1:]
    with pytest.raises(NotImplementedError) as err:
        function(object(), *[None] * len(parameters))
    return str(err.value)


@pytest.mark.parametrize("cls, operations", subclassed(), ids=lambda v: getattr(v, "__name__", ""))
def test_each_operation_a_subclass_supplies_has_its_own_documentation(cls, operations):
    assert len(operations) == {"ServerQuillavex": 12, "RuntimeFrame": 12}[cls.__name__]
    # The class's own text, not abc.ABC's, shows in help() and names every operation.
    assert own_doc(cls) and inspect.getdoc(cls) == own_doc(cls) != inspect.getdoc(abc.ABC)
    shown = help_text(cls)
    assert " ".join(own_doc(cls).split()[:20]) in shown
    docs = {}
    for name, function in operations.items():
        doc = own_doc(function)
        assert len(doc.split()) >= 25, f"{name}: {doc!r}"
        assert inspect.getdoc(getattr(cls, name)) == doc
        # help() shows each operation's text on its own, and the public ones' in the class's.
        assert name.startswith("_") or " ".join(doc.split()) in shown, name
        assert " ".join(doc.split()) in help_text(function)
        # It names what the operation receives, and says what it gives back.
        for parameter in list(inspect.signature(function).parameters)[1:]:
            assert f"`{parameter}`" in doc, (name, parameter)
        docs[name] = doc
    assert len(set(docs.values())) == len(docs), "operations share a text"
    if cls.__name__ == "ServerQuillavex":
        for name, doc in docs.items():
            assert "Called" in doc and ("Returns" in doc or "returns" in doc) and "An Exception raised here" in doc, name
    else:
        for name, function in operations.items():
            assert f'NotImplementedError "{frame_refusal(function)}"' in " ".join(docs[name].split()), name


class BareStep(ServerQuillavex):
    def Step(self, action):
        return None


def test_a_simulators_method_without_text_shows_the_interfaces_text():
    assert inspect.getdoc(BareStep.Step) == own_doc(ServerQuillavex.Step)
    assert " ".join(own_doc(ServerQuillavex.Step).split()) in help_text(BareStep.Step)


def test_what_state_returns_has_named_fields():
    """A named tuple: the client's `state()` unpacks as a plain 5-tuple, and
    its fields have names and texts."""
    import pickle

    from quillavex_core.grpc.client.sim_link import SimLink, Transition

    record = Transition(1, 2, 3.0, 4, 5)
    assert isinstance(record, tuple) and record == (1, 2, 3.0, 4, 5) and Transition._fields == (
        "s", "a", "r", "s_next", "a_next")
    assert pickle.loads(pickle.dumps(record)) == record and type(pickle.loads(pickle.dumps(record))) is Transition
    assert (Transition.__module__, Transition.__qualname__) == ("quillavex_core.grpc.client.sim_link", "Transition")
    assert all(len(getattr(Transition, field).__doc__.split()) >= 5 for field in Transition._fields)
    assert "Transition" in own_doc(SimLink.state) and all(f"{field}:" in own_doc(SimLink.state)
                                                          for field in ("s_next", "a_next", "r", "s, a"))


def nested(leaf, depth):
    for _ in range(depth):
        leaf = [leaf]
    return leaf


def closed_probe_channel():
    """open_channel with keep_open False: the channel it returns is closed."""
    with serve(lambda request, context: b"pong") as address:
        channel = grpc_util.open_channel(address, 5, keep_open=False)
    assert isinstance(channel, grpc.Channel)
    with pytest.raises(ValueError, match="closed channel"):
        channel.unary_unary("/qvx.test.Probe/Call")(b"", timeout=1)


def nested_lists_compared():
    """Two lists nested 500 deep cost more than twice what they hold to
    compare, but less than the floor: they are compared (a backwards pair
    is found backwards), not refused with ValueError."""
    from quillavex_core.agent.scenario.scenario import Scenario

    with pytest.raises(Exception, match="Space declaration is backwards") as err:
        Scenario.process_value([nested(1, 500), nested(0, 500)])
    assert type(err.value) is Exception


# What an entry point's documentation says, run: (path, the words, the run).
CLAIMS = [
    ("utils.grpc.open_channel", "with `keep_open` False (a probe) closed: the closed channel is returned",
     closed_probe_channel),
    ("agent.scenario.scenario.Scenario.process_value",
     "two lists nested 500 deep (about 126,000 comparisons) are compared, not refused", nested_lists_compared),
]


@pytest.mark.parametrize("path, words, run", CLAIMS, ids=[f"{c[0]}: {c[2].__name__}" for c in CLAIMS])
def test_what_the_documentation_claims_holds(path, words, run):
    assert words in " ".join(own_doc(ENTRY_POINTS[path]).split())
    run()


def too_large_a_space():
    """A MultiBinary space of one element more than a message may hold, read."""
    from conftest import multi_binary
    from quillavex_core.utils.deserializer import Deserializer

    Deserializer.deserialize(multi_binary(2 ** 22 + 1))


class HugeActionSpace:
    """A simulator whose action space holds one element more than a message may."""

    def Make(self, env_id, env_init):
        return None

    def ActionSpaceInfo(self):
        import gymnasium

        return gymnasium.spaces.MultiBinary(2 ** 22 + 1)

    def Close(self):
        pass


def too_large_a_space_for_init():
    """A client's `init` against HugeActionSpace, served."""
    import threading

    from conftest_sim import free_port
    from quillavex_core.grpc.client.sim_link import SimLink
    from quillavex_core.grpc.server.server import Server

    port = free_port()
    server = Server(HugeActionSpace, "127.0.0.1", port)
    thread = threading.Thread(target=server.start, daemon=True)
    thread.start()
    try:
        client = SimLink("run", "sim", "huge", f"127.0.0.1:{port}", None)
        try:
            client.init()
        finally:
            client.disconnect()
    finally:
        server.stop()
        thread.join(30)


# The errors a page gives word for word, in backticks: (page, the error's
# class, how its text begins, what raises it). Every place the page gives it
# must give the same words, and they must be the raised error's text.
PAGE_ERRORS = [
    ("docs/wire-format.md", Exception, "[Deserializer] Space too large", too_large_a_space),
    ("docs/wire-format.md", Exception, "[Deserializer] Space too large", too_large_a_space_for_init),
]


@pytest.mark.parametrize("page, error, begins, run", PAGE_ERRORS, ids=[e[3].__name__ for e in PAGE_ERRORS])
def test_an_error_raises_as_the_page_gives_it(page, error, begins, run):
    given = [span for span in spans([ROOT / page]) if span.startswith(begins)]
    assert len(given) >= 2 and len(set(given)) == 1, given  # its table and its text
    with pytest.raises(Exception) as err:
        run()
    assert type(err.value) is error and str(err.value) == given[0]
