"""Scenario parameters: constants, intervals and sets of choices."""
import datetime

import numpy as np
import pytest
from gymnasium import spaces

from quillavex_core.agent.scenario.scenario_param import QuillavexDiscrete, ScenarioParam

ARRAY_INTERVAL = np.array([0.0, 1.0])
ARRAY_CHOICES = np.array([1, 2, 3])


@pytest.mark.parametrize("value, kind, draws_from", [
    (5, None, {5}),
    ([0, 5], spaces.Box, None),
    ([5, 0], QuillavexDiscrete, {5, 0}),
    ([5, 5], QuillavexDiscrete, {5}),
    ([1, 2, 3], QuillavexDiscrete, {1, 2, 3}),
    ((0, 5), None, {(0, 5)}),
    ("text", None, {"text"}),
    (["b", "a"], QuillavexDiscrete, {"a", "b"}),
    (ARRAY_INTERVAL, spaces.Box, None),
    (ARRAY_CHOICES, QuillavexDiscrete, {1, 2, 3}),
    (None, None, {None}),
], ids=lambda v: repr(sorted(v, key=repr)) if isinstance(v, set) else repr(v))  # stable across workers
def test_the_value_decides_the_kind_and_what_samples_give(value, kind, draws_from):
    param = ScenarioParam(value)
    assert param.value is value
    assert (param.space is None) if kind is None else isinstance(param.space, kind)
    samples = [param.sample() for _ in range(40)]
    if kind is None:
        assert all(s is value for s in samples)  # a constant is the very object
    elif kind is spaces.Box:
        low, high = value[0], value[1]
        assert all(low <= s[0] <= high for s in samples)
        assert param.space.low[0] == low and param.space.high[0] == high
    else:
        assert {s.item() if isinstance(s, np.generic) else s for s in samples} <= draws_from


def test_a_choice_set_keeps_the_callers_list_and_its_first_count():
    choices = [5, 0]
    param = ScenarioParam(choices)
    assert param.space.choices is choices and param.space.n == 2
    assert isinstance(param.sample(), np.integer)
    choices.append(7)
    assert param.space.n == 2
    assert 7 in {int(param.sample()) for _ in range(200)}


def test_an_array_of_choices_samples_from_its_plain_list_and_keeps_the_array_as_value():
    param = ScenarioParam(ARRAY_CHOICES)
    assert param.space.choices == [1, 2, 3] and type(param.space.choices) is list
    assert param.value is ARRAY_CHOICES


def test_the_empty_list_is_an_empty_choice_set_that_cannot_be_sampled():
    param = ScenarioParam([])
    assert param.space.n == 0
    with pytest.raises(ValueError):
        param.sample()


@pytest.mark.parametrize("value, error", [
    ([1, "a"], TypeError),                   # cannot be ordered
    (["a", "b"], Exception),                 # ascending texts: the box refuses them
    (np.array([[0, 1], [2, 3]]), ValueError),  # two rows: no single truth value
    (np.array(3), TypeError),                # no length
])
def test_values_that_cannot_become_a_space_fail_at_construction(value, error):
    with pytest.raises(error):
        ScenarioParam(value)


class Choices(list):
    pass


@pytest.mark.parametrize("choices, given", [
    (Choices([1, 2, 3]), "Choices"), ((1, 2), "tuple"), (np.array([1, 2]), "numpy.ndarray"), (None, "NoneType"),
])
def test_a_choice_set_takes_exactly_a_list(choices, given):
    with pytest.raises(TypeError) as err:
        QuillavexDiscrete(choices)
    assert str(err.value) == f"Argument 'choices' has incorrect type (expected list, got {given})"


def test_a_derived_list_that_is_no_interval_fails_as_a_choice_set():
    with pytest.raises(TypeError, match="Argument 'choices'"):
        ScenarioParam(Choices([1, 2, 3]))
    assert isinstance(ScenarioParam(Choices([0, 1])).space, spaces.Box)


def test_text_form_shows_value_and_space():
    assert str(ScenarioParam(5)) == "5 (space=None)"
    assert str(ScenarioParam([0, 5])) == f"[0, 5] (space={ScenarioParam([0, 5]).space})"
    assert repr(ScenarioParam(5)).startswith("<quillavex_core.agent.scenario.scenario_param.ScenarioParam object")


def test_get_space_gives_a_space_without_storing_it():
    param = ScenarioParam(5)
    assert isinstance(param._get_space([0, 1]), spaces.Box)
    assert param.space is None


def test_a_subclass_override_of_get_space_is_used_by_construction():
    class Fixed(ScenarioParam):
        def _get_space(self, value):
            return "mine"

    assert Fixed([0, 1]).space == "mine"


def test_parameters_are_compared_and_hashed_by_identity():
    a, b = ScenarioParam(1), ScenarioParam(1)
    assert a != b and a == a
    assert len({a, b}) == 2


def test_class_declares_its_two_attributes():
    assert list(ScenarioParam.__annotations__) == ["space", "value"]


# An array of choices becomes nested lists: the outer list, the lists of each
# further level and the elements count, up to 2**22 objects.
@pytest.mark.parametrize("shape, taken", [
    ((2**22 - 1,), True),
    ((2**22,), False),
    ((2048, 2046), True),  # 1 + 2048 + 2048 * 2046 objects
    ((2048, 2047), False),
    ((7, 0), True),
    ((2**22, 0), False),  # no elements, but as many empty lists
    ((2**31, 2**31, 0), False),
], ids=str)
def test_an_array_of_choices_becomes_lists_only_within_the_budget(shape, taken):
    array = np.zeros(shape, dtype=np.uint8)
    if taken:
        assert ScenarioParam(array).space.n == shape[0]
    else:
        text = (f"[ScenarioParam] Array too large to become a list: shape {shape} makes more than 4194304 lists "
                "and elements")
        with pytest.raises(ValueError) as info:
            ScenarioParam(array)
        assert str(info.value) == text


def pair(low, high):
    """A two-element array of objects holding `low` and `high`, as a decoded
    scenario carries two arrays."""
    out = np.empty(2, dtype=object)
    out[0], out[1] = low, high
    return out


def objects(shape, *items):
    """An array of objects of `shape` holding `items` in row-major order."""
    out = np.empty(shape, dtype=object)
    for at, item in zip(np.ndindex(shape), items):
        out[at] = item
    return out


SHAPES_DIFFER = "[ScenarioParam] The value: its two elements are arrays of different shapes, {} and {}, which " \
                "cannot be compared without broadcasting them"
HELD_SHAPES_DIFFER = "[ScenarioParam] The value: its two elements hold arrays of different shapes in the same " \
                     "place, {} and {}, which cannot be compared without broadcasting them"
COLUMN, ROW = np.zeros((3, 1)), np.ones((1, 3))


# NumPy would broadcast each pair before comparing it: (N, 1) and (1, N)
# make N*N results. The comparison reaches arrays held in arrays of objects,
# lists, tuples and dicts (a list's `<` compares its items with `==`).
@pytest.mark.parametrize("value, text", [
    ([COLUMN, ROW], SHAPES_DIFFER.format((3, 1), (1, 3))),
    (pair(COLUMN, ROW), SHAPES_DIFFER.format((3, 1), (1, 3))),
    (pair(np.zeros(1), np.ones((1, 1))), SHAPES_DIFFER.format((1,), (1, 1))),
    (pair(COLUMN, [1, 2, 3]), SHAPES_DIFFER.format((3, 1), (3,))),
    ([(0, 1, 2), np.ones((3, 1))], SHAPES_DIFFER.format((3,), (3, 1))),
    (objects((2, 1), COLUMN, ROW), HELD_SHAPES_DIFFER.format((3, 1), (1, 3))),
    (objects((2, 2), 1, COLUMN, 1, ROW), HELD_SHAPES_DIFFER.format((3, 1), (1, 3))),
    (pair([0, COLUMN], [0, ROW]), HELD_SHAPES_DIFFER.format((3, 1), (1, 3))),
    ([(COLUMN,), (ROW, 1)], HELD_SHAPES_DIFFER.format((3, 1), (1, 3))),
    (pair([{"k": COLUMN}], [{"k": ROW}]), HELD_SHAPES_DIFFER.format((3, 1), (1, 3))),
    (pair(objects((1,), COLUMN), objects((), ROW)), HELD_SHAPES_DIFFER.format((3, 1), (1, 3))),
], ids=["list-of-arrays", "array-of-arrays", "one-element-each", "array-and-list", "tuple-and-array",
        "rows-of-objects", "second-column-of-objects", "in-lists", "in-tuples", "in-dicts-in-lists",
        "against-a-0-d-array"])
def test_two_arrays_of_different_shapes_are_refused_naming_the_shapes(value, text):
    with pytest.raises(ValueError) as e:
        ScenarioParam(value)
    assert str(e.value) == text


@pytest.mark.parametrize("value, low, high", [
    ([np.zeros(1), np.ones(1)], [0.0], [1.0]),
    (pair(np.zeros((1, 1)), np.ones((1, 1))), [[0.0]], [[1.0]]),
    ([0.0, np.ones(1)], [0.0], [1.0]),  # a scalar is compared with each element
], ids=["list-of-arrays", "array-of-arrays", "scalar-and-array"])
# Gymnasium warns that float64 bounds become float32 (newer releases only).
@pytest.mark.filterwarnings("ignore:.*precision lowered:UserWarning")
def test_bounds_of_one_shape_or_a_scalar_still_make_an_interval(value, low, high):
    space = ScenarioParam(value).space
    assert isinstance(space, spaces.Box)
    assert (space.low.tolist(), space.high.tolist()) == (low, high)


# ---------------------------------------------------------------------------
# What comparing the two elements costs: counted first, and in proportion
# to what they hold for every ordinary interval
# ---------------------------------------------------------------------------

def floats(start, stop):
    return [float(i) for i in range(start, stop)]


def nested(leaf, depth):
    for _ in range(depth):
        leaf = [leaf]
    return leaf


UTC = datetime.timezone.utc
SHARED = floats(0, 5000)
PART = frozenset(range(3000))
ONE_HASH = [i * (2 ** 61 - 1) + 1 for i in range(32)]  # integers whose hashes are all 1

# Intervals (their bounds) and pairs of choices (CHOICES) as users write them,
# the large ones made apart (nothing shared but what the row says), each
# compared as before: numbers, arrays, lists of numbers, of numbers of two
# kinds, dicts, frozensets, texts and zoned datetimes, nested lists, and
# parts the two share by identity.
CHOICES = "choices"
ORDINARY = {
    "ints": ([0, 10], ([0.0], [10.0])),
    "floats": ([0.5, 2.5], ([0.5], [2.5])),
    "int-and-float": ([1, 2.5], ([1.0], [2.5])),
    "array-of-floats": (np.array([0.0, 1.0]), ([0.0], [1.0])),
    "column-of-floats": (np.array([[0.0], [1.0]]), ([0.0], [1.0])),
    "one-element-arrays": ([np.zeros(1), np.ones(1)], ([0.0], [1.0])),
    "lists-of-floats": ([floats(1000, 2000), floats(0, 1000)], CHOICES),
    "equal-lists-of-floats": ([floats(0, 5000), floats(0, 5000)], CHOICES),
    "equal-lists-of-ints-and-floats": ([list(range(5000)), floats(0, 5000)], CHOICES),
    "equal-dicts-in-lists": ([[{f"k{i}": float(i) for i in range(1000)}], [{f"k{i}": float(i) for i in range(1000)}]],
                             CHOICES),
    "equal-frozensets-in-lists": ([[frozenset(range(5000))], [frozenset(range(5000))]], CHOICES),
    "equal-texts-in-lists": ([["x" * 10_000], ["x" * 10_000]], CHOICES),
    "equal-zoned-datetimes": ([[datetime.datetime(2020, 1, 1, tzinfo=UTC) + datetime.timedelta(i) for i in range(500)],
                               [datetime.datetime(2020, 1, 1, tzinfo=UTC) + datetime.timedelta(i) for i in range(500)]],
                              CHOICES),
    "nested-lists": ([[[0.0, 1.0], [3.0]], [[0.0, 1.0], [2.0]]], CHOICES),
    "sets": ([{1, 2, 3}, {1, 2}], CHOICES),
    "lists-shared-by-identity": ([[SHARED, SHARED, 2.0], [SHARED, SHARED, 1.0]], CHOICES),
    "keys-sharing-one-frozenset": ([[{(PART, k): j for j, k in enumerate(ONE_HASH)}],
                                    [{(PART, k): j for j, k in enumerate(ONE_HASH)}]], CHOICES),
    # An order compares what each level holds again at each level: cheap
    # for CPython all the same (about 2 ms), as rows shared in each element
    # and made apart in the other are (about 40 us).
    "lists-nested-500-deep": ([nested(1, 500), nested(0, 500)], CHOICES),
    "equal-rows-shared-in-each": ([[list(range(10))] * 1000, [list(range(10))] * 1000], CHOICES),
    # `<` stops at the first pair not equal: what follows is not compared.
    "arrays-of-other-shapes-after-a-pair-not-equal": ([[1.0, np.zeros((3, 1))], [0.0, np.ones((1, 3))]], CHOICES),
}


@pytest.mark.parametrize("value, expected", list(ORDINARY.values()), ids=list(ORDINARY))
# Gymnasium warns that float64 bounds become float32 (newer releases only).
@pytest.mark.filterwarnings("ignore:.*precision lowered:UserWarning")
def test_ordinary_intervals_and_choices_are_read_as_before(value, expected):
    space = ScenarioParam(value).space
    if expected == CHOICES:
        assert isinstance(space, QuillavexDiscrete) and space.choices is value
    else:
        assert isinstance(space, spaces.Box)
        assert (space.low.tolist(), space.high.tolist()) == expected
