"""Skill: identity and its analytics event, the scenario curriculum, the JSON,
dictionary and protocol forms, skill directories, model options and the
download of pretrained archives from a loopback HTTP server."""
import copy
import json
import logging
import os
import pickle
import re
import tarfile

import gymnasium as gym
import numpy as np
import pydantic
import pytest

from quillavex_core.agent.controller import Controller
from quillavex_core.agent.scenario.scenario import Scenario
from quillavex_core.agent.skill import skill as skill_module
from quillavex_core.agent.skill.skill import Skill
from quillavex_core.agent.skill.skill_settings import SkillModelOptions
from quillavex_core.agent.teaching import Teacher

from conftest_skill import events, make_tar, server, temp_dirs  # noqa: F401

SKILL_ID = re.compile(r"^skill-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
LOGGER = "quillavex_core.agent.skill.skill"


class Balance(Teacher):
    def compute_reward(self, transformed_obs, action, sim_reward):
        return sim_reward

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


class Scripted(Controller):
    pass


class Plain:
    pass


@pytest.fixture
def lines(caplog):
    """The skill module's log lines as (level, text)."""
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def read():
        return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]
    return read


def trained(name="walk", impl=Balance):
    s = Skill(name, impl)
    s.set_sim_observation_space(gym.spaces.Box(-1.0, 1.0, (3,)))
    s.set_action_space(gym.spaces.Discrete(4))
    s.set_checkpoint_directory("/ckpt/walk")
    s.add_scenario([{"speed": [0.5, 1.5], "mode": ["a", "b", "c"]}, {"level": 3, "inner": {"x": 1}}])
    return s


def scenario_forms(skill):
    return [s.to_json() for s in skill.scenarios]


# ---- identity, event, accessors -------------------------------------------------

def test_construction_sets_the_fields_and_sends_one_event(events):
    s = Skill("walk", Balance)
    assert SKILL_ID.match(s.get_id()) and len(s.get_id()) == 42
    assert vars(s) == {
        "init_params": ["walk", Balance], "id": s.id, "name": "walk", "impl_cls": Balance, "scenarios": [],
        "current_scenario_idx": 0, "test_scenarios": [], "done_training": False,
        "sim_observation_space": None, "action_space": None, "policy_checkpoint_dir": None}
    assert list(vars(s)) == ["init_params", "id", "name", "impl_cls", "scenarios", "current_scenario_idx",
                             "test_scenarios", "done_training", "sim_observation_space", "action_space",
                             "policy_checkpoint_dir"]
    assert events == [("skill_created", {"id": s.id, "skill_name": "walk", "teacher": "Balance"})]
    assert list(events[0][1]) == ["id", "skill_name", "teacher"]
    other = Skill("walk", Balance)
    assert other.id != s.id and other != s and str(s) == "Skill: walk"


def test_the_event_goes_through_the_telemetry_singleton(monkeypatch):
    from quillavex_core.singletons import telemetry as telemetry_module

    sent = []
    monkeypatch.setattr(telemetry_module.telemetry, "track", lambda event, properties: sent.append(event))
    Skill("n", Plain)
    assert sent == ["skill_created"]


class Name(str):
    pass


@pytest.mark.parametrize("name, given", [(Name("n"), "Name"), (None, "NoneType"), (3, "int"), (b"n", "bytes")])
def test_a_name_that_is_not_exactly_text_is_refused_before_anything(events, name, given):
    s = Skill.__new__(Skill)
    with pytest.raises(TypeError) as err:
        s.__init__(name, Balance)
    assert str(err.value) == f"Argument 'skill_name' has incorrect type (expected str, got {given})"
    assert vars(s) == {} and events == []


def test_an_implementation_without_a_name_fails_at_the_event(events):
    s = Skill.__new__(Skill)
    with pytest.raises(AttributeError):
        s.__init__("n", object())
    assert s.policy_checkpoint_dir is None and "policy_checkpoint_dir" in vars(s) and events == []


@pytest.mark.parametrize("impl, trainable", [(Balance, True), (Teacher, True), (Scripted, False), (Plain, False)])
def test_trainable_follows_the_implementation_class(events, impl, trainable):
    s = Skill("s", impl)
    assert (s.has_teacher(), s.is_trainable(), s.is_controller()) == (trainable, trainable, not trainable)
    assert events[0][1]["teacher"] == impl.__name__


def test_setters_store_what_they_are_given(events):
    s = Skill("s", Balance)
    s.set_trainable(False)
    assert s.is_trainable() and s.trainable is False
    s.set_impl_cls(Scripted)
    assert not s.is_trainable() and s.init_params == ["s", Balance] and s.get_impl_cls() is Scripted
    for setter, getter, value in [("set_id", "get_id", "x"), ("set_name", "get_name", 5),
                                  ("set_checkpoint_directory", "get_checkpoint_dir", "/d"),
                                  ("set_action_space", "get_action_space", object()),
                                  ("set_sim_observation_space", "get_sim_observation_space", object())]:
        assert getattr(s, setter)(value) is None and getattr(s, getter)() is value
    assert len(events) == 1
    s.set_impl_cls(None)
    with pytest.raises(TypeError):
        s.is_trainable()


def test_missing_attributes_read_as_none(events):
    s = Skill("s", Balance)
    assert s.trainable is None and s.reward_func is None and s.anything is None and s.__missing__ is None
    assert hasattr(s, "no_such") and s.__getattr__("name") == "s"
    with pytest.raises(TypeError):
        s.get_nmae()


def test_copies_are_the_skill_and_pickling_keeps_the_fields(events):
    s = trained()
    assert copy.copy(s) is s and copy.deepcopy(s) is s
    many = [s, s]
    assert copy.deepcopy(many) is not many and copy.deepcopy(many)[0] is s
    events.clear()
    back = pickle.loads(pickle.dumps(s))
    assert back is not s and events == []
    assert (back.id, back.name, back.impl_cls, scenario_forms(back)) == (s.id, "walk", Balance, scenario_forms(s))
    state = s.__getstate__()
    assert state == vars(s) and state is not vars(s)
    state["name"] = "changed"
    assert s.name == "walk"
    assert s.__setstate__({"name": "other"}) is None
    assert s.name == "other" and s.id == back.id


def test_update_copies_spaces_position_and_progress(events):
    s, other = Skill("a", Balance), trained("b")
    other.move_to_next_scenario()
    other.move_to_next_scenario()
    before = (s.id, s.name, s.scenarios, s.get_checkpoint_dir())
    assert s.update(other) is None
    assert s.get_action_space() is other.get_action_space()
    assert s.get_sim_observation_space() is other.get_sim_observation_space()
    assert (s.get_current_scenario_idx(), s.is_done_training()) == (2, True)
    assert (s.id, s.name, s.scenarios, s.get_checkpoint_dir()) == before


def test_update_goes_through_the_setters_of_a_subclass(events):
    class Refusing(Skill):
        def set_action_space(self, action_space):
            raise ValueError("no")

    s, other = Refusing("a", Balance), trained("b")
    with pytest.raises(ValueError):
        s.update(other)
    assert s.get_sim_observation_space() is other.get_sim_observation_space() and s.get_action_space() is None


def test_operations_carry_their_names_and_signatures():
    import inspect

    assert Skill.to_json.__qualname__ == "Skill.to_json" and Skill.to_json.__module__ == skill_module.__name__
    assert str(inspect.signature(Skill.from_json)) == "(data: dict)"
    assert list(inspect.signature(Skill.__init__).parameters) == ["self", "skill_name", "impl_cls"]
    assert [name for name in vars(Skill) if not name.startswith("__") or name in ("__init__",)][:3] == [
        "__init__", "add_scenario", "set_impl_cls"]


def test_a_subclass_made_in_main_is_pickled_by_value_into_a_fresh_process(python):
    proc = python("""
        import cloudpickle, pickle, subprocess, sys
        from quillavex_core.agent.skill import skill as skill_module
        from quillavex_core.agent.skill.skill import Skill
        from quillavex_core.agent.controller import Controller
        skill_module.telemetry = type("Off", (), {"track": lambda self, e, p: None})()

        class Mine(Skill):
            def get_name(self):
                return "mine:" + self.name

        blob = cloudpickle.dumps(Mine("m", Controller))
        code = ("import pickle, sys; s = pickle.loads(sys.stdin.buffer.read()); "
                "print(type(s).__name__, s.get_name(), s.is_controller(), s.id.startswith('skill-'))")
        out = subprocess.run([sys.executable, "-c", code], input=blob, capture_output=True)
        print(out.stdout.decode().strip(), out.stderr.decode()[-300:])
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "Mine mine:m True True"


# ---- curriculum ------------------------------------------------------------------

def test_add_scenario_walks_nested_lists_in_order(events):
    a, b, c = Scenario({"a": 1}), Scenario({"b": 2}), Scenario({"c": 3})
    s = Skill("s", Balance)
    s.add_scenario([a, [b, {"m": [1, 2]}], c])
    assert s.scenarios[0] is a and s.scenarios[1] is b and s.scenarios[3] is c
    assert isinstance(s.scenarios[2], Scenario) and s.scenarios[2].to_json() == {"m": [1, 2]}
    s.add_scenario(a)
    s.add_scenario([])
    assert len(s.scenarios) == 5 and s.scenarios[4] is a


@pytest.mark.parametrize("bad, text", [((Scenario({}),), "<class 'tuple'>"), (1, "<class 'int'>"),
                                       (None, "<class 'NoneType'>"), ("s", "<class 'str'>")])
def test_add_scenario_refuses_other_types(events, bad, text):
    s = Skill("s", Balance)
    with pytest.raises(Exception) as err:
        s.add_scenario(bad)
    assert type(err.value) is Exception and str(err.value) == "Invalid scenario type: " + text
    assert s.scenarios == []


def test_a_bad_item_in_a_list_keeps_the_items_before_it(events):
    s = Skill("s", Balance)
    with pytest.raises(Exception, match="Invalid scenario type"):
        s.add_scenario([{"a": 1}, 5, {"b": 2}])
    assert [x.to_json() for x in s.scenarios] == [{"a": 1}]


def test_a_subclass_add_scenario_sees_every_list_item(events):
    seen = []

    class Counting(Skill):
        def add_scenario(self, scenario):
            seen.append(type(scenario).__name__)
            return super().add_scenario(scenario)

    Counting("c", Balance).add_scenario([{"a": 1}, [Scenario({})]])
    assert seen == ["list", "dict", "list", "Scenario"]


def test_test_scenarios_take_five_samples_per_scenario_each_call(events):
    s = Skill("s", Balance)
    s.add_scenario([{"v": 1}, {"v": [2, 3]}, {"v": ["x", "y", "z"]}])
    s.create_test_scenarios()
    assert len(s.test_scenarios) == 15
    assert [t["v"] for t in s.test_scenarios[:5]] == [1] * 5
    assert all(2 <= t["v"] <= 3 for t in s.test_scenarios[5:10])
    assert all(t["v"] in ("x", "y", "z") for t in s.test_scenarios[10:])
    s.create_test_scenarios()
    assert len(s.test_scenarios) == 30


def test_moving_through_the_curriculum(events, lines):
    s = Skill("s", Balance)
    scenarios = [Scenario({"i": i}) for i in range(3)]
    s.add_scenario(scenarios)
    assert s.get_current_scenario() is scenarios[0] and s.get_current_scenario_idx() == 0
    for _ in range(4):
        s.move_to_next_scenario()
    assert lines() == [("INFO", f"{s.id}: Moving to next scenario! 2 out of 3"),
                       ("INFO", f"{s.id}: Moving to next scenario! 3 out of 3"),
                       ("INFO", f"{s.id}: Passed all scenarios!")]
    assert s.is_done_training() and s.get_current_scenario_idx() == 3 and s.get_current_scenario() is scenarios[2]
    extra = Scenario({})
    s.add_scenario(extra)
    assert s.get_current_scenario() is extra and s.get_current_scenario_idx() == 3


@pytest.mark.parametrize("count", [0, 1])
def test_a_short_curriculum_is_passed_at_the_first_move(events, lines, count):
    s = Skill("s", Balance)
    s.add_scenario([{"i": 1}] * count)
    s.move_to_next_scenario()
    assert lines() == [("INFO", f"{s.id}: Passed all scenarios!")]
    assert s.is_done_training() and s.get_current_scenario_idx() == 1
    assert (s.get_current_scenario() is None) == (count == 0)


def test_a_broken_index_is_the_lists_error(events):
    s = Skill("s", Balance)
    s.add_scenario({"a": 1})
    s.current_scenario_idx = 4
    with pytest.raises(IndexError):
        s.get_current_scenario()


# ---- JSON form, directories, model options -------------------------------------

def test_json_form_keys_and_values(events):
    s = trained()
    form = s.to_json()
    assert list(form) == ["name", "impl_cls", "scenarios", "model"]
    assert list(form["model"]) == ["directory", "sim_observation_space", "action_space"]
    assert form["name"] == "walk" and form["impl_cls"]["cls_name"] == "Balance"
    assert form["scenarios"] == [{"speed": [0.5, 1.5], "mode": ["a", "b", "c"]}, {"level": 3, "inner": {"x": 1}}]
    assert form["model"]["directory"] == "/ckpt/walk"
    assert pickle.loads(__import__("base64").b64decode(form["model"]["action_space"])) == gym.spaces.Discrete(4)
    json.dumps(form)
    empty = Skill("e", Balance).to_json()["model"]
    none_text = __import__("base64").b64encode(pickle.dumps(None)).decode()
    assert empty == {"directory": None, "sim_observation_space": none_text, "action_space": none_text}


def test_json_round_trip_in_this_process(events):
    s = trained()
    events.clear()
    back = Skill.from_json(json.loads(json.dumps(s.to_json())))
    assert type(back) is Skill and back.id != s.id and SKILL_ID.match(back.id)
    assert back.name == "walk" and back.impl_cls.__name__ == "Balance" and back.is_trainable()
    assert back.get_action_space() == gym.spaces.Discrete(4)
    assert back.get_sim_observation_space() == gym.spaces.Box(-1.0, 1.0, (3,))
    assert back.get_checkpoint_dir() == "/ckpt/walk"
    assert scenario_forms(back) == scenario_forms(s)
    assert [e for e, _ in events] == ["skill_created"]


def test_json_round_trip_in_a_fresh_process(events, python):
    text = json.dumps(trained().to_json())
    proc = python(f"""
        import json
        from quillavex_core.agent.skill import skill as skill_module
        from quillavex_core.agent.skill.skill import Skill
        skill_module.telemetry = type("Off", (), {{"track": lambda self, e, p: None}})()
        s = Skill.from_json(json.loads({text!r}))
        print(s.name, s.impl_cls.__name__, s.is_trainable(), s.get_action_space(), s.get_sim_observation_space(),
              s.get_checkpoint_dir(), [x.to_json() for x in s.scenarios])
        print(s.impl_cls().compute_reward(None, None, 2.5))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "walk Balance True Discrete(4) Box(-1.0, 1.0, (3,), float32) /ckpt/walk "
        "[{'speed': [0.5, 1.5], 'mode': ['a', 'b', 'c']}, {'level': 3, 'inner': {'x': 1}}]", "2.5"]


def test_a_controller_does_not_restore_its_action_space(events):
    s = trained("c", Scripted)
    form = s.to_json()
    assert pickle.loads(__import__("base64").b64decode(form["model"]["action_space"])) == gym.spaces.Discrete(4)
    back = Skill.from_json(form)
    assert back.get_action_space() is None and back.get_sim_observation_space() == gym.spaces.Box(-1.0, 1.0, (3,))


def test_from_json_defaults_and_the_model_record(events):
    record = Skill("x", Balance).to_json()["impl_cls"]
    bare = Skill.from_json({"impl_cls": record})
    assert bare.name == "" and bare.scenarios == [] and bare.get_checkpoint_dir() is None
    # A hand-written model without space texts sets what it has.
    partial = Skill.from_json({"impl_cls": record, "model": {"directory": "/d"}})
    assert (partial.get_checkpoint_dir(), partial.get_sim_observation_space(), partial.get_action_space()) == (
        "/d", None, None)
    assert Skill.from_json({"impl_cls": record, "model": {}}).get_checkpoint_dir() is None
    with pytest.raises(pydantic.ValidationError):
        Skill.from_json({"impl_cls": record, "model": None})


class Mapping(dict):
    pass


RECORD = "the class record of Balance"  # put in by the test


def with_record(data):
    if isinstance(data, dict) and data.get("impl_cls") == RECORD:
        return {**data, "impl_cls": Skill("x", Balance).to_json()["impl_cls"]}
    return data


# A form that lacks an entry, or holds a wrong one, is reported under the
# entry's name, not as the reader's argument (which was a mapping).
@pytest.mark.parametrize("data, exc, text", [
    ([], TypeError, "Argument 'data' has incorrect type (expected dict, got list)"),
    (Mapping(), TypeError, "Argument 'data' has incorrect type (expected dict, got Mapping)"),
    ({}, KeyError, "'impl_cls'"),
    ({"name": "a", "scenarios": []}, KeyError, "'impl_cls'"),
    ({"impl_cls": "Balance"}, TypeError, "Argument 'impl_cls' has incorrect type (expected dict, got str)"),
    ({"impl_cls": None}, TypeError, "Argument 'impl_cls' has incorrect type (expected dict, got NoneType)"),
    ({"impl_cls": {}}, ValueError, "Could not deserialize the given class as it is empty."),
    ({"impl_cls": RECORD, "scenarios": "everything"}, TypeError,
     "Argument 'scenarios' has incorrect type (expected list, got str)"),
    ({"impl_cls": RECORD, "scenarios": {"s": [0, 1]}}, TypeError,
     "Argument 'scenarios' has incorrect type (expected list, got dict)"),
    ({"impl_cls": RECORD, "scenarios": None}, TypeError,
     "Argument 'scenarios' has incorrect type (expected list, got NoneType)"),
    ({"impl_cls": RECORD, "scenarios": 3}, TypeError,
     "Argument 'scenarios' has incorrect type (expected list, got int)"),
    ({"impl_cls": RECORD, "scenarios": [{"s": 1}, "s"]}, TypeError,
     "Argument 'scenarios[1]' has incorrect type (expected dict, got str)"),
    ({"impl_cls": RECORD, "scenarios": [Mapping(s=1)]}, TypeError,
     "Argument 'scenarios[0]' has incorrect type (expected dict, got Mapping)"),
])
def test_from_json_refuses(events, data, exc, text):
    with pytest.raises(exc) as err:
        Skill.from_json(with_record(data))
    assert str(err.value) == text


@pytest.mark.parametrize("forms", [[{"s": 1}, {"t": 2}], ({"s": 1}, {"t": 2}), np.array([{"s": 1}, {"t": 2}])])
def test_scenarios_may_come_as_any_list(events, forms):
    back = Skill.from_json(with_record({"impl_cls": RECORD, "scenarios": forms}))
    assert [s.to_json() for s in back.scenarios] == [{"s": 1}, {"t": 2}]


def test_from_json_refuses_a_bad_name_or_scenario(events):
    record = Skill("x", Balance).to_json()["impl_cls"]
    with pytest.raises(TypeError, match="skill_name"):
        Skill.from_json({"name": 3, "impl_cls": record})
    with pytest.raises(TypeError) as err:
        Skill.from_json({"impl_cls": record, "scenarios": [["not", "a", "mapping"]]})
    assert str(err.value) == "Argument 'scenarios[0]' has incorrect type (expected dict, got list)"


def test_static_readers_build_plain_skills_through_a_subclass(events, tmp_path):
    class Sub(Skill):
        pass

    form = trained().to_json()
    (tmp_path / "skill.json").write_text(json.dumps(form), encoding="utf-8")
    blob = trained().to_proto().SerializeToString()
    for made in (Sub.from_json(form), Sub("s", Balance).load_from_dir(str(tmp_path)), Sub.from_proto(blob)):
        assert type(made) is Skill


def test_load_from_dir_reads_utf8_and_takes_a_trailing_slash(events, tmp_path):
    form = trained("gehen-ü").to_json()
    (tmp_path / "skill.json").write_text(json.dumps(form, ensure_ascii=False), encoding="utf-8")
    assert Skill.load_from_dir(str(tmp_path)).name == "gehen-ü"
    assert Skill.load_from_dir(str(tmp_path) + "/").name == "gehen-ü"
    with pytest.raises(FileNotFoundError):
        Skill.load_from_dir(str(tmp_path / "missing"))
    with pytest.raises(TypeError, match=r"Argument 'directory' has incorrect type \(expected str, got PosixPath\)"):
        Skill.load_from_dir(tmp_path)
    (tmp_path / "skill.json").write_text("[1]", encoding="utf-8")
    with pytest.raises(TypeError, match="got list"):
        Skill.load_from_dir(str(tmp_path))
    (tmp_path / "skill.json").write_text("{", encoding="utf-8")
    with pytest.raises(json.JSONDecodeError):
        Skill.load_from_dir(str(tmp_path))


def test_load_from_dir_is_utf8_under_an_ascii_locale(events, tmp_path, python):
    form = trained("gehen-ü").to_json()
    (tmp_path / "skill.json").write_text(json.dumps(form, ensure_ascii=False), encoding="utf-8")
    proc = python(f"""
        import locale
        from quillavex_core.agent.skill import skill as skill_module
        from quillavex_core.agent.skill.skill import Skill
        skill_module.telemetry = type("Off", (), {{"track": lambda self, e, p: None}})()
        print(locale.getpreferredencoding(False), Skill.load_from_dir({str(tmp_path)!r}).name.encode())
    """, env={"LC_ALL": "C", "LANG": "C", "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split()[1] == "b'gehen-\\xc3\\xbc'"


def test_load_takes_the_url_then_the_directory_then_warns(events, lines, tmp_path, monkeypatch):
    (tmp_path / "skill.json").write_text(json.dumps(trained("stored").to_json()), encoding="utf-8")
    s = trained("here")
    before = (s.id, s.name, s.get_action_space(), s.get_checkpoint_dir())
    loaded = s.load(SkillModelOptions(directory=str(tmp_path)))
    assert loaded.name == "stored" and loaded is not s
    assert (s.id, s.name, s.get_action_space(), s.get_checkpoint_dir()) == before
    urls = []
    monkeypatch.setattr(Skill, "load_from_url", staticmethod(lambda url: urls.append(url) or "fetched"))
    assert s.load(SkillModelOptions(url="", directory=str(tmp_path))) == "fetched" and urls == [""]
    assert s.load(SkillModelOptions()) is None
    assert lines() == [("WARNING", "Could not load the pretrained skill 'here' as no URL or directory was provided")]
    with pytest.raises(FileNotFoundError):
        s.load(SkillModelOptions(directory=""))


def test_load_model_options(events, monkeypatch):
    form = trained().to_json()["model"]
    controller = Skill("c", Scripted)
    marker = object()
    controller.set_action_space(marker)
    controller.load_model_options(SkillModelOptions(directory="/d", sim_observation_space=form[
        "sim_observation_space"], action_space=None))
    assert controller.get_checkpoint_dir() == "/d" and controller.get_action_space() is marker
    assert controller.get_sim_observation_space() == gym.spaces.Box(-1.0, 1.0, (3,))
    teacher = Skill("t", Balance)
    with pytest.raises(Exception):
        teacher.load_model_options(SkillModelOptions(directory="/e", sim_observation_space="not base64!"))
    assert teacher.get_checkpoint_dir() == "/e" and teacher.get_sim_observation_space() is None
    urls = []
    monkeypatch.setattr(Skill, "load_from_url", staticmethod(lambda url: urls.append(url) or trained("far")))
    assert teacher.load_model_options(SkillModelOptions(url="http://h/a.tar.gz", directory="/x")) is None
    assert urls == ["http://h/a.tar.gz"] and teacher.get_checkpoint_dir() == "/e"


def test_restore_from_checkpoint(events):
    s = trained()
    assert s.restore_from_checkpoint("") is None and s.get_checkpoint_dir() == ""
    with pytest.raises(TypeError, match=r"Argument 'checkpoint_dir' has incorrect type \(expected str, got NoneType\)"):
        s.restore_from_checkpoint(None)
    assert s.get_checkpoint_dir() == "" and s.get_action_space() == gym.spaces.Discrete(4)


# ---- protocol form -------------------------------------------------------------

def test_protocol_round_trip(events):
    s = trained()
    message = s.to_proto()
    assert message.WhichOneof("value") == "map"
    events.clear()
    back = Skill.from_proto(message.SerializeToString())
    assert [e for e, _ in events] == ["skill_created"]
    assert back.id != s.id and back.name == "walk" and back.get_checkpoint_dir() == "/ckpt/walk"
    assert back.get_action_space() == gym.spaces.Discrete(4)
    assert back.get_sim_observation_space() == gym.spaces.Box(-1.0, 1.0, (3,))
    assert [sc.sample()["level"] for sc in back.scenarios[1:]] == [3]
    assert len(back.scenarios) == 2
    assert Skill.from_proto(Skill("e", Balance).to_proto().SerializeToString()).scenarios == []


@pytest.mark.parametrize("arg, given", [(b"", None), ("text", "str"), (bytearray(b""), "bytearray"),
                                        (None, "NoneType")])
def test_from_proto_takes_exactly_bytes(events, arg, given):
    with pytest.raises(TypeError) as err:
        Skill.from_proto(arg)
    if given is None:
        assert str(err.value) == "Argument 'data' has incorrect type (expected dict, got NoneType)"
    else:
        assert str(err.value) == f"Argument 'proto_str' has incorrect type (expected bytes, got {given})"


def test_from_proto_refuses_the_message_object(events):
    with pytest.raises(TypeError, match="got DataType"):
        Skill.from_proto(trained().to_proto())


# ---- dictionary form -----------------------------------------------------------

def test_dictionary_form(events):
    s = Skill("s", Balance)
    assert s.to_dict() == {"id": s.id, "reward_func": None, "scenario": {}, "trainable": None}
    assert list(s.to_dict()) == ["id", "reward_func", "scenario", "trainable"]
    s.set_trainable(True)
    s.add_scenario([{}, {"speed": [1, 2], "inner": {"x": 1, "deep": {"y": "z"}}}])
    form = s.to_dict()
    assert form["trainable"] is True
    assert form["scenario"] == {0: {}, 1: {"speed": [1, 2], "inner": {"x": 1, "deep": {"y": "z"}}}}
    assert list(form) == ["id", "reward_func", "scenario", "trainable"]


def test_from_dict_fills_an_existing_skill(events):
    source = Skill("src", Balance)
    source.add_scenario([{"a": 1}, {"b": [0, 1]}])
    target = Skill("t", Balance)
    target.add_scenario({"old": 0})
    kept = target.scenarios[0]
    assert target.from_dict({**source.to_dict(), "reward_func": len}) is None
    assert target.get_name() == source.id and target.get_id() != source.id and target.reward_func is len
    assert [x.to_json() for x in target.scenarios] == [{"a": 1}, {"b": [0, 1]}]
    assert target.scenarios[0] is not kept
    empty = Skill("e", Balance)
    empty.from_dict({"id": "i", "reward_func": None, "scenario": {}, "trainable": True})
    assert (empty.name, empty.scenarios, empty.trainable) == ("i", [], None)


@pytest.mark.parametrize("form, name, reward", [({}, "s", None), ({"id": "i"}, "i", None),
                                               ({"id": "i", "reward_func": 1}, "i", 1)])
def test_from_dict_keeps_the_steps_before_a_missing_key(events, form, name, reward):
    s = Skill("s", Balance)
    with pytest.raises(KeyError):
        s.from_dict(form)
    assert (s.name, s.reward_func) == (name, reward)


# ---- pretrained archives ---------------------------------------------------------

def skill_file(name="far", **extra):
    form = trained(name).to_json()
    form.update(extra)
    return ("skill.json", json.dumps(form).encode())


@pytest.mark.parametrize("path, mode", [("/m/walk.tar.gz", "w:gz"), ("/m/walk.tar", "w"), ("/m/walk", "w:gz")])
def test_an_archive_is_downloaded_unpacked_and_loaded(events, lines, server, temp_dirs, path, mode):
    server.files[path] = make_tar([skill_file(), ("weights/policy.bin", b"\0" * 10)], mode)
    s = Skill.load_from_url(server.url + path)
    assert type(s) is Skill and s.name == "far" and s.get_action_space() == gym.spaces.Discrete(4)
    tmp = temp_dirs[0]
    assert lines() == [("INFO", "Downloading model from " + server.url + path),
                       ("INFO", "Unzipping file " + tmp + "/" + path.rsplit("/", 1)[1]),
                       ("INFO", "Loading model from " + tmp)]


def test_a_query_is_downloaded_but_not_logged(events, lines, server, temp_dirs):
    server.files["/m/walk.tar.gz"] = make_tar([skill_file()])
    s = Skill("x", Balance).load_from_url(server.url + "/m/walk.tar.gz?token=secret")
    assert s.name == "far" and server.requests == ["/m/walk.tar.gz?token=secret"]
    # A refused scheme fails before any connection; its line shows no user-info, query or fragment.
    assert Skill.load_from_url("ftp://user:secret@127.0.0.1/m/walk.tar.gz?token=secret#frag") is None
    assert lines()[-1] == ("ERROR", "Could not load the pretrained skill from url ftp://127.0.0.1/m/walk.tar.gz, "
                                    "error: Only http and https URLs are downloaded")
    assert all("secret" not in text and "frag" not in text and "user" not in text for _, text in lines())


def test_a_missing_archive_logs_the_error_line(events, lines, server, temp_dirs):
    assert Skill.load_from_url(server.url + "/none.tar.gz") is None
    assert lines()[0] == ("INFO", "Downloading model from " + server.url + "/none.tar.gz")
    assert lines()[1:] == [("ERROR", "Could not load the pretrained skill from url " + server.url +
                            "/none.tar.gz, error: HTTP Error 404: Not Found")]


@pytest.mark.parametrize("body, error", [
    (b"this is not an archive", "file could not be opened successfully"),
    (make_tar([("folder/skill.json", b"{}")]), "No such file or directory"),
    (make_tar([("skill.json", b"{")]), "Expecting property name"),
], ids=["not-an-archive", "no-skill-file-at-top", "bad-json"])
def test_a_bad_archive_gives_none(events, lines, server, temp_dirs, body, error):
    server.files["/a.tar.gz"] = body
    assert Skill.load_from_url(server.url + "/a.tar.gz") is None
    level, text = lines()[-1]
    assert level == "ERROR" and text.startswith("Could not load the pretrained skill from url " + server.url +
                                                "/a.tar.gz, error: ")
    assert error in text


def link(name, target, kind=tarfile.SYMTYPE):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = target
    return info


def device(name):
    info = tarfile.TarInfo(name)
    info.type = tarfile.CHRTYPE
    return info


@pytest.mark.parametrize("members", [
    [("../escaped.txt", b"x")],
    [("sub/../../escaped.txt", b"x")],
    [("/tmp/qvx-absolute-escape.txt", b"x")],
    [link("out", "../")],
    [link("out", "/etc/passwd")],
    [link("here", "."), link("out", "here/..")],
    [link("hard", "../escaped.txt", tarfile.LNKTYPE)],
    [device("dev")],
], ids=["parent", "nested-parent", "absolute", "symlink-up", "symlink-absolute", "symlink-chain", "hardlink",
        "device"])
def test_members_that_leave_the_directory_are_refused(events, lines, server, temp_dirs, members):
    server.files["/evil.tar.gz"] = make_tar([skill_file(), *members, ("after.txt", b"y")])
    assert Skill.load_from_url(server.url + "/evil.tar.gz") is None
    assert lines()[-1][0] == "ERROR" and "Refused archive member" in lines()[-1][1]
    parent = os.path.dirname(temp_dirs[0])
    assert not os.path.exists(os.path.join(parent, "escaped.txt"))
    assert not os.path.exists("/tmp/qvx-absolute-escape.txt")


def test_links_inside_the_directory_are_kept(events, server, temp_dirs):
    server.files["/ok.tar.gz"] = make_tar([("data/real.txt", b"x"), link("data/alias", "real.txt"), skill_file()])
    assert Skill.load_from_url(server.url + "/ok.tar.gz").name == "far"


def test_the_caps_and_the_scheme(events, lines, server, temp_dirs, monkeypatch, tmp_path):
    body = make_tar([skill_file(), ("big.bin", b"\0" * 5000)])
    server.files["/big.tar.gz"] = body
    monkeypatch.setattr(skill_module, "MAX_DOWNLOAD_BYTES", len(body) - 1)
    assert Skill.load_from_url(server.url + "/big.tar.gz") is None
    assert "larger than MAX_DOWNLOAD_BYTES" in lines()[-1][1]
    monkeypatch.setattr(skill_module, "MAX_DOWNLOAD_BYTES", len(body))
    monkeypatch.setattr(skill_module, "MAX_EXTRACTED_BYTES", 5000)
    assert Skill.load_from_url(server.url + "/big.tar.gz") is None
    assert "larger than MAX_EXTRACTED_BYTES" in lines()[-1][1]
    archive = tmp_path / "local.tar.gz"
    archive.write_bytes(body)
    assert Skill.load_from_url("file://" + str(archive)) is None
    assert lines()[-1][1].endswith("error: Only http and https URLs are downloaded")


def test_a_stalled_server_times_out(events, lines, monkeypatch, temp_dirs):
    import socket

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    monkeypatch.setattr(skill_module, "DOWNLOAD_TIMEOUT", 0.2)
    try:
        assert Skill.load_from_url("http://127.0.0.1:%d/slow.tar.gz" % listener.getsockname()[1]) is None
    finally:
        listener.close()
    assert "timed out" in lines()[-1][1]


def test_a_url_inside_an_archive_is_not_followed(events, lines, server, temp_dirs):
    inner = server.url + "/inner.tar.gz"
    server.files["/inner.tar.gz"] = make_tar([skill_file("inner")])
    form = trained("outer").to_json()
    form["model"] = {"url": inner}
    server.files["/outer.tar.gz"] = make_tar([("skill.json", json.dumps(form).encode())])
    s = Skill.load_from_url(server.url + "/outer.tar.gz")
    assert s.name == "outer" and server.requests == ["/outer.tar.gz"]
    assert ("ERROR", "Could not load the pretrained skill from url " + inner +
            ", error: a URL named inside a downloaded archive is not followed") in lines()
    # Outside a download the same form starts the download.
    Skill.from_json(form)
    assert server.requests == ["/outer.tar.gz", "/inner.tar.gz"]


def test_a_failure_removing_the_directory_gives_none(events, lines, server, temp_dirs, monkeypatch):
    import shutil

    server.files["/a.tar.gz"] = make_tar([skill_file()])
    real = shutil.rmtree
    calls = []

    def rmtree(path, *args, **kwargs):
        calls.append(kwargs)
        if not kwargs.get("ignore_errors"):
            raise OSError("busy")
        return real(path, *args, **kwargs)
    monkeypatch.setattr(shutil, "rmtree", rmtree)
    assert Skill.load_from_url(server.url + "/a.tar.gz") is None
    assert lines()[-1] == ("ERROR", "Could not load the pretrained skill from url " + server.url +
                           "/a.tar.gz, error: busy")


def test_an_interrupt_passes_on_and_removes_the_directory(events, lines, server, temp_dirs, monkeypatch):
    server.files["/a.tar.gz"] = make_tar([skill_file()])

    def interrupted(directory):
        raise KeyboardInterrupt

    monkeypatch.setattr(Skill, "load_from_dir", staticmethod(interrupted))
    with pytest.raises(KeyboardInterrupt):
        Skill.load_from_url(server.url + "/a.tar.gz")
    assert [level for level, _ in lines()] == ["INFO"] * 3


@pytest.mark.parametrize("url, given", [(None, "NoneType"), (3, "int"), (Name("http://h/a"), "Name")])
def test_the_url_must_be_text(events, lines, temp_dirs, url, given):
    with pytest.raises(TypeError) as err:
        Skill.load_from_url(url)
    assert str(err.value) == f"Argument 'url' has incorrect type (expected str, got {given})"
    assert lines() == [] and temp_dirs == []


def test_a_url_ending_in_a_slash_cannot_be_stored(events, lines, server, temp_dirs):
    server.files["/m/"] = make_tar([skill_file()])
    assert Skill.load_from_url(server.url + "/m/") is None
    assert lines()[-1][0] == "ERROR"


def test_a_url_without_a_path_is_stored_under_its_host_and_port(events, lines, server, temp_dirs):
    server.files["/"] = make_tar([skill_file()])
    assert Skill.load_from_url(server.url).name == "far"
    host_port = server.url.split("//", 1)[1]
    assert lines()[1] == ("INFO", "Unzipping file " + temp_dirs[0] + "/" + host_port)


@pytest.fixture
def ftp_port():
    """A loopback port that nothing may connect to: (port, connected())."""
    import socket

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.setblocking(False)

    def connected():
        try:
            listener.accept()[0].close()
            return True
        except BlockingIOError:
            return False

    yield listener.getsockname()[1], connected
    listener.close()


@pytest.mark.parametrize("location, refused", [
    ("ftp://user:secret@127.0.0.1:{port}/m/walk.tar.gz?token=secret", "ftp://127.0.0.1:{port}/m/walk.tar.gz"),
    ("FTP://127.0.0.1:{port}/walk.tar.gz", "ftp://127.0.0.1:{port}/walk.tar.gz"),
    ("/m/walk.tar.gz", None),
    ("{server}/m/walk.tar.gz", None),
], ids=["ftp", "upper-case-ftp", "relative-http", "absolute-http"])
def test_a_redirect_is_followed_to_http_only(events, lines, server, temp_dirs, monkeypatch, ftp_port, location,
                                             refused):
    port, connected = ftp_port
    monkeypatch.setattr(skill_module, "DOWNLOAD_TIMEOUT", 2.0)  # bounds the wait should an FTP login be tried
    server.files["/m/walk.tar.gz"] = make_tar([skill_file()])
    server.redirects["/moved.tar.gz"] = location.format(port=port, server=server.url)
    loaded = Skill.load_from_url(server.url + "/moved.tar.gz")
    if refused is None:
        assert loaded.name == "far" and server.requests == ["/moved.tar.gz", "/m/walk.tar.gz"]
    else:
        assert loaded is None and not connected()
        assert lines()[-1] == ("ERROR", "Could not load the pretrained skill from url " + server.url +
                               "/moved.tar.gz, error: Only http and https URLs are downloaded (redirected to " +
                               refused.format(port=port) + ")")
        assert all("secret" not in text for _, text in lines())
