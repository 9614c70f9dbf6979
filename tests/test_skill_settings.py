"""SkillModelOptions: where a skill's trained model lies."""
import pydantic
import pytest

from quillavex_core.agent.skill.skill_settings import SkillModelOptions

FIELDS = ["url", "directory", "sim_observation_space", "action_space"]


def test_fields_default_to_none():
    assert list(SkillModelOptions.model_fields) == FIELDS
    assert SkillModelOptions().model_dump() == dict.fromkeys(FIELDS)


@pytest.mark.parametrize("data, expected", [
    ({"directory": "d", "sim_observation_space": "o", "action_space": "a"},
     {"url": None, "directory": "d", "sim_observation_space": "o", "action_space": "a"}),
    ({"url": "https://h/s.tar.gz", "directory": "d"},
     {"url": "https://h/s.tar.gz", "directory": "d", "sim_observation_space": None, "action_space": None}),
    ({"directory": None, "url": None}, dict.fromkeys(FIELDS)),
    ({"directory": "d", "extra": 1}, {**dict.fromkeys(FIELDS), "directory": "d"}),
])
def test_validation_keeps_the_fields_and_drops_other_keys(data, expected):
    record = SkillModelOptions.model_validate(data)
    assert record.model_dump() == expected
    assert not hasattr(record, "extra") and "extra" not in repr(record)


@pytest.mark.parametrize("data", [{}, {"directory": "d"}, {"url": "u", "action_space": "a"}])
def test_a_dump_validates_again(data):
    record = SkillModelOptions.model_validate(data)
    assert SkillModelOptions.model_validate(record.model_dump()) == record
    assert SkillModelOptions.model_validate_json(record.model_dump_json()) == record


@pytest.mark.parametrize("field", FIELDS)
def test_a_value_that_is_not_text_is_a_validation_error(field):
    with pytest.raises(pydantic.ValidationError):
        SkillModelOptions(**{field: ["not", "text"]})


def test_assignment_is_not_validated():
    record = SkillModelOptions()
    record.directory = 5
    assert record.directory == 5
