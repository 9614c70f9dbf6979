"""SimLink across a fork. A child forked while another thread of its parent
is inside a client call cannot use gRPC safely: it says so once, naming the
start methods that are safe, before its first client opens a channel (or at
the fork itself when gRPC's own fork handler, which may hang there, runs
next). A child forked with no call in flight elsewhere says nothing.

Each case is a fresh interpreter that forks with os.fork, as
multiprocessing's `fork` start method does. The in-flight call is a step
whose stub blocks; the children's clients find no channel (the channel
utilities are a stand-in), so no simulator is needed. Forks of real workers
beside a served simulator are measured by bench/fork_bench.py."""
import json

import pytest

from test_child_processes import served  # noqa: F401

PROGRAM = '''
import json, os, sys, threading
from fork_child import wait_child
from quillavex_core.grpc.client import sim_link

where = sys.argv[1]


class Logger:
    def __init__(self):
        self.warnings = []

    def warning(self, text):
        self.warnings.append(text)

    def debug(self, text):
        pass


class NoChannel:
    def open_channel(self, address, timeout):
        raise ConnectionError("no simulator here")


sim_link.logger = Logger()


def clients_say():
    """The warnings said at the fork, and by two clients made afterwards."""
    at_fork = list(sim_link.logger.warnings)
    sim_link.grpc_util = NoChannel()
    for i in range(2):
        link = sim_link.SimLink("run", f"sim-{i}", "env", "127.0.0.1:1", {}, init_client=False)
        try:
            link.init_client()
        except ConnectionError:
            pass
    return {"at_fork": at_fork, "all": sim_link.logger.warnings}


def fork_and_report(child_work):
    """Forks; the child sends what child_work() gives; returns it."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        os.write(write, json.dumps(child_work()).encode())
        os._exit(0)
    os.close(write)
    status = wait_child(pid)
    with os.fdopen(read) as f:
        text = f.read()
    assert status == 0, (status, text)
    return json.loads(text)


entered, release = threading.Event(), threading.Event()
result = []


class Stub:
    def Step(self, request):
        entered.set()
        if where == "forking thread":
            result.append(fork_and_report(clients_say))
        else:
            release.wait(60)
        raise ConnectionError("the call ends here")


def step():
    link = sim_link.SimLink("run", "sim-parent", "env", "127.0.0.1:1", {}, init_client=False)
    link.client = Stub()
    try:
        link.step(1)
    except ConnectionError:
        pass


thread = threading.Thread(target=step, daemon=True)
thread.start()
entered.wait(60)
if where == "no call":
    release.set()
    thread.join(60)
if where == "another thread":
    result.append(fork_and_report(clients_say))
elif where == "another thread, then a grandchild":
    result.append(fork_and_report(lambda: fork_and_report(clients_say)))
elif where == "no call":
    result.append(fork_and_report(clients_say))
release.set()
thread.join(60)
print(json.dumps(result[0]))
'''


@pytest.mark.parametrize("where, fork_support, said_at_fork, said", [
    # Another thread was inside a call at the fork: the first client says so.
    ("another thread", "false", 0, 1),
    # gRPC's own fork handler runs after the package's: said before it.
    ("another thread", "true", 1, 1),
    # The child of such a child inherits the same gRPC.
    ("another thread, then a grandchild", "false", 0, 1),
    # The call had ended before the fork.
    ("no call", "false", 0, 0),
    # Only the forking thread itself was inside a call.
    ("forking thread", "false", 0, 0),
])
def test_a_child_forked_amid_a_call_warns_once(python, where, fork_support, said_at_fork, said):
    proc = python(PROGRAM.replace("sys.argv[1]", repr(where)), env={"GRPC_ENABLE_FORK_SUPPORT": fork_support},
                  timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    warnings = json.loads(proc.stdout.strip().splitlines()[-1])
    assert len(warnings["at_fork"]) == said_at_fork, warnings
    assert len(warnings["all"]) == said, warnings
    for text in warnings["all"]:
        assert "forked while another thread" in text
        assert "'spawn' or 'forkserver'" in text


FORK_AFTER_DISCONNECT = '''
import json, os
from fork_child import wait_child
from quillavex_core.grpc.client.client import make

address = ADDRESS
# The threads of gRPC's core, by the names it gives them (15 characters kept).
GRPC_THREADS = {"event_engine", "lifeguard", "grpc_global_tim", "grpc_shutdown"}


def grpc_threads():
    names = set()
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                names.add(f.read().strip())
        except OSError:
            pass
    return sorted(names & GRPC_THREADS)


left = []
os.register_at_fork(after_in_parent=lambda: left.append(grpc_threads()))


def use(sim_id):
    client = make("run", sim_id, "point-reach", address, {"max_steps": 60})
    client.init()
    client.reset()
    client.step(1)
    client.disconnect()


outcomes = []
for i in range(5):
    use(f"sim-parent-{i}")
    pid = os.fork()
    if pid == 0:
        use(f"sim-child-{i}")
        os._exit(0)
    outcomes.append(wait_child(pid, timeout=60))
print(json.dumps({"outcomes": outcomes, "left": left}))
'''


@pytest.mark.parametrize("fork_support", ["false", "true"])
def test_workers_forked_right_after_a_disconnect_get_their_channels(python, served, fork_support):
    """As Gymnasium's vector environments do: the parent uses a client,
    disconnects it and forks at once. The fork waits until gRPC's core,
    which shuts down on threads of its own once its last channel is closed,
    has ended them; the child's own client then works."""
    proc = python(FORK_AFTER_DISCONNECT.replace("ADDRESS", repr(served)),
                  env={"GRPC_ENABLE_FORK_SUPPORT": fork_support}, timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    assert result["outcomes"] == [0] * 5, proc.stderr[-3000:]
    assert result["left"] == [[]] * 5, result
