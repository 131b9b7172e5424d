/*
 * Builds and reads the JSON that view-model adapters exchange with their callers, and enters those
 * adapters into the process-wide registry. On the way out, numbers are wrapped as text with a type
 * name and StateJson puts the result under the state's name. On the way in, ParseParams must
 * succeed before ReadField picks single members from the object; each ReadField overload checks
 * kind and range before it writes.
 */
#include "quenmark/platform/desktop/platform_view_models_wrapper.h"

#include <cstdio>
#include <limits>

#include "base/log/log_writer.h"
#include "quenmark/module_runtime/load_time_objects.h"

namespace tv {

namespace internal {
// The tag that arrives first is dropped and replaced by "IDL"; the other arguments pass through
// unchanged.
void PrintIdlLog(std::string&&,
                 std::string&& file,
                 int32_t line,
                 std::string&& function,
                 int32_t level,
                 std::string&& text) {
  base::log::PrintLog("IDL", std::move(file), line, std::move(function), level,
                      std::move(text));
}
}  // namespace internal

bool RegistryViewModelInstance(int32_t type_id, IViewModelWrapper* wrapper) {
  if (!wrapper)
    return false;
  // emplace never overwrites, so for an id already taken the earlier adapter stays and second is
  // false.
  if (!ViewModelWrappers().emplace(type_id, wrapper).second) {
    KLOG(1) << "view model wrapper registered twice: " << type_id;
    return false;
  }
  return true;
}

namespace vm_json {

using base::json::JsonValue;

JsonValue TypedInteger(std::string text, const char* type) {
  JsonValue object(base::json::kJsonObject);
  // As text, a 64-bit value such as 9007199254740993, which a double cannot hold, keeps all its
  // digits.
  object.SetJsonObject("_value", JsonValue(std::move(text)));
  object.SetJsonObject("_type", JsonValue(type));
  return object;
}

JsonValue TypedReal(double value, const char* type) {
  // The largest double printed with "%.6f" needs 309 digits, a point, six decimals, perhaps a
  // sign, and the end zero: 318 bytes, so nothing is cut. 1.5 becomes "1.500000".
  char text[400];
  std::snprintf(text, sizeof(text), "%.6f", value);
  JsonValue object(base::json::kJsonObject);
  object.SetJsonObject("_value", JsonValue(text));
  object.SetJsonObject("_type", JsonValue(type));
  return object;
}

std::string StateJson(std::string_view name, JsonValue value) {
  JsonValue object(base::json::kJsonObject);
  object.SetJsonObject(name, std::move(value));
  return object.ToStyledString();
}

namespace {

// The member, or null when the object has none.
const JsonValue* Member(const JsonValue& params, std::string_view key) {
  // The pointer borrows from params and must not outlive it.
  return params.Contain(key) ? &params[key] : nullptr;
}

template <typename T>
bool ReadSigned(const JsonValue& params, std::string_view key, T& out) {
  const JsonValue* member = Member(params, key);
  // True therefore does not prove that out was written; a caller sets its default beforehand.
  if (!member)
    return true;
  if (member->GetType() != base::json::kJsonInteger)
    return false;
  int64_t value = member->AsInteger();
  // For int32_t, 2147483648 is refused here instead of being narrowed; for int64_t the test always
  // passes.
  if (value < std::numeric_limits<T>::min() ||
      value > std::numeric_limits<T>::max())
    return false;
  out = static_cast<T>(value);
  return true;
}

template <typename T>
bool ReadUnsigned(const JsonValue& params, std::string_view key, T& out) {
  const JsonValue* member = Member(params, key);
  if (!member)
    return true;
  if (!member->IsInteger())
    return false;
  // The sign is tested on the signed reading, because for uint64_t the upper bound below refuses
  // nothing.
  if (member->GetType() == base::json::kJsonInteger && member->AsInteger() < 0)
    return false;
  uint64_t value = member->AsUInt64();
  if (value > std::numeric_limits<T>::max())
    return false;
  out = static_cast<T>(value);
  return true;
}

}  // namespace

bool ReadField(const JsonValue& params,
               std::string_view key,
               std::string& out) {
  const JsonValue* member = Member(params, key);
  if (!member)
    return true;
  if (!member->IsString())
    return false;
  out = member->AsString();
  return true;
}

bool ReadField(const JsonValue& params, std::string_view key, bool& out) {
  const JsonValue* member = Member(params, key);
  if (!member)
    return true;
  if (!member->IsBoolean())
    return false;
  out = member->AsBoolean();
  return true;
}

bool ReadField(const JsonValue& params, std::string_view key, int32_t& out) {
  return ReadSigned(params, key, out);
}

bool ReadField(const JsonValue& params, std::string_view key, uint32_t& out) {
  return ReadUnsigned(params, key, out);
}

bool ReadField(const JsonValue& params, std::string_view key, int64_t& out) {
  return ReadSigned(params, key, out);
}

bool ReadField(const JsonValue& params, std::string_view key, uint64_t& out) {
  return ReadUnsigned(params, key, out);
}

bool ReadField(const JsonValue& params, std::string_view key, double& out) {
  const JsonValue* member = Member(params, key);
  if (!member)
    return true;
  // A whole number such as 2 is accepted for a real field too.
  if (!member->IsInteger() && !member->IsReal())
    return false;
  out = member->AsReal();
  return true;
}

bool ParseParams(const std::string& text, JsonValue& out) {
  if (out.ParseFromJson(text, text.size()) != base::json::kJsonParseOk)
    return false;
  // Text that parses but is no object, such as [1], is refused; out counts only after true.
  return out.IsObject();
}

}  // namespace vm_json

}  // namespace tv
