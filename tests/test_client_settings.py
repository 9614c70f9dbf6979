"""Client settings model: defaults, per-instance mappings, the skill and agent
fields (instance tests, objects kept as given) and the type checks."""
import typing

import pydantic
import pytest

from quillavex_core.agent.agent import Agent
from quillavex_core.agent.controller import Controller
from quillavex_core.agent.skill.chooser_skill import ChooserSkill
from quillavex_core.agent.skill.concerted_skill import ConcertedSkill
from quillavex_core.agent.skill.skill import Skill
from quillavex_core.grpc.client import client_settings
from quillavex_core.grpc.client.client_settings import ClientSettings

DEFAULTS = {
    "id": None, "max_steps": 300, "is_render_enabled": False, "record_env": None, "monitor": True,
    "agent": None, "env_init": {}, "skill": None, "skill_name": "", "historian_moniker": None,
    "historian_topic": None, "validate_env": False,
}


class Walk(Controller):
    pass


@pytest.fixture(scope="module")
def skills():
    plain = Skill("walk", Walk)
    return {
        "skill": plain,
        "chooser": ChooserSkill("pick", Walk, ["walk"]),
        "concerted": ConcertedSkill("team", Walk, [Skill("a", Walk), Skill("b", Walk)]),
    }


def test_model_shape():
    assert issubclass(ClientSettings, pydantic.BaseModel)
    assert ClientSettings.__module__ == "quillavex_core.grpc.client.client_settings"
    assert list(ClientSettings.model_fields) == list(DEFAULTS)
    assert ClientSettings.model_config["arbitrary_types_allowed"] is True
    assert ClientSettings.model_fields["skill"].annotation == typing.Union[Skill, ChooserSkill, ConcertedSkill]
    assert ClientSettings.model_fields["agent"].annotation is Agent
    for name in ("Skill", "ChooserSkill", "ConcertedSkill", "Agent", "Scenario", "SkillPair"):
        assert hasattr(client_settings, name)


def test_defaults():
    settings = ClientSettings()
    assert settings.model_dump() == DEFAULTS
    assert list(settings.model_dump()) == list(DEFAULTS)
    assert ClientSettings.model_validate({}).model_dump() == DEFAULTS


def test_each_instance_has_its_own_env_init():
    first, second = ClientSettings(), ClientSettings()
    first.env_init["seed"] = 1
    assert second.env_init == {} and ClientSettings().env_init == {}
    given = {"level": 3}
    assert ClientSettings(env_init=given).env_init == given


@pytest.mark.parametrize("kind", ["skill", "chooser", "concerted"])
def test_any_skill_is_kept_as_given(skills, kind):
    settings = ClientSettings(skill=skills[kind], skill_name=skills[kind].name)
    assert settings.skill is skills[kind]
    assert ClientSettings.model_validate({"skill": skills[kind]}).skill is skills[kind]


def test_an_agent_is_kept_as_given(skills):
    agent = Agent("agent", skills["skill"])
    assert ClientSettings(agent=agent).agent is agent


@pytest.mark.parametrize("field, value", [
    ("skill", "walk"), ("skill", None), ("skill", Walk), ("skill", {"name": "walk"}),
    ("agent", None), ("agent", "agent"),
    ("max_steps", None), ("max_steps", "many"), ("max_steps", 1.5),
    ("monitor", None), ("monitor", "perhaps"),
    ("skill_name", None), ("skill_name", 3),
    ("env_init", None), ("env_init", [1, 2]),
    ("id", 5), ("record_env", 1.0), ("historian_moniker", []), ("validate_env", "maybe"),
])
def test_refused_values(field, value):
    with pytest.raises(pydantic.ValidationError) as info:
        ClientSettings(**{field: value})
    assert [e["loc"][0] for e in info.value.errors()] == [field] * len(info.value.errors())


@pytest.mark.parametrize("field", ["validate_env", "is_render_enabled", "record_env", "id", "historian_moniker",
                                   "historian_topic"])
def test_optional_fields_take_none(field):
    assert getattr(ClientSettings(**{field: None}), field) is None


@pytest.mark.parametrize("field, given, stored", [
    ("max_steps", "25", 25),
    ("monitor", "false", False),
    ("is_render_enabled", 1, True),
    ("historian_topic", "events", "events"),
    ("historian_moniker", "mqtt://127.0.0.1:1883", "mqtt://127.0.0.1:1883"),
])
def test_lax_conversions(field, given, stored):
    assert getattr(ClientSettings(**{field: given}), field) == stored


def test_unknown_keys_are_dropped():
    settings = ClientSettings(unknown=1, max_steps=5)
    assert not hasattr(settings, "unknown") and settings.max_steps == 5
