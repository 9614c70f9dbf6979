"""Coach: abstract hooks, the done test, and the class record as JSON and
protocol form."""
import json
import pickle

import pytest

from quillavex_core.agent.coach import Coach

HOOKS = ["compute_action_mask", "compute_reward", "compute_success_criteria", "compute_termination",
         "transform_action"]


class TeamCoach(Coach):
    made = 0

    def __init__(self):
        super().__init__()
        type(self).made += 1

    def compute_reward(self, transformed_obs, action, sim_reward):
        return {name: sim_reward * 2 for name in action}

    def compute_action_mask(self, transformed_obs, action):
        return None

    def compute_success_criteria(self, transformed_obs, action):
        return transformed_obs

    def compute_termination(self, transformed_obs, action):
        return action

    def transform_action(self, transformed_obs, action):
        return action


def test_the_five_hooks_are_abstract_and_transform_obs_is_not():
    assert Coach.__abstractmethods__ == frozenset(HOOKS)
    coach = TeamCoach()
    assert coach.transform_obs({"o": 1}, {"a": 2}) is None
    assert not hasattr(Coach, "filtered_observation_space")


@pytest.mark.parametrize("missing", HOOKS)
def test_a_subclass_missing_one_hook_cannot_be_made(missing):
    cls = type("Partial", (Coach,), {k: v for k, v in vars(TeamCoach).items() if k in HOOKS and k != missing})
    with pytest.raises(TypeError, match=missing):
        cls()


@pytest.mark.parametrize("success, termination, result", [
    (False, True, False), (None, True, None), (1, False, False), (True, "done", "done"), ([], "x", []),
])
def test_compute_done_needs_both_tests(success, termination, result):
    done = TeamCoach().compute_done(success, termination)
    assert done == result and type(done) is type(result)


def test_compute_done_does_not_call_termination_when_success_fails():
    class Recording(TeamCoach):
        def compute_termination(self, transformed_obs, action):
            raise AssertionError("termination called")

    assert Recording().compute_done(0, None) == 0


def test_compute_reward_gives_one_reward_per_member():
    assert TeamCoach().compute_reward(None, {"left": 1, "right": 2}, 1.5) == {"left": 3.0, "right": 3.0}


def test_text_form_shows_a_set_name_or_the_class_name():
    coach = TeamCoach()
    assert str(coach) == repr(coach) == "Coach: TeamCoach"
    coach.name = "team"
    assert str(coach) == repr(coach) == "Coach: team"


def test_pickling_state():
    coach = TeamCoach()
    coach.a, coach.b = 1, 2
    state = coach.__getstate__()
    state["a"] = 5
    assert coach.a == 1
    coach.__setstate__({"b": 3, "c": 4})
    assert vars(coach) == {"a": 1, "b": 3, "c": 4}
    assert vars(pickle.loads(pickle.dumps(coach))) == {"a": 1, "b": 3, "c": 4}


def test_json_form_is_the_class_record_and_builds_one_instance():
    coach = TeamCoach()
    before = TeamCoach.made
    record = coach.to_json()
    assert TeamCoach.made == before + 1
    assert list(record) == ["cls_name", "cls_deps", "cls_src"]
    assert record["cls_name"] == "TeamCoach"
    assert record["cls_deps"] == [["quillavex_core.agent.coach", "Coach"], ["abc", "ABC"], ["builtins", "object"]]


@pytest.mark.parametrize("via", [Coach, TeamCoach, TeamCoach()], ids=["base", "subclass", "instance"])
def test_from_json_gives_back_a_working_class(via):
    cls = via.from_json(TeamCoach().to_json())
    assert isinstance(cls, type) and cls.__name__ == "TeamCoach"
    coach = cls()
    assert isinstance(coach, Coach)
    assert coach.compute_done(True, "yes") == "yes"


def test_protocol_form_is_the_encoded_record_and_from_proto_takes_its_bytes():
    before = TeamCoach.made
    message = TeamCoach().to_proto()
    assert TeamCoach.made == before + 2
    assert message.WhichOneof("value") == "map"
    with pytest.raises(TypeError, match="Argument 'proto_str' has incorrect type"):
        Coach.from_proto(message)
    cls = TeamCoach.from_proto(message.SerializeToString())
    assert cls.__name__ == "TeamCoach" and cls().compute_reward(None, {"m": 0}, 1) == {"m": 2}


class Derived(dict):
    pass


@pytest.mark.parametrize("call, arg, name, expected, given", [
    (Coach.from_json, Derived(), "data", "dict", "Derived"),
    (Coach.from_json, None, "data", "dict", "NoneType"),
    (Coach.from_json, [], "data", "dict", "list"),
    (Coach.from_proto, bytearray(b""), "proto_str", "bytes", "bytearray"),
    (Coach.from_proto, "text", "proto_str", "bytes", "str"),
])
def test_conversions_take_exactly_their_types(call, arg, name, expected, given):
    with pytest.raises(TypeError) as err:
        call(arg)
    assert str(err.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {given})"


def test_an_empty_record_is_the_readers_value_error():
    with pytest.raises(ValueError) as err:
        Coach.from_json({})
    assert str(err.value) == "Could not deserialize the given class as it is empty."


def test_empty_bytes_decode_to_none_which_from_json_refuses():
    with pytest.raises(TypeError, match="got NoneType"):
        Coach.from_proto(b"")


def test_json_and_bytes_round_trip_in_a_fresh_process(python):
    record = json.dumps(TeamCoach().to_json())
    blob = TeamCoach().to_proto().SerializeToString()
    proc = python(f"""
        import json
        from quillavex_core.agent.coach import Coach
        for cls in (Coach.from_json(json.loads({record!r})), Coach.from_proto({blob!r})):
            coach = cls()
            assert isinstance(coach, Coach), cls.__mro__
            print(cls.__name__, coach.compute_reward(None, {{"a": 1}}, 2), coach.compute_done(1, "t"), coach)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["TeamCoach {'a': 4} t Coach: TeamCoach"] * 2
