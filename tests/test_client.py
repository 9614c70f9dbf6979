"""The client factory `make` of the simulator pool."""
import pytest

from quillavex_core.grpc.client import client as client_factory
from quillavex_core.grpc.client.sim_link import SimLink


def test_make_passes_its_five_values_to_the_client_class(monkeypatch):
    made = []

    class Recording:
        def __init__(self, *args, **kwargs):
            made.append((args, kwargs))

    monkeypatch.setattr(client_factory, "SimLink", Recording)  # looked up at call time
    env_init = {"a": 1}
    result = client_factory.make("run-1", "sim-0123456789", "sim-manual-x", "127.0.0.1:9", env_init)
    assert isinstance(result, Recording)
    assert made == [(("run-1", "sim-0123456789", "sim-manual-x", "127.0.0.1:9", env_init), {})]
    assert made[0][0][4] is env_init  # the pool's shared mapping is kept, not copied


def test_make_binds_like_a_def():
    assert client_factory.SimLink is SimLink
    with pytest.raises(TypeError, match=r"make\(\) missing 1 required positional argument: 'env_init'"):
        client_factory.make("r", "s", "e", "x")
    with pytest.raises(TypeError, match=r"make\(\) got an unexpected keyword argument 'render_mode'"):
        client_factory.make("r", "s", "e", "x", None, render_mode="human")
