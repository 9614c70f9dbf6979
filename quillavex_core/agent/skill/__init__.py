"""Skills and their composition: skills, skill pairs, chooser skills and
concerted skills."""

# Re-exports, loaded on first use and in this order (each later class builds
# on the earlier ones), so that any module of the package can be loaded first.
_EXPORTS = {
    "Skill": "quillavex_core.agent.skill.skill",
    "SkillPair": "quillavex_core.agent.skill.skill_pair",
    "ChooserSkill": "quillavex_core.agent.skill.chooser_skill",
    "ConcertedSkill": "quillavex_core.agent.skill.concerted_skill",
}

__all__ = list(_EXPORTS)


def __getattr__(name):
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_EXPORTS))
