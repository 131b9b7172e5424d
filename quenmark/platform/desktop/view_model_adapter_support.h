// What the generated view-model adapters share: their action and state
// tables, the readers that turn a page's action text into an argument record
// (every member required, but for the doubles their tables mark optional),
// the writer of floating-point values and the state observation that writes
// each value as JSON for the page's callback.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/json/json_value.h"
#include "kevda/framework/mvvm/typed_data.h"
#include "quenmark/platform/desktop/platform_view_models_wrapper.h"

namespace tv {

// One row of an adapter's action table; the action id a page sends is the
// row's action index.
struct IdlActionInfo {
  int32_t view_model_type_id = 0;
  int32_t action_index = 0;
  std::string struct_name;
  std::string view_model_name;
};

// One row of an adapter's state table; `value_name` is the JSON key the
// state's values are sent under.
struct IdlStateInfo {
  std::string value_name;
  std::string value_type;
  int32_t view_model_type_id = 0;
  int32_t state_index = 0;
};

// The argument record name of `action_id`, or "" when the table has none.
std::string StructNameByActionId(const std::vector<IdlActionInfo>& actions,
                                 int32_t action_id);
// The state name of `state_id`, or "" (logged) when the table has none.
std::string ValueNameByStateId(const std::vector<IdlStateInfo>& states,
                               int32_t state_id);

namespace vm_json {

// Readers of one JSON value into a member of an argument record. A number is
// a JSON integer (a real too for float and double) or a string that is a
// decimal number and nothing else ("-" only for signed fields). False when
// the value is not of an accepted kind, is no number ("2x", "3.9" for an
// integer, "-1" for an unsigned field) or does not fit the field; nothing
// is logged (the keyed readers below log).
bool ReadValue(const base::json::JsonValue& value, std::string& out);
bool ReadValue(const base::json::JsonValue& value, bool& out);
bool ReadValue(const base::json::JsonValue& value, int32_t& out);
bool ReadValue(const base::json::JsonValue& value, uint32_t& out);
bool ReadValue(const base::json::JsonValue& value, int64_t& out);
bool ReadValue(const base::json::JsonValue& value, uint64_t& out);
bool ReadValue(const base::json::JsonValue& value, double& out);
bool ReadValue(const base::json::JsonValue& value, float& out);
// An object of strings; members of another kind are left out.
bool ReadValue(const base::json::JsonValue& value,
               std::unordered_map<std::string, std::string>& out);
// An enumeration member: a decimal text read as an unsigned 32-bit number, or
// a JSON integer with all its 64 bits.
bool ReadEnumValue(const base::json::JsonValue& value, int64_t& out);

// A nested record, read by the FromJson overload beside its type.
template <typename Record>
requires std::is_base_of_v<kevda::TypedDataStruct, Record>
bool ReadValue(const base::json::JsonValue& value, Record& out) {
  return value.IsObject() && FromJson(value, out);
}

// A list: emptied first; an element that does not read is left out.
template <typename T>
bool ReadValue(const base::json::JsonValue& value, std::vector<T>& out) {
  if (!value.IsArray())
    return false;
  out.clear();
  for (size_t i = 0; i < value.Size(); ++i) {
    T element{};
    if (ReadValue(value[i], element))
      out.push_back(std::move(element));
  }
  return true;
}

// Logs the key error of a member that could not be read.
void LogKeyError(std::string_view key);

// Member `key` of `object`, required: missing, null or unreadable gives the
// key error and false.
template <typename T>
bool ReadMember(const base::json::JsonValue& object,
                std::string_view key,
                T& out) {
  if (object.Contain(key) && ReadValue(object[key], out))
    return true;
  LogKeyError(key);
  return false;
}

// Member `key` of `object`, optional (a double marked "required": false in
// its table): absent, null, of another kind or holding no number leaves
// `out` at its default and the reader goes on. Never a key error.
inline bool ReadOptionalMember(const base::json::JsonValue& object,
                               std::string_view key,
                               double& out) {
  double value = out;
  if (object.Contain(key) && ReadValue(object[key], value))
    out = value;
  return true;
}

// An enumeration member held in an integer of any width.
template <typename T>
bool ReadEnumMember(const base::json::JsonValue& object,
                    std::string_view key,
                    T& out) {
  int64_t value = 0;
  if (object.Contain(key) && ReadEnumValue(object[key], value)) {
    out = static_cast<T>(value);
    return true;
  }
  LogKeyError(key);
  return false;
}

// An enumeration member of a record as it is written: its low 32 bits, read
// as a signed number.
inline base::json::JsonValue EnumMemberToJson(int64_t value) {
  return base::json::JsonValue(
      static_cast<long long>(static_cast<int32_t>(value)));
}

// A list of enumerations, each as a record member; a map of texts as an
// object of strings.
base::json::JsonValue EnumListToJson(const std::vector<int64_t>& values);
base::json::JsonValue StringMapToJson(
    const std::unordered_map<std::string, std::string>& values);

// A toast record (one enumeration field, `type`): {"type": its low 32 bits}.
// One writer serves every record of that layout.
template <typename Toast>
base::json::JsonValue ToastToJson(const Toast& toast) {
  base::json::JsonValue object(base::json::kJsonObject);
  object.SetJsonObject("type",
                       EnumMemberToJson(static_cast<int64_t>(toast.type)));
  return object;
}

// Parses an action's text, logging whether it parsed. Null when it did not.
base::json::JsonValue ParseActionText(const std::string& text);

// Logs that the text could not be read into the record `full_name`.
void LogRecordError(std::string_view full_name);

}  // namespace vm_json

// Observes state `state_id` of `view_model` for a page: takes over
// `descriptor`, which is released at once when nothing is observed (no view
// model, no callback, no such state).
template <typename T>
void ObserveStateForPage(kevda::ViewModel* view_model,
                         uint64_t vm_id,
                         int32_t state_id,
                         std::string name,
                         ViewModelStateCallback callback,
                         ArcDescriptor* descriptor) {
  ArcEntity holder = MakeArcEntity(descriptor);
  if (!callback) {
    IDL_LOG(1) << " observe state without a callback, vm_id:" << vm_id
               << ",state_id:" << state_id;
    return;
  }
  if (!view_model)
    return;
  ObserveStateAsJson<T>(*view_model, state_id, std::move(name), callback,
                        holder, vm_id);
}

// Reads the action's text into a fresh `Args` with `read` and hands it to
// `view_model`. False, logged, when the text is not an object of that record.
template <typename Args>
bool HandleActionText(kevda::ViewModel* view_model,
                      int32_t action_id,
                      const std::string& text,
                      std::string_view full_name,
                      bool (*read)(const base::json::JsonValue&, Args&)) {
  base::json::JsonValue object = vm_json::ParseActionText(text);
  Args args;
  if (!object.IsObject() || !read(object, args)) {
    vm_json::LogRecordError(full_name);
    return false;
  }
  view_model->Handle(action_id, std::move(args));
  return true;
}

}  // namespace tv
