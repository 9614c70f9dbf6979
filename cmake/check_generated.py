"""Checks, when the build is configured, that the protocol code this
grpcio-tools generates imports beside every grpcio and protobuf that
pyproject.toml's runtime ranges admit.

The generated modules refuse, at import, a grpcio older than the grpcio-tools
that generated them and a protobuf older than the one it bundles (or of an
older major). A grpcio-tools newer than the one the ranges were set for (one
already in the environment of a --no-build-isolation build, say) would make a
package that fails at import beside versions its metadata allows: stop here.

    python check_generated.py PYPROJECT PROTO INCLUDE_ROOT
"""
import os
import re
import sys
import tempfile


def version(text):
    return tuple(int(p) for p in re.findall(r"\d+", text)[:3])


def requirements(pyproject, name):
    """The requirements on `name` (quoted, as pyproject.toml lists them) that
    hold for this interpreter: a requirement may hold only for some Python
    versions, by its marker."""
    from packaging.markers import Marker

    for requirement, marker in re.findall(r'"(%s\b(?!-)[^";]*)(?:;\s*([^"]*))?"' % re.escape(name), pyproject):
        if not marker or Marker(marker).evaluate():
            yield requirement.strip()


def floor(pyproject, name):
    for requirement in requirements(pyproject, name):
        found = re.search(r">=\s*([0-9][0-9.]*)", requirement)
        if found:
            return found.group(1)
    sys.exit(f"check_generated: pyproject.toml gives no floor for {name} on this Python")


def main(pyproject_path, proto, root):
    from grpc_tools import protoc

    with open(pyproject_path, encoding="utf-8") as f:
        pyproject = f.read()
    with tempfile.TemporaryDirectory() as out:
        if protoc.main(["protoc", "-I" + root, "--python_out=" + out, "--grpc_python_out=" + out, proto]) != 0:
            sys.exit(f"check_generated: grpc_tools.protoc could not compile {proto}")
        stem = os.path.join(out, os.path.relpath(proto, root))[: -len(".proto")]
        with open(stem + "_pb2.py", encoding="utf-8") as f:
            pb2 = f.read()
        with open(stem + "_pb2_grpc.py", encoding="utf-8") as f:
            pb2_grpc = f.read()
    grpc_gen = re.search(r"GRPC_GENERATED_VERSION = '([^']+)'", pb2_grpc)
    pb_gen = re.search(r"ValidateProtobufRuntimeVersion\(\s*\S+,\s*(\d+),\s*(\d+),\s*(\d+),", pb2)
    problems = []
    grpc_floor, pb_floor = floor(pyproject, "grpcio"), floor(pyproject, "protobuf")
    if grpc_gen and version(grpc_gen.group(1)) > version(grpc_floor):
        problems.append(f"it needs grpcio >= {grpc_gen.group(1)}, the package admits grpcio >= {grpc_floor}")
    if pb_gen:
        made = tuple(int(g) for g in pb_gen.groups())
        if made > version(pb_floor) or made[0] != version(pb_floor)[0]:
            problems.append(f"it needs protobuf {made[0]}.x >= {'.'.join(map(str, made))}, "
                            f"the package admits protobuf >= {pb_floor}")
    if problems:
        build = next(requirements(pyproject, "grpcio-tools"), None)
        sys.exit("The protocol code this grpcio-tools generates would not import beside the versions the package "
                 "admits: " + "; ".join(problems) + ".\nBuild with the grpcio-tools pyproject.toml names ("
                 + (build or "grpcio-tools") + "), e.g. pip install with build isolation, "
                 "or install that version before a --no-build-isolation build.")


if __name__ == "__main__":
    main(*sys.argv[1:])
