"""AttributeMap: a dict whose entries are also attributes."""
import copy
import json
import pickle

import cloudpickle
import pytest

from quillavex_core.utils.attribute_map import AttributeMap


def test_attribute_and_item_access_agree():
    spec = AttributeMap()
    spec.id = 3
    spec["max_episode_steps"] = 200
    assert spec.id == spec["id"] == 3
    assert spec.max_episode_steps == 200
    assert len(spec) == 2 and spec == {"id": 3, "max_episode_steps": 200}
    assert vars(spec) == {}  # entries only, no instance attributes


def test_operations_of_the_mapping_win_over_entries():
    spec = AttributeMap(items=1)
    spec.items = 5
    spec.keys = 6
    assert spec["items"] == 5 and spec["keys"] == 6
    assert list(spec.items()) == [("items", 5), ("keys", 6)]
    spec[7] = "seven"
    assert spec[7] == "seven"


@pytest.mark.parametrize("probe", [
    lambda m: m.id,
    lambda m: getattr(m, "id", None),
    lambda m: hasattr(m, "id"),
    lambda m: copy.deepcopy(m),  # probes for a deep-copy hook by attribute
], ids=["read", "getattr-default", "hasattr", "deepcopy"])
def test_a_missing_name_raises_key_error(probe):
    with pytest.raises(KeyError):
        probe(AttributeMap(x=1))


def test_deleting_an_attribute_fails_and_leaves_the_entry():
    spec = AttributeMap(id=1)
    with pytest.raises(AttributeError, match="id"):
        del spec.id
    assert spec == {"id": 1}
    del spec["id"]
    assert spec == {}


@pytest.mark.parametrize("args, kwargs", [
    (({"id": "Cart-v1", "n": 2},), {}),
    (([("id", "Cart-v1"), ("n", 2)],), {}),
    ((), {"id": "Cart-v1", "n": 2}),
])
def test_constructed_like_a_dict(args, kwargs):
    spec = AttributeMap(*args, **kwargs)
    assert spec.id == "Cart-v1" and spec == {"id": "Cart-v1", "n": 2}
    assert json.dumps(spec) == '{"id": "Cart-v1", "n": 2}'
    assert type(spec.copy()) is dict


@pytest.mark.parametrize("dumps", [
    *[lambda m, p=p: pickle.dumps(m, p) for p in range(pickle.HIGHEST_PROTOCOL + 1)],
    cloudpickle.dumps,
])
def test_it_pickles_and_copies(dumps):
    spec = AttributeMap(id="Cart-v1", max_episode_steps=500)
    back = pickle.loads(dumps(spec))
    assert type(back) is AttributeMap and back == spec and back.id == "Cart-v1"
    shallow = copy.copy(spec)
    assert type(shallow) is AttributeMap and shallow == spec and shallow is not spec


def test_class_shape():
    assert AttributeMap.__mro__ == (AttributeMap, dict, object)
    assert AttributeMap.__getattr__ is dict.__getitem__ and AttributeMap.__setattr__ is dict.__setitem__
    assert (AttributeMap.__module__, AttributeMap.__qualname__) == ("quillavex_core.utils.attribute_map", "AttributeMap")
    assert AttributeMap.__doc__ is None
