// How the shared tree walks reach a Variant's storage. Private to the
// variant and JSON code.
#pragma once

#include <string>

#include "base/variant/variant.h"

namespace base::variant {

struct VariantTreeTraits {
  using Value = Variant;
  using Array = VariantArray;
  using Map = VariantMap;
  static std::string* String(const Variant& v) {
    return v.type_ == kVariantTypeString ? v.str_ : nullptr;
  }
  static VariantArray* ArrayOf(const Variant& v) {
    return v.type_ == kVariantTypeArray ? v.array_ : nullptr;
  }
  static VariantMap* MapOf(const Variant& v) {
    return v.type_ == kVariantTypeMap ? v.map_ : nullptr;
  }
  static void AdoptString(Variant& v, std::string* text) {
    v.str_ = text;
    v.type_ = kVariantTypeString;
  }
  static void AdoptArray(Variant& v, VariantArray* array) {
    v.array_ = array;
    v.type_ = kVariantTypeArray;
  }
  static void AdoptMap(Variant& v, VariantMap* map) {
    v.map_ = map;
    v.type_ = kVariantTypeMap;
  }
  static void CopyScalar(const Variant& from, Variant& to) {
    to.u64_ = from.u64_;
    to.type_ = from.type_;
  }
  static void ForgetStorage(Variant& v) { v.type_ = kVariantTypeNull; }
};

}  // namespace base::variant
