"""Requirements collector: entries merged without duplicates; a file that
fails is logged and the others are still read."""
import logging
import pathlib

import pytest

from quillavex_core.utils import requirements_tools
from quillavex_core.utils.requirements_tools import generate_requirements_from_pyprojects

LOGGER = "quillavex_core.utils.requirements_tools"


def pyproject(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    return str(path)


def deps(*entries):
    return "[project]\nname = 'x'\ndependencies = [" + ", ".join(repr(e) for e in entries) + "]\n"


def errors(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.ERROR]


def test_entries_are_merged_and_only_equal_texts_are_duplicates(tmp_path, caplog):
    a = pyproject(tmp_path, "a.toml", deps("numpy>=1.0", "grpcio", "Requests"))
    b = pyproject(tmp_path, "b.toml", deps("grpcio", "numpy >= 1.0", "requests", "numpy>=1.1"))
    c = pathlib.Path(pyproject(tmp_path, "c.toml", "[tool.other]\nx = 1\n"))
    d = pyproject(tmp_path, "d.toml", "[project]\nname = 'no deps'\n")
    result = generate_requirements_from_pyprojects(file_paths=[a, b, c, d])
    assert type(result) is list
    assert sorted(result) == sorted(["numpy>=1.0", "grpcio", "Requests", "numpy >= 1.0", "requests", "numpy>=1.1"])
    assert errors(caplog) == []


def test_no_files_give_an_empty_list(caplog):
    assert generate_requirements_from_pyprojects([]) == []
    assert caplog.records == []


@pytest.mark.parametrize("middle, message", [
    (None, "No such file or directory"),
    ("[project\nbroken", ""),
    ("project = 'not a table'\n", "'str' object has no attribute 'get'"),
    ("[project]\ndependencies = 3\n", "'int' object is not iterable"),
    ("[project]\ndependencies = ['kept', ['a list']]\n", "unhashable type: 'list'"),
], ids=["missing", "not toml", "project not a table", "dependencies not iterable", "unhashable entry"])
def test_a_failing_middle_file_is_logged_and_the_others_are_read(tmp_path, caplog, middle, message):
    first = pyproject(tmp_path, "first.toml", deps("alpha"))
    second = str(tmp_path / "second.toml") if middle is None else pyproject(tmp_path, "second.toml", middle)
    third = pyproject(tmp_path, "third.toml", deps("gamma"))
    result = generate_requirements_from_pyprojects([first, second, third])
    expected = {"alpha", "gamma"} | ({"kept"} if "kept" in (middle or "") else set())
    assert sorted(result) == sorted(expected)
    [line] = errors(caplog)
    assert line.startswith(f"Error reading or decoding {second} error: ")
    assert message in line


def test_a_text_is_iterated_as_characters(tmp_path, caplog, monkeypatch):
    monkeypatch.chdir(tmp_path)
    pyproject(tmp_path, "a", "[project]\ndependencies = 'xy'\n")
    assert sorted(generate_requirements_from_pyprojects("ab")) == ["x", "y"]
    assert errors(caplog) == ["Error reading or decoding b error: [Errno 2] No such file or directory: 'b'"]


def test_file_paths_that_are_not_iterable_raise_without_a_log_line(caplog):
    with pytest.raises(TypeError):
        generate_requirements_from_pyprojects(3)
    assert caplog.records == []


def test_an_interrupt_passes_through_and_the_file_is_closed(tmp_path, caplog, monkeypatch):
    opened = []

    class Interrupting:
        @staticmethod
        def load(f):
            opened.append(f)
            raise KeyboardInterrupt

    monkeypatch.setattr(requirements_tools, "tomli", Interrupting)
    with pytest.raises(KeyboardInterrupt):
        generate_requirements_from_pyprojects([pyproject(tmp_path, "a.toml", deps("a"))])
    assert opened[0].closed
    assert caplog.records == []
