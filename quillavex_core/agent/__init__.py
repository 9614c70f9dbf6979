"""Agent parts: sensors, perceptors, teachers, coaches and skills."""

# Re-exports, loaded on first use so that importing the package stays cheap
# and free of import cycles.
_EXPORTS = {
    "Perceptor": "quillavex_core.agent.perceptor",
    "Skill": "quillavex_core.agent.skill.skill",
}


def __getattr__(name):
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value
