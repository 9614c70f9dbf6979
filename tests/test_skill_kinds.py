"""Skill kinds and the chooser settings: text-valued enumerations, the plain
option record and the settings model."""
import pickle

import pydantic
import pytest

from quillavex_core.agent.skill.chooser_skill_settings import ChooserSkillSettings
from quillavex_core.agent.skill.skill_kind_enum import (ChooserSkillConfig, SelectorOrderType, SelectorRepeatType,
                                                        SkillTrainableType)

MEMBERS = [
    (SelectorOrderType, [("FIXED", "fixed"), ("VARIABLE", "variable")]),
    (SelectorRepeatType, [("REPEAT", "repeat"), ("ONCE", "once")]),
    (SkillTrainableType, [("Trainable", "trainable"), ("Function", "function")]),
]


@pytest.mark.parametrize("enum, members", MEMBERS, ids=lambda x: getattr(x, "__name__", ""))
def test_members_are_texts_in_declaration_order(enum, members):
    assert [(m.name, m.value) for m in enum] == members
    assert enum.__module__ == "quillavex_core.agent.skill.skill_kind_enum"
    for name, value in members:
        member = enum[name]
        assert isinstance(member, str) and member == value and enum(value) is member
        assert f"{member}" == format(member, "") == value and "[%s]" % format(member, ">9") == "[%9s]" % value
        assert str(member) == f"{enum.__name__}.{name}"
        assert pickle.loads(pickle.dumps(member)) is member
    with pytest.raises(ValueError):
        enum(members[0][0])


def test_a_member_equals_its_value_not_its_name():
    assert SelectorRepeatType.REPEAT == "repeat" and SelectorRepeatType.REPEAT != "REPEAT"


def test_formatting_on_the_default_python(python):
    proc = python("""
        from quillavex_core.agent.skill.skill_kind_enum import SelectorOrderType as O, SkillTrainableType as T
        print(f"{O.FIXED}|{T.Function}|{str(O.VARIABLE)}|{'%s' % O.FIXED}|{O.FIXED == 'fixed'}")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "fixed|function|SelectorOrderType.VARIABLE|SelectorOrderType.FIXED|True"


def test_settings_defaults_are_the_members():
    settings = ChooserSkillSettings()
    assert settings.order_type is SelectorOrderType.FIXED and settings.repeat_type is SelectorRepeatType.ONCE
    assert list(ChooserSkillSettings.model_fields) == ["order_type", "repeat_type"]
    assert ChooserSkillSettings() == settings


@pytest.mark.parametrize("data, order, repeat", [
    ({"order_type": "variable"}, SelectorOrderType.VARIABLE, SelectorRepeatType.ONCE),
    ({"order_type": SelectorOrderType.FIXED, "repeat_type": "repeat"}, SelectorOrderType.FIXED,
     SelectorRepeatType.REPEAT),
    ({"order_type": "fixed", "other": 1}, SelectorOrderType.FIXED, SelectorRepeatType.ONCE),
])
def test_settings_take_members_or_values_and_drop_other_keys(data, order, repeat):
    settings = ChooserSkillSettings.model_validate(data)
    assert settings.order_type is order and settings.repeat_type is repeat
    assert not hasattr(settings, "other") and ChooserSkillSettings(**data) == settings


@pytest.mark.parametrize("data", [{"repeat_type": "REPEAT"}, {"order_type": "random"}, {"order_type": None}])
def test_settings_refuse_other_values(data):
    with pytest.raises(pydantic.ValidationError) as err:
        ChooserSkillSettings.model_validate(data)
    assert list(data)[0] in str(err.value)


def test_an_assignment_is_not_validated():
    settings = ChooserSkillSettings()
    settings.order_type = "variable"
    assert type(settings.order_type) is str and settings.order_type == SelectorOrderType.VARIABLE


def test_the_plain_config_stores_what_it_is_given():
    config = ChooserSkillConfig("fixed", "once", 3)
    assert vars(config) == {"repeat_type": "once", "order_type": "fixed", "trainable": 3}
    assert list(vars(config)) == ["repeat_type", "order_type", "trainable"]
    assert not hasattr(config, "trainable_type")
    by_name = ChooserSkillConfig(trainable_type=SkillTrainableType.Trainable, repeat_type=None, order_type=1)
    assert (by_name.order_type, by_name.repeat_type, by_name.trainable) == (1, None, SkillTrainableType.Trainable)


@pytest.mark.parametrize("args, kwargs", [((1, 2), {}), ((1, 2, 3, 4), {}), ((1, 2, 3), {"order_type": 1}),
                                          ((1, 2), {"trainable": 3})])
def test_the_plain_config_needs_exactly_its_three_arguments(args, kwargs):
    with pytest.raises(TypeError):
        ChooserSkillConfig(*args, **kwargs)
