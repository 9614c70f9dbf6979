"""Warning filters: records dropped per logger, filters piling up per call,
and deprecation warnings ignored."""
import logging
import warnings

import pytest

from quillavex_core.utils import warning_filters

LOGGERS = [
    "ray.rllib.utils.deprecation",
    "ray.rllib.algorithms.algorithm_config",
    "ray.tune.utils.util",
    "ray._private.worker",
    "ray.tune.trainable.trainable",
]


@pytest.fixture
def restore_filters():
    """Puts the loggers' filters and the warning rules back after the test."""
    names = LOGGERS + ["qvx.test.logger"]
    saved = {name: list(logging.getLogger(name).filters) for name in names}
    with warnings.catch_warnings():
        yield
    for name, filters in saved.items():
        logging.getLogger(name).filters[:] = filters


@pytest.fixture(params=[1, 2], ids=["applied once", "applied twice"])
def applied(request, restore_filters):
    for _ in range(request.param):
        warning_filters.apply()
    return request.param


def test_table_names_five_loggers_with_sixteen_fragments():
    table = warning_filters.filter_warnings
    assert list(table) == LOGGERS
    assert [len(v) for v in table.values()] == [10, 2, 2, 1, 1]
    assert table["ray.rllib.algorithms.algorithm_config"][1] == (
        "Setting `exploration_config={'type': 'StochasticSampling'}` because you set "
        "`_enable_rl_module_api=False`. This exploration config was restored from a prior "
        "exploration config that was overriden when setting `_enable_rl_module_api=True`.")


DEPRECATION = "ray.rllib.utils.deprecation"


@pytest.mark.parametrize("logger, template, args, dropped", [
    ("ray._private.worker", "Started a local Ray instance. View the dashboard at 127.0.0.1:8265", (), True),
    ("ray._private.worker", "started a local Ray instance", (), False),
    ("ray.tune.utils.util", "Install %s for GPU system monitoring.", ("gputil",), True),
    ("ray.tune.utils.util", "Install psutil to monitor system performance.", (), True),
    (DEPRECATION, "`KLCoeffMixin` has been deprecated", (), False),
    (DEPRECATION, "`DirectStepOptimizer` has been deprecated.", (), True),
    (DEPRECATION, "`ray.rllib.execution.train_ops.multi_gpu_train_one_step` has been deprecated.", (), True),
    (DEPRECATION, "`ray.rllib.models.torch.torch_action_dist.TorchDistributionWrapper` has been deprecated. "
                  "Use `ray.rllib.models.torch.torch_distributions.` instead.", (), True),
    ("ray.rllib.algorithms.algorithm_config",
     "Setting `exploration_config={}` because you set `_enable_rl_module_api=True`. When RLModule API are "
     "enabled, exploration_config can not be set.", (), True),
    ("ray.tune.trainable.trainable",
     "If your trainable is slow to initialize, consider setting reuse_actors=True to reduce actor creation "
     "overheads.", (), True),
    # a fragment of another logger's entry
    ("ray.tune.utils.util", "Started a local Ray instance", (), False),
    ("qvx.test.logger", "Started a local Ray instance", (), False),
])
def test_records_are_dropped_only_on_their_own_logger(applied, caplog, logger, template, args, dropped):
    caplog.set_level(logging.INFO)
    logging.getLogger(logger).warning(template, *args)
    assert [r.name for r in caplog.records] == ([] if dropped else [logger])


def test_every_call_adds_a_new_filter_class_and_filter_to_each_logger(restore_filters):
    before = {name: len(logging.getLogger(name).filters) for name in LOGGERS}
    warning_filters.apply()
    warning_filters.apply()
    added = [logging.getLogger(name).filters[before[name]:] for name in LOGGERS]
    assert all(len(filters) == 2 for filters in added)
    first, second = added[0]
    assert type(first) is not type(second)
    for f in (first, second):
        cls = type(f)
        assert cls.__qualname__ == "apply.<locals>.DeprecationFilter"
        assert cls.__module__ == "quillavex_core.utils.warning_filters"
        assert cls.__bases__ == (logging.Filter,)
        # the table's own list: a later change shows in the filter
        assert f.filter_warnings is warning_filters.filter_warnings[DEPRECATION]


def test_the_table_is_read_at_each_call(restore_filters, monkeypatch, caplog):
    monkeypatch.setattr(warning_filters, "filter_warnings", {"qvx.test.logger": ["secret"]})
    warning_filters.apply()
    log = logging.getLogger("qvx.test.logger")
    log.warning("a secret line")
    log.warning("a plain line")
    assert [r.getMessage() for r in caplog.records] == ["a plain line"]


def test_deprecation_warnings_are_ignored_afterwards_and_others_still_shown(restore_filters):
    with warnings.catch_warnings(record=True) as shown:
        warnings.simplefilter("always")
        warnings.warn("before", DeprecationWarning)
        warning_filters.apply()
        warnings.warn("any text at all", DeprecationWarning)
        warnings.warn("`np.bool8` is a deprecated alias for `np.bool_`.", DeprecationWarning)
        warnings.warn("still here", UserWarning)
    assert [(w.category, str(w.message)) for w in shown] == [
        (DeprecationWarning, "before"), (UserWarning, "still here")]
