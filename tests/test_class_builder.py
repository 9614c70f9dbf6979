"""The class builder of the support library, through the test probe module."""
import pickle
import sys
import traceback

import cloudpickle
import pytest

import qvx_test_probe  # built beside its source by the test script

Hooks, Color = qvx_test_probe.Hooks, qvx_test_probe.Color


class Complete(Hooks):
    def act(self, x):
        return x + 1

    def observe(self):
        return "seen"


class Partial(Hooks):
    def act(self, x):
        return x


def test_abstract_class_refuses_instantiation_until_every_hook_is_given():
    with pytest.raises(TypeError, match="abstract"):
        Hooks()
    with pytest.raises(TypeError, match="observe"):
        Partial()
    assert Complete().run(1) == 2  # C++ method calls the override through the instance
    assert Hooks.twice(3) == 6
    assert Hooks.__abstractmethods__ == frozenset({"act", "observe"})
    assert Hooks.act.__qualname__ == "Hooks.act"
    assert Hooks.act.__isabstractmethod__ is True
    assert super(Complete, Complete()).act(1) is None  # the abstract body does nothing


def test_user_subclass_is_pickled_by_value_and_loads_in_a_fresh_process(python):
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    try:
        blob = cloudpickle.dumps(Complete)
    finally:
        cloudpickle.unregister_pickle_by_value(sys.modules[__name__])
    proc = python(f"""
        import pickle
        cls = pickle.loads({blob!r})
        assert cls.__module__ != "__main__"
        print(cls().run(41), cls.__mro__[1].__module__)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["42", "qvx_test_probe"]


@pytest.mark.parametrize("member, value, text", [
    (Color.RED, "red", "Color.RED"),
    (Color.DARK_BLUE, "dark-blue", "Color.DARK_BLUE"),
])
def test_string_enum_formats_to_its_value_and_prints_its_name(member, value, text):
    assert member == value and isinstance(member, str)
    assert f"{member}" == format(member) == "{}".format(member) == value
    assert f"{member:>12}" == f"{value:>12}"
    assert str(member) == text
    assert Color(value) is member
    assert pickle.loads(pickle.dumps(member)) is member
    assert Color.__module__ == "qvx_test_probe" and Color.__qualname__ == "Color"


def test_exact_type_check_message():
    class D(dict):
        pass

    assert qvx_test_probe.exact_dict({})
    for bad in (D(), [], None):
        with pytest.raises(TypeError) as info:
            qvx_test_probe.exact_dict(bad)
        assert str(info.value) == (
            f"Argument 'd' has incorrect type (expected dict, got {type(bad).__name__})"
        )


def test_guard_catches_exception_only_and_makes_it_the_handled_error():
    assert qvx_test_probe.guarded(lambda: 1 / 0) == "handled"
    assert qvx_test_probe.guarded(lambda: 5) == 5
    for passing in (KeyboardInterrupt, SystemExit, GeneratorExit):
        def boom(exc=passing):
            raise exc()
        with pytest.raises(passing):
            qvx_test_probe.guarded(boom)
    with pytest.raises(Exception) as info:
        qvx_test_probe.raise_while_handling(lambda: 1 / 0)
    assert str(info.value) == "second"
    assert isinstance(info.value.__context__, ZeroDivisionError)
    assert info.value.__cause__ is None
    assert sys.exc_info() == (None, None, None)  # restored afterwards


def test_function_like_callable_carries_function_attributes_and_binds():
    def add(a, b=2):
        """Adds."""
        return a + b

    wrapped = qvx_test_probe.make_decorated(add)
    assert wrapped(1) == 3 and wrapped(1, b=5) == 6
    assert (wrapped.__name__, wrapped.__qualname__, wrapped.__doc__) == ("add", add.__qualname__, "Adds.")
    assert wrapped.__wrapped__ is add and wrapped.__module__ == __name__

    class C:
        m = qvx_test_probe.make_decorated(lambda self, x: (self, x))

    c = C()
    assert c.m(4) == (c, 4)
    assert C.m(c, 5) == (c, 5)
    with pytest.raises(ZeroDivisionError):
        qvx_test_probe.make_decorated(lambda: 1 / 0)()
    tb = traceback.format_exc()
    assert tb is not None
