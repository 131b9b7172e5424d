// The per-type JSON adapters of view models: each turns a view model's states
// into JSON for a C callback and JSON action parameters into the typed action
// record. One adapter per view-model type id, entered at library load into
// the process-wide adapter registry (ViewModelWrappers()), which the exported
// view-model functions read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "base/log/log.h"
#include "base/log/log_writer.h"
#include "kevda/framework/mvvm/state.h"
#include "kevda/framework/mvvm/view_model.h"
#include "quenmark/include/memory_util.h"

// KLOG with the tag "IDL", for the view-model lines.
#define IDL_LOG(level) \
  KLOG_WITH(level, __FILE_NAME__, &::tv::internal::PrintIdlLog)

namespace tv {

namespace internal {
void PrintIdlLog(std::string&& tag,
                 std::string&& file,
                 int32_t line,
                 std::string&& function,
                 int32_t level,
                 std::string&& text);
}  // namespace internal

using ViewModelStateCallback = void (*)(const char* json, void* ctx);

class IViewModelWrapper {
 public:
  // Takes ownership of `descriptor` (ArcEntity) and, when the view model has
  // a state of that id that this adapter knows, keeps calling `callback` with
  // the state's JSON and the descriptor's ctx for the present value and every
  // change. Otherwise registers nothing and releases the descriptor at once.
  // `vm_id` names the view model in log lines only.
  virtual void ObserveState(kevda::ViewModel* view_model,
                            uint64_t vm_id,
                            int32_t state_id,
                            ViewModelStateCallback callback,
                            ArcDescriptor* descriptor) = 0;
  // Reads `params` (a JSON object, one member per field of the action's
  // record) and hands the record to the view model. False, after a log line
  // of its own, for an unknown action or parameters it cannot read.
  virtual bool HandleVmAction(kevda::ViewModel* view_model,
                              int32_t action_id,
                              const std::string& params) = 0;
  virtual ~IViewModelWrapper() = default;
};

// Enters `wrapper` (not owned; lives as long as the process) for `type_id`.
// The first adapter of an id stays; a second is refused and logged.
bool RegistryViewModelInstance(int32_t type_id, IViewModelWrapper* wrapper);

namespace vm_json {

// A 32- or 64-bit integer as the adapters write it: {"_value": decimal text,
// "_type": "int32" | "uint32" | "int64" | "uint64"}.
base::json::JsonValue TypedInteger(std::string text, const char* type);
// A double or float outside a list: {"_value": six decimals, "_type": type}.
base::json::JsonValue TypedReal(double value, const char* type);

// The JSON form of one state or field value. Records are written by a
// RecordToJson(const Record&) overload found next to the record's type.
template <typename T>
base::json::JsonValue ValueToJson(const T& value) {
  using base::json::JsonValue;
  if constexpr (std::is_same_v<T, bool>) {
    return JsonValue(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return JsonValue(value);
  } else if constexpr (std::is_enum_v<T>) {
    return JsonValue(static_cast<long long>(value));
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return TypedInteger(std::to_string(value), "int32");
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return TypedInteger(std::to_string(value), "uint32");
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return TypedInteger(std::to_string(value), "int64");
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return TypedInteger(std::to_string(value), "uint64");
  } else if constexpr (std::is_same_v<T, float>) {
    return TypedReal(value, "float");
  } else if constexpr (std::is_floating_point_v<T>) {
    return TypedReal(static_cast<double>(value), "double");
  } else {
    return RecordToJson(value);
  }
}

template <typename T>
base::json::JsonValue ValueToJson(const std::vector<T>& values) {
  base::json::JsonValue array(base::json::kJsonArray);
  for (const T& value : values) {
    // Numbers of a list stay plain JSON numbers.
    if constexpr (std::is_floating_point_v<T>)
      array.AddaJsonObject(base::json::JsonValue(static_cast<double>(value)));
    else
      array.AddaJsonObject(ValueToJson(value));
  }
  return array;
}

// {"<name>": value} in the base library's styled form.
std::string StateJson(std::string_view name, base::json::JsonValue value);

// Reads member `key` of the parameters object into `out`. A missing member
// leaves `out` as it is; a member of the wrong kind, or an integer outside
// the field's range, gives false.
bool ReadField(const base::json::JsonValue& params,
               std::string_view key,
               std::string& out);
bool ReadField(const base::json::JsonValue& params,
               std::string_view key,
               bool& out);
bool ReadField(const base::json::JsonValue& params,
               std::string_view key,
               int32_t& out);
bool ReadField(const base::json::JsonValue& params,
               std::string_view key,
               uint32_t& out);
bool ReadField(const base::json::JsonValue& params,
               std::string_view key,
               int64_t& out);
bool ReadField(const base::json::JsonValue& params,
               std::string_view key,
               uint64_t& out);
bool ReadField(const base::json::JsonValue& params,
               std::string_view key,
               double& out);

// The parameters text as a JSON object; false when it is not one.
bool ParseParams(const std::string& text, base::json::JsonValue& out);

}  // namespace vm_json

// Registers on the state `state_id` of `view_model`, whose values are T and
// whose JSON key is `name`, an observer that calls `callback` with the state
// JSON and `holder`'s ctx. False (nothing registered) when the view model has
// no state of that id and type. `vm_id` names the view model in log lines;
// by default its address.
template <typename T>
bool ObserveStateAsJson(kevda::ViewModel& view_model,
                        int32_t state_id,
                        std::string name,
                        ViewModelStateCallback callback,
                        const ArcEntity& holder,
                        uint64_t vm_id = 0) {
  if (!vm_id)
    vm_id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&view_model));
  kevda::ViewModel::StateHolder* state_holder =
      kevda::ViewModelInternalApi::GetState(view_model, state_id);
  auto* state = state_holder
                    ? dynamic_cast<kevda::State<T>*>(state_holder->state.get())
                    : nullptr;
  if (!state || !callback || !holder)
    return false;
  // The descriptor's address is unique while the observer (which holds it)
  // lives, so two observations of one state never replace each other.
  const uint64_t key =
      static_cast<uint64_t>(reinterpret_cast<uintptr_t>(holder.get()));
  state->Observe(key, [callback, holder, name = std::move(name), vm_id,
                       state_id](const T& value) {
    std::string text = vm_json::StateJson(name, vm_json::ValueToJson(value));
    // A state may carry what the user asked or the whole answer: release
    // builds log its size, only debug builds (level 7) the text.
    if (base::log::GetLogLevel() >= 7) {
      IDL_LOG(7) << " observer state,vmid:" << vm_id << ",state_id:" << state_id
                 << ",state_name:" << name << ",state_value:" << text;
    } else {
      IDL_LOG(6) << " observer state,vmid:" << vm_id << ",state_id:" << state_id
                 << ",state_name:" << name
                 << ",state_value_size:" << text.size();
    }
    std::shared_ptr<std::string> kept = RetainUntilNextLoop(text);
    callback(kept->c_str(), holder->ctx);
  });
  return true;
}

}  // namespace tv
