// Direct building of JsonValue trees for the reader and the conversions,
// which know their keys are unique and must not pay for a lookup per member.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "base/json/internal/node_memory.h"
#include "base/json/json_value.h"

namespace base::json::internal {

// The text of a string value: its length, then the bytes and a NUL, in one
// block (one allocation instead of a string object and its buffer).
struct JsonText {
  size_t size;

  const char* data() const { return reinterpret_cast<const char*>(this + 1); }
  std::string_view view() const { return {data(), size}; }

  static JsonText* Make(std::string_view text, NodeArena* arena) {
    auto* made = static_cast<JsonText*>(
        AllocateNode(sizeof(JsonText) + text.size() + 1, arena));
    made->size = text.size();
    char* bytes = reinterpret_cast<char*>(made + 1);
    if (!text.empty())
      std::memcpy(bytes, text.data(), text.size());
    bytes[text.size()] = '\0';
    return made;
  }
};

struct JsonValueAccess {
  // Makes `value` (null, owning nothing) an empty array / object or a
  // string, with its storage from `arena` (null: the heap).
  static JsonValue::Elements& MakeArray(JsonValue& value,
                                        NodeArena* arena = nullptr) {
    value.array_ = NewNode<JsonValue::Elements>(arena);
    value.type_ = kJsonArray;
    return *value.array_;
  }
  static JsonValue::Members& MakeObject(JsonValue& value,
                                        NodeArena* arena = nullptr) {
    value.object_ = NewNode<JsonValue::Members>(arena);
    value.type_ = kJsonObject;
    return *value.object_;
  }
  static void MakeString(JsonValue& value,
                         std::string_view text,
                         NodeArena* arena) {
    value.text_ = JsonText::Make(text, arena);
    value.type_ = kJsonString;
  }
  static void SetInt64(JsonValue& value, int64_t number) {
    value.i64_ = number;
    value.type_ = kJsonInteger;
  }
  static void SetUint64(JsonValue& value, uint64_t number) {
    value.SetUnsigned(number);
  }
  static void SetDouble(JsonValue& value, double number) {
    value.d_ = number;
    value.type_ = kJsonReal;
  }
  static void SetBool(JsonValue& value, bool flag) {
    value.b_ = flag;
    value.type_ = kJsonBoolean;
  }
  static const JsonValue::Elements& Elements(const JsonValue& value) {
    return *value.array_;
  }
  static std::string_view Text(const JsonValue& value) {
    return value.text_->view();
  }
};

}  // namespace base::json::internal
