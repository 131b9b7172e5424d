// What the generated page doors of the type models give the exported
// business-model functions: per type model that pages may call, the kind of
// each method, the reader of its argument text and the writers of its result
// and of its events, all in the view-model JSON forms (every member of an
// argument record required).
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/json/json_value.h"
#include "kevda/framework/mvvm/typed_data.h"

namespace tv {

enum class PageMethodKind { kNone, kSync, kAsync };

struct PageTypeModelDoor {
  // The model's registry name ("kChat").
  std::string_view name;
  PageMethodKind (*method_kind)(int method);
  // Null, with the key error logged, when `object` does not read as the
  // method's argument record; null for a method the model does not have.
  std::unique_ptr<kevda::TypedActionArgs> (
      *read_args)(int method, const base::json::JsonValue& object);
  // Empty when `result` is not the method's result record.
  std::optional<base::json::JsonValue> (
      *write_result)(int method, const kevda::TypedActionResult& result);
  bool (*has_event)(unsigned event_id);
  // Empty when `event` is not the record of `event_id`.
  std::optional<base::json::JsonValue> (
      *write_event)(unsigned event_id, const kevda::TypedEvent& event);
};

// The door of a type model that the registry opens to pages, or null
// (generated from idl/models/registry.json).
const PageTypeModelDoor* FindPageTypeModelDoor(std::string_view name);

}  // namespace tv
