// Variant values as text for log lines, with the values of personal fields
// (names, phone numbers, e-mail addresses, passwords ...) kept out.
//
// The names match helpers of base::variant, which argument-dependent lookup
// also finds: call these as kevda::VariantToString(...).
#pragma once

#include <map>
#include <memory_resource>
#include <set>
#include <string>
#include <vector>

#include "base/variant/variant.h"

namespace kevda {

using Variant = base::variant::Variant;

// One shared null value, for callers that must return a reference.
const Variant& GetEmptyVariant();

// "null" for a null pointer; personal fields are masked at any depth.
std::string VariantToString(const Variant* value);

// As VariantToString, masking `keys` as well; `styled` indents the text.
std::string VariantToStringWithout(const Variant* value,
                                   const std::set<std::string>& keys,
                                   bool styled);

// "array.len:<n> => [\n" then " <i>: <element>" for each element, then "]\n".
std::string VariantArrayToString(
    const std::vector<Variant, std::pmr::polymorphic_allocator<Variant>>&
        items);

// A map-shaped value as key -> text of the value; anything else is empty.
std::map<std::string, std::string> VariantToStdMap(const Variant& value);

}  // namespace kevda
