"""Skill test parts: a teacher and a coach whose hooks change nothing, and a
recorder of the telemetry events the skill modules send.

Test modules subclass the stand-ins under their own names (a class's name
shows in events and forms) and import the fixture they use:
    from conftest_skill import QuietCoach, QuietTeacher, events  # noqa: F401
"""
import pytest

from quillavex_core.agent.coach import Coach
from quillavex_core.agent.skill import chooser_skill as chooser_module
from quillavex_core.agent.skill import concerted_skill as concerted_module
from quillavex_core.agent.skill import skill as skill_module
from quillavex_core.agent.teaching import Teacher


class QuietTeacher(Teacher):
    def compute_reward(self, transformed_obs, action, sim_reward):
        return 0.0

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


class QuietCoach(Coach):
    def compute_reward(self, transformed_obs, action, sim_reward):
        return 0

    def compute_action_mask(self, transformed_obs, action):
        return None

    def compute_success_criteria(self, transformed_obs, action):
        return False

    def compute_termination(self, transformed_obs, action):
        return False

    def transform_action(self, transformed_obs, action):
        return action


@pytest.fixture
def events(monkeypatch):
    """The (event, properties) pairs the skill, chooser skill and concerted
    skill modules send, in order; nothing leaves the process."""
    sent = []
    recorder = type("Recorder", (), {"track": lambda self, event, properties: sent.append((event, properties))})()
    for module in (skill_module, chooser_module, concerted_module):
        monkeypatch.setattr(module, "telemetry", recorder)
    return sent
