/*
 * Copies a value tree from JsonValue to Variant or back by recursion, and reads or writes JSON
 * text straight from a Variant with no JsonValue in between. Both tree walks switch on the source
 * type, build each container in full and hand it up by value, and carry the depth from 0 at the
 * root. The text readers share one parser and differ only in what they can tell it about the
 * memory behind the text.
 */
#include "base/json/json_convert.h"

#include "base/json/internal/json_parse.h"
#include "base/json/internal/json_value_access.h"
#include "base/variant/internal/variant_writer.h"

namespace base::json {

namespace {

using variant::Variant;

// `depth` counts the containers around `value`.
Variant ToVariant(const JsonValue& value, int depth) {
  switch (value.GetType()) {
    case kJsonBoolean:
      return Variant(value.AsBoolean());
    case kJsonInteger:
      return Variant(static_cast<long long>(value.AsInteger()));
    case kJsonUnsigned:
      return Variant(static_cast<unsigned long long>(value.AsUInt64()));
    case kJsonReal:
      return Variant(value.AsReal());
    case kJsonString:
      return Variant(internal::JsonValueAccess::Text(value));
    case kJsonArray: {
      // Only containers are checked, so a scalar inside the last allowed one is still converted.
      // The root has depth 0: kJsonMaxDepth nested containers survive, and the next one in becomes
      // null, even when empty. This also bounds the recursion.
      if (depth >= kJsonMaxDepth)
        return Variant();
      const JsonValue::Elements& elements =
          internal::JsonValueAccess::Elements(value);
      variant::VariantArray items;
      items.reserve(elements.size());
      for (const JsonValue& element : elements) {
        items.push_back(ToVariant(element, depth + 1));
      }
      return Variant(std::move(items));
    }
    case kJsonObject: {
      if (depth >= kJsonMaxDepth)
        return Variant();
      variant::VariantMap entries;
      entries.reserve(value.Size());
      for (const JsonValue::Member& member : value) {
        // Appends without looking the key up, so order and uniqueness of keys are those of the
        // source.
        entries.emplace_back(member.first, ToVariant(member.second, depth + 1));
      }
      return Variant(std::move(entries));
    }
    case kJsonNull:
    default:
      return Variant();
  }
}

// `depth` counts the containers around `value`.
JsonValue ToJson(const Variant& value, int depth) {
  switch (value.GetType()) {
    case variant::kVariantTypeBoolean:
      return JsonValue(value.AsBoolean());
    case variant::kVariantTypeInt32:
    case variant::kVariantTypeInt64:
      return JsonValue(static_cast<long long>(value.AsInteger()));
    case variant::kVariantTypeUint32:
    case variant::kVariantTypeUint64:
      // Unsigned widths go through the unsigned type, so 18446744073709551615 does not turn
      // negative.
      return JsonValue(static_cast<unsigned long long>(value.AsUint64()));
    case variant::kVariantTypeDouble:
      return JsonValue(value.AsDouble());
    case variant::kVariantTypeString:
      return JsonValue(value.AsStr());
    case variant::kVariantTypeArray: {
      // Stays null until MakeArray below, so the early return yields null and not an empty array.
      JsonValue array;
      if (depth >= kJsonMaxDepth)
        return array;
      JsonValue::Elements& elements =
          internal::JsonValueAccess::MakeArray(array);
      elements.reserve(value.AsArray().size());
      for (const Variant& item : value.AsArray()) {
        elements.push_back(ToJson(item, depth + 1));
      }
      return array;
    }
    case variant::kVariantTypeMap: {
      JsonValue object;
      if (depth >= kJsonMaxDepth)
        return object;
      JsonValue::Members& members =
          internal::JsonValueAccess::MakeObject(object);
      members.reserve(value.AsMap().size());
      for (const variant::VariantMapEntry& entry : value.AsMap()) {
        members.emplace_back(entry.first, ToJson(entry.second, depth + 1));
      }
      return object;
    }
    case variant::kVariantTypePointer:
    case variant::kVariantTypeNull:
    default:
      return JsonValue();
  }
}

}  // namespace

Variant JsonToVariant(const JsonValue& value) {
  return ToVariant(value, 0);
}

JsonValue VariantToJson(const Variant& value) {
  return ToJson(value, 0);
}

Variant JsonStrToVariant(std::string_view text) {
  Variant value;
  internal::ParseJsonText(text, false, &value);
  return value;
}

Variant JsonStrToVariant(const std::string& text) {
  Variant value;
  // Only a std::string can tell whether there is room past its end. The string_view form passes
  // false, since a view says nothing about the bytes that follow it.
  internal::ParseJsonText(text, internal::HasReadPadding(text, text.size()),
                          &value);
  return value;
}

Variant JsonStrToVariant(const char* text) {
  // Has to come first: building a string_view from a null pointer is undefined. Without this
  // overload a literal would be ambiguous between the string_view and std::string forms.
  if (text == nullptr)
    return Variant();
  return JsonStrToVariant(std::string_view(text));
}

bool JsonStrToVariant(std::string_view text, Variant& out) {
  return internal::ParseJsonText(text, false, &out) == kJsonParseOk;
}

std::string VariantToJsonStr(const Variant& value) {
  std::string text;
  variant::internal::WriteVariant(value, variant::internal::TextOptions(),
                                  &text);
  return text;
}

}  // namespace base::json
