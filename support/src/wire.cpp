// The check that the wire form's field numbers agree with the generated
// protocol module.
#include <qvx/wire.hpp>

#include <algorithm>
#include <string_view>
#include <vector>

namespace qvx::wire {
namespace {

struct WireField {
  const char* message;  // "DataTypeMap.values" names the map's entry message
  const char* name;
  uint32_t number;
  const char* type;  // the FieldDescriptor.TYPE_* name
};

constexpr WireField kWireFields[] = {
    {"DataType", "bool", field::kBool, "TYPE_BOOL"},
    {"DataType", "uint32", field::kUint32, "TYPE_UINT32"},
    {"DataType", "int32", field::kInt32, "TYPE_INT32"},
    {"DataType", "int64", field::kInt64, "TYPE_INT64"},
    {"DataType", "uint64", field::kUint64, "TYPE_UINT64"},
    {"DataType", "float", field::kFloat, "TYPE_FLOAT"},
    {"DataType", "double", field::kDouble, "TYPE_DOUBLE"},
    {"DataType", "string", field::kString, "TYPE_STRING"},
    {"DataType", "bytes", field::kBytes, "TYPE_BYTES"},
    {"DataType", "tuple", field::kTuple, "TYPE_MESSAGE"},
    {"DataType", "array", field::kArray, "TYPE_MESSAGE"},
    {"DataType", "map", field::kMap, "TYPE_MESSAGE"},
    {"DataType", "none", field::kNone, "TYPE_MESSAGE"},
    {"DataType", "space", field::kSpace, "TYPE_MESSAGE"},
    {"DataTypeTuple", "values", field::kTupleValues, "TYPE_MESSAGE"},
    {"DataTypeMap", "values", field::kMapValues, "TYPE_MESSAGE"},
    {"DataTypeMap.values", "key", field::kEntryKey, "TYPE_STRING"},
    {"DataTypeMap.values", "value", field::kEntryValue, "TYPE_MESSAGE"},
    {"DataTypeArray", "values", field::kArrayValues, "TYPE_BYTES"},
    {"DataTypeArray", "dtype", field::kArrayDtype, "TYPE_STRING"},
    {"DataTypeArray", "shape", field::kArrayShape, "TYPE_UINT32"},
};

}  // namespace

void check_wire_fields(py::handle proto) {
  py::object types = py::module_::import("google.protobuf.descriptor").attr("FieldDescriptor");
  auto descriptor_of = [&](std::string_view message) -> py::object {
    if (message == "DataTypeMap.values")
      return proto.attr("DataTypeMap").attr("DESCRIPTOR").attr("fields_by_name")["values"].attr("message_type");
    return proto.attr(std::string(message).c_str()).attr("DESCRIPTOR");
  };
  std::string problems;
  auto problem = [&](const std::string& text) { problems += (problems.empty() ? "" : "; ") + text; };
  std::vector<std::string_view> messages;
  for (const auto& f : kWireFields) {
    if (std::find(messages.begin(), messages.end(), f.message) == messages.end()) messages.push_back(f.message);
  }
  for (std::string_view message : messages) {
    py::object desc = descriptor_of(message);
    for (py::handle fd : desc.attr("fields")) {
      std::string name = py::str(fd.attr("name"));
      auto number = fd.attr("number").cast<uint32_t>();
      auto type = fd.attr("type").cast<int>();
      const WireField* known = nullptr;
      for (const auto& f : kWireFields) {
        if (message == f.message && name == f.name) known = &f;
      }
      std::string where = std::string(message) + "." + name;
      if (known == nullptr) {
        problem(where + " (field " + std::to_string(number) + ") is not read by the decoder");
      } else if (known->number != number || types.attr(known->type).cast<int>() != type) {
        problem(where + " is field " + std::to_string(number) + " of type " + std::to_string(type) +
                ", the decoder reads field " + std::to_string(known->number) + " of type " + known->type);
      }
    }
    py::object by_name = desc.attr("fields_by_name");
    for (const auto& f : kWireFields) {
      if (message == f.message && !by_name.contains(f.name)) {
        problem(std::string(message) + "." + f.name + " is read by the decoder but not in the protocol");
      }
    }
  }
  if (!problems.empty()) {
    PyErr_SetString(PyExc_ImportError,
                    ("the value decoder's field numbers are out of step with main.proto: " + problems).c_str());
    throw py::error_already_set();
  }
}

}  // namespace qvx::wire
