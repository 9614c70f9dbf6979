// The configuration of one training run: its sections, the compute target
// section with its computed `type`, and the job document.
#include <qvx/support.hpp>

#include <utility>

namespace {

qvx::LazyModule g_self("quillavex_core.config.runtime_settings");
qvx::LazyModule g_builtins("builtins");

const char kNoTarget[] =
    "No compute type specified, specify one of either local, docker, or kubernetes in config.<target>";

// RuntimeTargetConfig.type: the first target set, in the order local,
// docker, kubernetes, kubernetes_job.
py::object target_type(py::object self) {
  static constexpr std::pair<const char*, const char*> kOrder[] = {
      {"local", "LOCAL"},
      {"docker", "DOCKER"},
      {"kubernetes", "KUBERNETES"},
      {"kubernetes_job", "KUBERNETES_JOB"},
  };
  for (const auto& [field, member] : kOrder) {
    if (!self.attr(field).is_none()) return g_self.attr("DeployTargetEnum").attr(member);
  }
  qvx::raise_general(kNoTarget);
}

// The printed form of a target section: pydantic's, with `type` last as
// usual, except that a section without a target shows it as None. A repr
// must not raise (help(), debuggers and test reports print these objects,
// and a settings object's default holds no target); reading `type` and
// dumping still report the missing target. `type` itself is declared
// without a repr, so the base's arguments leave it out.
py::object target_repr_args(py::object self, const py::object& cls) {
  py::list args(g_builtins.attr("super")(cls, self).attr("__repr_args__")());
  py::object type = qvx::catch_exception([&] { return py::object(self.attr("type")); },
                                         [](py::object) { return py::object(py::none()); });
  args.append(py::make_tuple("type", type));
  return std::move(args);
}

// The settings root reads missing top-level fields from the environment when
// it is constructed with keyword arguments. Validation of a mapping must not:
// it validates the input directly instead of going through __init__. The
// marker below tells pydantic that this __init__ only forwards to the
// validator, so validation from a mapping skips it (and with it the
// environment); subclasses inherit both.
py::object settings_init(py::object settings_base, py::object& cls_holder) {
  qvx::FunctionSpec spec;
  spec.name = "__init__";
  spec.qualname = "RuntimeSettings.__init__";
  spec.module = "quillavex_core.config.runtime_settings";
  spec.wrapped = settings_base.attr("__init__");
  py::object fn = qvx::make_function(std::move(spec), [&cls_holder](py::args args, py::kwargs kwargs) {
    if (args.size() < 1) qvx::raise_type("__init__() missing the instance argument");
    py::object self = args[0];
    py::tuple rest(args.size() - 1);
    for (size_t i = 1; i < args.size(); ++i) rest[i - 1] = args[i];
    g_builtins.attr("super")(cls_holder, self).attr("__init__")(*rest, **kwargs);
    return py::object(py::none());
  });
  fn.attr("__pydantic_base_init__") = py::bool_(true);
  return fn;
}

// Sources of the settings root: the settings base's own, except that the
// environment is consulted only for fields not given as keyword arguments (a
// given field wins outright, so an unrelated variable that happens to share
// its name, e.g. ENV=production, cannot break the construction).
py::object customise_sources(py::object /*cls*/, py::object /*settings_cls*/, py::object init_settings,
                             py::object env_settings, py::object dotenv_settings, py::object file_secret_settings) {
  py::object given = py::getattr(init_settings, "init_kwargs", py::none());
  py::object env_vars = py::getattr(env_settings, "env_vars", py::none());
  if (!given.is_none() && !env_vars.is_none()) {
    py::set names;
    for (auto key : given) names.add(py::str(key).attr("lower")());
    py::dict kept;
    for (auto item : py::list(env_vars.attr("items")())) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
      if (!names.contains(py::str(pair[0]).attr("lower")())) kept[pair[0]] = pair[1];
    }
    env_settings.attr("env_vars") = kept;
  }
  return py::make_tuple(init_settings, env_settings, dotenv_settings, file_secret_settings);
}

}  // namespace

PYBIND11_MODULE(runtime_settings, m) {
  py::object ExecutionEnvConfig = qvx::import_attr("quillavex_core.config.execution_env", "ExecutionEnvConfig");
  py::object DeployTargetDockerConfig =
      qvx::import_attr("quillavex_core.config.deploy_target_docker", "DeployTargetDockerConfig");
  py::object DeployTargetKubernetesConfig =
      qvx::import_attr("quillavex_core.config.deploy_target_kubernetes", "DeployTargetKubernetesConfig");
  py::object DeployTargetKubernetesJobConfig =
      qvx::import_attr("quillavex_core.config.deploy_target_kubernetes_job", "DeployTargetKubernetesJobConfig");
  py::object DeployTargetLocalConfig =
      qvx::import_attr("quillavex_core.config.deploy_target_local", "DeployTargetLocalConfig");
  py::object DeployTargetEnum = qvx::import_attr("quillavex_core.deploy_target_enum", "DeployTargetEnum");
  m.attr("ExecutionEnvConfig") = ExecutionEnvConfig;
  m.attr("DeployTargetDockerConfig") = DeployTargetDockerConfig;
  m.attr("DeployTargetKubernetesConfig") = DeployTargetKubernetesConfig;
  m.attr("DeployTargetKubernetesJobConfig") = DeployTargetKubernetesJobConfig;
  m.attr("DeployTargetLocalConfig") = DeployTargetLocalConfig;
  m.attr("DeployTargetEnum") = DeployTargetEnum;

  py::object str_t = py::type::of(py::str());
  py::object int_t = py::type::of(py::int_());
  py::object bool_t = py::type::of(py::bool_(false));
  auto optional = [](py::handle t) { return qvx::typing("Optional", t); };
  py::module_ pydantic = py::module_::import("pydantic");

  py::object RuntimeFlagsConfig = qvx::ModelBuilder(m, "RuntimeFlagsConfig")
                                      .field("print_debug_info", bool_t, py::bool_(false))
                                      .finish();

  py::object RuntimeTargetConfigConfig = qvx::ModelBuilder(m, "RuntimeTargetConfigConfig")
                                             .field("watchdog_timeout", int_t, py::int_(60))
                                             .finish();

  // `type`: a computed field over a read-only property.
  qvx::FunctionSpec type_spec;
  type_spec.name = "type";
  type_spec.qualname = "RuntimeTargetConfig.type";
  type_spec.module = "quillavex_core.config.runtime_settings";
  type_spec.doc = py::str("Returns the type of the runtime target");
  py::dict type_annotations;
  type_annotations["return"] = DeployTargetEnum;
  type_spec.annotations = type_annotations;
  py::object type_fget = qvx::make_function(std::move(type_spec), [](py::args args, py::kwargs) {
    if (args.size() != 1) qvx::raise_type("type() takes exactly one argument (the target configuration)");
    return target_type(args[0]);
  });
  py::dict computed_kw;
  computed_kw["return_type"] = DeployTargetEnum;
  computed_kw["repr"] = py::bool_(false);  // shown by __repr_args__ below
  py::object type_field = pydantic.attr("computed_field")(qvx::property(type_fget), **computed_kw);

  // The class is made after its __repr_args__; the holder lives as long as
  // the process (the class itself is never released).
  auto* target_holder = new py::object();
  py::object RuntimeTargetConfig = qvx::ModelBuilder(m, "RuntimeTargetConfig")
                                       .field("local", optional(DeployTargetLocalConfig), py::none())
                                       .field("docker", optional(DeployTargetDockerConfig), py::none())
                                       .field("kubernetes", optional(DeployTargetKubernetesConfig), py::none())
                                       .field("kubernetes_job", optional(DeployTargetKubernetesJobConfig), py::none())
                                       .field("config", RuntimeTargetConfigConfig, RuntimeTargetConfigConfig())
                                       .attr("type", type_field)
                                       .method("__repr_args__", [target_holder](py::object self) {
                                         return target_repr_args(self, *target_holder);
                                       })
                                       .finish();
  *target_holder = RuntimeTargetConfig;

  py::object RuntimeRayConfig =
      qvx::ModelBuilder(m, "RuntimeRayConfig").field("address", str_t, py::str("auto")).finish();

  py::object RuntimeModelConfig =
      qvx::ModelBuilder(m, "RuntimeModelConfig").field("checkpoint_path", str_t, py::str("/tmp")).finish();

  py::object DependencyType = qvx::make_enum(m, "RuntimeSettingsDependencyType", {{"PIP", py::str("pip")}});

  py::object RuntimeSettingsDependency = qvx::ModelBuilder(m, "RuntimeSettingsDependency")
                                             .required("url", str_t)
                                             .required("version", str_t)
                                             .field("type", DependencyType, DependencyType.attr("PIP"))
                                             .finish();

  py::object RuntimeSettingsBase =
      qvx::ModelBuilder(m, "RuntimeSettingsBase")
          .field("ray", RuntimeRayConfig, RuntimeRayConfig())
          .field("model", RuntimeModelConfig, RuntimeModelConfig())
          .field("workers", int_t, py::int_(1))
          .field("workers_min", int_t, py::int_(1))
          .field("workers_max", int_t, py::int_(4))
          .field("resources_cpus", int_t, py::int_(1))
          .field("resources_memory", str_t, py::str("4Gi"))
          .field("envs_per_worker", int_t, py::int_(1))
          .field("num_gpus", int_t, py::int_(0))
          .field("remote_worker_envs", bool_t, py::bool_(false))
          .field("output_dir", str_t, py::str("/tmp"))
          .field("training_iters", int_t, py::int_(10))
          .field("dependencies", qvx::typing("List", RuntimeSettingsDependency), py::list())
          .finish();

  py::object RuntimeSettingsMeta = qvx::ModelBuilder(m, "RuntimeSettingsMeta")
                                       .field("project_id", str_t, py::str(""))
                                       .field("org_id", str_t, py::str(""))
                                       .finish();

  // The class is made after its __init__; the holder lives as long as the
  // process (the class itself is never released).
  auto* cls_holder = new py::object();
  py::object settings_base = py::module_::import("pydantic_settings").attr("BaseSettings");
  py::object RuntimeSettings = qvx::ModelBuilder(m, "RuntimeSettings", settings_base)
                                   .field("env", ExecutionEnvConfig, ExecutionEnvConfig())
                                   .field("target", RuntimeTargetConfig, RuntimeTargetConfig())
                                   .field("flags", RuntimeFlagsConfig, RuntimeFlagsConfig())
                                   .field("runtime", RuntimeSettingsBase, RuntimeSettingsBase())
                                   .field("meta", RuntimeSettingsMeta, RuntimeSettingsMeta())
                                   .config("extra", py::str("allow"))
                                   .attr("__init__", settings_init(settings_base, *cls_holder))
                                   .attr("settings_customise_sources",
                                         qvx::class_method("settings_customise_sources", &customise_sources,
                                                           py::arg("cls"), py::arg("settings_cls"),
                                                           py::arg("init_settings"), py::arg("env_settings"),
                                                           py::arg("dotenv_settings"),
                                                           py::arg("file_secret_settings")))
                                   .finish();
  *cls_holder = RuntimeSettings;

  qvx::ModelBuilder(m, "RuntimeJobConfig", RuntimeSettings)
      .required("agent", qvx::typing("Dict", str_t, qvx::typing("Any")))
      .finish();
}
