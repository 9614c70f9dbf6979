// Quiets the training framework's deprecation and start-up messages and the
// process's deprecation warnings.
#include <qvx/support.hpp>

#include <utility>
#include <vector>

namespace {

// The module is looked up by name when first used, so make_filter_class and apply see this
// module's filter_warnings as it stands at call time, including entries a caller edited after
// import.
qvx::LazyModule g_self("quillavex_core.utils.warning_filters");
qvx::LazyModule g_logging("logging");
qvx::LazyModule g_warnings("warnings");
qvx::LazyModule g_builtins("builtins");

using Entry = std::pair<const char*, std::vector<const char*>>;

// Logger name -> fragments of the messages dropped from it.
const std::vector<Entry>& default_filters() {
  // A function-local static is built once, on the first call. The module init makes that call and
  // copies every entry into Python objects.
  static const std::vector<Entry> table = {
      {"ray.rllib.utils.deprecation",
       {
           "`DirectStepOptimizer` has been deprecated",
           "`ray.rllib.models.torch.torch_modelv2.TorchModelV2` has been deprecated. Use "
           "`ray.rllib.core.rl_module.rl_module.RLModule` instead.",
           "`ray.rllib.models.torch.fcnet.FullyConnectedNetwork` has been deprecated.",
           "`ValueNetworkMixin` has been deprecated.",
           "`LearningRateSchedule` has been deprecated.",
           "`EntropyCoeffSchedule` has been deprecated.",
           "`KLCoeffMixin` has been deprecated.",
           "`ray.rllib.models.torch.torch_action_dist.TorchDiagGaussian` has been deprecated. Use "
           "`ray.rllib.models.torch.torch_distributions.TorchDiagGaussian` instead.",
           "`ray.rllib.models.torch.torch_action_dist.TorchDistributionWrapper` has been deprecated. Use "
           "`ray.rllib.models.torch.torch_distributions.` instead.",
           "`ray.rllib.execution.train_ops.multi_gpu_train_one_step` has been deprecated.",
       }},
      {"ray.rllib.algorithms.algorithm_config",
       {
           "Setting `exploration_config={}` because you set `_enable_rl_module_api=True`. When RLModule API are "
           "enabled, exploration_config can not be set.",
           "Setting `exploration_config={'type': 'StochasticSampling'}` because you set "
           "`_enable_rl_module_api=False`. This exploration config was restored from a prior exploration config "
           "that was overriden when setting `_enable_rl_module_api=True`.",
       }},
      {"ray.tune.utils.util",
       {
           "Install gputil for GPU system monitoring.",
           "Install psutil to monitor system performance.",
       }},
      {"ray._private.worker", {"Started a local Ray instance"}},
      {"ray.tune.trainable.trainable",
       {"If your trainable is slow to initialize, consider setting reuse_actors=True to reduce actor creation "
        "overheads."}},
  };
  return table;
}

// A record goes on unless one fragment of the filter's list occurs in its
// formatted message.
py::object deprecation_filter(py::object self, py::object record) {
  // This is the very list apply passed in, not a copy, so fragments appended to the module table's
  // list later also drop matching records on loggers already filtered.
  py::object fragments = self.attr("filter_warnings");
  for (py::handle fragment : fragments) {
    py::object message = record.attr("getMessage")();
    // On two texts this is a substring test. A fragment that is not a text makes it return -1 with
    // TypeError set, which is rethrown to logging.
    int found = PySequence_Contains(message.ptr(), fragment.ptr());
    if (found < 0) throw py::error_already_set();
    // For logging.Filter.filter, False drops the record and True lets it pass. An empty fragment
    // list keeps every record.
    if (found) return py::bool_(false);
  }
  return py::bool_(true);
}

// A new filter class on every call, derived from logging.Filter as it is now.
py::object make_filter_class() {
  // finish(false) leaves the class off the module, so each apply call makes a distinct class built
  // on whatever logging.Filter is at that moment.
  return qvx::ClassBuilder(py::reinterpret_borrow<py::module_>(g_self.get()), "DeprecationFilter")
      .qualname("apply.<locals>.DeprecationFilter")
      .base(g_logging.attr("Filter"))
      .method("__init__", [](py::object self, py::object filter_warnings) {
        self.attr("filter_warnings") = std::move(filter_warnings);
      }, py::arg("filter_warnings"))
      .method("filter", &deprecation_filter, py::arg("record"))
      .finish(false);
}

void apply() {
  py::object cls = make_filter_class();
  // Each key of the table is a logger name and each value is the fragment list handed to one new
  // filter instance.
  py::object table = g_self.attr("filter_warnings");
  py::object get_logger = g_logging.attr("getLogger");
  for (py::handle item : table.attr("items")()) {
    py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
    // getLogger creates a missing logger, so the filter is in place before that logger first logs.
    // A logger's filters see only records logged on it, not records that propagate up from child
    // loggers.
    get_logger(entry[0]).attr("addFilter")(cls(entry[1]));
  }
  py::object deprecation = g_builtins.attr("DeprecationWarning");
  // Category matching uses issubclass, so subclasses of DeprecationWarning are ignored too, for
  // the whole process.
  g_warnings.attr("filterwarnings")("ignore", py::arg("category") = deprecation);
  g_warnings.attr("filterwarnings")("ignore", py::arg("category") = deprecation,
                                    py::arg("message") = "`np.bool8` is a deprecated alias for `np.bool_`.");
}

}  // namespace

PYBIND11_MODULE(warning_filters, m) {
  m.doc() = "Filters for the training framework's noisy log messages and for deprecation warnings.";

  // Fresh Python lists are built from the static table, so editing filter_warnings at run time
  // never changes the C++ entries.
  py::dict table;
  for (const auto& [name, fragments] : default_filters()) {
    py::list list;
    for (const char* f : fragments) list.append(py::str(f));
    table[py::str(name)] = list;
  }
  m.attr("filter_warnings") = table;

  qvx::def(m, "apply", &apply,
        "Adds a filter to each logger of `filter_warnings` that drops records\n"
        "containing one of its fragments, and ignores every DeprecationWarning.\n"
        "Each call adds its filters again.");
}
