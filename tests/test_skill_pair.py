"""SkillPair: the combined name, accessors, and the list, JSON and protocol
forms, with members of every kind read back as what they were."""
import copy
import json
import pickle
import re

import pytest

from quillavex_core.agent.controller import Controller
from quillavex_core.agent.skill.chooser_skill import ChooserSkill
from quillavex_core.agent.skill.skill import Skill
from quillavex_core.agent.skill.skill_pair import SkillPair

from conftest_skill import events  # noqa: F401

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


class Walk(Controller):
    pass


def skill(name):
    return Skill(name, Walk)


def test_the_name_is_fixed_when_the_pair_is_built(events):
    a, b = skill("a"), skill("b")
    events.clear()
    pair = SkillPair(a, b)
    assert events == [] and UUID4.match(pair.id) and SkillPair(a, b).id != pair.id
    assert pair.get_name() == str(pair) == repr(pair) == "sg-[a,b]" and SkillPair(b, a).name == "sg-[b,a]"
    c = skill("c")
    assert pair.set_first_skill(c) is None
    assert pair.get_first_skill() is c and pair.get_second_skill() is b and pair.get_name() == "sg-[a,b]"
    a.set_name("renamed")
    assert SkillPair(a, b).name == "sg-[renamed,b]"


def test_lists_are_new_on_every_call(events):
    a, b = skill("a"), skill("b")
    pair = SkillPair(first_skill=a, second_skill=b)
    lists = [pair.to_list(), pair.get_skills(), pair.to_list()]
    assert all(x == [a, b] for x in lists) and len({id(x) for x in lists}) == 3
    lists[0].append(1)
    assert pair.to_list() == [a, b]


@pytest.mark.parametrize("name, result", [(None, None), ("t", "t")])
def test_the_name_getters_return_text_or_none(events, name, result):
    pair = SkillPair(skill("a"), skill("b"))
    pair.name = name
    assert pair.get_name() is result or pair.get_name() == result


class Text(str):
    pass


@pytest.mark.parametrize("name, given", [(5, "int"), (Text("t"), "Text"), (b"t", "bytes")])
def test_the_name_getters_refuse_other_values(events, name, given):
    pair = SkillPair(skill("a"), skill("b"))
    pair.name = name
    for call in (pair.get_name, pair.__str__, pair.__repr__):
        with pytest.raises(TypeError) as err:
            call()
        assert str(err.value) == f"Expected unicode, got {given}"


def test_an_element_without_a_name_is_refused(events):
    with pytest.raises(AttributeError):
        SkillPair("a", skill("b"))


def test_host_defaults_for_copies_pickling_and_missing_attributes(events):
    pair = SkillPair(skill("a"), skill("b"))
    with pytest.raises(AttributeError):
        pair.missing
    back = pickle.loads(pickle.dumps(pair))
    assert (back.id, back.name, back.first_skill.id) == (pair.id, pair.name, pair.first_skill.id)
    shallow = copy.copy(pair)
    assert shallow is not pair and shallow.first_skill is pair.first_skill and pair != shallow


def test_json_form_is_the_list_of_the_two_forms(events):
    a, b = skill("a"), ChooserSkill("b", Walk, ["x", "y"])
    form = SkillPair(a, b).to_json()
    assert type(form) is list and len(form) == 2
    assert list(form[0]) == ["name", "impl_cls", "scenarios", "model"]
    assert form[1]["children"] == ["x", "y"]
    events.clear()
    back = SkillPair.from_json(json.loads(json.dumps(form)))
    assert type(back) is SkillPair and back.name == "sg-[a,b]"
    assert type(back.first_skill) is Skill and type(back.second_skill) is ChooserSkill
    assert back.second_skill.get_children_names() == ["x", "y"]
    assert [e for e, _ in events] == ["skill_created", "skill_created", "selector_kill_created"]


def test_a_pair_inside_a_pair_reads_back(events):
    nested = SkillPair(skill("a"), SkillPair(skill("b"), skill("c")))
    assert nested.name == "sg-[a,sg-[b,c]]"
    form = nested.to_json()
    assert type(form[1]) is list and len(form[1]) == 2
    back = SkillPair.from_json(form)
    assert back.name == "sg-[a,sg-[b,c]]" and type(back.second_skill) is SkillPair


def test_from_json_reads_the_first_two_entries(events):
    forms = [skill(n).to_json() for n in "abc"]
    assert SkillPair.from_json(forms).name == "sg-[a,b]"


@pytest.mark.parametrize("data", [[], [{}]])
def test_from_json_needs_two_entries(events, data):
    with pytest.raises(Exception) as err:
        SkillPair.from_json(data)
    assert type(err.value) is Exception and str(err.value) == "SkillPair Json needs at least 2 skills"


class Forms(list):
    pass


@pytest.mark.parametrize("data, given", [((), "tuple"), (Forms(), "Forms"), (None, "NoneType"), ({}, "dict")])
def test_from_json_takes_exactly_a_list(events, data, given):
    with pytest.raises(TypeError) as err:
        SkillPair.from_json(data)
    assert str(err.value) == f"Argument 'data' has incorrect type (expected list, got {given})"


@pytest.mark.parametrize("entry, given", [("b", "str"), ([1, 2, 3], "list"), (None, "NoneType")])
def test_an_entry_that_is_no_form_is_named_by_its_place(events, entry, given):
    with pytest.raises(TypeError) as err:
        SkillPair.from_json([skill("a").to_json(), entry])
    assert str(err.value) == f"Argument 'data[1]' has incorrect type (expected dict, got {given})"


def test_protocol_round_trip(events):
    pair = SkillPair(skill("a"), skill("b"))
    message = pair.to_proto()
    assert message.WhichOneof("value") == "array"
    blob = message.SerializeToString()
    for back in (SkillPair.from_proto(blob), pair.from_proto(proto_str=blob)):
        assert type(back) is SkillPair and back.name == "sg-[a,b]" and back.id != pair.id
    quad = SkillPair(SkillPair(skill("a"), skill("b")), SkillPair(skill("c"), skill("d")))
    back = SkillPair.from_proto(quad.to_proto().SerializeToString())
    assert back.name == "sg-[sg-[a,b],sg-[c,d]]" and type(back.first_skill) is SkillPair


def test_from_proto_errors(events):
    with pytest.raises(AttributeError):
        SkillPair.from_proto(skill("a").to_proto().SerializeToString())
    with pytest.raises(TypeError, match="Argument 'proto_str' has incorrect type \\(expected bytes, got DataType\\)"):
        SkillPair.from_proto(SkillPair(skill("a"), skill("b")).to_proto())


def test_a_subclass_still_builds_a_skill_pair(events):
    class Mine(SkillPair):
        pass

    form = Mine(skill("a"), skill("b")).to_json()
    assert type(Mine.from_json(form)) is SkillPair
