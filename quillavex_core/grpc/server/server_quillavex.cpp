// ServerQuillavex: the simulator interface. A user simulator class implements
// its twelve operations; the servicer calls each by name on the one instance
// it creates. The base operations do nothing and return None; they run only
// when an implementation calls up to them.
#include <qvx/arguments.hpp>
#include <qvx/support.hpp>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace {

// One row of the table that abstract_operation turns into an abstract method of ServerQuillavex.
// `params` leaves out `self`, which abstract_operation puts in front. The two annotation fields
// become entries of the function's annotations dict only when they are non-null.
struct Operation {
  // The attribute name on the class, and also the function name given to the argument binder, so
  // binding errors report it.
  const char* name;
  std::vector<const char*> params;  // after the instance
  const char* env_id_annotation;    // only Make annotates a parameter
  // The text is stored as it is, not as a type; typing.get_type_hints resolves it against the
  // module globals set in PYBIND11_MODULE, so every name used here (Space, EnvSpec, Tuple, ...)
  // must be one of those globals.
  const char* result;               // annotation text of the result, or null
  // Stored without a trailing newline, because abstract_operation appends kFailure, which opens
  // with its own blank line.
  const char* doc;                  // what it receives, returns and is called for
};

// The documentation of the class and of each operation: what an implementer
// needs, in the words of the README. Every operation's text ends with what
// an error raised in it does (kFailure).
constexpr const char* kClassDoc =
    R"(The simulator interface: the twelve operations that a simulator class
implements so that a server runner (`Server`, `ServerEventloop`) serves it.

The runner's servicer makes one instance of the class (with the extra
arguments given to the runner) and keeps it for the life of the process. It
answers each call of the simulator service by calling the operation of the
same name on that instance, its arguments by position, and sends back what
the operation returns, encoded as the package's encoder writes values
(docs/wire-format.md). The thirteenth call, State, is answered from the
servicer's record of the last transition and reaches no operation. A client
(`SimLink`) calls Make first, then ActionSpaceInfo and ObservationSpaceInfo,
then Reset and Step for each episode, the scenario and render calls at any
time, and Close when it disconnects; the servicer itself enforces no order.

Every operation is abstract: a subclass that leaves one out cannot be
constructed (TypeError). The base operations do nothing and return None (the
base Make first checks that `env_id` is exactly a str); they run only when an
implementation calls up to them.

An Exception raised in an operation (or a result that the servicer cannot
unpack or encode) ends that call only: the client's call ends with status
ABORTED and SimLink raises QuillavexGrpcException with the error's type,
message and trace, and the instance serves the next call. KeyboardInterrupt
and SystemExit end the call with status UNKNOWN (under ServerEventloop they
also stop the server).

The calls are not serialised: both runners run them on 100 worker threads,
so an implementation that cannot take overlapping calls guards itself (a
threading.Lock around its environment, say).)";

// Starts with two newlines, so the failure note becomes a separate final paragraph of every
// operation's docstring.
constexpr const char* kFailure =
    "\n\nAn Exception raised here ends this call only: the client's SimLink raises\n"
    "QuillavexGrpcException with its type and message (status ABORTED), and the\n"
    "instance serves the next call.";

// Make is the only operation with an annotated parameter and the only one whose base body checks
// an argument.
constexpr const char* kMakeDoc =
    R"(Makes the environment that a client asks for; returns its EnvSpec.

Called for each Make call (SimLink.init, which SimPool.create_with_client
runs) with `env_id`, the environment id the client sent (a str, as sent),
and `env_init`, the mapping the client sent, decoded (a dict; None when the
client sent None). This is where a simulator reads its configuration and
seeds itself: Reset takes no seed.

Returns the environment's gymnasium EnvSpec, or any value the encoder
writes; it is encoded into the answer, which the client does not read (its
`spec` says max_episode_steps 1000 whatever this returns). The servicer
records the request's run id first; a Make of another run than the one that
made the environment is logged as a warning: a server serves one training
run at a time. The base Make refuses an `env_id` that is not exactly a str
(TypeError) and returns None.)";

// Like the other space and render doc texts, this states what the client does with the value; the
// operation itself only returns it.
constexpr const char* kObservationSpaceInfoDoc =
    R"(Returns the observation space: a gymnasium space that the encoder writes
(Box, Discrete, MultiBinary, MultiDiscrete, Text, Dict, Tuple, ...).

Called with no argument for each ObservationSpaceInfo call. SimLink.init
makes one, after Make and ActionSpaceInfo, and the client keeps the space
(`observation_space_info()` answers from it). A Box arrives as a float32 Box
with the same bounds and shape. A value that is no space fails the call
(ValueError "Unsupported action space type: ...").)";

constexpr const char* kActionSpaceInfoDoc =
    R"(Returns the action space: a gymnasium space that the encoder writes (Box,
Discrete, MultiBinary, MultiDiscrete, Text, Dict, Tuple, ...).

Called with no argument for each ActionSpaceInfo call. SimLink.init makes
one, right after Make, and the client keeps the space
(`action_space_info()` answers from it). A Box arrives as a float32 Box with
the same bounds and shape, a MultiDiscrete with dtype int64. A value that is
no space fails the call (ValueError "Unsupported action space type: ...").)";

constexpr const char* kActionSpaceSampleDoc =
    R"(Returns one action drawn from the action space: any value the encoder
writes.

Called with no argument for each ActionSpaceSample call
(SimLink.action_space_sample), whose caller receives it decoded, in a list
of one ([3], not 3).)";

// Reset is called with no arguments; the only thing a simulator can seed from is what Make's
// env_init or a scenario supplied earlier.
constexpr const char* kResetDoc =
    R"(Starts a new episode; returns exactly two values, (observation, info),
info a dict keyed by str.

Called with no argument for each Reset call (SimLink.reset): no seed and no
options (give a seed in Make's `env_init` or in a scenario). A tuple, a
list or any iterable of exactly two items serves. The servicer then starts
its transition record afresh from the observation (what State reports) and
encodes the observation and the info. A result of another length fails the
call (ValueError; TypeError when it is not iterable) after the simulator has
reset.)";

// Step's result annotation has five parts, one for each of the five values the servicer unpacks.
constexpr const char* kStepDoc =
    R"(Takes one step with `action`; returns exactly five values, (observation,
reward, terminated, truncated, info).

Called for each Step call (SimLink.step) with the client's action, decoded
(a list arrives as a NumPy array; docs/wire-format.md). reward is a value
that converts to a float (it travels as a double), terminated and truncated
are booleans, info is a dict keyed by str. A tuple, a list or any iterable
of exactly five items serves. The servicer records the transition (the
observation, the action it passed and the reward) for State, then encodes
the observation and the info. A result of another length fails the call
(ValueError; TypeError when it is not iterable) before the record changes,
and a reward or flag of a type that the answer's fields refuse fails it
with TypeError.)";

constexpr const char* kCloseDoc =
    R"(Closes the environment; what it returns is dropped.

Called with no argument for each Close call: SimLink.disconnect sends one
(and SimLink.close), so a training run closes its simulator's environment
when it lets go of its client. The instance stays in service: a later Make
or Reset reaches it again.)";

constexpr const char* kSetScenarioDoc =
    R"(Applies a scenario; what it returns is dropped.

Called for each SetScenario call (SimLink.set_scenario) with `scenario`, a
Scenario rebuilt from the mapping the client sent. `scenario.sample()` gives
a dict of each name and a value drawn from its parameter (a constant as it
is, an interval [low, high] as a value in it, a list of choices as one of
them, a nested mapping as a dict). A scenario that Scenario refuses fails
the call before this operation is called.)";

constexpr const char* kGetScenarioDoc =
    R"(Returns the scenario in use: any value the encoder writes (a dict, or a
Scenario, which travels as the mapping of its entries).

Called with no argument for each GetScenario call (SimLink.get_scenario),
whose caller receives it decoded.)";

constexpr const char* kSetRenderModeDoc =
    R"(Sets the render mode; what it returns is dropped.

Called for each SetRenderMode call (SimLink.set_render_mode) with
`render_mode`, the str the client sent, as it arrived (not decoded; the
empty str when the client sent none).)";

constexpr const char* kGetRenderModeDoc =
    R"(Returns the render mode in use: any value the encoder writes (usually the
str that SetRenderMode gave).

Called with no argument for each GetRenderMode call
(SimLink.get_render_mode), whose caller receives it decoded.)";

// Worked size: a 480×640×3 uint8 frame is 921,600 bytes, under the 4,194,304-byte (4 MiB) limit. A
// 1920×1080×3 frame is 6,220,800 bytes, which is over it.
constexpr const char* kGetRenderDoc =
    R"(Returns the rendered frame: any value the encoder writes, usually an RGB
array of shape (height, width, 3) and dtype uint8.

Called with no argument for each GetRender call (SimLink.get_render), whose
caller receives it decoded. The answer must fit gRPC's 4 MiB message limit:
a (480, 640, 3) uint8 frame (about 0.9 MB) does, a 1080p one does not.)";

// The table is built on the first call and kept for the process. Its twelve rows are added to the
// class in this order. Only Make, Step, SetScenario and SetRenderMode take arguments beyond self.
const std::vector<Operation>& operations() {
  // A function-local static, so C++ guarantees a single initialisation even if two threads call
  // this at once.
  static const std::vector<Operation> ops = {
      {"Make", {"env_id", "env_init"}, "str", "EnvSpec", kMakeDoc},
      {"ObservationSpaceInfo", {}, nullptr, "Space", kObservationSpaceInfoDoc},
      {"ActionSpaceInfo", {}, nullptr, "Space", kActionSpaceInfoDoc},
      {"ActionSpaceSample", {}, nullptr, "Any", kActionSpaceSampleDoc},
      {"Reset", {}, nullptr, "Tuple[Any, Dict[str, Any]]", kResetDoc},
      {"Step", {"action"}, nullptr, "Tuple[Any, SupportsFloat, bool, bool, Dict[str, Any]]", kStepDoc},
      {"Close", {}, nullptr, nullptr, kCloseDoc},
      {"SetScenario", {"scenario"}, nullptr, nullptr, kSetScenarioDoc},
      {"GetScenario", {}, nullptr, nullptr, kGetScenarioDoc},
      {"SetRenderMode", {"render_mode"}, nullptr, nullptr, kSetRenderModeDoc},
      {"GetRenderMode", {}, nullptr, nullptr, kGetRenderModeDoc},
      {"GetRender", {}, nullptr, nullptr, kGetRenderDoc},
  };
  // Handing out a reference is sound because every pointer in the rows refers to a string literal
  // or a constexpr text with static storage.
  return ops;
}

// The abstract operation `op`: binds its arguments as the interpreter does
// for `def op(self, ...)`; the base Make also checks that env_id is exactly
// a text.
py::object abstract_operation(const Operation& op) {
  qvx::FunctionSpec spec;
  spec.name = op.name;
  // With the ABC base set in PYBIND11_MODULE, marking the function abstract is what makes a
  // subclass that omits this operation fail to construct.
  spec.abstract = true;
  // For example, Close's docstring becomes kCloseDoc, a blank line, then the failure paragraph.
  spec.doc = py::str(std::string(op.doc) + kFailure);
  py::dict annotations;
  // Only Make's row sets this, so only Make gets {"env_id": "str"}.
  if (op.env_id_annotation) annotations["env_id"] = op.env_id_annotation;
  // Close and the scenario and render operations have a null result, so they get no "return"
  // entry.
  if (op.result) annotations["return"] = op.result;
  spec.annotations = annotations;
  // The full parameter list, self first, used both for the signature text and for binding.
  std::vector<const char*> names{"self"};
  names.insert(names.end(), op.params.begin(), op.params.end());
  // The first name goes in without a leading comma because params is still empty at that point.
  // Step, for instance, yields "self, action".
  for (const char* p : names) spec.params += spec.params.empty() ? p : std::string(", ") + p;

  // Copied into a std::string so the lambda owns the name it passes to the binder. The vector
  // captured beside it holds only pointers to static literals.
  const std::string name = op.name;
  const bool is_make = name == "Make";
  // The binder is given n as both the minimum and the maximum count, so every parameter is
  // required and extra arguments fail. For Make, out[1] is env_id, since self sits at out[0]. The
  // check is for exactly str, so a str subclass is refused. Every other operation just returns
  // None once its arguments bind.
  return qvx::make_function(std::move(spec), [name, names, is_make](py::args a, py::kwargs k) -> py::object {
    std::vector<PyObject*> out(names.size());
    const int n = static_cast<int>(names.size());
    qvx::bind_call(name.c_str(), names.data(), n, n, a, k, out.data());
    if (is_make) qvx::require_exact(out[1], &PyUnicode_Type, "env_id", "str");
    return py::none();
  });
}

}  // namespace

// The globals are set before the class is built, because its annotation texts name them and only
// resolve once these exist.
PYBIND11_MODULE(server_quillavex, m) {
  m.doc() = "The simulator interface that user simulators implement.";

  // The names the interface's annotation texts refer to, as the module's own
  // globals (typing.get_type_hints resolves them here).
  py::module_ abc = py::module_::import("abc");
  // typing is imported once here, and four of its names are copied into the module just below.
  py::module_ typing = py::module_::import("typing");
  // Exposed as module attributes so the class's own module names ABC and abstractmethod as an
  // ordinary Python module would.
  m.attr("ABC") = abc.attr("ABC");
  m.attr("abstractmethod") = abc.attr("abstractmethod");
  // These four names cover every typing name used in the result annotation texts of the operation
  // table.
  for (const char* name : {"Any", "Dict", "SupportsFloat", "Tuple"}) m.attr(name) = typing.attr(name);
  // gymnasium is imported when this module loads, so if gymnasium is not installed, importing the
  // interface fails.
  m.attr("Space") = py::module_::import("gymnasium").attr("Space");
  // EnvSpec is Make's result annotation; it lives in the registration submodule, which is imported
  // directly here.
  m.attr("EnvSpec") = py::module_::import("gymnasium.envs.registration").attr("EnvSpec");

  // Every attribute below is attached through this builder before the class is completed.
  qvx::ClassBuilder builder(m, "ServerQuillavex");
  // Having ABC as the base is what lets the abstract marks block construction of incomplete
  // subclasses.
  builder.base(abc.attr("ABC"));
  builder.doc(kClassDoc);
  // One abstract method per table row, each with its name, signature, annotations and docstring
  // taken from the row.
  for (const Operation& op : operations()) builder.attr(op.name, abstract_operation(op));
  builder.finish();
}
