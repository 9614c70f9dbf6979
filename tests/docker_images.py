"""Container images for the tests, built locally on the test engine.

No image registry is reachable, so every image the tests run is made here: a
small root filesystem is assembled from the machine's own files (a program,
the shared libraries it loads, the data it reads), imported into the engine
(`docker import`) and finished with a `docker build` on top of it, then tagged
with the name the code under test runs.

Images are built once: each carries a label with a digest of its recipe and
the files that went into it, and is rebuilt only when that changes. Builds
run under a file lock, so parallel test workers (xdist) build each image once
and the others wait for it.

Test modules import the fixtures they use:
    from docker_images import docker_client, docker_images  # noqa: F401
(`wait_gone` waits for a container to be removed, `wait_historian_gone` for
the historian's; `no_historian` and `historian_lock` keep tests that need the
historian stack absent or present apart; `Registry` stands in for the image
registry's web API on loopback, and the `registry` fixture points the
settings at one.)

To add an image, write a function that returns an `ImageRecipe` (a `RootFs`
and the Dockerfile lines after FROM) and register it in `RECIPES` under a
short key; `docker_images.tag(key)` gives its first tag, and
`ensure_images(client, [key])` builds it outside the fixtures.
"""
import contextlib
import fcntl
import functools
import hashlib
import http.server
import io
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Dict, List

try:
    import pytest
except ImportError:  # run as a program from an environment without the test tools
    pytest = None

HERE = os.path.dirname(os.path.abspath(__file__))
LABEL = "org.quillavex.test-recipe"
PG_VERSION = "15"
PG_BIN = f"/usr/lib/postgresql/{PG_VERSION}/bin"
# Longest wait for the engine to build one image (seconds).
BUILD_TIMEOUT = 300


def _fixture(*args, **kwargs):
    """pytest's fixture decorator. Run as a program (`python
    tests/docker_images.py KEY`, as the README does with the package's own
    environment), the helper needs no pytest: without it the fixtures stay
    plain functions that nothing calls."""
    if pytest is not None:
        return pytest.fixture(*args, **kwargs)
    return args[0] if args and callable(args[0]) else (lambda function: function)


def require_service(available, reason):
    """conftest's skip-or-fail for a missing service (it needs pytest, so it
    is loaded only when a service is missing)."""
    if not available:
        from conftest import require_service as missing

        missing(available, reason)


# ---------------------------------------------------------------------------
# Root filesystems
# ---------------------------------------------------------------------------

class RootFs:
    """A root filesystem assembled from host files and generated ones."""

    def __init__(self):
        # path inside the image -> (kind, payload, mode, uid, gid)
        self.entries: Dict[str, tuple] = {}
        self.add_dir("/tmp", mode=0o1777)
        for d in ("etc", "proc", "sys", "dev", "run", "var", "usr", "root"):
            self.add_dir("/" + d)
        self.add_text("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n")
        self.add_text("/etc/group", "root:x:0:\n")
        self.add_text("/etc/nsswitch.conf", "passwd: files\ngroup: files\nhosts: files dns\n")

    # -- generated entries --
    def add_dir(self, path, mode=0o755, uid=0, gid=0):
        self._parents(path)
        self.entries[path] = ("dir", None, mode, uid, gid)

    def add_text(self, path, text, mode=0o644, uid=0, gid=0):
        self._parents(path)
        self.entries[path] = ("data", text.encode(), mode, uid, gid)

    def add_data(self, path, data, mode=0o755, uid=0, gid=0):
        self._parents(path)
        self.entries[path] = ("data", data, mode, uid, gid)

    def add_user(self, name, uid, home):
        passwd = self.entries["/etc/passwd"][1].decode() + f"{name}:x:{uid}:{uid}:{name}:{home}:/bin/sh\n"
        group = self.entries["/etc/group"][1].decode() + f"{name}:x:{uid}:\n"
        self.add_text("/etc/passwd", passwd)
        self.add_text("/etc/group", group)

    # -- host files --
    def add_host_path(self, path):
        """Adds a host file with every symbolic link on its way, so the path
        resolves inside the image as it does on the host."""
        path = os.path.abspath(path)
        parts = path.strip("/").split("/")
        current = ""
        checked = self.__dict__.setdefault("_host_dirs", set())   # host directories known to be no links
        for i, part in enumerate(parts):
            current = current + "/" + part
            if i < len(parts) - 1 and current in checked:
                continue
            if os.path.islink(current):
                target = os.readlink(current)
                self._parents(current)
                self.entries[current] = ("link", target, 0o777, 0, 0)
                resolved = os.path.normpath(os.path.join(os.path.dirname(current), target))
                rest = "/".join(parts[i + 1:])
                return self.add_host_path(os.path.join(resolved, rest) if rest else resolved)
            if i < len(parts) - 1:
                checked.add(current)
                if current not in self.entries:
                    self.entries[current] = ("dir", None, 0o755, 0, 0)
        st = os.stat(path)
        if stat.S_ISDIR(st.st_mode):
            if path not in self.entries:
                self.entries[path] = ("dir", None, 0o755, 0, 0)
        else:
            self.entries[path] = ("file", path, stat.S_IMODE(st.st_mode), 0, 0)
        return path

    def add_tree(self, root, skip=()):
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames[:] = [d for d in dirnames if d not in skip]
            self.add_host_path(dirpath)
            for f in filenames:
                full = os.path.join(dirpath, f)
                if os.path.exists(full):
                    self.add_host_path(full)

    def add_program(self, path):
        """A program (or shared object) with every library it loads."""
        self.add_host_path(path)
        for lib in _shared_libraries(path):
            self.add_host_path(lib)

    def add_programs(self, *paths):
        for p in paths:
            self.add_program(p)

    def _parents(self, path):
        parent = os.path.dirname(path)
        while parent not in ("/", ""):
            if parent not in self.entries:
                self.entries[parent] = ("dir", None, 0o755, 0, 0)
            parent = os.path.dirname(parent)

    # -- output --
    def digest(self):
        h = hashlib.sha256()
        for path in sorted(self.entries):
            kind, payload, mode, uid, gid = self.entries[path]
            h.update(f"{path}\0{kind}\0{mode}\0{uid}\0{gid}\0".encode())
            if kind == "file":
                st = os.stat(payload)
                h.update(f"{st.st_size}\0{st.st_mtime_ns}".encode())
            elif kind == "data":
                h.update(payload)
            elif kind == "link":
                h.update(payload.encode())
        return h.hexdigest()

    def write_tar(self, fileobj):
        with tarfile.open(fileobj=fileobj, mode="w") as tar:
            for path in sorted(self.entries):
                kind, payload, mode, uid, gid = self.entries[path]
                info = tarfile.TarInfo(path.lstrip("/"))
                info.mode, info.uid, info.gid = mode, uid, gid
                if kind == "dir":
                    info.type = tarfile.DIRTYPE
                    tar.addfile(info)
                elif kind == "link":
                    info.type = tarfile.SYMTYPE
                    info.linkname = payload
                    tar.addfile(info)
                elif kind == "data":
                    info.size = len(payload)
                    tar.addfile(info, io.BytesIO(payload))
                else:
                    st = os.stat(payload)
                    # The host file's time keeps cached byte code valid.
                    info.size, info.mtime = st.st_size, int(st.st_mtime)
                    with open(payload, "rb") as f:
                        tar.addfile(info, f)


@functools.lru_cache(maxsize=None)
def _shared_libraries(path):
    return _ldd_libraries([path])


def _ldd_libraries(paths):
    """The shared libraries that the programs or libraries `paths` load."""
    out = subprocess.run(["ldd", *paths], capture_output=True, text=True).stdout
    libs = []
    for line in out.splitlines():
        line = line.strip()
        if "=>" in line:
            target = line.split("=>", 1)[1].strip().split(" ")[0]
            if target.startswith("/"):
                libs.append(target)
        elif line.startswith("/") and not line.endswith(":"):   # "path:" heads the lines of one file
            libs.append(line.split(" ")[0])
    return libs


def _base_rootfs():
    """A shell and the few tools the image scripts use."""
    fs = RootFs()
    fs.add_programs("/bin/sh", "/bin/cat", "/bin/sleep", "/bin/rm", "/bin/mkdir", "/bin/chmod", "/bin/ls")
    return fs


# ---------------------------------------------------------------------------
# Recipes
# ---------------------------------------------------------------------------

@dataclass
class ImageRecipe:
    tags: List[str]                     # the first is the build tag; the others are added
    rootfs: RootFs
    dockerfile: List[str] = field(default_factory=list)   # lines after FROM

    def digest(self):
        h = hashlib.sha256(self.rootfs.digest().encode())
        h.update(json.dumps([self.tags, self.dockerfile]).encode())
        return h.hexdigest()[:16]


def _script(name):
    with open(os.path.join(HERE, "images", name), "rb") as f:
        return f.read()


def database_recipe(events_taken=False):
    """Stands in for the time-series database image: PostgreSQL of the
    machine, set up on first start from POSTGRES_USER, POSTGRES_PASSWORD and
    POSTGRES_DB like the real image, with `psql` on the PATH. With
    `events_taken` its set-up already makes a table `events`, so the schema
    cannot be created in it."""
    fs = _base_rootfs()
    fs.add_user("postgres", 999, "/var/lib/postgresql")
    for prog in ("postgres", "initdb", "pg_ctl", "psql", "pg_isready", "createdb"):
        fs.add_program(f"{PG_BIN}/{prog}")
    # The server's modules (procedural language, text search dictionaries,
    # ...) without the libraries that only optional extensions load; no JIT
    # (the server runs with jit=off).
    lib_dir = f"/usr/lib/postgresql/{PG_VERSION}/lib"
    for entry in sorted(os.listdir(lib_dir)):
        if entry.endswith(".so") and not entry.startswith("llvmjit"):
            fs.add_host_path(os.path.join(lib_dir, entry))
    fs.add_tree(f"/usr/share/postgresql/{PG_VERSION}", skip=("man", "extension", "contrib"))
    fs.add_tree(f"/usr/share/postgresql/{PG_VERSION}/extension")
    fs.add_tree("/usr/share/zoneinfo")
    fs.add_dir("/var/lib/postgresql", mode=0o700, uid=999, gid=999)
    fs.add_dir("/var/run/postgresql", mode=0o2775, uid=999, gid=999)
    fs.add_data("/usr/local/bin/database-entry", _script("database-entry.sh"))
    return ImageRecipe(
        tags=["qvx-test/database-events-taken:latest" if events_taken else "timescale/timescaledb:latest-pg15"],
        rootfs=fs,
        dockerfile=[
            f"ENV PATH={PG_BIN}:/usr/local/bin:/usr/bin:/bin PGDATA=/var/lib/postgresql/data TZ=UTC LANG=C",
            f'ENV QVX_EVENTS_TAKEN="{1 if events_taken else ""}"',
            "USER postgres",
            "EXPOSE 5432",
            "STOPSIGNAL SIGINT",
            'CMD ["/usr/local/bin/database-entry"]',
        ],
    )


def broker_recipe(failing=False):
    """Stands in for the broker image: mosquitto with a password file whose
    administrator login starts as admin/public, and an `emqx_ctl` that can
    change that password (`emqx_ctl admins passwd admin NEW`). With `failing`
    the control tool always fails, as on a broker that does not answer."""
    fs = _base_rootfs()
    fs.add_programs("/usr/sbin/mosquitto", "/usr/bin/mosquitto_passwd")
    fs.add_data("/usr/local/bin/broker-entry", _script("broker-entry.sh"))
    fs.add_data("/usr/local/bin/emqx_ctl", _script("emqx_ctl.sh"))
    fs.add_dir("/mosquitto", mode=0o700)
    return ImageRecipe(
        tags=["qvx-test/broker-failing:latest" if failing else "emqx/emqx:latest"],
        rootfs=fs,
        dockerfile=[
            "ENV PATH=/usr/local/bin:/usr/sbin:/usr/bin:/bin",
            f'ENV EMQX_CTL_FAILS="{1 if failing else ""}"',
            "EXPOSE 1883",
            'CMD ["/usr/local/bin/broker-entry"]',
        ],
    )


def historian_recipe():
    """Stands in for the historian service: checks the database moniker it
    was given (a query over the network with the moniker's password), reports
    its environment on its log and stays up until stopped."""
    fs = _base_rootfs()
    fs.add_program(f"{PG_BIN}/psql")
    fs.add_data("/usr/local/bin/historian-entry", _script("historian-entry.sh"))
    return ImageRecipe(
        tags=["quillavex/historian:latest"],
        rootfs=fs,
        dockerfile=[
            f"ENV PATH={PG_BIN}:/usr/local/bin:/usr/bin:/bin",
            "EXPOSE 3500",
            'CMD ["/usr/local/bin/historian-entry"]',
        ],
    )


def exiting_recipe(tag, after):
    """An image whose program says so on its log and ends with status 3,
    `after` seconds after its start (at once for 0): a service or simulator
    that cannot run."""
    script = "echo 'exiting'; " + (f"sleep {after}; " if after else "") + "exit 3"
    return ImageRecipe(tags=[tag], rootfs=_base_rootfs(), dockerfile=[f'CMD ["/bin/sh", "-c", "{script}"]'])


def _compiled_simulator():
    """The stand-in simulator, compiled once per source text (the image's
    digest follows the binary, so an unchanged source keeps the image)."""
    source = os.path.join(HERE, "images", "simserver.c")
    with open(source, "rb") as f:
        key = hashlib.sha256(f.read()).hexdigest()[:12]
    out_dir = os.path.join(tempfile.gettempdir(), f"qvx-simserver-{key}")
    binary = os.path.join(out_dir, "simserver")
    if not os.path.exists(binary):
        cc = shutil.which("cc") or shutil.which("gcc")
        require_service(cc, "a C compiler (cc) to build the stand-in simulator")
        os.makedirs(out_dir, exist_ok=True)
        partial = binary + f".{os.getpid()}"
        subprocess.run([cc, "-O2", "-o", partial, source], check=True)
        os.replace(partial, binary)
    return binary


def simulator_recipe():
    """Stands in for a simulator image: serves port 1337, reports its
    environment on its log and, given a broker moniker, checks that the broker
    answers from inside the container. Also has a shell, for log tests."""
    fs = _base_rootfs()
    binary = _compiled_simulator()
    fs.add_program(binary)
    # Keep the binary's digest independent of the temporary directory.
    fs.entries["/usr/local/bin/simserver"] = ("file", binary, 0o755, 0, 0)
    del fs.entries[binary]
    return ImageRecipe(
        tags=["quillavex/sim-cartpole:latest", "quillavex/sim-lander:latest"],
        rootfs=fs,
        dockerfile=['CMD ["/usr/local/bin/simserver"]'],
    )


# ---------------------------------------------------------------------------
# Simulator image with the package under test
# ---------------------------------------------------------------------------

ROOT = os.path.dirname(HERE)
# Distributions of the environment that only build or test the package.
BUILD_ONLY = {"pip", "cmake", "ninja", "wheel", "pybind11", "grpcio-tools", "scikit-build-core", "pytest",
              "pytest-timeout", "pytest-xdist"}
# Parts of the standard library that a served simulator never loads.
STDLIB_SKIP = {"test", "tests", "idlelib", "tkinter", "turtledemo", "lib2to3", "ensurepip", "site-packages",
               "pydoc_data", "__phello__"}
SIM_SERVE_DIR = "/opt/sim"


def _canonical(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def _requirement_type():
    try:
        from packaging.requirements import Requirement
    except ImportError:  # pip carries its own copy
        from pip._vendor.packaging.requirements import Requirement
    return Requirement


def _package_distribution(package_dir):
    """The installed distribution of the package under test, or None when it
    runs from the source tree (an in-place build)."""
    from importlib import metadata

    try:
        dist = metadata.distribution("quillavex_core")
    except metadata.PackageNotFoundError:
        return None
    located = os.path.realpath(str(dist.locate_file("quillavex_core")))
    return dist if located == os.path.realpath(package_dir) else None


def runtime_distributions(package_dist=None):
    """The distributions that the package needs at run time, found in the
    environment under test: the closure of its requirements (markers
    evaluated for this interpreter), without the build-only ones."""
    from importlib import metadata

    Requirement = _requirement_type()
    if package_dist is not None:
        roots = list(package_dist.requires or ())
    else:
        import tomli

        with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
            roots = tomli.load(f)["project"]["dependencies"]
    found = {}   # canonical name -> (distribution, extras seen)
    todo = [(text, ("",)) for text in roots]
    while todo:
        text, extras = todo.pop()
        req = Requirement(text)
        if req.marker is not None and not any(req.marker.evaluate({"extra": e}) for e in extras):
            continue
        name = _canonical(req.name)
        if name in BUILD_ONLY:
            continue
        dist, seen = found.get(name, (None, None))
        if dist is None:
            dist, seen = metadata.distribution(req.name), set()
        elif set(req.extras) <= seen:
            continue
        seen = seen | set(req.extras)
        found[name] = (dist, seen)
        todo.extend((sub, ("",) + tuple(sorted(seen))) for sub in dist.requires or ())
    return [dist for dist, _ in found.values()]


class _PythonFs:
    """Adds Python files to a root filesystem at their host paths; `finish`
    then adds the system libraries that their extension modules load."""

    def __init__(self, fs):
        self.fs = fs
        self.roots = []
        self._modules = []

    def add(self, path):
        self.fs.add_host_path(path)
        name = os.path.basename(path)
        if name.endswith(".so") or ".so." in name:
            self._modules.append(path)

    def add_tree(self, top, keep, skip_dirs=()):
        self.roots.append(top)
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames[:] = sorted(d for d in dirnames if d not in skip_dirs)
            for f in sorted(filenames):
                full = os.path.join(dirpath, f)
                if keep(full) and os.path.isfile(full):
                    self.add(full)

    def finish(self):
        # One ldd for all of them: it takes many files at once.
        libs = set()
        for i in range(0, len(self._modules), 200):
            libs.update(_ldd_libraries(self._modules[i:i + 200]))
        for lib in sorted(libs):
            if not any(lib.startswith(r + os.sep) for r in self.roots):
                self.fs.add_host_path(lib)


def _wanted_python_file(path):
    name = os.path.basename(path)
    # Optimised byte code is never loaded without -O; no display here.
    return not ((name.endswith(".pyc") and ".opt-" in name) or name.startswith("_tkinter."))


def _interpreter_fs(skip_dirs):
    """A root filesystem with the interpreter that runs the tests and its
    standard library (less the folders `skip_dirs` names), at their host
    paths; returns it with its Python file adder, the interpreter's path and
    the standard library's."""
    fs = _base_rootfs()
    py = _PythonFs(fs)
    version = "python%d.%d" % sys.version_info[:2]
    base = os.path.realpath(sys.base_prefix)
    interpreter = os.path.join(base, "bin", version)
    fs.add_program(interpreter)
    stdlib = os.path.join(base, "lib", version)
    py.add_tree(stdlib, _wanted_python_file, skip_dirs=skip_dirs)
    return fs, py, interpreter, stdlib


def python_rootfs():
    """A root filesystem with the interpreter that runs the tests (trimmed of
    its tests and idle modules), the package under test and its run-time
    dependencies, all at their host paths; returns it with the interpreter's
    path and the search path to give it."""
    import quillavex_core

    fs, py, interpreter, stdlib = _interpreter_fs(
        STDLIB_SKIP | {f"config-{sys.version_info[0]}.{sys.version_info[1]}-x86_64-linux-gnu"})
    for d in STDLIB_SKIP:
        fs.entries.pop(os.path.join(stdlib, d), None)

    package_dir = os.path.dirname(os.path.realpath(quillavex_core.__file__))
    package_dist = _package_distribution(package_dir)
    search = []
    if package_dist is None:
        # An in-place build: the package's Python files and extension modules.
        py.add_tree(package_dir, lambda p: p.endswith((".py", ".so", ".pyc")) and _wanted_python_file(p))
        search.append(os.path.dirname(package_dir))
    dists = runtime_distributions(package_dist) + ([package_dist] if package_dist is not None else [])
    sites = sorted({os.path.realpath(str(d.locate_file(""))) for d in dists})
    py.roots.extend(sites)
    for dist in dists:
        site = os.path.realpath(str(dist.locate_file("")))
        for f in dist.files or ():
            full = os.path.realpath(str(dist.locate_file(f)))
            if full.startswith(site + os.sep) and os.path.isfile(full) and _wanted_python_file(full):
                py.add(full)
    search.extend(sites)
    py.finish()
    return fs, interpreter, search


def sim_python_recipe():
    """A simulator image of the package under test: the interpreter, the
    package and its run-time dependencies, serving the example simulator
    through `images/sim_serve.py` with the package's `Server` on $HOST:$PORT.
    Also tagged with the name the Docker example runs by default."""
    fs, interpreter, search = python_rootfs()
    fs.add_data(f"{SIM_SERVE_DIR}/sim_serve.py", _script("sim_serve.py"), mode=0o644)
    with open(os.path.join(ROOT, "examples", "point_reach_sim.py"), "rb") as f:
        fs.add_data(f"{SIM_SERVE_DIR}/point_reach_sim.py", f.read(), mode=0o644)
    env = {
        "PATH": f"{os.path.dirname(interpreter)}:/usr/bin:/bin",
        "PYTHONPATH": os.pathsep.join(search),
        "PYTHONUNBUFFERED": "1",
        "PYTHONUTF8": "1",
        "LANG": "C.UTF-8",
        "HOME": "/root",
        "QUILLAVEX_TELEMETRY_OPT_OUT": "true",
    }
    return ImageRecipe(
        tags=[SIM_PYTHON_TAG, "quillavex/sim-point-reach:latest"],
        rootfs=fs,
        dockerfile=[
            "ENV " + " ".join(f'{k}="{v}"' for k, v in env.items()),
            f"WORKDIR {SIM_SERVE_DIR}",
            f'CMD ["{interpreter}", "{SIM_SERVE_DIR}/sim_serve.py"]',
        ],
    )


SIM_PYTHON_TAG = "qvx-test/sim-python:latest"


RECIPES: Dict[str, Callable[[], ImageRecipe]] = {
    "database": database_recipe,
    "database-events-taken": lambda: database_recipe(events_taken=True),
    "broker": broker_recipe,
    "broker-failing": lambda: broker_recipe(failing=True),
    "historian": historian_recipe,
    "historian-exits": lambda: exiting_recipe("qvx-test/historian-exits:latest", after=1),
    "sim-crash": lambda: exiting_recipe("quillavex/sim-crash:latest", after=0),
    "simulator": simulator_recipe,
    "sim-python": sim_python_recipe,
}


# ---------------------------------------------------------------------------
# Building
# ---------------------------------------------------------------------------

def _has_current(client, recipe, digest):
    import docker

    for tag in recipe.tags:
        try:
            image = client.images.get(tag)
        except docker.errors.ImageNotFound:
            return False
        if (image.labels or {}).get(LABEL) != digest:
            return False
    return True


def build_image(client, recipe):
    """Builds `recipe` unless the engine has it already; returns its first tag."""
    import docker

    digest = recipe.digest()
    if _has_current(client, recipe, digest):
        return recipe.tags[0]
    previous = set()
    for tag in recipe.tags:
        try:
            previous.add(client.images.get(tag).id)
        except docker.errors.ImageNotFound:
            pass
    base = f"qvx-test/rootfs-{digest}"
    with tempfile.TemporaryFile() as tar:
        recipe.rootfs.write_tar(tar)
        tar.seek(0)
        client.api.import_image_from_data(tar.read(), repository=base, tag="latest")
    dockerfile = "\n".join([f"FROM {base}:latest", f'LABEL {LABEL}="{digest}"'] + recipe.dockerfile) + "\n"
    context = io.BytesIO()
    with tarfile.open(fileobj=context, mode="w") as tar:
        data = dockerfile.encode()
        info = tarfile.TarInfo("Dockerfile")
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    context.seek(0)
    repo, _, tag = recipe.tags[0].partition(":")
    image, _logs = client.images.build(fileobj=context, custom_context=True, tag=recipe.tags[0], rm=True,
                                       forcerm=True, timeout=BUILD_TIMEOUT)
    for extra in recipe.tags[1:]:
        repo, _, tag = extra.partition(":")
        image.tag(repo, tag or "latest")
    # The built image keeps the imported layer; drop the extra name, and the
    # image this one replaces (unless a container still uses it).
    for stale in [f"{base}:latest"] + sorted(previous - {image.id}):
        try:
            client.images.remove(stale, force=False)
        except docker.errors.APIError:
            pass
    return recipe.tags[0]


@contextlib.contextmanager
def engine_lock(name, host_wide=False):
    """Holds a lock named `name` that every test process using this engine
    shares (xdist workers included); with `host_wide`, every test process of
    the machine (for what all engines share, such as host ports)."""
    key = "host" if host_wide else hashlib.md5(os.environ.get("DOCKER_HOST", "default").encode()).hexdigest()[:10]
    path = os.path.join(tempfile.gettempdir(), f"qvx-test-{name}-{key}.lock")
    with open(path, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


HISTORIAN_CONTAINERS = ("quillavex-timescaledb", "quillavex-emqx", "quillavex-historian")


def remove_historian_stack(client, timeout=20):
    """Removes the historian's containers (leftovers of an earlier run too)
    and waits until the engine has let them go."""
    import docker

    for name in HISTORIAN_CONTAINERS:
        try:
            client.containers.get(name).remove(force=True)
        except docker.errors.NotFound:
            pass
    wait_historian_gone(client, timeout)


def wait_historian_gone(client, timeout=20):
    """Returns once the engine knows none of the historian's containers;
    raises AssertionError when one is still there after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    for name in HISTORIAN_CONTAINERS:
        if not wait_gone(client, name, deadline - time.monotonic()):
            raise AssertionError(f"{name} is still there")


@contextlib.contextmanager
def historian_lock():
    """Held while a test relies on the historian stack being there or not.
    The stack publishes fixed host ports (5432, 1883, 8083, 8080, 18083,
    3500), so the lock is host-wide: other tests that bind one of these ports
    on loopback can take it too."""
    with engine_lock("historian-ports", host_wide=True):
        yield


@_fixture
def no_historian(docker_client):
    """The historian stack is not there for the test; test processes that
    start it wait meanwhile."""
    with historian_lock():
        remove_historian_stack(docker_client)
        yield


# Built only when asked for by key (they take longer to assemble).
ON_DEMAND = {"sim-python"}


def ensure_images(client, keys=None):
    """Builds the images named by `keys` (by default all but the on-demand
    ones) once, under a lock shared by every test process of this engine;
    returns key -> tag."""
    keys = list(keys or [k for k in RECIPES if k not in ON_DEMAND])
    tags = {}
    with engine_lock("images"):
        for key in keys:
            tags[key] = build_image(client, RECIPES[key]())
    return tags


# ---------------------------------------------------------------------------
# Plain Python base image (a stand-in for the general one)
# ---------------------------------------------------------------------------

# Parts of the standard library left out of the plain base: tests, and what
# needs a display.
PYTHON_BASE_STDLIB_SKIP = {"test", "tests", "idlelib", "tkinter", "turtledemo", "site-packages"}
# The system libraries that the general base carries whatever its Python
# loads: the C library with all its parts, the C++ runtime (its package manager
# needs it) and zlib. Binary wheels count on them.
PYTHON_BASE_SYSTEM_LIBRARIES = ("libc.so.6", "libm.so.6", "libdl.so.2", "librt.so.1", "libpthread.so.0",
                                "libresolv.so.2", "libutil.so.1", "libanl.so.1", "libnss_files.so.2",
                                "libnss_dns.so.2", "libstdc++.so.6", "libgcc_s.so.1", "libz.so.1")


def python_base_tag():
    """The stand-in's tag for the running interpreter's version."""
    return "qvx-test/python:%d.%d-slim" % sys.version_info[:2]


def _system_library(name):
    """The path of the system library `name` (as the dynamic loader's cache
    lists it for this machine's architecture)."""
    out = subprocess.run(["/sbin/ldconfig", "-p"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        soname, _, path = line.strip().partition(" => ")
        if soname.split(" ", 1)[0] == name and "x86-64" in soname:
            return path.strip()
    raise FileNotFoundError(f"no {name} in the dynamic loader's cache")


def python_base_recipe():
    """Stands in for the general Python base image (python:3.X-slim), which no
    registry serves here: the interpreter that runs the tests with its whole
    standard library (no tests, no display modules) and pip, `python`,
    `python3` and `pip` on the PATH, and the system libraries that such a base
    has (PYTHON_BASE_SYSTEM_LIBRARIES). None of the test environment's other
    packages is in it: what a Dockerfile installs with pip is all that the
    image's Python has."""
    from importlib import metadata

    fs, py, interpreter, stdlib = _interpreter_fs(PYTHON_BASE_STDLIB_SKIP)
    for name in PYTHON_BASE_SYSTEM_LIBRARIES:
        fs.add_host_path(_system_library(name))
    py.finish()
    # pip, from the environment under test, in the interpreter's own
    # site-packages (where `pip install` then puts what it installs).
    site = os.path.join(stdlib, "site-packages")
    fs.add_dir(site)
    pip = metadata.distribution("pip")
    pip_site = os.path.realpath(str(pip.locate_file("")))
    for f in pip.files or ():
        full = os.path.realpath(str(pip.locate_file(f)))
        if full.startswith(pip_site + os.sep) and os.path.isfile(full) and _wanted_python_file(full):
            inside = os.path.join(site, os.path.relpath(full, pip_site))
            fs._parents(inside)
            fs.entries[inside] = ("file", full, 0o644, 0, 0)
    for name in ("python", "python3"):
        fs._parents(f"/usr/local/bin/{name}")
        fs.entries[f"/usr/local/bin/{name}"] = ("link", interpreter, 0o777, 0, 0)
    fs.add_data("/usr/local/bin/pip",
                f"#!{interpreter}\nimport sys\nfrom pip._internal.cli.main import main\nsys.exit(main())\n".encode())
    return ImageRecipe(
        tags=[python_base_tag()],
        rootfs=fs,
        dockerfile=[
            'ENV PATH="/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" LANG="C.UTF-8"',
            'CMD ["python3"]',
        ],
    )


RECIPES["python-base"] = python_base_recipe
ON_DEMAND.add("python-base")


# ---------------------------------------------------------------------------
# Fixtures
# ---------------------------------------------------------------------------

def engine_client():
    """A client of the test engine (DOCKER_HOST), or a skip (a failure in CI)
    when there is none."""
    try:
        import docker

        client = docker.from_env()
        client.ping()
        return client
    except Exception as err:  # noqa: BLE001 - any failure means no engine
        require_service(False, f"no Docker Engine answers at DOCKER_HOST ({err}); start one with scripts/docker-engine")


@_fixture(scope="session")
def docker_client():
    return engine_client()


def wait_gone(client, name, timeout=60):
    """True once the engine no longer knows the container `name` (within
    `timeout` seconds), else False. It is looked up at least once."""
    import docker

    deadline = time.monotonic() + timeout
    while True:
        try:
            client.containers.get(name)
        except docker.errors.NotFound:
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.1)


class Images:
    def __init__(self, tags):
        self._tags = tags

    def tag(self, key):
        return self._tags[key]


@_fixture(scope="session")
def docker_images(docker_client):
    return Images(ensure_images(docker_client))


_sim_images: Dict[str, str] = {}


@_fixture(scope="session")
def sim_image(docker_client):
    """The tag of the simulator image of the package under test, made once per
    test process (each module that imports the fixture shares it)."""
    engine = os.environ.get("DOCKER_HOST", "default")
    if engine not in _sim_images:
        _sim_images[engine] = ensure_images(docker_client, ["sim-python"])["sim-python"]
    return _sim_images[engine]


# ---------------------------------------------------------------------------
# Image registry stand-in
# ---------------------------------------------------------------------------

class Registry:
    """A loopback stand-in for the image registry's web API: answers every
    GET with the status and body it was given, after `delay` seconds, and
    records the paths asked for."""

    def __init__(self):
        self.status = 200
        self.body = json.dumps({"results": []}).encode()
        self.delay = 0
        self.paths = []
        registry = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                registry.paths.append(self.path)
                if registry.delay:
                    time.sleep(registry.delay)
                self.send_response(registry.status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(registry.body)))
                self.end_headers()
                try:
                    self.wfile.write(registry.body)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client gave up waiting (a delayed answer)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def answer(self, names=None, status=200, body=None):
        self.status = status
        self.body = body if body is not None else json.dumps(
            {"count": len(names), "results": [{"name": n, "namespace": "quillavex"} for n in names]}).encode()


@_fixture
def registry(monkeypatch):
    """A registry stand-in that the settings point at (QUILLAVEX_DOCKER_REGISTRY_URL)."""
    r = Registry()
    monkeypatch.setenv("QUILLAVEX_DOCKER_REGISTRY_URL", r.url + "/")
    yield r
    r.server.shutdown()
    r.server.server_close()


USAGE = """usage: python tests/docker_images.py [KEY...]

Builds the test images named by KEY on the Docker Engine of DOCKER_HOST (by
default every image but the on-demand ones) and prints their tags. An image
whose recipe and files are unchanged is kept, not built again."""


def usage():
    """The usage text with the list of image keys."""
    width = max(len(key) for key in RECIPES)
    lines = [f"  {key:<{width}}" + ("  (on demand)" if key in ON_DEMAND else "") for key in RECIPES]
    return USAGE + "\n\nimages:\n" + "\n".join(line.rstrip() for line in lines) + "\n"


def main(argv):
    if any(arg in ("-h", "--help") for arg in argv):
        sys.stdout.write(usage())
        return 0
    unknown = [arg for arg in argv if arg not in RECIPES]
    if unknown:
        sys.stderr.write(usage() + f"\nunknown image: {', '.join(unknown)}\n")
        return 2
    import docker

    for key, built in ensure_images(docker.from_env(), argv).items():
        print(f"{key}: {built}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
