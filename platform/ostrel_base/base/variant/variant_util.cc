/*
 * Tests the shape of Variant arguments and renders Variants as text. A field check pairs a small
 * predicate with one of two drivers: FieldPasses gives a bare bool, CheckField gives a bool with a
 * reason. Both drivers go through the same steps in the same order (null pointer, map, key, kind),
 * so the two forms of a check agree as long as they share a predicate. The equality check builds
 * on the explained string check, and the text functions hand the rendering to the Variant writer.
 * No state is kept between calls.
 */
#include "base/variant/variant_util.h"

#include "base/variant/internal/variant_writer.h"

namespace base::variant {

namespace {

using FieldTest = bool (*)(const Variant& field);

bool IsStringField(const Variant& field) {
  return field.IsString();
}
// The kind is tested first, so AsStr is read only from a string. An empty string fails here but
// passes IsStringField.
bool IsNonEmptyStringField(const Variant& field) {
  return field.IsString() && !field.AsStr().empty();
}
bool IsIntegerField(const Variant& field) {
  return field.IsInteger();
}
bool IsBooleanField(const Variant& field) {
  return field.IsBoolean();
}
// A field parsed from 2 passes as well as one parsed from 1.5, so passing this test does not mean
// that IsDouble holds.
bool IsDoubleField(const Variant& field) {
  return field.IsDouble() || field.IsInteger();
}
bool IsPtrField(const Variant& field) {
  return field.IsPtr();
}
bool IsArrayField(const Variant& field) {
  return field.IsArray();
}

// Stops at the first broken condition and names it. `expected` is a noun phrase with its article,
// since it completes the sentence "the field x is not ...".
CheckResult CheckField(const Variant* value,
                       std::string_view key,
                       FieldTest test,
                       const char* expected) {
  // Returned unchanged on failure, so a null pointer or a non-map gives the same message here as
  // from IsValidMapEx. It also guards the dereferences below.
  CheckResult map_check = IsValidMapEx(value);
  if (!map_check.second)
    return map_check;
  // Asked before the kind, so that an absent key and a value of the wrong kind get different
  // messages. A key holding null counts as present and fails at the next step.
  if (!value->Has(key)) {
    return {"the field " + std::string(key) + " does not exist in the map",
            false};
  }
  if (!test(value->Get(key))) {
    return {"the field " + std::string(key) + " is not " + expected, false};
  }
  return {std::string(), true};
}

// The same conditions as CheckField without building a message. The && order matters: the pointer
// is tested before it is dereferenced, and the key is looked up only in a map. A condition added
// here belongs in CheckField too, or the two forms of a check will disagree.
bool FieldPasses(const Variant* value, std::string_view key, FieldTest test) {
  return value != nullptr && value->IsMap() && value->Has(key) &&
         test(value->Get(key));
}

}  // namespace

// The one check here that accepts a null pointer: an absent argument and a null value count as the
// same thing.
bool IsValidNull(const Variant* value) {
  return value == nullptr || value->IsNull();
}

bool IsValidString(const Variant* value) {
  return value != nullptr && value->IsString();
}

bool IsValidBoolean(const Variant* value) {
  return value != nullptr && value->IsBoolean();
}

bool IsValidMap(const Variant* value) {
  return value != nullptr && value->IsMap();
}

bool IsValidMap(const Variant& value) {
  return value.IsMap();
}

CheckResult IsValidMapEx(const Variant* value) {
  if (value == nullptr)
    return {"the value is null", false};
  if (!value->IsMap()) {
    // The type appears as the number of its enumerator, so reading the message requires the enum's
    // values.
    return {"the value is not a map, type: " +
                std::to_string(static_cast<int>(value->GetType())),
            false};
  }
  return {std::string(), true};
}

// The address of a reference is not null, so only the map test can fail on this path.
CheckResult IsValidMapEx(const Variant& value) {
  return IsValidMapEx(&value);
}

bool IsValidMapWithFieldStringValue(const Variant* value,
                                    std::string_view key) {
  return FieldPasses(value, key, IsStringField);
}
bool IsValidMapWithFieldStrValueNotEmpty(const Variant* value,
                                         std::string_view key) {
  return FieldPasses(value, key, IsNonEmptyStringField);
}
bool IsValidMapWithFieldIntegerValue(const Variant* value,
                                     std::string_view key) {
  return FieldPasses(value, key, IsIntegerField);
}
bool IsValidMapWithFieldBooleanValue(const Variant* value,
                                     std::string_view key) {
  return FieldPasses(value, key, IsBooleanField);
}
bool IsValidMapWithFieldDoubleValue(const Variant* value,
                                    std::string_view key) {
  return FieldPasses(value, key, IsDoubleField);
}
bool IsValidMapWithFieldPtrValue(const Variant* value, std::string_view key) {
  return FieldPasses(value, key, IsPtrField);
}
bool IsValidMapWithFieldArrayValue(const Variant* value, std::string_view key) {
  return FieldPasses(value, key, IsArrayField);
}

CheckResult IsValidMapWithFieldStringValueEx(const Variant* value,
                                             std::string_view key) {
  return CheckField(value, key, IsStringField, "a string");
}
CheckResult IsValidMapWithFieldStrValueNotEmptyEx(const Variant* value,
                                                  std::string_view key) {
  return CheckField(value, key, IsNonEmptyStringField, "a non-empty string");
}
CheckResult IsValidMapWithFieldIntegerValueEx(const Variant* value,
                                              std::string_view key) {
  return CheckField(value, key, IsIntegerField, "an integer");
}
CheckResult IsValidMapWithFieldBooleanValueEx(const Variant* value,
                                              std::string_view key) {
  return CheckField(value, key, IsBooleanField, "a boolean");
}
CheckResult IsValidMapWithFieldDoubleValueEx(const Variant* value,
                                             std::string_view key) {
  return CheckField(value, key, IsDoubleField, "a number");
}
CheckResult IsValidMapWithFieldPtrValueEx(const Variant* value,
                                          std::string_view key) {
  return CheckField(value, key, IsPtrField, "a pointer");
}
CheckResult IsValidMapWithFieldArrayValueEx(const Variant* value,
                                            std::string_view key) {
  return CheckField(value, key, IsArrayField, "an array");
}

// Unlike the other bool forms this one runs the explained check and drops the message, which keeps
// the comparison rules in one place.
bool IsValidMapWithFieldStringValueEqual(const Variant* value,
                                         std::string_view key,
                                         const char* expected) {
  return IsValidMapWithFieldStringValueEqualEx(value, key, expected).second;
}

CheckResult IsValidMapWithFieldStringValueEqualEx(const Variant* value,
                                                  std::string_view key,
                                                  const char* expected) {
  // The field comes first: when the field is broken and `expected` is null as well, the caller is
  // told about the field.
  CheckResult field = IsValidMapWithFieldStringValueEx(value, key);
  if (!field.second)
    return field;
  // Must precede the call below, which turns `expected` into a std::string; doing that from a null
  // pointer is undefined behaviour.
  if (expected == nullptr)
    return {"value is null pointer", false};
  // The field is known to be a string by now, so the "" default does not stand in for a missing
  // one. An empty field therefore equals an `expected` of "".
  return CheckValueEqual(value->GetString(key, ""), expected);
}

CheckResult CheckValueEqual(const std::string& actual,
                            const std::string& expected) {
  if (actual == expected)
    return {std::string(), true};
  // Both texts go into the message in full, without the masking that VariantToStringWithout
  // applies.
  return {"the value: " + actual + " is not equal to " + expected, false};
}

std::string VariantToStringWithout(const Variant* value,
                                   const std::set<std::string>& keys,
                                   bool styled) {
  if (value == nullptr)
    return "null";
  internal::TextOptions options;
  options.styled = styled;
  options.pointer_as_address = true;
  // The options hold the address of the caller's set, not a copy. That is enough because they are
  // used up before this function returns. An empty set masks nothing.
  options.masked_keys = &keys;
  std::string text;
  internal::WriteVariant(*value, options, &text);
  return text;
}

std::map<std::string, std::string> VariantToStdMap(const Variant& value) {
  // The result is ordered by key, whatever the order of the entries in the Variant.
  std::map<std::string, std::string> result;
  for (const VariantMapEntry& entry : value.AsMap()) {
    // emplace leaves an existing key alone, which is what makes the first of repeated keys win;
    // assigning through [] would keep the last. Strings bypass ToString and give their own text,
    // while 12 becomes "12" and null becomes "null".
    result.emplace(entry.first, entry.second.IsString()
                                    ? entry.second.AsStr()
                                    : entry.second.ToString());
  }
  return result;
}

std::map<std::string, std::string> VariantToStdMap(const Variant* value) {
  // Null gives the same empty result as a non-map, so callers cannot tell the two apart.
  if (value == nullptr)
    return {};
  return VariantToStdMap(*value);
}

}  // namespace base::variant
