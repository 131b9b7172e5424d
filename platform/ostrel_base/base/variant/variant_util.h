// Checks of Variant arguments and Variant text for log lines.
//
// The checks take a pointer (arguments may be absent) or a reference. A
// `...Ex` form also gives the reason of a failure, as {message, ok}; the
// message is empty when ok is true.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/variant/variant.h"

namespace base::variant {

using CheckResult = std::pair<std::string, bool>;

// Null pointer or null value.
bool IsValidNull(const Variant* value);
bool IsValidString(const Variant* value);
bool IsValidBoolean(const Variant* value);
bool IsValidMap(const Variant* value);
bool IsValidMap(const Variant& value);
CheckResult IsValidMapEx(const Variant* value);
CheckResult IsValidMapEx(const Variant& value);

// `value` is a map holding `key` with a value of the kind. An integer field
// is any of the four integer widths; a double field also accepts an integer
// (JSON writes 1.0 as 1), which GetDouble reads.
bool IsValidMapWithFieldStringValue(const Variant* value, std::string_view key);
bool IsValidMapWithFieldStrValueNotEmpty(const Variant* value,
                                         std::string_view key);
bool IsValidMapWithFieldIntegerValue(const Variant* value,
                                     std::string_view key);
bool IsValidMapWithFieldBooleanValue(const Variant* value,
                                     std::string_view key);
bool IsValidMapWithFieldDoubleValue(const Variant* value, std::string_view key);
bool IsValidMapWithFieldPtrValue(const Variant* value, std::string_view key);
bool IsValidMapWithFieldArrayValue(const Variant* value, std::string_view key);

CheckResult IsValidMapWithFieldStringValueEx(const Variant* value,
                                             std::string_view key);
CheckResult IsValidMapWithFieldStrValueNotEmptyEx(const Variant* value,
                                                  std::string_view key);
CheckResult IsValidMapWithFieldIntegerValueEx(const Variant* value,
                                              std::string_view key);
CheckResult IsValidMapWithFieldBooleanValueEx(const Variant* value,
                                              std::string_view key);
CheckResult IsValidMapWithFieldDoubleValueEx(const Variant* value,
                                             std::string_view key);
CheckResult IsValidMapWithFieldPtrValueEx(const Variant* value,
                                          std::string_view key);
CheckResult IsValidMapWithFieldArrayValueEx(const Variant* value,
                                            std::string_view key);

// `value` is a map whose string under `key` equals `expected` byte for byte.
// A null `expected` fails with "value is null pointer"; a different text
// with "the value: <actual> is not equal to <expected>".
bool IsValidMapWithFieldStringValueEqual(const Variant* value,
                                         std::string_view key,
                                         const char* expected);
CheckResult IsValidMapWithFieldStringValueEqualEx(const Variant* value,
                                                  std::string_view key,
                                                  const char* expected);
CheckResult CheckValueEqual(const std::string& actual,
                            const std::string& expected);

// The same checks on a reference.
inline bool IsValidMapWithFieldStringValue(const Variant& value,
                                           std::string_view key) {
  return IsValidMapWithFieldStringValue(&value, key);
}
inline bool IsValidMapWithFieldStrValueNotEmpty(const Variant& value,
                                                std::string_view key) {
  return IsValidMapWithFieldStrValueNotEmpty(&value, key);
}
inline bool IsValidMapWithFieldIntegerValue(const Variant& value,
                                            std::string_view key) {
  return IsValidMapWithFieldIntegerValue(&value, key);
}
inline bool IsValidMapWithFieldBooleanValue(const Variant& value,
                                            std::string_view key) {
  return IsValidMapWithFieldBooleanValue(&value, key);
}
inline bool IsValidMapWithFieldDoubleValue(const Variant& value,
                                           std::string_view key) {
  return IsValidMapWithFieldDoubleValue(&value, key);
}
inline bool IsValidMapWithFieldPtrValue(const Variant& value,
                                        std::string_view key) {
  return IsValidMapWithFieldPtrValue(&value, key);
}
inline bool IsValidMapWithFieldArrayValue(const Variant& value,
                                          std::string_view key) {
  return IsValidMapWithFieldArrayValue(&value, key);
}

// The value as compact JSON-like text (as Variant::ToString) with the value
// under every key in `keys`, at any depth, written as "***" instead. A null
// pointer gives "null". With `styled` the text is indented, one member per
// line.
std::string VariantToStringWithout(const Variant* value,
                                   const std::set<std::string>& keys,
                                   bool styled);

// A map as key -> text: a string value as its text, any other value in the
// form of Variant::ToString. Anything but a map gives an empty map; of
// repeated keys the first wins.
std::map<std::string, std::string> VariantToStdMap(const Variant& value);
std::map<std::string, std::string> VariantToStdMap(const Variant* value);

}  // namespace base::variant
