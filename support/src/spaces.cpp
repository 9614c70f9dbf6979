/*
 * Turns protobuf space messages into gym_space objects, one reader function per message kind, and
 * installs those readers on a class through add_kind_readers. unwrap picks the single member set
 * on a wrapper message and hands it to the class's dispatch. Composite kinds (tuple, dict,
 * sequence, graph) call back through the reader's unwrap for each child, so reading recurses. A
 * thread-local element budget is shared by every reader under the outermost open ElementBudget,
 * and any step that would push the total past kMaxSpaceElements raises.
 */
#include "qvx/spaces.hpp"

#include "qvx/unary.hpp"

#include <algorithm>
#include <iterator>
#include <string>

namespace qvx::spaces {
namespace {

// A name of the reader's module, read now (as a global name in a function
// body would be).
py::object global(const Reader& r, const char* name) { return module_global(r.module, name); }

// Looked up through the module global each call, so rebinding gym_space in the reader's module
// changes which classes are built.
py::object space_class(const Reader& r, const char* name) { return global(r, "gym_space").attr(name); }

// Guards one level of reading nested spaces.
class Depth : public RecursionGuard {
 public:
  Depth() : RecursionGuard(" while reading a space") {}
};

// The elements charged so far in the outermost open budget of this thread.
struct Budget {
  // Nesting count of open ElementBudget scopes; only the outermost one resets `used`.
  int depth = 0;
  uint64_t used = 0;
};
// Per thread, so readers on different threads never charge one another's budgets.
thread_local Budget t_budget;

[[noreturn]] void too_large() {
  raise_general("[Deserializer] Space too large: more than " + std::to_string(kMaxSpaceElements) +
                " elements in one message");
}

// Adds `n` elements to the open budget; refused beyond kMaxSpaceElements.
void charge(uint64_t n) {
  // Written as a subtraction so the check cannot overflow: `used` never exceeds kMaxSpaceElements,
  // so the right side is never negative.
  if (n > kMaxSpaceElements - t_budget.used) too_large();
  t_budget.used += n;
}

// The product of sizes, each taken by its magnitude (a negative size is left
// to the space's own check); saturates beyond the bound.
uint64_t elements(py::handle sizes) {
  // An empty size list gives 1, so a scalar shape is still charged one element.
  uint64_t total = 1;
  for (py::handle v : sizes) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    // For example, sizes (3, -4) give magnitudes 3 and 4 and a product of 12. A value too big for
    // long long counts as just over the bound.
    uint64_t m = overflow != 0 ? kMaxSpaceElements + 1 : n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    // Once past the bound, the total is pinned at kMaxSpaceElements + 1, so later factors cannot
    // wrap it back under the bound and charge always refuses it.
    if (__builtin_mul_overflow(total, m, &total) || total > kMaxSpaceElements) total = kMaxSpaceElements + 1;
  }
  return total;
}

// Order matters: the first member found set wins. "space" must stay last because the last index is
// the only one routed to r.unwrap.
constexpr const char* kMembers[] = {"box",  "dict",  "discrete", "graph",    "multi_binary", "multi_discrete",
                                    "sequence", "text", "tuple",    "constant", "space"};

// Pairs each proto message class name with the name of the reader method that add_kind_readers
// installs for it.
constexpr const char* kKinds[][2] = {
    {"SpaceBox", "deserialize_space_box"},
    {"SpaceDict", "deserialize_space_dict"},
    {"SpaceDiscrete", "deserialize_space_discrete"},
    {"SpaceGraph", "deserialize_space_graph"},
    {"SpaceMultiBinary", "deserialize_space_multi_binary"},
    {"SpaceMultiDiscrete", "deserialize_space_multi_discrete"},
    {"SpaceSequence", "deserialize_space_sequence"},
    {"SpaceText", "deserialize_space_text"},
    {"SpaceTuple", "deserialize_space_tuple"},
};

}  // namespace

ElementBudget::ElementBudget() {
  // Only the outermost scope starts from zero, so nested readers add to the count of the whole
  // message.
  if (t_budget.depth++ == 0) t_budget.used = 0;
}
ElementBudget::~ElementBudget() { --t_budget.depth; }

py::object call(const Reader& r, const char* op, py::handle arg) {
  return global(r, r.cls).attr(op)(arg);
}

// Gives the reader method name for the first listed proto class that msg is an instance of, or
// nullptr when none matches; isinstance errors propagate.
const char* kind_reader(const Reader& r, py::handle msg) {
  py::object proto = global(r, "proto");
  for (const auto& kind : kKinds) {
    py::object cls = proto.attr(kind[0]);
    int is = PyObject_IsInstance(msg.ptr(), cls.ptr());
    if (is < 0) throw py::error_already_set();
    if (is) return kind[1];
  }
  return nullptr;
}

py::object unwrap(const Reader& r, py::handle space) {
  Depth depth;
  ElementBudget budget;
  py::object has_field = space.attr("HasField");
  for (size_t i = 0; i < std::size(kMembers); ++i) {
    const char* member = kMembers[i];
    if (!py::bool_(has_field(member))) continue;
    py::object value = space.attr(member);
    if (i == std::size(kMembers) - 1) return call(r, r.unwrap, value);  // a nested `Space`
    // A `constant` member goes the same way; no reader's dispatch has a case
    // for `SpaceConstant`, so it ends in the dispatch's unsupported-type
    // error: a constant is a value, not a space.
    return call(r, "deserialize", value);
  }
  raise_value("Unsupported space type: " + str_of(py::type::handle_of(space)));
}

py::object box(const Reader& r, py::handle msg) {
  py::object np = global(r, "np");
  py::object shape_field = msg.attr("shape");
  // An empty shape falls back to (1, 1), which is charged as 1 element.
  py::tuple shape = py::len(shape_field) > 0 ? py::tuple(shape_field) : py::make_tuple(1, 1);
  charge(elements(shape));
  py::object f32 = np.attr("float32");
  // low and high are reshaped to the same shape, so their value counts must match its product.
  py::object low = np.attr("array")(msg.attr("low").attr("values"), py::arg("dtype") = f32).attr("reshape")(shape);
  py::object high = np.attr("array")(msg.attr("high").attr("values"), py::arg("dtype") = f32).attr("reshape")(shape);
  return space_class(r, "Box")(low, high, shape);
}

py::object discrete(const Reader& r, py::handle msg) {
  return space_class(r, "Discrete")(msg.attr("n"), py::arg("start") = msg.attr("start"));
}

py::object tuple(const Reader& r, py::handle msg) {
  Depth depth;
  py::list children;
  for (py::handle child : msg.attr("spaces")) children.append(call(r, r.unwrap, child));
  return space_class(r, "Tuple")(py::arg("spaces") = children);
}

py::object dict(const Reader& r, py::handle msg) {
  Depth depth;
  py::dict children;
  py::object items = msg.attr("spaces").attr("items")();
  for (py::handle item : items) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    // Keys are kept exactly as the message's map gives them; only the values are unwrapped.
    children[kv[0]] = call(r, r.unwrap, kv[1]);
  }
  return space_class(r, "Dict")(children);
}

py::object sequence(const Reader& r, py::handle msg) {
  Depth depth;
  // This nested scope keeps the open budget's count, so `before` measures only what the element
  // space charged.
  ElementBudget budget;
  const uint64_t before = t_budget.used;
  py::object feature = call(r, "deserialize", msg.attr("space"));
  py::object stack = msg.attr("stack");
  // Stacking builds the element space's arrays once more, batched.
  if (py::bool_(stack)) charge(t_budget.used - before);
  py::dict kw;
  kw["stack"] = stack;
  return space_class(r, "Sequence")(feature, **kw);
}

py::object graph(const Reader& r, py::handle msg) {
  Depth depth;
  py::object node_space = call(r, r.unwrap, msg.attr("node_space"));
  py::object edge_space = py::none();
  // edges is optional; without it Graph receives None for its edge space.
  if (py::bool_(msg.attr("HasField")("edges"))) edge_space = call(r, r.unwrap, msg.attr("edges"));
  return space_class(r, "Graph")(node_space, edge_space);
}

py::object multi_binary(const Reader& r, py::handle msg) {
  py::object entries = msg.attr("n");
  size_t count = py::len(entries);
  py::list sizes;
  for (py::handle e : entries) {
    sizes.append(e.attr("value"));
    // With at most one entry, only that one size is collected, matching the flat constructor
    // below.
    if (count <= 1) break;
  }
  charge(elements(sizes));
  // One entry is a flat space of that size; several are the dimensions of a
  // multi-dimensional one. No entry fails on reading the first.
  if (count <= 1) return space_class(r, "MultiBinary")(entries[py::int_(0)].attr("value"));
  return space_class(r, "MultiBinary")(sizes);
}

py::object multi_discrete(const Reader& r, py::handle msg) {
  py::object nvec = msg.attr("nvec");
  py::object start = msg.attr("start");
  py::object shape = msg.attr("shape");
  const bool flat = py::len(shape) == 0;
  // A shaped space is charged the larger of its entry count and its shape's product, so neither a
  // long nvec nor a large shape escapes the bound.
  charge(std::max<uint64_t>(py::len(nvec), flat ? 0 : elements(shape)));
  if (flat) {
    if (py::len(start) == 0) return space_class(r, "MultiDiscrete")(nvec);
    py::dict kw;
    kw["start"] = py::list(start);
    return space_class(r, "MultiDiscrete")(nvec, **kw);
  }
  // A multi-dimensional space: the entries travel flattened, row-major.
  py::object np = global(r, "np");
  py::tuple dims(shape);
  // Both nvec and start are reshaped to the same dims, so each must hold exactly the shape's
  // product of entries.
  auto shaped = [&](const py::object& entries) {
    return np.attr("array")(py::list(entries), py::arg("dtype") = np.attr("int64")).attr("reshape")(dims);
  };
  py::dict kw;
  if (py::len(start) != 0) kw["start"] = shaped(start);
  return space_class(r, "MultiDiscrete")(shaped(nvec), **kw);
}

py::object text(const Reader& r, py::handle msg) {
  return space_class(r, "Text")(msg.attr("max_length"), py::arg("min_length") = msg.attr("min_length"),
                                py::arg("charset") = msg.attr("charset"));
}

void add_kind_readers(ClassBuilder& b, const Reader& r) {
  // The installed functions keep this pointer, so the Reader must outlive the class they are
  // attached to.
  const Reader* rp = &r;
  auto annotated = [](const char* param, const char* type, const char* result) {
    py::dict a;
    a[param] = type;
    a["return"] = result;
    return a;
  };
  auto add = [&](const char* name, const char* param, py::object (*fn)(const Reader&, py::handle),
                 py::object annotations = py::object()) {
    b.attr(name, unary_static(name, param,
                              [rp, fn](py::handle arg) {
                                // Each call opens a budget scope; a top-level call starts counting
                                // from zero, and a call reached through another reader adds to the
                                // open count.
                                ElementBudget budget;
                                return fn(*rp, arg);
                              },
                              std::move(annotations)));
  };
  // Only the box and tuple readers get type annotations; the others are installed without any.
  add("deserialize_space_box", "msg", &box, annotated("msg", "proto.SpaceBox", "gym_space.Box"));
  add("deserialize_space_discrete", "discrete", &discrete);
  add("deserialize_space_tuple", "msg", &tuple, annotated("msg", "proto.SpaceTuple", "gym_space.Tuple"));
  add("deserialize_space_dict", "msg", &dict);
  add("deserialize_space_sequence", "seq", &sequence);
  add("deserialize_space_graph", "graph", &graph);
  add("deserialize_space_multi_binary", "multi_binary", &multi_binary);
  add("deserialize_space_multi_discrete", "multi_discrete", &multi_discrete);
  add("deserialize_space_text", "text", &text);
}

}  // namespace qvx::spaces
