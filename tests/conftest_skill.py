"""Skill test parts: a teacher and a coach whose hooks change nothing, a
recorder of the telemetry events the skill modules send, and a loopback HTTP
server of tar archives for the pretrained-archive downloads.

Test modules subclass the stand-ins under their own names (a class's name
shows in events and forms) and import the fixtures they use:
    from conftest_skill import QuietCoach, QuietTeacher, events  # noqa: F401
"""
import io
import os
import tarfile
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from quillavex_core.agent.coach import Coach
from quillavex_core.agent.skill import chooser_skill as chooser_module
from quillavex_core.agent.skill import concerted_skill as concerted_module
from quillavex_core.agent.skill import skill as skill_module
from quillavex_core.agent.teaching import Teacher


class QuietTeacher(Teacher):
    def compute_reward(self, transformed_obs, action, sim_reward):
        return 0.0

    def compute_action_mask(self, transformed_obs, action):
        return None

    def compute_success_criteria(self, transformed_obs, action):
        return False

    def compute_termination(self, transformed_obs, action):
        return False

    def transform_obs(self, obs, action):
        return obs

    def transform_action(self, transformed_obs, action):
        return action

    def filtered_observation_space(self):
        return None


class QuietCoach(Coach):
    def compute_reward(self, transformed_obs, action, sim_reward):
        return 0

    def compute_action_mask(self, transformed_obs, action):
        return None

    def compute_success_criteria(self, transformed_obs, action):
        return False

    def compute_termination(self, transformed_obs, action):
        return False

    def transform_action(self, transformed_obs, action):
        return action


@pytest.fixture
def events(monkeypatch):
    """The (event, properties) pairs the skill, chooser skill and concerted
    skill modules send, in order; nothing leaves the process."""
    sent = []
    recorder = type("Recorder", (), {"track": lambda self, event, properties: sent.append((event, properties))})()
    for module in (skill_module, chooser_module, concerted_module):
        monkeypatch.setattr(module, "telemetry", recorder)
    return sent


class ArchiveServer:
    """A loopback HTTP server answering paths from `files`, redirecting the
    paths of `redirects` (path: Location) with 302; 404 otherwise. With
    `send_length` false an answer has no Content-Length and is read to the
    end of the connection."""

    def __init__(self):
        self.files = {}
        self.redirects = {}
        self.requests = []
        self.send_length = True
        server = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append(self.path)
                location = server.redirects.get(self.path)
                if location is not None:
                    self.send_response(302)
                    self.send_header("Location", location)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                body = server.files.get(self.path.split("?")[0])
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                if server.send_length:
                    self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def server():
    s = ArchiveServer()
    yield s
    s.close()


def make_tar(members, mode="w:gz"):
    """members: (name, bytes) for files, or a TarInfo to add as it is."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode=mode) as tar:
        for m in members:
            if isinstance(m, tarfile.TarInfo):
                tar.addfile(m)
            else:
                name, data = m
                info = tarfile.TarInfo(name)
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


@pytest.fixture
def temp_dirs(monkeypatch):
    """The directories tempfile.mkdtemp makes, in order; each must be gone
    at the end of the test."""
    made = []
    real = tempfile.mkdtemp

    def mkdtemp(*args, **kwargs):
        made.append(real(*args, **kwargs))
        return made[-1]
    monkeypatch.setattr(tempfile, "mkdtemp", mkdtemp)
    yield made
    assert all(not os.path.exists(d) for d in made)
