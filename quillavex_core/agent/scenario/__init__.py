"""Scenarios and their parameters."""

_EXPORTS = {
    "Scenario": "quillavex_core.agent.scenario.scenario",
}


def __getattr__(name):
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value
