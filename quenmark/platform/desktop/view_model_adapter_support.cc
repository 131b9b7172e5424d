/*
 * Looks up names in IDL tables by index and converts between JSON values and the C++ types of view
 * model fields. The numeric ReadValue overloads accept a JSON number or the same number as decimal
 * text. A value that does not fit makes them return false with the output untouched, so a caller
 * can tell a refused field from a zero. Text goes through IsDecimalText before a strto function
 * sees it, which keeps out the looser forms those functions would accept.
 */
#include "quenmark/platform/desktop/view_model_adapter_support.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace tv {

using base::json::JsonValue;

// The index alone does not settle it: a row whose view_model_name lacks "viewmodel", in whatever
// letter case, is passed over, and a later row with the same index can still answer. The result is
// empty when no row fits both.
std::string StructNameByActionId(const std::vector<IdlActionInfo>& actions,
                                 int32_t action_id) {
  for (const IdlActionInfo& row : actions) {
    if (row.action_index != action_id)
      continue;
    std::string lower = row.view_model_name;
    // tolower is defined for unsigned char values and EOF; a plain char may be negative, hence the
    // inner cast.
    for (char& c : lower)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("viewmodel") != std::string::npos)
      return row.struct_name;
  }
  return std::string();
}

// The first row with the index wins. A miss is logged and gives an empty string, where
// StructNameByActionId stays silent.
std::string ValueNameByStateId(const std::vector<IdlStateInfo>& states,
                               int32_t state_id) {
  for (const IdlStateInfo& row : states) {
    if (row.state_index == state_id)
      return row.value_name;
  }
  IDL_LOG(1) << "can not find value_name, please check idl,state_id:"
             << state_id;
  return std::string();
}

namespace vm_json {

namespace {

// A number given as a JSON string is the whole text: an optional sign
// ("-" only where the field is signed), decimal digits and, for a real
// number, a fraction and an exponent. White space, trailing letters ("2x"),
// a fraction in an integer field ("3.9") and strtod's other forms ("inf",
// "nan", hexadecimal) are no number, and the field is refused rather than
// read as part of what was sent.
bool IsDecimalText(const std::string& text, bool negative_ok, bool real) {
  size_t i = 0;
  const size_t n = text.size();
  // Steps over a run of digits and returns its length, so that callers can insist on at least one.
  auto digits = [&] {
    const size_t from = i;
    while (i < n && std::isdigit(static_cast<unsigned char>(text[i])))
      ++i;
    return i - from;
  };
  if (i < n && (text[i] == '+' || (negative_ok && text[i] == '-')))
    ++i;
  // Digits before and after the point count together: for a real number "5." and ".5" pass with
  // one digit each, while "." and "-" fail with none.
  size_t count = digits();
  if (real && i < n && text[i] == '.') {
    ++i;
    count += digits();
  }
  if (count == 0)
    return false;
  // The exponent needs digits of its own: "1e5" passes, "1e" and "1e+" do not.
  if (real && i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-'))
      ++i;
    if (digits() == 0)
      return false;
  }
  // Whatever is left over refuses the text: "12 " stops at i = 2 with n = 3. A NUL inside the
  // string is left over too, so strto functions, which stop at one, get to read the whole text.
  return i == n;
}

bool ParseSigned(const std::string& text, int64_t& out) {
  if (!IsDecimalText(text, true, false))
    return false;
  // Overflow shows in errno, which strtoll does not reset on success, so it is cleared first.
  // "9223372036854775808", one past the largest value, is then refused instead of clamped.
  errno = 0;
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE)
    return false;
  out = value;
  return true;
}

// No minus sign: "-1" is no unsigned number (strtoull would wrap it round).
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t& out) {
  if (!IsDecimalText(text, false, false))
    return false;
  errno = 0;
  unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  // For a 32-bit field "4294967296" parses but exceeds max. With max at the top of 64 bits the
  // comparison cannot fail, and ERANGE alone catches the overflow.
  if (errno == ERANGE || value > max)
    return false;
  out = static_cast<uint64_t>(value);
  return true;
}

// The 64 bits of a JSON integer, signed or unsigned.
uint64_t IntegerBits(const JsonValue& value) {
  // Read by the type the value is kept as, so a number above the signed range keeps its bits; a
  // signed -1 becomes 18446744073709551615.
  return value.GetType() == base::json::kJsonUnsigned
             ? value.AsUInt64()
             : static_cast<uint64_t>(value.AsInteger());
}

// A JSON integer below 0 or above `max`.
bool IntegerOutOfRange(const JsonValue& value, uint64_t max) {
  // The sign is tested before the cast, which would turn -1 into the largest 64-bit value.
  if (value.GetType() == base::json::kJsonInteger)
    return value.AsInteger() < 0 ||
           static_cast<uint64_t>(value.AsInteger()) > max;
  return value.AsUInt64() > max;
}

}  // namespace

bool ReadValue(const JsonValue& value, std::string& out) {
  if (!value.IsString())
    return false;
  out = value.AsString();
  return true;
}

// No text or number stands for a boolean: "true" as a string and 1 are both refused.
bool ReadValue(const JsonValue& value, bool& out) {
  if (!value.IsBoolean())
    return false;
  out = value.AsBoolean();
  return true;
}

bool ReadValue(const JsonValue& value, int32_t& out) {
  if (value.IsString()) {
    int64_t number = 0;
    // Parsed in 64 bits and compared before the cast, so "2147483648" is seen as too large and not
    // wrapped to a negative.
    if (!ParseSigned(value.AsString(), number) ||
        number < std::numeric_limits<int32_t>::min() ||
        number > std::numeric_limits<int32_t>::max())
      return false;
    out = static_cast<int32_t>(number);
    return true;
  }
  // A JSON integer out of the field's range is refused, not cut to its low
  // 32 bits.
  if (value.GetType() != base::json::kJsonInteger ||
      value.AsInteger() < std::numeric_limits<int32_t>::min() ||
      value.AsInteger() > std::numeric_limits<int32_t>::max())
    return false;
  out = static_cast<int32_t>(value.AsInteger());
  return true;
}

bool ReadValue(const JsonValue& value, uint32_t& out) {
  if (value.IsString()) {
    uint64_t number = 0;
    if (!ParseUnsigned(value.AsString(), std::numeric_limits<uint32_t>::max(),
                       number))
      return false;
    out = static_cast<uint32_t>(number);
    return true;
  }
  // IsInteger has to come first, because IntegerOutOfRange reads anything that is not kJsonInteger
  // as unsigned.
  if (!value.IsInteger() ||
      IntegerOutOfRange(value, std::numeric_limits<uint32_t>::max()))
    return false;
  out = static_cast<uint32_t>(value.AsUInt64());
  return true;
}

bool ReadValue(const JsonValue& value, int64_t& out) {
  if (value.IsString())
    return ParseSigned(value.AsString(), out);
  // An unsigned integer above the signed range does not fit.
  if (value.GetType() != base::json::kJsonInteger)
    return false;
  out = value.AsInteger();
  return true;
}

bool ReadValue(const JsonValue& value, uint64_t& out) {
  if (value.IsString())
    return ParseUnsigned(value.AsString(), std::numeric_limits<uint64_t>::max(),
                         out);
  if (!value.IsInteger())
    return false;
  // A value kept as signed is accepted from 0 up, so 5 reads the same whichever integer type holds
  // it.
  if (value.GetType() == base::json::kJsonInteger && value.AsInteger() < 0)
    return false;
  out = value.AsUInt64();
  return true;
}

bool ReadValue(const JsonValue& value, double& out) {
  if (value.IsString()) {
    const std::string text = value.AsString();
    if (!IsDecimalText(text, true, true))
      return false;
    errno = 0;
    double number = std::strtod(text.c_str(), nullptr);
    // strtod may set ERANGE for underflow as well, so an infinite result is required too: "1e999"
    // is refused, "1e-999" is taken as a value at or near zero.
    if (errno == ERANGE && (number == HUGE_VAL || number == -HUGE_VAL))
      return false;
    out = number;
    return true;
  }
  if (!value.IsReal() && !value.IsInteger())
    return false;
  out = value.AsReal();
  return true;
}

bool ReadValue(const JsonValue& value, float& out) {
  double number = 0;
  if (!ReadValue(value, number))
    return false;
  out = static_cast<float>(number);
  return true;
}

// The two forms differ in range: text must be an unsigned 32-bit number, so "-1" is refused, while
// a JSON integer is taken with all its 64 bits and -1 stays -1.
bool ReadEnumValue(const JsonValue& value, int64_t& out) {
  if (value.IsString()) {
    uint64_t number = 0;
    if (!ParseUnsigned(value.AsString(), std::numeric_limits<uint32_t>::max(),
                       number))
      return false;
    out = static_cast<int64_t>(number);
    return true;
  }
  if (!value.IsInteger())
    return false;
  out = static_cast<int64_t>(IntegerBits(value));
  return true;
}

// Order and duplicates are kept, and an empty list gives an empty array.
JsonValue EnumListToJson(const std::vector<int64_t>& values) {
  JsonValue array(base::json::kJsonArray);
  for (int64_t value : values)
    array.AddaJsonObject(EnumMemberToJson(value));
  return array;
}

JsonValue StringMapToJson(
    const std::unordered_map<std::string, std::string>& values) {
  JsonValue object(base::json::kJsonObject);
  for (const auto& [key, value] : values)
    object.SetJsonObject(key, JsonValue(value));
  return object;
}

// Anything but an object leaves `out` alone; an object replaces its whole content. Members that
// are not strings are skipped without failing the read: {"a":"x","b":3} returns true with just "a"
// in the map.
bool ReadValue(const JsonValue& value,
               std::unordered_map<std::string, std::string>& out) {
  if (!value.IsObject())
    return false;
  out.clear();
  for (const auto& member : value) {
    if (member.second.IsString())
      out.emplace(member.first, member.second.AsString());
  }
  return true;
}

void LogKeyError(std::string_view key) {
  IDL_LOG(1) << "parser json key error,key name:" << key;
}

JsonValue ParseActionText(const std::string& text) {
  JsonValue value;
  if (value.ParseFromJson(text, text.size(), 2, true) !=
      base::json::kJsonParseOk) {
    IDL_LOG(1) << "json parser failed";
    // A fresh value is returned, so nothing a broken-off parse may have put into `value` reaches
    // the caller.
    return JsonValue();
  }
  IDL_LOG(6) << "json parser success";
  return value;
}

void LogRecordError(std::string_view full_name) {
  IDL_LOG(1) << "parser json to " << full_name << " error";
}

}  // namespace vm_json

}  // namespace tv
