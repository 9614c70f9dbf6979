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

Test modules use the fixtures:
    from docker_images import docker_client, docker_images  # noqa: F401

To add an image, write a function that returns an `ImageRecipe` and register
it in `RECIPES` under a short key; `docker_images.tag(key)` gives its tag.
"""
import contextlib
import fcntl
import hashlib
import http.server
import io
import json
import os
import shutil
import stat
import subprocess
import tarfile
import tempfile
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Dict, List

import pytest

from conftest import require_service

HERE = os.path.dirname(os.path.abspath(__file__))
LABEL = "org.quillavex.test-recipe"
PG_VERSION = "15"
PG_BIN = f"/usr/lib/postgresql/{PG_VERSION}/bin"
# Passed to the engine's build so that a cached layer never hides a change.
BUILD_TIMEOUT = 300


# ---------------------------------------------------------------------------
# Root filesystems
# ---------------------------------------------------------------------------

class RootFs:
    """A root filesystem assembled from host files and generated ones."""

    def __init__(self):
        # path inside the image -> (kind, payload, mode, uid, gid)
        self.entries: Dict[str, tuple] = {}
        for d in ("tmp",):
            self.add_dir("/" + d, mode=0o1777)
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
        for i, part in enumerate(parts):
            current = current + "/" + part
            if os.path.islink(current):
                target = os.readlink(current)
                self._parents(current)
                self.entries[current] = ("link", target, 0o777, 0, 0)
                resolved = os.path.normpath(os.path.join(os.path.dirname(current), target))
                rest = "/".join(parts[i + 1:])
                return self.add_host_path(os.path.join(resolved, rest) if rest else resolved)
            if i < len(parts) - 1 and current not in self.entries:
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
                    info.size = os.path.getsize(payload)
                    with open(payload, "rb") as f:
                        tar.addfile(info, f)


def _shared_libraries(path):
    out = subprocess.run(["ldd", path], capture_output=True, text=True).stdout
    libs = []
    for line in out.splitlines():
        line = line.strip()
        if "=>" in line:
            target = line.split("=>", 1)[1].strip().split(" ")[0]
            if target.startswith("/"):
                libs.append(target)
        elif line.startswith("/"):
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
    lib_dir = f"/usr/lib/postgresql/{PG_VERSION}/lib"
    for entry in os.listdir(lib_dir):
        if entry.endswith(".so"):
            fs.add_program(os.path.join(lib_dir, entry))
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


def _compiled_simulator():
    out_dir = tempfile.mkdtemp(prefix="qvx-simserver-")
    binary = os.path.join(out_dir, "simserver")
    cc = shutil.which("cc") or shutil.which("gcc")
    require_service(cc, "a C compiler (cc) to build the stand-in simulator")
    subprocess.run([cc, "-O2", "-o", binary, os.path.join(HERE, "images", "simserver.c")], check=True)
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


RECIPES: Dict[str, Callable[[], ImageRecipe]] = {
    "database": database_recipe,
    "database-events-taken": lambda: database_recipe(events_taken=True),
    "broker": broker_recipe,
    "broker-failing": lambda: broker_recipe(failing=True),
    "historian": historian_recipe,
    "simulator": simulator_recipe,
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
    digest = recipe.digest()
    if _has_current(client, recipe, digest):
        return recipe.tags[0]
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
    return recipe.tags[0]


@contextlib.contextmanager
def engine_lock(name):
    """Holds a lock named `name` that every test process using this engine
    shares (xdist workers included)."""
    key = hashlib.md5(os.environ.get("DOCKER_HOST", "default").encode()).hexdigest()[:10]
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
    deadline = time.monotonic() + timeout
    for name in HISTORIAN_CONTAINERS:
        while True:
            try:
                client.containers.get(name)
            except docker.errors.NotFound:
                break
            if time.monotonic() > deadline:
                raise AssertionError(f"{name} is still there")
            time.sleep(0.1)


@pytest.fixture
def no_historian(docker_client):
    """The historian stack is not there for the test; test processes that
    start it wait meanwhile."""
    with engine_lock("historian"):
        remove_historian_stack(docker_client)
        yield


def ensure_images(client, keys=None):
    """Builds the images named by `keys` (all by default) once, under a lock
    shared by every test process of this engine; returns key -> tag."""
    keys = list(keys or RECIPES)
    tags = {}
    with engine_lock("images"):
        for key in keys:
            tags[key] = build_image(client, RECIPES[key]())
    return tags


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


@pytest.fixture(scope="session")
def docker_client():
    return engine_client()


class Images:
    def __init__(self, tags):
        self._tags = tags

    def tag(self, key):
        return self._tags[key]


@pytest.fixture(scope="session")
def docker_images(docker_client):
    return Images(ensure_images(docker_client))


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
                self.wfile.write(registry.body)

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
