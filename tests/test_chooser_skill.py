"""ChooserSkill: class, construction and events, children, settings, action
space, text form, and its JSON, directory, protocol and pickled forms."""
import inspect
import json
import pickle

import gymnasium as gym
import numpy as np
import pytest

from quillavex_core.agent.controller import Controller
from quillavex_core.agent.skill.chooser_skill import ChooserSkill
from quillavex_core.agent.skill.chooser_skill_settings import ChooserSkillSettings
from quillavex_core.agent.skill.concerted_skill import ConcertedSkill
from quillavex_core.agent.skill.skill import Skill
from quillavex_core.agent.skill.skill_kind_enum import SelectorOrderType, SelectorRepeatType
from quillavex_core.agent.skill.skill_pair import SkillPair

from conftest_skill import QuietCoach, QuietTeacher, events  # noqa: F401


class Pick(QuietTeacher):
    pass


class Walk(Controller):
    pass


class Team(QuietCoach):
    pass


DOC = ("\n    A ChooserSkill takes care of deciding which skill to call in which observation\n\n"
       "    Note: children can be passed either as a str (name reference) or as an actual Skill object.\n"
       "    the latter is mainly used when constructing a ChooserSkill in a tree form, where we use the\n"
       "    skill object which gets added to the agent skills list context. The ChooserSkill itself\n"
       "    does not have or will never have access to that context as it is the responsibility from the agent\n"
       "    ")


def test_the_class():
    import abc

    assert ChooserSkill.__mro__ == (ChooserSkill, abc.ABC, Skill, object)
    assert type(ChooserSkill) is abc.ABCMeta and not ChooserSkill.__abstractmethods__
    assert ChooserSkill.__module__ == "quillavex_core.agent.skill.chooser_skill"
    assert ChooserSkill.__qualname__ == "ChooserSkill" and ChooserSkill.__doc__ == DOC
    init = ChooserSkill.__init__
    assert init.__annotations__ == {"name": "str", "impl_cls": "Union[Teacher, Controller]",
                                    "children": "Union[List[str], List[Skill]]", "config": "ChooserSkillSettings"}
    assert list(inspect.signature(init).parameters) == ["self", "name", "impl_cls", "children", "config"]
    assert ChooserSkill.get_children.__annotations__ == {"return": "Union[List[str], List[Skill]]"}
    assert init.__defaults__[0] == ChooserSkillSettings()


def test_construction_sends_both_events(events):
    c = ChooserSkill("pick", Pick, ["a", "b"])
    assert c.id.startswith("skill-selector-") and len(c.id) == 51
    assert ChooserSkill("pick", Pick, ["a"]).id != c.id
    (first, p1), (second, p2) = events[:2]
    assert (first, second) == ("skill_created", "selector_kill_created")
    assert p1["id"].startswith("skill-") and p1["id"] != c.id and p1["teacher"] == "Pick"
    assert p2 == {"id": c.id, "skill_name": "pick", "impl_cls": Pick} and list(p2) == ["id", "skill_name", "impl_cls"]
    assert (c.current_skill_selection_index, c.current_selection, c.scenarios) == (0, 0, [])
    assert c.init_params == ["pick", Pick] and c.is_trainable() and not c.is_controller()


def test_an_empty_children_list_fails_after_the_first_event(events):
    with pytest.raises(Exception) as err:
        ChooserSkill("pick", Pick, [])
    assert type(err.value) is Exception and str(err.value) == "A chooser skill requires atleast 1 child to be added"
    assert [e for e, _ in events] == ["skill_created"]
    with pytest.raises(TypeError):
        ChooserSkill("pick", Pick, None)
    with pytest.raises(TypeError):
        ChooserSkill("pick", Pick)


@pytest.mark.parametrize("name, given", [(None, "NoneType"), (1, "int")])
def test_the_name_must_be_text_before_anything(events, name, given):
    with pytest.raises(TypeError) as err:
        ChooserSkill(name, Pick, ["a"])
    assert str(err.value) == f"Argument 'name' has incorrect type (expected str, got {given})" and events == []


def test_the_default_settings_are_one_shared_object(events):
    a, b = ChooserSkill("a", Pick, ["x"]), ChooserSkill("b", Walk, ["y"])
    assert a.get_config() is b.get_config() is ChooserSkill.__init__.__defaults__[0]
    assert a.is_fixed_order() and not a.is_repeat()
    a.get_config().order_type = SelectorOrderType.VARIABLE
    try:
        assert not b.is_fixed_order()
    finally:
        a.get_config().order_type = SelectorOrderType.FIXED


@pytest.mark.parametrize("order, repeat, fixed, repeats", [
    (SelectorOrderType.FIXED, SelectorRepeatType.REPEAT, True, True),
    ("fixed", "repeat", True, True),
    (SelectorOrderType.VARIABLE, SelectorRepeatType.ONCE, False, False),
    ("variable", "once", False, False),
])
def test_order_and_repeat_tests(events, order, repeat, fixed, repeats):
    settings = ChooserSkillSettings()
    settings.order_type, settings.repeat_type = order, repeat
    c = ChooserSkill("c", Pick, ["a"], settings)
    assert (c.is_fixed_order(), c.is_repeat()) == (fixed, repeats)
    assert str(c) == "SkillSelectorOrder (order: " + str(getattr(order, "value", order)) + "): (c)"


def test_a_config_of_none(events):
    c = ChooserSkill("c", Pick, ("a", "b"), config=None)
    for call in (c.is_fixed_order, c.is_repeat, c.__str__):
        with pytest.raises(AttributeError):
            call()
    assert c.get_children() == ("a", "b") and c.get_children_names() == ["a", "b"]
    assert c.get_action_space() == gym.spaces.Discrete(2)


def test_children_of_every_kind(events):
    t = "t"
    pair = SkillPair(Skill("c", Walk), Skill("d", Walk))
    inner = ChooserSkill("inner", Walk, ["z"])
    team = ConcertedSkill("team", Team, [Skill("m", Walk)])
    children = [t, Skill("b", Walk), pair, inner, team, "t"]
    c = ChooserSkill("c", Pick, children)
    assert c.get_children() is children
    names = c.get_children_names()
    assert names == ["t", "b", "sg-[c,d]", "inner", "team", "t"] and names[0] is t
    assert c.get_action_space() == gym.spaces.Discrete(6) and c.get_action_space() is not c.get_action_space()
    c.set_action_space(gym.spaces.Discrete(2))
    assert c.get_action_space() == gym.spaces.Discrete(6)
    c.children.append(3)
    with pytest.raises(Exception) as err:
        c.get_children_names()
    assert str(err.value) == "Invalid child type: <class 'int'>"


def test_json_form(events):
    c = ChooserSkill("pick", Pick, [Skill("a", Walk), "b"],
                     ChooserSkillSettings(order_type="variable", repeat_type="repeat"))
    c.add_scenario({"level": [1, 2]})
    c.set_checkpoint_directory("/ckpt")
    c.set_sim_observation_space(gym.spaces.Box(0.0, 1.0, (2,)))
    form = c.to_json()
    assert list(form) == ["name", "impl_cls", "scenarios", "children", "model"]
    assert form["children"] == ["a", "b"] and form["scenarios"] == [{"level": [1, 2]}]
    assert list(form["model"]) == ["directory", "sim_observation_space", "action_space"]
    events.clear()
    back = ChooserSkill.from_json(json.loads(json.dumps(form)))
    assert type(back) is ChooserSkill and back.id != c.id and back.children == ["a", "b"]
    assert back.get_config() is ChooserSkill.__init__.__defaults__[0]
    assert back.get_checkpoint_dir() == "/ckpt" and back.get_sim_observation_space() == gym.spaces.Box(0.0, 1.0, (2,))
    assert [s.to_json() for s in back.scenarios] == [{"level": [1, 2]}]
    assert [e for e, _ in events] == ["skill_created", "selector_kill_created"]


def test_from_json_applies_a_truthy_model_after_the_scenarios(events, monkeypatch):
    record = ChooserSkill("x", Walk, ["a"]).to_json()["impl_cls"]
    calls = []

    def load_model_options(self, options):
        calls.append((len(self.scenarios), options.directory))
    monkeypatch.setattr(ChooserSkill, "load_model_options", load_model_options)
    for model in (None, {}, "absent"):
        data = {"impl_cls": record, "children": ["a"]}
        if model != "absent":
            data["model"] = model
        assert ChooserSkill.from_json(data).name == ""
    assert calls == []
    ChooserSkill.from_json({"impl_cls": record, "children": ["a"], "scenarios": [{"s": 1}], "model": {"directory": "d"}})
    assert calls == [(1, "d")]


@pytest.mark.parametrize("data, exc, text", [
    ({"children": ["a"]}, KeyError, "'impl_cls'"),
    ({"children": ["a"], "impl_cls": "Walk"}, TypeError,
     "Argument 'impl_cls' has incorrect type (expected dict, got str)"),
    ({"children": ["a"], "scenarios": "s"}, TypeError,
     "Argument 'scenarios' has incorrect type (expected list, got str)"),
    ({"children": ["a"], "scenarios": [1]}, TypeError,
     "Argument 'scenarios[0]' has incorrect type (expected dict, got int)"),
    ([], TypeError, "Argument 'data' has incorrect type (expected dict, got list)"),
])
def test_from_json_refuses(events, data, exc, text):
    if isinstance(data, dict) and "scenarios" in data:
        data = {**data, "impl_cls": ChooserSkill("x", Walk, ["a"]).to_json()["impl_cls"]}
    with pytest.raises(exc) as err:
        ChooserSkill.from_json(data)
    assert str(err.value) == text


@pytest.mark.parametrize("children", ["absent", []])
def test_from_json_without_children(events, children):
    data = ChooserSkill("x", Walk, ["a"]).to_json()
    if children == "absent":
        del data["children"]
    else:
        data["children"] = children
    with pytest.raises(Exception, match="A chooser skill requires atleast 1 child to be added"):
        ChooserSkill.from_json(data)


def test_load_from_dir_and_load(events, tmp_path):
    form = ChooserSkill("stored", Walk, ["a", "b"]).to_json()
    (tmp_path / "skill.json").write_text(json.dumps(form), encoding="utf-8")
    assert type(ChooserSkill.load_from_dir(str(tmp_path) + "/")) is ChooserSkill
    assert type(Skill.load_from_dir(str(tmp_path))) is Skill
    from quillavex_core.agent.skill.skill_settings import SkillModelOptions

    loaded = ChooserSkill("here", Walk, ["x"]).load(SkillModelOptions(directory=str(tmp_path)))
    assert type(loaded) is ChooserSkill and loaded.children == ["a", "b"]
    with pytest.raises(TypeError, match="Argument 'directory' has incorrect type"):
        ChooserSkill.load_from_dir(None)


def test_protocol_round_trip(events):
    c = ChooserSkill("pick", Pick, ["a", "b", "c"])
    blob = c.to_proto().SerializeToString()
    events.clear()
    back = ChooserSkill.from_proto(blob)
    assert type(back) is ChooserSkill and back.name == "pick" and back.get_children_names() == ["a", "b", "c"]
    assert isinstance(back.children, np.ndarray) and back.get_action_space() == gym.spaces.Discrete(3)
    assert [e for e, _ in events] == ["skill_created", "selector_kill_created"]
    with pytest.raises(TypeError, match="Argument 'proto_str' has incorrect type"):
        ChooserSkill.from_proto(c.to_proto())
    with pytest.raises(TypeError, match="got NoneType"):
        ChooserSkill.from_proto(b"")


def test_pickling_keeps_settings_id_and_children(events):
    settings = ChooserSkillSettings(order_type="variable")
    c = ChooserSkill("pick", Pick, ["a", Skill("b", Walk)], settings)
    events.clear()
    back = pickle.loads(pickle.dumps(c))
    assert events == [] and back.id == c.id and back.get_config() == settings
    assert back.get_config().order_type is SelectorOrderType.VARIABLE and back.get_children_names() == ["a", "b"]
    state = c.__getstate__()
    assert state == vars(c) and state is not vars(c)


def test_loading_modules_first_in_a_fresh_interpreter(python):
    for module in ("chooser_skill", "concerted_skill", "skill_pair", "skill", "chooser_skill_settings"):
        proc = python(f"""
            import quillavex_core.agent.skill.{module}
            from quillavex_core.agent.skill import Skill, SkillPair, ChooserSkill, ConcertedSkill
            print(ConcertedSkill.__mro__[2] is Skill, ChooserSkill.__mro__[2] is Skill)
        """)
        assert proc.returncode == 0, (module, proc.stderr)
        assert proc.stdout.strip() == "True True"
