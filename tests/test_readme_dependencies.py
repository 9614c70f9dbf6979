"""The README's dependency table gives the ranges pyproject.toml sets: a row for
every runtime dependency, with the same floor and ceiling on every Python
version the package supports."""
import os
import re

import pytest
import tomli
from packaging.requirements import Requirement
from packaging.specifiers import SpecifierSet
from packaging.utils import canonicalize_name
from packaging.version import Version

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

with open(os.path.join(ROOT, "pyproject.toml"), "rb") as _f:
    PROJECT = tomli.load(_f)["project"]

PYTHONS = [f"3.{minor}" for minor in range(30) if SpecifierSet(PROJECT["requires-python"]).contains(f"3.{minor}")]

# "1.80.1 and later 1.x", "on CPython 3.9, 1.78.2 and later 1.78, 1.79 (see Forking)"
CLAUSE = re.compile(r"(?:on CPython (?P<python>3\.\d+), )?(?P<floor>\d+(?:\.\d+)*) and later "
                    r"(?P<series>\d+(?:\.(?:\d+|x))?(?:, \d+(?:\.(?:\d+|x))?)*)(?: \([^)]*\))?")


def next_release(series):
    """The first version after a series: 2.x gives 3, 0.4 gives 0.5."""
    major, minor = series.split(".")
    return Version(str(int(major) + 1)) if minor == "x" else Version(f"{major}.{int(minor) + 1}")


def in_series(version, series):
    prefix = series[:-2] if series.endswith(".x") else series
    return str(version) == prefix or str(version).startswith(prefix + ".")


def readme_ranges():
    """{(canonical name, python): (floor, ceiling)} from the README's table."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        lines = f.read().splitlines()
    start = lines.index("| dependency | range |") + 2
    ranges = {}
    for line in lines[start:]:
        if not line.startswith("|"):
            break
        names, cell = (part.strip() for part in line.strip("|").split("|"))
        clauses = {}
        for text in cell.split("; "):
            clause = CLAUSE.fullmatch(text)
            assert clause, f"README row {line!r}: {text!r} is not 'FLOOR and later SERIES, ...'"
            floor = Version(clause["floor"])
            series = clause["series"].split(", ")
            assert in_series(floor, series[0]), f"README row {line!r}: {floor} is not in {series[0]}"
            clauses[clause["python"]] = (floor, next_release(series[-1]))
        for name in names.split(", "):
            for python in PYTHONS:
                ranges[canonicalize_name(name), python] = clauses.get(python, clauses.get(None))
    return ranges


def declared_ranges():
    """{(canonical name, python): (floor, ceiling)} of pyproject.toml's
    runtime requirements, their markers evaluated for each Python."""
    ranges = {}
    for text in PROJECT["dependencies"]:
        req = Requirement(text)
        floors = [Version(s.version) for s in req.specifier if s.operator == ">="]
        ceilings = [Version(s.version) for s in req.specifier if s.operator == "<"]
        assert len(floors) == 1 and len(ceilings) == 1, f"{text}: a range has one floor and one ceiling"
        for python in PYTHONS:
            environment = {"python_version": python, "python_full_version": python + ".0", "extra": ""}
            if req.marker is None or req.marker.evaluate(environment):
                key = canonicalize_name(req.name), python
                assert key not in ranges, f"{text}: two ranges for {key}"
                ranges[key] = floors[0], ceilings[0]
    return ranges


def test_the_package_supports_the_pythons_the_readme_names():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        named = re.search(r"The package supports CPython ([0-9., and]+?) \(", f.read().replace("\n", " "))
    assert named and re.findall(r"3\.\d+", named[1]) == PYTHONS


@pytest.mark.parametrize("python", PYTHONS)
def test_the_readme_table_gives_the_ranges_pyproject_sets(python):
    def on(ranges):
        return {name: bounds for (name, at), bounds in ranges.items() if at == python}

    assert on(readme_ranges()) == on(declared_ranges())
