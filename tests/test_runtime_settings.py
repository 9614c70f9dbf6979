"""Run settings: sections, the compute target and its `type`, the job
document, and where the environment is (and is not) consulted."""
import enum
import json
import os
import pickle
import subprocess
import sys
import tempfile

import pydantic
import pydantic_settings
import pytest

from quillavex_core.config import runtime_settings as rs
from quillavex_core.deploy_target_enum import DeployTargetEnum

NO_TARGET = "No compute type specified, specify one of either local, docker, or kubernetes in config.<target>"

TARGETS = {
    "local": {"address": "localhost:1337"},
    "docker": {"image": "quillavex/sim-cartpole"},
    "kubernetes": {"image": "quillavex/sim-cartpole"},
    "kubernetes_job": {"image": "quillavex/sim-cartpole"},
}

SECTIONS = ["env", "target", "flags", "runtime", "meta"]
RUNTIME_KEYS = [
    "ray", "model", "workers", "workers_min", "workers_max", "resources_cpus", "resources_memory",
    "envs_per_worker", "num_gpus", "remote_worker_envs", "output_dir", "training_iters", "dependencies",
]


def settings_with(*targets, **extra):
    data = {"target": {name: TARGETS[name] for name in targets}}
    data.update(extra)
    return rs.RuntimeSettings.model_validate(data)


# ---------------------------------------------------------------------------
# Classes
# ---------------------------------------------------------------------------

def test_module_classes_and_reexports():
    from quillavex_core.config import (
        deploy_target_docker, deploy_target_kubernetes, deploy_target_kubernetes_job,
        deploy_target_local, execution_env,
    )
    from quillavex_core import deploy_target_enum

    assert rs.ExecutionEnvConfig is execution_env.ExecutionEnvConfig
    assert rs.DeployTargetDockerConfig is deploy_target_docker.DeployTargetDockerConfig
    assert rs.DeployTargetKubernetesConfig is deploy_target_kubernetes.DeployTargetKubernetesConfig
    assert rs.DeployTargetKubernetesJobConfig is deploy_target_kubernetes_job.DeployTargetKubernetesJobConfig
    assert rs.DeployTargetLocalConfig is deploy_target_local.DeployTargetLocalConfig
    assert rs.DeployTargetEnum is deploy_target_enum.DeployTargetEnum

    for name in ["RuntimeFlagsConfig", "RuntimeTargetConfigConfig", "RuntimeTargetConfig", "RuntimeRayConfig",
                 "RuntimeModelConfig", "RuntimeSettingsDependency", "RuntimeSettingsBase", "RuntimeSettingsMeta"]:
        cls = getattr(rs, name)
        assert cls.__bases__ == (pydantic.BaseModel,), name
        assert cls.__module__ == rs.__name__ and cls.__qualname__ == name
    assert rs.RuntimeSettings.__bases__ == (pydantic_settings.BaseSettings,)
    assert rs.RuntimeJobConfig.__bases__ == (rs.RuntimeSettings,)
    assert rs.RuntimeSettings.model_config["extra"] == "allow"
    assert rs.RuntimeJobConfig.model_config["extra"] == "allow"
    assert rs.RuntimeSettingsDependencyType.__bases__ == (enum.Enum,)
    assert [(m.name, m.value) for m in rs.RuntimeSettingsDependencyType] == [("PIP", "pip")]
    assert list(rs.RuntimeSettings.model_fields) == SECTIONS
    assert list(rs.RuntimeJobConfig.model_fields) == SECTIONS + ["agent"]


def test_type_is_a_read_only_computed_field():
    info = rs.RuntimeTargetConfig.model_computed_fields["type"]
    assert info.return_type is DeployTargetEnum
    assert info.description == "Returns the type of the runtime target"
    assert "type" not in rs.RuntimeTargetConfig.model_fields
    target = rs.RuntimeTargetConfig.model_validate({"local": TARGETS["local"]})
    with pytest.raises(AttributeError):
        target.type = DeployTargetEnum.DOCKER


# ---------------------------------------------------------------------------
# Defaults and undeclared keys
# ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "path,expected",
    [
        ("runtime.workers", 1), ("runtime.workers_min", 1), ("runtime.workers_max", 4),
        ("runtime.resources_cpus", 1), ("runtime.resources_memory", "4Gi"), ("runtime.envs_per_worker", 1),
        ("runtime.num_gpus", 0), ("runtime.remote_worker_envs", False), ("runtime.output_dir", "/tmp"),
        ("runtime.training_iters", 10), ("runtime.dependencies", []), ("runtime.ray.address", "auto"),
        ("runtime.model.checkpoint_path", "/tmp"), ("meta.project_id", ""), ("meta.org_id", ""),
        ("target.config.watchdog_timeout", 60), ("flags.print_debug_info", False),
        ("env.name", "quillavex"), ("env.init", {}),
        ("target.local", None), ("target.docker", None), ("target.kubernetes", None), ("target.kubernetes_job", None),
    ],
)
def test_defaults_of_an_empty_mapping(path, expected):
    obj = rs.RuntimeSettings.model_validate({})
    for part in path.split("."):
        obj = getattr(obj, part)
    assert obj == expected
    assert type(obj) is type(expected)


def test_no_target_type_and_dumps_fail_with_the_general_error():
    settings = rs.RuntimeSettings.model_validate({})
    for action in (lambda: settings.target.type, settings.model_dump, settings.target.model_dump):
        with pytest.raises(Exception) as info:
            action()
        assert type(info.value) is Exception
        assert str(info.value) == NO_TARGET
    # The JSON dump fails too; the serializer wraps the error.
    with pytest.raises(Exception, match="No compute type specified"):
        settings.model_dump_json()
    assert settings.target.local is None


class OwnTarget(rs.RuntimeTargetConfig):
    note: str = "mine"


@pytest.mark.parametrize("show, head, sep, tail", [
    (repr, "RuntimeTargetConfig(", ", ", ")"),
    (str, "", " ", ""),
])
def test_printing_shows_a_missing_target_as_none(show, head, sep, tail):
    fields = ["local=None", "docker=None", "kubernetes=None", "kubernetes_job=None",
              "config=RuntimeTargetConfigConfig(watchdog_timeout=60)"]
    settings = rs.RuntimeSettings()
    assert show(settings.target) == head + sep.join(fields + ["type=None"]) + tail
    assert "type=None" in show(settings) and "type=None" in show(rs.RuntimeJobConfig(agent={}))
    local = rs.RuntimeTargetConfig.model_validate({"local": TARGETS["local"]})
    assert show(local).endswith(f"type={DeployTargetEnum.LOCAL!r}" + tail)
    # A subclass shows its own fields, then `type`.
    assert show(OwnTarget()).endswith(sep.join(["note='mine'", "type=None"]) + tail)


def test_help_and_assertion_reports_print_settings_without_a_target():
    import pydoc

    assert "class RuntimeSettings" in pydoc.render_doc(rs.RuntimeSettings, renderer=pydoc.plaintext)
    settings = rs.RuntimeSettings()
    with pytest.raises(AssertionError) as info:
        assert settings == rs.RuntimeSettings(flags={"print_debug_info": True})
    report = str(info.value)
    assert report.startswith("assert RuntimeSettin") and "raised in repr" not in report


def test_sections_are_copied_per_object():
    first = rs.RuntimeSettings.model_validate({})
    second = rs.RuntimeSettings.model_validate({})
    first.runtime.training_iters = 500  # assignment stores without validation
    first.runtime.dependencies.append("x")
    first.env.init["k"] = 1
    first.target.config.watchdog_timeout = "later"
    third = rs.RuntimeSettings()
    for other in (second, third):
        assert other.runtime.training_iters == 10
        assert other.runtime.dependencies == []
        assert other.env.init == {}
        assert other.target.config.watchdog_timeout == 60
    assert first.target.config.watchdog_timeout == "later"


@pytest.mark.parametrize(
    "section,data",
    [
        ("runtime", {"workers": 2, "gpu_type": "a100"}),
        ("env", {"init": {}, "image": "x"}),
        ("flags", {"verbose": True}),
        ("meta", {"team": "t"}),
        ("target", {"local": TARGETS["local"], "cloud": {}}),
    ],
)
def test_undeclared_keys_in_sections_are_dropped(section, data):
    settings = rs.RuntimeSettings.model_validate({section: data})
    model = getattr(settings, section)
    extra = [k for k in data if k not in type(model).model_fields]
    assert len(extra) == 1 and not hasattr(model, extra[0])
    assert extra[0] not in getattr(settings, section).model_dump()


def test_undeclared_top_level_keys_stay_and_dump_after_the_sections():
    settings = settings_with("local", zeta={"a": 1}, alpha=2)
    assert settings.zeta == {"a": 1} and settings.alpha == 2
    assert list(json.loads(settings.model_dump_json())) == SECTIONS + ["zeta", "alpha"]
    assert list(settings.model_dump()) == SECTIONS + ["zeta", "alpha"]


# ---------------------------------------------------------------------------
# Target type
# ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "targets,expected",
    [
        (["local"], DeployTargetEnum.LOCAL),
        (["docker"], DeployTargetEnum.DOCKER),
        (["kubernetes"], DeployTargetEnum.KUBERNETES),
        (["kubernetes_job"], DeployTargetEnum.KUBERNETES_JOB),
        (["docker", "kubernetes_job"], DeployTargetEnum.DOCKER),
        (["kubernetes", "kubernetes_job"], DeployTargetEnum.KUBERNETES),
        (["local", "docker", "kubernetes", "kubernetes_job"], DeployTargetEnum.LOCAL),
    ],
)
def test_type_precedence(targets, expected):
    assert settings_with(*targets).target.type is expected


def test_type_is_computed_on_every_read():
    target = settings_with("local", "kubernetes_job").target
    assert target.type is DeployTargetEnum.LOCAL
    target.local = None
    assert target.type is DeployTargetEnum.KUBERNETES_JOB
    target.kubernetes_job = None
    with pytest.raises(Exception, match="^No compute type specified"):
        target.type


def test_dump_with_type_validates_again():
    settings = settings_with("docker", "kubernetes")
    data = json.loads(settings.model_dump_json())
    assert data["target"]["type"] == "docker"
    assert list(data["target"]) == ["local", "docker", "kubernetes", "kubernetes_job", "config", "type"]
    # `type` names no input field: dropped, then computed again.
    data["target"]["type"] = "kubernetes_job"
    again = rs.RuntimeSettings.model_validate(data)
    assert again.target.type is DeployTargetEnum.DOCKER
    assert again.model_dump_json() == settings.model_dump_json()
    assert rs.RuntimeTargetConfig.model_validate(settings.target.model_dump()).type is DeployTargetEnum.DOCKER


def test_python_dump_keeps_enumeration_members():
    settings = settings_with("kubernetes_job", runtime={"dependencies": [{"url": "u", "version": "1"}]})
    dump = settings.model_dump()
    assert dump["target"]["type"] is DeployTargetEnum.KUBERNETES_JOB
    assert dump["runtime"]["dependencies"][0]["type"] is rs.RuntimeSettingsDependencyType.PIP


# ---------------------------------------------------------------------------
# Dependencies and validation failures
# ---------------------------------------------------------------------------

def test_dependency_defaults_to_pip():
    dep = rs.RuntimeSettingsDependency.model_validate({"url": "https://x", "version": "1.0"})
    assert dep.type is rs.RuntimeSettingsDependencyType.PIP
    assert dep.model_dump_json() == '{"url":"https://x","version":"1.0","type":"pip"}'
    assert rs.RuntimeSettingsDependency.model_validate({**dep.model_dump(mode="json")}) == dep


@pytest.mark.parametrize(
    "cls,data,loc",
    [
        (rs.RuntimeSettings, {"runtime": {"dependencies": [{"version": "1"}]}}, ("runtime", "dependencies", 0, "url")),
        (rs.RuntimeSettings, {"runtime": {"dependencies": [{"url": "u"}]}}, ("runtime", "dependencies", 0, "version")),
        (rs.RuntimeSettings, {"runtime": {"dependencies": [{"url": "u", "version": "1", "type": "conda"}]}},
         ("runtime", "dependencies", 0, "type")),
        (rs.RuntimeSettings, {"runtime": {"workers": "many"}}, ("runtime", "workers")),
        (rs.RuntimeSettings, {"target": {"local": {}}}, ("target", "local", "address")),
        (rs.RuntimeSettings, {"target": {"config": {"watchdog_timeout": "1m"}}},
         ("target", "config", "watchdog_timeout")),
        (rs.RuntimeSettings, {"flags": 3}, ("flags",)),
        (rs.RuntimeJobConfig, {}, ("agent",)),
        (rs.RuntimeJobConfig, {"agent": ["skill"]}, ("agent",)),
    ],
)
def test_validation_failures_name_the_field(cls, data, loc):
    with pytest.raises(pydantic.ValidationError) as info:
        cls.model_validate(data)
    assert [e["loc"] for e in info.value.errors()] == [loc]


def test_sections_accept_model_objects():
    runtime = rs.RuntimeSettingsBase(workers=3)
    settings = rs.RuntimeSettings.model_validate({"runtime": runtime, "target": rs.RuntimeTargetConfig(
        docker=rs.DeployTargetDockerConfig(image="sim"))})
    assert settings.runtime.workers == 3
    assert settings.target.type is DeployTargetEnum.DOCKER


# ---------------------------------------------------------------------------
# The job document
# ---------------------------------------------------------------------------

def test_job_document_json():
    agent = {"name": "agent", "skills": [{"id": "skill-1", "x": None}], "nested": {"b": 1, "a": 2}}
    settings = settings_with("kubernetes", runtime={"training_iters": 1})
    settings.runtime.training_iters = 250
    job = rs.RuntimeJobConfig(
        env=settings.env,
        target=rs.RuntimeTargetConfig(kubernetes_job=rs.DeployTargetKubernetesJobConfig(
            image="sim", namespace="train", namespace_sims="sims")),
        flags=settings.flags,
        runtime=settings.runtime,
        meta=rs.RuntimeSettingsMeta(project_id="p", org_id="o"),
        agent=agent,
        note="x",
    )
    text = job.model_dump_json()
    assert text == (
        '{"env":{"name":"quillavex","init":{}},'
        '"target":{"local":null,"docker":null,"kubernetes":null,'
        '"kubernetes_job":{"image":"sim","regcred":null,"namespace":"train","namespace_sims":"sims",'
        '"port_forward":false},"config":{"watchdog_timeout":60},"type":"kubernetes_job"},'
        '"flags":{"print_debug_info":false},'
        '"runtime":{"ray":{"address":"auto"},"model":{"checkpoint_path":"/tmp"},"workers":1,"workers_min":1,'
        '"workers_max":4,"resources_cpus":1,"resources_memory":"4Gi","envs_per_worker":1,"num_gpus":0,'
        '"remote_worker_envs":false,"output_dir":"/tmp","training_iters":250,"dependencies":[]},'
        '"meta":{"project_id":"p","org_id":"o"},'
        '"agent":{"name":"agent","skills":[{"id":"skill-1","x":null}],"nested":{"b":1,"a":2}},'
        '"note":"x"}'
    )
    assert list(json.loads(text)["runtime"]) == RUNTIME_KEYS
    assert json.loads(text)["agent"] == agent


def test_job_document_validates_from_its_own_dump():
    job = rs.RuntimeJobConfig.model_validate({"agent": {"a": 1}, "target": {"kubernetes_job": {"image": "i"}}})
    again = rs.RuntimeJobConfig.model_validate(json.loads(job.model_dump_json()))
    assert again.model_dump_json() == job.model_dump_json()
    assert list(again.model_dump()) == SECTIONS + ["agent"]


def test_settings_survive_pickling():
    settings = settings_with("local", extra_key=[1, 2])
    copy = pickle.loads(pickle.dumps(settings))
    assert type(copy) is rs.RuntimeSettings
    assert copy.model_dump_json() == settings.model_dump_json()


# ---------------------------------------------------------------------------
# The environment
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("variable", ["runtime", "RUNTIME", "RunTime"])
def test_keyword_construction_takes_a_missing_section_from_the_environment(monkeypatch, variable):
    monkeypatch.setenv(variable, '{"workers": 7, "ray": {"address": "ray://head:10001"}}')
    built = rs.RuntimeSettings()
    assert built.runtime.workers == 7
    assert built.runtime.ray.address == "ray://head:10001"
    assert rs.RuntimeSettings(runtime={"workers": 2}).runtime.workers == 2
    assert rs.RuntimeSettings(flags={}).runtime.workers == 7
    # Validation from a mapping never looks at the environment.
    assert rs.RuntimeSettings.model_validate({}).runtime.workers == 1
    assert rs.RuntimeSettings.model_validate_json("{}").runtime.workers == 1
    assert rs.RuntimeSettings.model_validate({"runtime": {"workers": 3}}).runtime.workers == 3


@pytest.mark.parametrize(
    "variable,value,given,error",
    [
        ("ENV", "production", {"env": {}}, pydantic_settings.SettingsError),
        ("target", "{not json", {"target": {"local": TARGETS["local"]}}, pydantic_settings.SettingsError),
        ("Meta", "[1, 2]", {"meta": {}}, pydantic.ValidationError),
    ],
)
def test_stray_variables(monkeypatch, variable, value, given, error):
    monkeypatch.setenv(variable, value)
    validated = rs.RuntimeSettings.model_validate({"target": {"local": TARGETS["local"]}})
    assert validated.env.name == "quillavex"
    assert validated.meta.project_id == ""
    assert validated.target.type is DeployTargetEnum.LOCAL
    # Keyword construction reads the variable of a missing field and fails on it...
    with pytest.raises(error):
        rs.RuntimeSettings()
    # ...but never looks at the variable of a field it is given.
    assert rs.RuntimeSettings(**given).env.name == "quillavex"
    job = rs.RuntimeJobConfig(env={}, target={"kubernetes_job": {"image": "i"}}, flags={}, runtime={}, meta={},
                              agent={})
    assert job.env.name == "quillavex"


def test_job_document_agent_from_the_environment(monkeypatch):
    monkeypatch.setenv("AGENT", '{"name": "from-env"}')
    assert rs.RuntimeJobConfig().agent == {"name": "from-env"}
    assert rs.RuntimeJobConfig(agent={"name": "given"}).agent == {"name": "given"}
    with pytest.raises(pydantic.ValidationError):
        rs.RuntimeJobConfig.model_validate({})


def test_nested_validation_ignores_the_environment(monkeypatch):
    monkeypatch.setenv("runtime", '{"workers": 9}')
    adapter = pydantic.TypeAdapter(rs.RuntimeSettings)
    assert adapter.validate_python({}).runtime.workers == 1


# ---------------------------------------------------------------------------
# Loading
# ---------------------------------------------------------------------------

LOAD_CHECK = """
import sys
import {module}
print(sorted(n for n in sys.modules if n.startswith("quillavex_core")))
"""
PACKAGE = ["quillavex_core"]
CONFIG = ["quillavex_core", "quillavex_core.config"]


@pytest.mark.parametrize(
    "module,loaded",
    [
        ("quillavex_core.deploy_target_enum", PACKAGE + ["quillavex_core.deploy_target_enum"]),
        ("quillavex_core.config.deploy_target_local", CONFIG + ["quillavex_core.config.deploy_target_local"]),
        ("quillavex_core.config.deploy_target_docker", CONFIG + ["quillavex_core.config.deploy_target_docker"]),
        ("quillavex_core.config.deploy_target_kubernetes",
         CONFIG + ["quillavex_core.config.deploy_target_kubernetes"]),
        ("quillavex_core.config.deploy_target_kubernetes_job",
         CONFIG + ["quillavex_core.config.deploy_target_kubernetes_job"]),
        ("quillavex_core.config.execution_env", CONFIG + ["quillavex_core.config.execution_env"]),
        ("quillavex_core.config.runtime_settings", None),
    ],
)
def test_modules_load_with_warnings_as_errors(module, loaded):
    # Variables named like the fields do not matter when the module loads.
    env = {**os.environ, "RUNTIME": "{not json", "ENV": "production", "TARGET": "[]"}
    proc = subprocess.run(
        [sys.executable, "-W", "error", "-c", LOAD_CHECK.format(module=module)],
        capture_output=True, text=True, timeout=60, env=env, cwd=tempfile.gettempdir(),
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    if loaded is not None:  # the target models load nothing else of the package
        assert proc.stdout.strip() == repr(loaded)
