// Conversions between JSON (text or JsonValue) and Variant.
//
// JSON objects become maps in the same key order, arrays arrays, integers
// 64-bit integers (unsigned above INT64_MAX), other numbers doubles. Going
// back, the four integer widths become JSON integers, a pointer becomes null
// and a non-finite double null. Values nested deeper than kJsonMaxDepth are
// converted and written as null. Text is read by the rules of
// base/json/json_value.h.
//
// The text and containers of a document read into a Variant share a few
// large blocks of memory: a part moved out of it and kept after the rest is
// freed keeps those blocks until it is freed too (copy a small part out of a
// large document that is kept for long).
#pragma once

#include <string>
#include <string_view>

#include "base/json/json_value.h"
#include "base/variant/variant.h"

namespace base::json {

variant::Variant JsonToVariant(const JsonValue& value);
JsonValue VariantToJson(const variant::Variant& value);

// The Variant of the JSON `text`; a null Variant when the text is not valid
// JSON (or a null pointer). The second form tells the two apart: false, and
// `out` null, when the text is not valid JSON.
variant::Variant JsonStrToVariant(std::string_view text);
variant::Variant JsonStrToVariant(const char* text);
bool JsonStrToVariant(std::string_view text, variant::Variant& out);
// As the first; a string with spare capacity is read without a copy.
variant::Variant JsonStrToVariant(const std::string& text);

// Compact JSON text (no white space).
std::string VariantToJsonStr(const variant::Variant& value);

}  // namespace base::json
