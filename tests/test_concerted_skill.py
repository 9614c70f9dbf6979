"""ConcertedSkill: construction and events, members, trainability, the spaces
shared out among members, and the JSON, directory, protocol, pickled and
archive forms with members of every kind."""
import json
import logging
import os
import pickle

import gymnasium as gym
import pytest

from quillavex_core.agent.controller import Controller
from quillavex_core.agent.skill.chooser_skill import ChooserSkill
from quillavex_core.agent.skill.concerted_skill import ConcertedSkill
from quillavex_core.agent.skill.skill import Skill
from quillavex_core.agent.skill.skill_pair import SkillPair

from conftest_skill import QuietCoach, QuietTeacher, events, make_tar, server, temp_dirs  # noqa: F401

LOGGER = "quillavex_core.agent.skill.concerted_skill"
Box = gym.spaces.Box(0.0, 1.0, (2,))


class Team(QuietCoach):
    pass


class Learn(QuietTeacher):
    pass


class Walk(Controller):
    pass


@pytest.fixture
def lines(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return lambda: [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def team(*names, impl=Walk):
    return ConcertedSkill("t", Team, [Skill(n, impl) for n in names])


# ---- construction and members -----------------------------------------------------

def test_construction_and_events(events):
    import abc

    assert ConcertedSkill.__mro__ == (ConcertedSkill, abc.ABC, Skill, object) and type(ConcertedSkill) is abc.ABCMeta
    members = [Skill("a", Walk), Skill("b", Walk)]
    events.clear()
    t = ConcertedSkill("t", Team, members)
    assert t.id.startswith("skill-coordinated-") and len(t.id) == 18 + 36 and team("a").id != t.id
    assert [e for e, _ in events[:2]] == ["skill_created", "selector_kill_created"]
    assert events[0][1]["id"].startswith("skill-") and events[0][1]["id"] != t.id and events[0][1]["teacher"] == "Team"
    assert events[1][1] == {"id": t.id, "skill_name": "t", "impl_cls": Team}
    assert list(events[1][1]) == ["id", "skill_name", "impl_cls"]
    assert t.get_skills() is members and t.get_skill_names() == ["a", "b"]
    assert t.init_params == ["t", Team] and (t.current_skill_selection_index, t.current_selection) == (0, 0)
    assert str(t) == "Cordinated Skill t" and not t.is_controller()


def test_an_empty_member_list(events):
    with pytest.raises(Exception) as err:
        ConcertedSkill("t", Team, [])
    assert type(err.value) is Exception and str(err.value) == "A chooser skill requires atleast 1 child to be added"
    assert [e for e, _ in events] == ["skill_created"]
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type \\(expected str, got int\\)"):
        ConcertedSkill(1, Team, ["a"])


def test_members_scenarios_are_emptied_with_a_warning_each(events, lines):
    a, b, c = Skill("a", Walk), Skill("b", Walk), Skill("c", Walk)
    a.add_scenario([{"x": 1}, {"x": 2}])
    c.add_scenario({"y": 1})
    kept = a.scenarios
    ConcertedSkill("t", Team, [a, b, c, "text"])
    assert a.scenarios == [] and c.scenarios == [] and len(kept) == 2
    warning = "' was defined with scenarios, but is part of a concerted skill pair. These will be ignored."
    assert lines() == [("WARNING", "Warning: Skill 'a" + warning), ("WARNING", "Warning: Skill 'c" + warning)]


def test_member_names_of_every_kind(events):
    t = ConcertedSkill("t", Team, ["x", Skill("a", Walk), SkillPair(Skill("b", Walk), Skill("c", Walk)),
                                   ChooserSkill("d", Walk, ["e"])])
    assert t.get_skill_names() == ["x", "a", "sg-[b,c]", "d"]
    with pytest.raises(AttributeError):
        t.is_trainable()
    t.skills.append(4.5)
    with pytest.raises(Exception) as err:
        t.get_skill_names()
    assert str(err.value) == "Invalid child type: <class 'float'>"


def test_is_trainable_asks_every_member(events):
    asked = []

    class Asked(Skill):
        def is_trainable(self):
            asked.append(self.name)
            return super().is_trainable()

    t = ConcertedSkill("t", Team, [Asked("a", Walk), Asked("b", Learn)])
    assert t.is_trainable() is False and asked == ["a", "b"]
    assert team("a", "b", impl=Learn).is_trainable() is True
    t.skills.clear()
    assert t.is_trainable() is True


# ---- spaces ------------------------------------------------------------------------

def test_observation_space_is_shared_out_by_name(events):
    t = team("a", "b")
    a, b = t.skills
    space = gym.spaces.Dict({"a": Box, "b": gym.spaces.Discrete(3), "other": Box})
    t.set_sim_observation_space(space)
    assert a.get_sim_observation_space() is space["a"] and b.get_sim_observation_space() is space["b"]
    assert t.get_sim_observation_space() is space
    only_a = gym.spaces.Dict({"a": Box})
    t.set_sim_observation_space(only_a)
    assert a.get_sim_observation_space() is only_a["a"] and b.get_sim_observation_space() is only_a
    t.set_sim_observation_space(Box)
    assert a.get_sim_observation_space() is Box and b.get_sim_observation_space() is Box


def test_action_space_is_shared_out_and_gathered(events):
    t = team("a", "b")
    a, b = t.skills
    space = gym.spaces.Dict({"a": gym.spaces.Discrete(2), "b": gym.spaces.Discrete(3)})
    t.set_action_space(space)
    assert a.get_action_space() is space["a"] and b.get_action_space() is space["b"] and t.action_space is None
    gathered = t.get_action_space()
    assert gathered == space and gathered is not space and gathered is not t.get_action_space()


@pytest.mark.parametrize("space, message, a_changed", [
    (gym.spaces.Dict({"a": gym.spaces.Discrete(2)}), "Action space for skill b not found in action space dictionary",
     True),
    (gym.spaces.Discrete(2), "Action space must be a dictionary with keys for each skill", False),
])
def test_action_space_errors(events, space, message, a_changed):
    t = team("a", "b")
    with pytest.raises(Exception) as err:
        t.set_action_space(space)
    assert type(err.value) is Exception and str(err.value) == message
    assert (t.skills[0].get_action_space() is not None) == a_changed and t.skills[1].get_action_space() is None


def test_members_with_one_name_give_one_entry(events):
    t = team("a", "a")
    t.skills[0].set_action_space(gym.spaces.Discrete(2))
    t.skills[1].set_action_space(gym.spaces.Discrete(5))
    assert t.get_action_space() == gym.spaces.Dict({"a": gym.spaces.Discrete(5)})
    # Gymnasium refuses a member without a space: AssertionError before 1.0, TypeError since.
    with pytest.raises((AssertionError, TypeError), match="Dict space element is not an instance of Space"):
        team("x").get_action_space()


def test_update_shares_out_the_other_skills_spaces(events):
    t, other = team("a", "b"), team("a", "b")
    other.set_sim_observation_space(gym.spaces.Dict({"a": Box, "b": Box}))
    other.set_action_space(gym.spaces.Dict({"a": gym.spaces.Discrete(2), "b": gym.spaces.Discrete(3)}))
    t.update(other)
    assert t.skills[1].get_action_space() == gym.spaces.Discrete(3) and t.skills[0].get_sim_observation_space() is Box
    plain = Skill("p", Walk)
    plain.set_sim_observation_space(Box)
    plain.set_action_space(gym.spaces.Discrete(2))
    with pytest.raises(Exception, match="Action space must be a dictionary"):
        t.update(plain)
    assert t.skills[0].get_sim_observation_space() is Box and t.get_sim_observation_space() is Box


# ---- forms ----------------------------------------------------------------------

def mixed(events):
    inner = team("i1", "i2")
    members = [Skill("a", Learn), ChooserSkill("b", Walk, ["x", "y"]), inner,
               SkillPair(Skill("c", Walk), Skill("d", Walk))]
    t = ConcertedSkill("t", Team, members)
    t.add_scenario({"level": [1, 5]})
    events.clear()
    return t


def test_json_form(events):
    t = mixed(events)
    form = t.to_json()
    assert list(form) == ["name", "impl_cls", "scenarios", "concerted_skills"]
    assert form["scenarios"] == [{"level": [1, 5]}] and form["impl_cls"]["cls_name"] == "Team"
    members = form["concerted_skills"]
    assert list(members[0]) == ["name", "impl_cls", "scenarios", "model"] and members[1]["children"] == ["x", "y"]
    assert [m["name"] for m in members[2]["concerted_skills"]] == ["i1", "i2"]
    assert type(members[3]) is list and len(members[3]) == 2


def test_json_round_trip_keeps_every_member_kind(events):
    t = mixed(events)
    back = ConcertedSkill.from_json(json.loads(json.dumps(t.to_json())))
    assert type(back) is ConcertedSkill and back.id != t.id and back.name == "t" and back.impl_cls.__name__ == "Team"
    assert [type(m) for m in back.skills] == [Skill, ChooserSkill, ConcertedSkill, SkillPair]
    assert back.get_skill_names() == ["a", "b", "t", "sg-[c,d]"]
    assert back.skills[1].get_children_names() == ["x", "y"] and back.skills[2].get_skill_names() == ["i1", "i2"]
    assert [s.to_json() for s in back.scenarios] == [{"level": [1, 5]}]
    assert all(m.id != o.id for m, o in zip(back.skills[:3], t.skills))


def test_from_json_event_order_and_dropped_member_scenarios(events, lines):
    a = Skill("a", Walk)
    form = ConcertedSkill("t", Team, [a, ChooserSkill("b", Walk, ["x"])]).to_json()
    form["concerted_skills"][0]["scenarios"] = [{"s": 1}]
    events.clear()
    back = ConcertedSkill.from_json(form)
    assert [(e, p.get("skill_name")) for e, p in events] == [
        ("skill_created", "a"), ("skill_created", "b"), ("selector_kill_created", "b"), ("skill_created", "t"),
        ("selector_kill_created", "t")]
    assert back.skills[0].scenarios == [] and lines()[-1][1].startswith("Warning: Skill 'a'")


def test_from_json_defaults_and_errors(events):
    form = team("a").to_json()
    nameless = {k: v for k, v in form.items() if k != "name"}
    assert ConcertedSkill.from_json({**nameless, "model": {"directory": "d"}, "id": "x"}).name == ""
    with pytest.raises(Exception, match="A chooser skill requires atleast 1 child to be added"):
        ConcertedSkill.from_json({k: v for k, v in form.items() if k != "concerted_skills"})
    with pytest.raises(KeyError, match="^'impl_cls'$"):
        ConcertedSkill.from_json({k: v for k, v in form.items() if k != "impl_cls"})

    class Mapping(dict):
        pass

    with pytest.raises(TypeError, match="Argument 'data' has incorrect type \\(expected dict, got Mapping\\)"):
        ConcertedSkill.from_json(Mapping(form))


# A wrong entry of the form is reported under its own name; `value` makes
# the entry from the form of a good member.
@pytest.mark.parametrize("key, value, text", [
    ("concerted_skills", lambda good: None,
     "Argument 'concerted_skills' has incorrect type (expected list, got NoneType)"),
    ("concerted_skills", lambda good: "ab", "Argument 'concerted_skills' has incorrect type (expected list, got str)"),
    ("concerted_skills", lambda good: [good, "b"],
     "Argument 'concerted_skills[1]' has incorrect type (expected dict, got str)"),
    ("concerted_skills", lambda good: [[good]],
     "Argument 'concerted_skills[0]' has incorrect type (expected dict, got list)"),
    ("scenarios", lambda good: "everything", "Argument 'scenarios' has incorrect type (expected list, got str)"),
    ("scenarios", lambda good: [{"s": 1}, 2], "Argument 'scenarios[1]' has incorrect type (expected dict, got int)"),
])
def test_from_json_names_a_wrong_entry(events, key, value, text):
    form = team("a").to_json()
    with pytest.raises(TypeError) as err:
        ConcertedSkill.from_json({**form, key: value(form["concerted_skills"][0])})
    assert str(err.value) == text


def test_load_from_dir(events, tmp_path):
    (tmp_path / "skill.json").write_text(json.dumps(Skill("s", Walk).to_json()), encoding="utf-8")
    with pytest.raises(FileNotFoundError):
        ConcertedSkill.load_from_dir(str(tmp_path))
    (tmp_path / "concerted_skill.json").write_text(json.dumps(team("a", "b").to_json()), encoding="utf-8")
    loaded = ConcertedSkill.load_from_dir(str(tmp_path) + "/")
    assert type(loaded) is ConcertedSkill and loaded.get_skill_names() == ["a", "b"]
    (tmp_path / "concerted_skill.json").write_text("[]", encoding="utf-8")
    with pytest.raises(TypeError, match="got list"):
        ConcertedSkill.load_from_dir(str(tmp_path))


def test_protocol_round_trip(events):
    t = ConcertedSkill("t", Team, [Skill("a", Learn), ChooserSkill("b", Walk, ["x", "y"]), team("i1", "i2")])
    t.add_scenario([{"level": [1, 5]}, {"mode": 2}])
    back = ConcertedSkill.from_proto(t.to_proto().SerializeToString())
    assert back.name == "t" and back.impl_cls.__name__ == "Team" and len(back.scenarios) == 2
    assert [type(m) for m in back.skills] == [Skill, ChooserSkill, ConcertedSkill]
    assert back.get_skill_names() == ["a", "b", "t"] and back.skills[1].get_children_names() == ["x", "y"]
    pairs = ConcertedSkill("p", Team, [SkillPair(Skill("c", Walk), Skill("d", Walk))])
    assert type(ConcertedSkill.from_proto(pairs.to_proto().SerializeToString()).skills[0]) is SkillPair


def test_from_proto_refuses(events):
    with pytest.raises(TypeError, match="Argument 'proto_str' has incorrect type \\(expected bytes, got bytearray\\)"):
        ConcertedSkill.from_proto(bytearray(team("a").to_proto().SerializeToString()))
    pair = SkillPair(Skill("c", Walk), Skill("d", Walk))
    with pytest.raises(TypeError, match="Argument 'data' has incorrect type \\(expected dict, got numpy.ndarray\\)"):
        ConcertedSkill.from_proto(pair.to_proto().SerializeToString())


def test_pickling_keeps_everything_and_sends_nothing(events, lines):
    t = mixed(events)
    t.current_selection = 2
    back = pickle.loads(pickle.dumps(t))
    assert events == [] and lines() == []
    assert (back.id, back.name, back.current_selection, back.current_skill_selection_index) == (t.id, "t", 2, 0)
    assert back.get_skill_names() == t.get_skill_names() and len(back.scenarios) == 1


def test_static_readers_build_concerted_skills_through_a_subclass(events, tmp_path):
    class Mine(ConcertedSkill):
        pass

    form = team("a").to_json()
    (tmp_path / "concerted_skill.json").write_text(json.dumps(form), encoding="utf-8")
    blob = team("a").to_proto().SerializeToString()
    for made in (Mine.from_json(form), Mine.load_from_dir(str(tmp_path)), Mine.from_proto(blob)):
        assert type(made) is ConcertedSkill


# ---- archives -------------------------------------------------------------------

def test_load_from_url(events, lines, server, temp_dirs):
    # Answers without a Content-Length: each download is read to its end.
    server.send_length = False
    url = server.url
    server.files["/team.tar.gz"] = make_tar([("concerted_skill.json", json.dumps(team("a", "b").to_json()).encode())])
    server.files["/skill.tar.gz"] = make_tar([("skill.json", json.dumps(Skill("s", Walk).to_json()).encode())])
    server.files["/evil.tar.gz"] = make_tar([("evil", b""), ("../evil", b"")])
    loaded = ConcertedSkill.load_from_url(url + "/team.tar.gz")
    assert type(loaded) is ConcertedSkill and loaded.get_skill_names() == ["a", "b"]
    assert [level for level, _ in lines()] == ["INFO"] * 3
    for path in ("/skill.tar.gz", "/evil.tar.gz", "/missing.tar.gz"):
        assert ConcertedSkill.load_from_url(url + path) is None
        assert lines()[-1][0] == "ERROR"
        assert lines()[-1][1].startswith("Could not load the pretrained concerted skill from url " + url + path +
                                         ", error: ")
    assert any("error: Refused archive member '../evil'" in text for _, text in lines())
    assert len(temp_dirs) == 4 and not any(os.path.exists(d) for d in temp_dirs)
    with pytest.raises(TypeError, match="Argument 'url' has incorrect type"):
        ConcertedSkill.load_from_url(None)
