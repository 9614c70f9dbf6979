#include "qvx/message_depth.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace qvx {
namespace {

// Protobuf's recursive routines take about 0.2 KiB of native stack for each
// message level (serialization about 210 bytes, copies about 160, measured
// with the pinned protobuf on x86-64); the bound allows for builds and
// machines that take more.
constexpr size_t kStackPerMessageLevel = 512;

// Message types nested further than this in a schema are walked, not counted.
constexpr size_t kMostSchemaLevels = 64;

// Whether `a`, what a WhichOneof gave, is the interned text `b`. A message's
// WhichOneof gives a text; a message class of someone else's may give
// anything.
bool same_text(PyObject* a, PyObject* b) {
  if (a == b) return true;
  if (!PyUnicode_Check(a)) {
    PyErr_Format(PyExc_TypeError, "WhichOneof returned %.200R of type %.200s, not a member name or None", a,
                 Py_TYPE(a)->tp_name);
    throw py::error_already_set();
  }
  const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
  return n == PyUnicode_GET_LENGTH(b) && PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
         std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * PyUnicode_KIND(a)) == 0;
}

// m(self, arg) through the method descriptor `m` of the message's class,
// without an attribute look-up on the message.
py::object call_method(PyObject* m, PyObject* self, PyObject* arg) {
  PyObject* args[] = {self, arg};
  return steal(PyObject_Vectorcall(m, args, 2, nullptr));
}

// ---------------------------------------------------------------------------
// How the walk looks at a message of one class, made from its descriptor
// ---------------------------------------------------------------------------

// A field that holds messages of a type that can nest without end: walked.
struct NestField {
  PyObject* name;  // interned
  enum Kind : uint8_t { kSingle, kRepeated, kMap } kind;
};

struct NestOneof {
  PyObject* name;                  // interned
  std::vector<NestField> members;  // its members that are walked
};

struct NestPlan {
  PyObject* which_oneof;  // the class's WhichOneof and HasField
  PyObject* has_field;
  // The most levels that the fields of types which cannot nest without end
  // add below the message, counted as if they were set.
  size_t counted = 0;
  std::vector<NestOneof> oneofs;  // read with one WhichOneof each
  std::vector<NestField> fields;  // outside any oneof
};

// Kept for the life of the process, as the message classes are (never
// released, so nothing runs at exit). GIL held.
auto* g_nest_plans = new std::unordered_map<PyObject*, const NestPlan*>();
auto* g_nest_heights = new std::unordered_map<std::string, size_t>();  // by full name; 0: without end

bool is_repeated(py::handle field) {
  if (py::hasattr(field, "is_repeated")) return py::bool_(field.attr("is_repeated"));
  return field.attr("label").cast<int>() == 3;  // LABEL_REPEATED, before is_repeated
}

bool is_map_entry(py::handle message_type) {
  return py::bool_(message_type.attr("GetOptions")().attr("map_entry"));
}

size_t height_of(py::handle desc, std::vector<std::string>& open);

// The levels a message field adds below its message: its type's height, one
// more for a map's entry; 0 when it can nest without end.
size_t field_height(py::handle field, std::vector<std::string>& open) {
  py::object type = field.attr("message_type");
  if (!is_repeated(field) || !is_map_entry(type)) return height_of(type, open);
  py::object value_type = type.attr("fields_by_name")["value"].attr("message_type");
  if (value_type.is_none()) return 1;
  const size_t h = height_of(value_type, open);
  return h == 0 ? 0 : h + 1;
}

// The most message levels a message of the type `desc` spans, itself
// included; 0 when it can nest without end.
size_t height_of(py::handle desc, std::vector<std::string>& open) {
  std::string name = py::str(desc.attr("full_name"));
  if (auto it = g_nest_heights->find(name); it != g_nest_heights->end()) return it->second;
  // A type still open below itself lies on a cycle with every type between:
  // all of them nest without end.
  if (std::find(open.begin(), open.end(), name) != open.end()) return 0;
  if (open.size() >= kMostSchemaLevels) return 0;
  open.push_back(name);
  size_t most = 0;
  bool endless = false;
  for (py::handle field : desc.attr("fields")) {
    if (field.attr("message_type").is_none()) continue;
    const size_t h = field_height(field, open);
    endless = endless || h == 0;
    most = std::max(most, h);
  }
  open.pop_back();
  const size_t height = endless ? 0 : most + 1;
  g_nest_heights->emplace(name, height);
  return height;
}

const NestPlan* make_plan(PyObject* cls) {
  py::handle type(cls);
  auto* plan = new NestPlan();
  plan->which_oneof = py::object(type.attr("WhichOneof")).release().ptr();
  plan->has_field = py::object(type.attr("HasField")).release().ptr();
  std::vector<std::string> open;
  for (py::handle field : type.attr("DESCRIPTOR").attr("fields")) {
    if (field.attr("message_type").is_none()) continue;
    const size_t h = field_height(field, open);
    if (h != 0) {
      plan->counted = std::max(plan->counted, h);
      continue;
    }
    NestField f{intern(std::string(py::str(field.attr("name"))).c_str()), NestField::kSingle};
    if (is_repeated(field)) f.kind = is_map_entry(field.attr("message_type")) ? NestField::kMap : NestField::kRepeated;
    py::object oneof = field.attr("containing_oneof");
    if (oneof.is_none()) {
      plan->fields.push_back(f);
      continue;
    }
    PyObject* oneof_name = intern(std::string(py::str(oneof.attr("name"))).c_str());
    auto it = std::find_if(plan->oneofs.begin(), plan->oneofs.end(),
                           [&](const NestOneof& o) { return o.name == oneof_name; });
    if (it == plan->oneofs.end()) it = plan->oneofs.insert(plan->oneofs.end(), NestOneof{oneof_name, {}});
    it->members.push_back(f);
  }
  auto [at, added] = g_nest_plans->emplace(cls, plan);
  if (added) Py_INCREF(cls);  // a plan's class lives as long as the plan
  else delete plan;           // made meanwhile by another thread
  return at->second;
}

const NestPlan* plan_of(PyObject* cls) {
  auto it = g_nest_plans->find(cls);
  return it != g_nest_plans->end() ? it->second : make_plan(cls);
}

// ---------------------------------------------------------------------------
// The value messages, looked at directly: they are most of what is walked
// ---------------------------------------------------------------------------

struct ValueNames {
  PyObject* message_class = nullptr;  // google.protobuf.message.Message
  PyObject* data_type = nullptr;      // main_pb2.DataType
  PyObject* data_type_which = nullptr;
  PyObject* value = nullptr;  // DataType's oneof
  PyObject* tuple = nullptr;
  PyObject* map = nullptr;
  PyObject* space = nullptr;
  PyObject* array = nullptr;
  PyObject* none = nullptr;
  PyObject* values = nullptr;
};
ValueNames g_value_names;
LazyModule g_depth_protobuf("google.protobuf.message");
LazyModule g_depth_protocol("quillavex_core.proto.quillavex.v1.main_pb2");

const ValueNames& value_names() {
  ValueNames& v = g_value_names;
  if (v.message_class != nullptr) return v;
  py::handle data_type = py::object(py::handle(g_depth_protocol.get()).attr("DataType")).release();
  v.data_type_which = py::object(data_type.attr("WhichOneof")).release().ptr();
  v.value = intern("value");
  v.tuple = intern("tuple");
  v.map = intern("map");
  v.space = intern("space");
  v.array = intern("array");
  v.none = intern("none");
  v.values = intern("values");
  v.data_type = data_type.ptr();
  v.message_class = py::object(py::handle(g_depth_protobuf.get()).attr("Message")).release().ptr();
  return v;
}

// ---------------------------------------------------------------------------
// The walk
// ---------------------------------------------------------------------------

// One entry of the walk's own stack: a message still to be looked at, or
// the iterator over a container's messages (over a map's keys, with the map
// to read its values from).
struct NestItem {
  py::object obj;
  py::object map;
  size_t level;  // of the message, or of the messages the iterator gives
  bool iterating;
};

class DepthWalk {
 public:
  DepthWalk(const ValueNames& names, const char* where, size_t limit)
      : names_(names), where_(where), limit_(limit) {}

  void run(py::handle root) {
    visit(root, 1);
    while (!stack_.empty()) {
      NestItem& top = stack_.back();
      if (!top.iterating) {
        NestItem item = std::move(top);
        stack_.pop_back();
        visit(item.obj, item.level);
        continue;
      }
      PyObject* next = PyIter_Next(top.obj.ptr());
      if (next == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        stack_.pop_back();
        continue;
      }
      py::object child = py::reinterpret_steal<py::object>(next);
      if (top.map) child = steal(PyObject_GetItem(top.map.ptr(), child.ptr()));
      visit(child, top.level);  // may grow the stack: `top` is not used after
    }
  }

 private:
  [[noreturn]] void too_deep() {
    stack::exhausted(where_);
    throw py::error_already_set();
  }

  void visit(py::handle msg, size_t level) {
    if (level > limit_) too_deep();
    if (Py_TYPE(msg.ptr()) == reinterpret_cast<PyTypeObject*>(names_.data_type)) value(msg, level);
    else message(msg, level);
  }

  // A DataType: its one member, a tuple's elements and a map's values below
  // one and two levels of their own; an array or none is one level more.
  void value(py::handle msg, size_t level) {
    py::object set = call_method(names_.data_type_which, msg.ptr(), names_.value);
    if (set.is_none()) return;
    PyObject* member = set.ptr();
    const bool tuple = same_text(member, names_.tuple);
    if (tuple || same_text(member, names_.map)) {
      if (level == limit_) too_deep();
      py::object holder = steal(PyObject_GetAttr(msg.ptr(), tuple ? names_.tuple : names_.map));
      container_items(steal(PyObject_GetAttr(holder.ptr(), names_.values)),
                      tuple ? NestField::kRepeated : NestField::kMap, level + 1);
    } else if (same_text(member, names_.space)) {
      stack_.push_back({steal(PyObject_GetAttr(msg.ptr(), names_.space)), py::object(), level + 1, false});
    } else if (level == limit_ && (same_text(member, names_.array) || same_text(member, names_.none))) {
      too_deep();  // a message of one level
    }
  }

  // Any other message, through its class's plan.
  void message(py::handle msg, size_t level) {
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(msg.ptr()));
    if (cls != last_cls_) {
      last_plan_ = plan_of(cls);
      last_cls_ = cls;
    }
    const NestPlan* plan = last_plan_;
    if (plan->counted > limit_ - level) too_deep();
    for (const NestOneof& oneof : plan->oneofs) {
      py::object set = call_method(plan->which_oneof, msg.ptr(), oneof.name);
      if (set.is_none()) continue;
      for (const NestField& f : oneof.members) {
        if (same_text(set.ptr(), f.name)) {
          field(msg, f, level);
          break;
        }
      }
    }
    for (const NestField& f : plan->fields) {
      if (f.kind == NestField::kSingle && call_method(plan->has_field, msg.ptr(), f.name).ptr() != Py_True) continue;
      field(msg, f, level);
    }
  }

  void field(py::handle msg, const NestField& f, size_t level) {
    py::object value = steal(PyObject_GetAttr(msg.ptr(), f.name));
    if (f.kind == NestField::kSingle) stack_.push_back({std::move(value), py::object(), level + 1, false});
    else container_items(std::move(value), f.kind, level);
  }

  // The messages of a repeated field or map of a message at `level`: one
  // level below it, a map's values two (below their entries).
  void container_items(py::object items, NestField::Kind kind, size_t level) {
    const Py_ssize_t n = PyObject_Length(items.ptr());
    if (n < 0) throw py::error_already_set();
    if (n == 0) return;
    py::object it = steal(PyObject_GetIter(items.ptr()));
    if (kind == NestField::kMap) stack_.push_back({std::move(it), std::move(items), level + 2, true});
    else stack_.push_back({std::move(it), py::object(), level + 1, true});
  }

  const ValueNames& names_;
  const char* where_;
  size_t limit_;
  std::vector<NestItem> stack_;
  PyObject* last_cls_ = nullptr;
  const NestPlan* last_plan_ = nullptr;
};

}  // namespace

void check_message_depth(py::handle msg, const char* where, size_t most) {
  const size_t room = stack::headroom(QVX_FRAME_ADDRESS());
  const size_t limit = std::min(most, room == SIZE_MAX ? SIZE_MAX : room / kStackPerMessageLevel);
  if (limit == SIZE_MAX) return;  // nothing bounds it
  const ValueNames& names = value_names();
  if (Py_TYPE(msg.ptr()) != reinterpret_cast<PyTypeObject*>(names.data_type)) {
    const int is = PyObject_IsInstance(msg.ptr(), names.message_class);
    if (is < 0) throw py::error_already_set();
    if (is == 0) return;
  }
  DepthWalk(names, where, limit).run(msg);
}

}  // namespace qvx
