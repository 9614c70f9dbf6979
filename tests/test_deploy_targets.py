"""Compute target vocabulary: DeployTargetEnum, the four target models, the
Docker registry login and the execution environment."""
import enum
import json
import pickle

import pydantic
import pytest

from quillavex_core.config.deploy_target_docker import (
    DeployTargetDockerConfig,
    DeployTargetDockerRegistryConfig,
)
from quillavex_core.config.deploy_target_kubernetes import DeployTargetKubernetesConfig
from quillavex_core.config.deploy_target_kubernetes_job import DeployTargetKubernetesJobConfig
from quillavex_core.config.deploy_target_local import DeployTargetLocalConfig
from quillavex_core.config.execution_env import ExecutionEnvConfig
from quillavex_core.deploy_target_enum import DeployTargetEnum

MEMBERS = [
    ("LOCAL", "local"),
    ("DOCKER", "docker"),
    ("KUBERNETES", "kubernetes"),
    ("KUBERNETES_JOB", "kubernetes_job"),
]


# ---------------------------------------------------------------------------
# DeployTargetEnum
# ---------------------------------------------------------------------------

def test_enum_is_a_text_enumeration_with_its_four_members_in_order():
    assert DeployTargetEnum.__bases__ == (str, enum.Enum)
    assert [(m.name, m.value) for m in DeployTargetEnum] == MEMBERS
    assert DeployTargetEnum.__module__ == "quillavex_core.deploy_target_enum"
    assert DeployTargetEnum.__qualname__ == "DeployTargetEnum"
    assert pickle.loads(pickle.dumps(DeployTargetEnum.KUBERNETES_JOB)) is DeployTargetEnum.KUBERNETES_JOB


@pytest.mark.parametrize("name,value", MEMBERS)
def test_member_text_forms(name, value):
    member = DeployTargetEnum[name]
    # A text equal to its value, and to nothing else.
    assert member == value
    assert member != name
    assert all(member != other for other in DeployTargetEnum if other is not member)
    assert {value: 1}[member] == 1 and {member: 1}[value] == 1
    # Formatted into a message: the value; on its own: Class.MEMBER.
    assert f"Unknown compute: {member}" == "Unknown compute: " + value
    assert "{}".format(member) == value
    assert format(member, ">16") == value.rjust(16)
    assert str(member) == "DeployTargetEnum." + name
    assert json.dumps({"type": member}) == '{"type": "%s"}' % value


# ---------------------------------------------------------------------------
# Models
# ---------------------------------------------------------------------------

MODELS = [
    DeployTargetLocalConfig,
    DeployTargetDockerRegistryConfig,
    DeployTargetDockerConfig,
    DeployTargetKubernetesConfig,
    DeployTargetKubernetesJobConfig,
    ExecutionEnvConfig,
]


@pytest.mark.parametrize("cls", MODELS, ids=lambda c: c.__name__)
def test_models_are_plain_pydantic_models(cls):
    assert cls.__bases__ == (pydantic.BaseModel,)
    assert cls.__qualname__ == cls.__name__
    assert "Config" not in vars(cls)
    # Library defaults: undeclared keys ignored.
    assert cls.model_config.get("extra") in (None, "ignore")


@pytest.mark.parametrize(
    "cls,data,dump",
    [
        (DeployTargetLocalConfig, {"address": "localhost:1337"}, {"address": "localhost:1337"}),
        (DeployTargetDockerConfig, {"image": "sim"}, {"image": "sim", "registry": None}),
        (
            DeployTargetDockerConfig,
            {"image": "sim", "registry": {"username": "u", "password": "p", "url": "r.example"}},
            {"image": "sim", "registry": {"username": "u", "password": "p", "url": "r.example"}},
        ),
        (
            DeployTargetKubernetesConfig,
            {"image": "sim"},
            {
                "image": "sim",
                "namespace": "quillavex-train",
                "namespace_sims": "quillavex-sims",
                "is_dev": False,
                "output_dir": None,
                "project_id": None,
                "org_id": None,
            },
        ),
        (
            DeployTargetKubernetesJobConfig,
            {"image": "sim"},
            {
                "image": "sim",
                "regcred": None,
                "namespace": "quillavex-train",
                "namespace_sims": "quillavex-sims",
                "port_forward": False,
            },
        ),
        (ExecutionEnvConfig, {}, {"name": "quillavex", "init": {}}),
        (ExecutionEnvConfig, {"name": "n", "init": {1: [2], "k": None}}, {"name": "n", "init": {1: [2], "k": None}}),
        # Empty texts are accepted here; the backends judge them.
        (DeployTargetLocalConfig, {"address": ""}, {"address": ""}),
    ],
)
def test_validation_defaults_and_dump_order(cls, data, dump):
    model = cls.model_validate(data)
    assert model.model_dump() == dump
    assert list(model.model_dump()) == list(dump)
    assert list(json.loads(model.model_dump_json())) == list(dump)


def test_kubernetes_job_json_dump():
    model = DeployTargetKubernetesJobConfig.model_validate({"image": "sim"})
    assert model.model_dump_json() == (
        '{"image":"sim","regcred":null,"namespace":"quillavex-train",'
        '"namespace_sims":"quillavex-sims","port_forward":false}'
    )


@pytest.mark.parametrize(
    "cls,data,missing",
    [
        (DeployTargetLocalConfig, {}, [("address",)]),
        (DeployTargetDockerConfig, {}, [("image",)]),
        (
            DeployTargetDockerConfig,
            {"image": "sim", "registry": {"username": "u"}},
            [("registry", "password"), ("registry", "url")],
        ),
        (DeployTargetDockerRegistryConfig, {"url": "r"}, [("username",), ("password",)]),
        (DeployTargetKubernetesConfig, {"namespace": "x"}, [("image",)]),
        (DeployTargetKubernetesJobConfig, {}, [("image",)]),
    ],
)
def test_missing_required_fields_are_named(cls, data, missing):
    with pytest.raises(pydantic.ValidationError) as info:
        cls.model_validate(data)
    errors = info.value.errors()
    assert [e["loc"] for e in errors] == missing
    assert {e["type"] for e in errors} == {"missing"}


@pytest.mark.parametrize(
    "cls,data,loc",
    [
        (DeployTargetKubernetesJobConfig, {"image": "sim", "port_forward": "sometimes"}, ("port_forward",)),
        (DeployTargetKubernetesConfig, {"image": ["sim"]}, ("image",)),
        (DeployTargetDockerConfig, {"image": "sim", "registry": "user:pass@host"}, ("registry",)),
        (ExecutionEnvConfig, {"init": [1, 2]}, ("init",)),
        (DeployTargetLocalConfig, {"address": None}, ("address",)),
    ],
)
def test_values_of_the_wrong_type_fail(cls, data, loc):
    with pytest.raises(pydantic.ValidationError) as info:
        cls.model_validate(data)
    assert [e["loc"] for e in info.value.errors()] == [loc]


def test_undeclared_keys_are_dropped():
    model = DeployTargetLocalConfig.model_validate({"address": "h:1", "port": 5})
    assert not hasattr(model, "port")
    assert model.model_dump_json() == '{"address":"h:1"}'


def test_nested_registry_accepts_a_model_object_and_keyword_construction_validates():
    login = DeployTargetDockerRegistryConfig(username="u", password="p", url="r")
    assert DeployTargetDockerConfig.model_validate({"image": "i", "registry": login}).registry == login
    job = DeployTargetKubernetesJobConfig(image="i", namespace="ns", namespace_sims="sims")
    assert (job.regcred, job.port_forward) == (None, False)
    with pytest.raises(pydantic.ValidationError):
        DeployTargetKubernetesJobConfig(namespace="ns")


def test_each_execution_env_has_its_own_init():
    first = ExecutionEnvConfig.model_validate({})
    second = ExecutionEnvConfig.model_validate({})
    first.init["changed"] = True
    assert second.init == {}
    assert ExecutionEnvConfig().init == {}


def test_registry_password_is_kept_but_never_printed():
    login = DeployTargetDockerRegistryConfig(username="u", password="s3cret-pass", url="r.example")
    target = DeployTargetDockerConfig(image="sim", registry=login)
    for text in (repr(login), str(login), repr(target), str(target)):
        assert "s3cret-pass" not in text and "username='u'" in text
    assert target.model_dump()["registry"]["password"] == "s3cret-pass"
    assert DeployTargetDockerConfig.model_validate(target.model_dump()) == target
