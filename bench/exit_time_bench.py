"""How long a program takes to end after its last line, on a loaded core.

    PYTHONPATH=. python bench/exit_time_bench.py [--runs 5] [--busy 20] [--cores 6,7] [--case pool ...]

Each run starts, for each case in turn, a program pinned to `--cores`
beside `--busy` busy loops pinned to the same cores (20 loops on 2 cores
give each runnable thread there about a tenth of a core, as a load of about
80 does on 8 cores), and times it from its last line to the process's end
(`end_s`), with the CPU time the process used in that span (`cpu_s`). The
cases:

- `pool`: builds a `SimPool` on the local target and ends as a program
  ends (`sys.exit`): the exit's hooks, then the interpreter's finalization.
- `modules`: imports the same third-party modules as `pool` (listed by a
  first program that builds the pool) and nothing of the package, and ends
  the same way: the finalization of those modules alone.
- `pool-exit`: `pool`, ending as the examples end: once the exit's hooks
  have run, `os._exit` (a hook registered first, so it runs last), which
  leaves out the interpreter's finalization.

`--busy 0` runs them on idle cores. With `--stacks S`, a run still going S
seconds after its last line has every thread's stack written to the
standard error output by `gdb -batch -ex "thread apply all bt"` (which holds
the process while it reads it: that run's times are longer).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

LAST = "last line"

POOL = """
from quillavex_core.config.runtime_settings import RuntimeTargetConfig
from quillavex_core.sim.sim_pool import SimPool

pool = SimPool(RuntimeTargetConfig.model_validate({"local": {"address": "127.0.0.1:1"}}))
"""

LIST_MODULES = POOL + """
import json, sys
print(json.dumps([m for m in sys.modules if m.split(".")[0] != "quillavex_core"]))
"""

MODULES = """
import importlib, json
for name in json.loads(%r):
    try:
        importlib.import_module(name)
    except Exception:
        pass
"""

PROGRAMS = {
    "pool": POOL,
    "modules": None,  # made from the pool's list of modules
    "pool-exit": "import atexit, os\natexit.register(os._exit, 0)\n" + POOL,
}


def cpu_seconds(pid):
    """The CPU time a running process has used so far (all its threads)."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pinned(cores):
    return lambda: os.sched_setaffinity(0, cores)


def run_once(code, cores, stacks):
    """Runs `code` (then prints LAST) pinned to `cores`; gives (end_s, cpu_s)."""
    child = subprocess.Popen([sys.executable, "-c", code + f"\nprint({LAST!r}, flush=True)\n"],
                             stdout=subprocess.PIPE, text=True, preexec_fn=pinned(cores))
    last = cpu_at_last = None
    for line in child.stdout:
        if line.rstrip("\n") == LAST:
            last = time.monotonic()
            cpu_at_last = cpu_seconds(child.pid)
            break
    if last is not None and stacks is not None:
        while child.poll() is None and time.monotonic() < last + stacks:
            time.sleep(0.01)
        if child.poll() is None:
            subprocess.run(["gdb", "-batch", "-p", str(child.pid), "-ex", "thread apply all bt"],
                           stdout=sys.stderr, stderr=subprocess.DEVNULL, timeout=300)
    child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    end = time.monotonic()
    if last is None or os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"the program failed (status {os.waitstatus_to_exitcode(status)})")
    return end - last, usage.ru_utime + usage.ru_stime - cpu_at_last


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--busy", type=int, default=20, help="busy loops on the program's cores")
    parser.add_argument("--cores", default=None, help="cores to pin to (default: the last two)")
    parser.add_argument("--case", action="append", choices=sorted(PROGRAMS), help="repeatable; default all")
    parser.add_argument("--stacks", type=float, default=None, help="dump the stacks of a run this slow")
    args = parser.parse_args()
    cores = sorted(int(c) for c in args.cores.split(",")) if args.cores else sorted(os.sched_getaffinity(0))[-2:]
    cases = args.case or list(PROGRAMS)
    modules = subprocess.run([sys.executable, "-c", LIST_MODULES], capture_output=True, text=True, check=True)
    names = json.loads(modules.stdout.splitlines()[-1])
    programs = dict(PROGRAMS, modules=MODULES % json.dumps(names))
    print(f"python {sys.version.split()[0]}, cores {cores}, {args.busy} busy loops there; "
          f"the pool's program loads {len(names)} modules besides the package's")
    busy = [subprocess.Popen(["sh", "-c", "while :; do :; done"], preexec_fn=pinned(cores))
            for _ in range(args.busy)]
    results = {case: [] for case in cases}
    try:
        time.sleep(1 if busy else 0)
        for run in range(args.runs):
            # Every case in each run, so that a change of load meets them all.
            for case in cases:
                end_s, cpu_s = run_once(programs[case], cores, args.stacks)
                results[case].append((end_s, cpu_s))
                print(f"run {run} {case:10s} end_s {end_s:7.3f}  cpu_s {cpu_s:6.3f}", flush=True)
    finally:
        for loop in busy:
            loop.kill()
        for loop in busy:
            loop.wait()
    print()
    print(f"{'case':10s} {'end_s median (min-max)':>26s} {'cpu_s median':>13s}")
    for case, rows in results.items():
        ends = [r[0] for r in rows]
        cpus = [r[1] for r in rows]
        print(f"{case:10s} {statistics.median(ends):9.3f} ({min(ends):.3f}-{max(ends):.3f}) "
              f"{statistics.median(cpus):13.3f}")


if __name__ == "__main__":
    main()
