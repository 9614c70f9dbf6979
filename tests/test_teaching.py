"""Teacher: abstract hooks, the done test, text forms and pickling state."""
import pickle

import pytest

from quillavex_core.agent.teaching import Teacher

HOOKS = {
    "compute_reward": ("transformed_obs", "action", "sim_reward"),
    "compute_action_mask": ("transformed_obs", "action"),
    "compute_success_criteria": ("transformed_obs", "action"),
    "compute_termination": ("transformed_obs", "action"),
    "transform_obs": ("obs", "action"),
    "transform_action": ("transformed_obs", "action"),
    "filtered_observation_space": (),
}


def make_teacher(success=None, termination=None, skip=()):
    """A Teacher subclass implementing every hook except those in `skip`;
    the success and termination tests return the given values and record
    their calls."""
    calls = []
    body = {
        "compute_reward": lambda self, transformed_obs, action, sim_reward: sim_reward,
        "compute_action_mask": lambda self, transformed_obs, action: None,
        "compute_success_criteria": lambda self, transformed_obs, action: (calls.append("success"), success)[1],
        "compute_termination": lambda self, transformed_obs, action: (calls.append("termination"), termination)[1],
        "transform_obs": lambda self, obs, action: obs,
        "transform_action": lambda self, transformed_obs, action: action,
        "filtered_observation_space": lambda self: None,
    }
    for name in skip:
        del body[name]
    return type("MyTeacher", (Teacher,), body), calls


def test_the_seven_hooks_are_abstract():
    assert Teacher.__abstractmethods__ == frozenset(HOOKS)
    with pytest.raises(TypeError):
        Teacher()


@pytest.mark.parametrize("missing", sorted(HOOKS))
def test_a_subclass_missing_one_hook_cannot_be_made(missing):
    cls, _ = make_teacher(skip=[missing])
    with pytest.raises(TypeError, match=missing):
        cls()


@pytest.mark.parametrize("success, termination, result, calls", [
    (False, True, False, ["success"]),
    (None, True, None, ["success"]),
    (0, True, 0, ["success"]),
    ([], True, [], ["success"]),
    (1, False, False, ["success", "termination"]),
    (True, "done", "done", ["success", "termination"]),
    (True, True, True, ["success", "termination"]),
])
def test_compute_done_needs_both_tests_and_returns_a_hooks_own_result(success, termination, result, calls):
    cls, recorded = make_teacher(success, termination)
    done = cls().compute_done("obs", "act")
    assert done == result and type(done) is type(result)
    assert recorded == calls


def test_compute_done_can_be_overridden():
    cls, _ = make_teacher(False, False)
    sub = type("Other", (cls,), {"compute_done": lambda self, transformed_obs, action: "mine"})
    assert sub().compute_done(1, 2) == "mine"


@pytest.mark.parametrize("name, params", sorted(HOOKS.items()))
def test_base_hooks_do_nothing_and_check_their_arguments(name, params):
    cls, _ = make_teacher()
    base = getattr(super(cls, cls()), name)
    assert base(*range(len(params))) is None
    assert base(**{p: 0 for p in params}) is None
    with pytest.raises(TypeError):
        base(*range(len(params) + 1))


def test_base_constructor_takes_no_argument():
    cls, _ = make_teacher()
    with pytest.raises(TypeError):
        cls(1)


@pytest.mark.parametrize("name, text", [("coach me", "Teacher: coach me"), (12, "Teacher: 12"),
                                        ("\udcff", "Teacher: \udcff")])
def test_text_forms_show_the_name(name, text):
    cls, _ = make_teacher()
    teacher = cls()
    teacher.name = name
    assert str(teacher) == repr(teacher) == text


def test_text_form_without_a_name_is_a_missing_attribute():
    cls, _ = make_teacher()
    with pytest.raises(AttributeError):
        str(cls())


def test_pickling_state_is_a_copy_and_setstate_updates():
    cls, _ = make_teacher()
    teacher = cls()
    teacher.a, teacher.b = 1, 2
    state = teacher.__getstate__()
    state["a"] = 99
    assert teacher.a == 1
    assert teacher.__setstate__({"a": 10, "c": 3}) is None
    assert vars(teacher) == {"a": 10, "b": 2, "c": 3}


class Stateful(Teacher):
    def compute_reward(self, transformed_obs, action, sim_reward):
        return sim_reward * self.scale

    def compute_action_mask(self, transformed_obs, action):
        return None

    def compute_success_criteria(self, transformed_obs, action):
        return True

    def compute_termination(self, transformed_obs, action):
        return True

    def transform_obs(self, obs, action):
        return obs

    def transform_action(self, transformed_obs, action):
        return action

    def filtered_observation_space(self):
        return None


def test_an_instance_pickles_with_its_attributes():
    teacher = Stateful()
    teacher.scale = 3
    again = pickle.loads(pickle.dumps(teacher))
    assert type(again) is Stateful and vars(again) == {"scale": 3}
    assert again.compute_reward(None, None, 2) == 6


def test_class_shape():
    assert [c.__name__ for c in Teacher.__mro__] == ["Teacher", "ABC", "object"]
    assert Teacher.__str__.__annotations__ == {"return": str}
    assert Teacher.compute_reward.__qualname__ == "Teacher.compute_reward"
