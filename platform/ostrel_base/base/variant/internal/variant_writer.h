// The one writer of Variant text: JSON for the wire (VariantToJsonStr) and
// the log text (Variant::ToString, VariantToStringWithout).
#pragma once

#include <set>
#include <string>

namespace base::variant {
class Variant;
}

namespace base::variant::internal {

struct TextOptions {
  // Indented, one member per line.
  bool styled = false;
  // A pointer shows as its address in quotes; otherwise as null (addresses
  // mean nothing outside the process).
  bool pointer_as_address = false;
  // Values under these keys, at any depth, are written as "***".
  const std::set<std::string>* masked_keys = nullptr;
};

// Appends `value` as JSON text. Containers nested deeper than the JSON depth
// limit are written as null, so the text always reads back.
void WriteVariant(const Variant& value,
                  const TextOptions& options,
                  std::string* out);

}  // namespace base::variant::internal
