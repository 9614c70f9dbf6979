"""PerceptiveSkill: a skill processor answering as a perceptor."""
import re

import pytest

from quillavex_core.agent.perceptive_skill import PerceptiveSkill


class Processor:
    def __init__(self, answer):
        self.answer = answer
        self.seen = []

    def compute_single_action(self, obs):
        self.seen.append(obs)
        return self.answer


@pytest.mark.parametrize("answer", [3, None, {"a": 1}])
def test_perceive_returns_the_processors_action(answer):
    processor = Processor(answer)
    obs = [1, 2]
    assert PerceptiveSkill(processor).perceive(obs) == answer
    assert processor.seen[0] is obs


def test_two_skills_share_one_processor_and_have_their_own_ids():
    processor = Processor(1)
    a, b = PerceptiveSkill(processor), PerceptiveSkill(skill_processor=processor)
    assert a.skill_processor is b.skill_processor is processor
    assert a.id != b.id and re.match(r"^[0-9a-f-]{36}$", a.id)


def test_a_processor_without_the_operation_fails_at_the_first_perceive():
    skill = PerceptiveSkill(object())
    with pytest.raises(AttributeError, match="compute_single_action"):
        skill.perceive(1)


def test_text_form_shows_a_name_when_one_is_set_and_the_id_otherwise():
    skill = PerceptiveSkill(Processor(1))
    assert str(skill) == repr(skill) == f"Perceptor: {skill.id}"
    skill.name = "lidar"
    assert str(skill) == repr(skill) == "Perceptor: lidar"
