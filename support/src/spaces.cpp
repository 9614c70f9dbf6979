#include "qvx/spaces.hpp"

#include "qvx/unary.hpp"

#include <iterator>

namespace qvx::spaces {
namespace {

// A name of the reader's module, read now (as a global name in a function
// body would be).
py::object global(const Reader& r, const char* name) {
  PyObject* d = PyModule_GetDict(r.module.ptr());
  PyObject* v = PyDict_GetItemString(d, name);  // borrowed
  if (v == nullptr) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(v);
}

py::object space_class(const Reader& r, const char* name) { return global(r, "gym_space").attr(name); }

// Guards one level of reading nested spaces.
class Depth {
 public:
  Depth() {
    if (Py_EnterRecursiveCall(" while reading a space")) throw py::error_already_set();
  }
  ~Depth() { Py_LeaveRecursiveCall(); }
  Depth(const Depth&) = delete;
  Depth& operator=(const Depth&) = delete;
};

constexpr const char* kMembers[] = {"box",  "dict",  "discrete", "graph",    "multi_binary", "multi_discrete",
                                    "sequence", "text", "tuple",    "constant", "space"};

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

py::object call(const Reader& r, const char* op, py::handle arg) {
  return global(r, r.cls).attr(op)(arg);
}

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
  py::tuple shape = py::len(shape_field) > 0 ? py::tuple(shape_field) : py::make_tuple(1, 1);
  py::object f32 = np.attr("float32");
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
    children[kv[0]] = call(r, r.unwrap, kv[1]);
  }
  return space_class(r, "Dict")(children);
}

py::object sequence(const Reader& r, py::handle msg) {
  Depth depth;
  py::dict kw;
  kw["stack"] = msg.attr("stack");
  return space_class(r, "Sequence")(call(r, "deserialize", msg.attr("space")), **kw);
}

py::object graph(const Reader& r, py::handle msg) {
  Depth depth;
  py::object node_space = call(r, r.unwrap, msg.attr("node_space"));
  py::object edge_space = py::none();
  if (py::bool_(msg.attr("HasField")("edges"))) edge_space = call(r, r.unwrap, msg.attr("edges"));
  return space_class(r, "Graph")(node_space, edge_space);
}

py::object multi_binary(const Reader& r, py::handle msg) {
  py::object entries = msg.attr("n");
  size_t count = py::len(entries);
  // One entry is a flat space of that size; several are the dimensions of a
  // multi-dimensional one. No entry fails on reading the first.
  if (count <= 1) return space_class(r, "MultiBinary")(entries[py::int_(0)].attr("value"));
  py::list sizes;
  for (py::handle e : entries) sizes.append(e.attr("value"));
  return space_class(r, "MultiBinary")(sizes);
}

py::object multi_discrete(const Reader& r, py::handle msg) {
  py::object start = msg.attr("start");
  if (py::len(start) == 0) return space_class(r, "MultiDiscrete")(msg.attr("nvec"));
  py::dict kw;
  kw["start"] = py::list(start);
  return space_class(r, "MultiDiscrete")(msg.attr("nvec"), **kw);
}

py::object text(const Reader& r, py::handle msg) {
  return space_class(r, "Text")(msg.attr("max_length"), py::arg("min_length") = msg.attr("min_length"),
                                py::arg("charset") = msg.attr("charset"));
}

void add_kind_readers(ClassBuilder& b, const Reader& r) {
  const Reader* rp = &r;
  auto annotated = [](const char* param, const char* type, const char* result) {
    py::dict a;
    a[param] = type;
    a["return"] = result;
    return a;
  };
  auto add = [&](const char* name, const char* param, py::object (*fn)(const Reader&, py::handle),
                 py::object annotations = py::object()) {
    b.attr(name, unary_static(name, param, [rp, fn](py::handle arg) { return fn(*rp, arg); },
                              std::move(annotations)));
  };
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
