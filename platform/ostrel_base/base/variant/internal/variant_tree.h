// How the shared tree walks and the JSON reader reach a Variant's storage.
// Private to the variant and JSON code. Text and containers are made with
// base::json::internal::NewNode and freed with DeleteNode, so that a reader
// can take them from its document's arena.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/internal/node_memory.h"
#include "base/variant/variant.h"

namespace base::variant {

struct VariantTreeTraits {
  using Value = Variant;
  using Array = VariantArray;
  using Map = VariantMap;
  using NodeArena = json::internal::NodeArena;

  static bool IsText(const Variant& v) { return v.type_ == kVariantTypeString; }
  static size_t TextLength(const Variant& v) { return v.str_->size(); }
  static VariantArray* ArrayOf(const Variant& v) {
    return v.type_ == kVariantTypeArray ? v.array_ : nullptr;
  }
  static VariantMap* MapOf(const Variant& v) {
    return v.type_ == kVariantTypeMap ? v.map_ : nullptr;
  }
  static void FreeText(Variant& v, json::internal::NodeFreeBatch& batch) {
    batch.Delete(v.str_);
  }
  static void CopyText(const Variant& from, Variant& to) {
    MakeString(to, *from.str_, nullptr);
  }
  // A container moved in from outside may carry any memory resource.
  static bool HasNodeStorage(const VariantArray& array) {
    return array.get_allocator().resource() ==
           json::internal::ContainerStorageResource();
  }
  static bool HasNodeStorage(const VariantMap& map) {
    return map.get_allocator().resource() ==
           json::internal::ContainerStorageResource();
  }
  // Any container of a Variant can be changed through a reference to its
  // elements, so none is sealed.
  static bool FreeSealed(const Variant&, json::internal::NodeFreeBatch&) {
    return false;
  }
  static VariantArray* AdoptNewArray(Variant& v, size_t size) {
    v.array_ = json::internal::NewNode<VariantArray>(nullptr, size);
    v.type_ = kVariantTypeArray;
    return v.array_;
  }
  static VariantMap* AdoptNewMap(Variant& v) { return &MakeObject(v, nullptr); }
  static void CopyScalar(const Variant& from, Variant& to) {
    to.u64_ = from.u64_;
    to.type_ = from.type_;
  }
  static void ForgetStorage(Variant& v) { v.type_ = kVariantTypeNull; }

  // Makes `v` (null, owning nothing) an empty array / map or a string, with
  // its storage from `arena` (null: the heap).
  // A container read from a document keeps its elements in the document's
  // arena too.
  static VariantArray& MakeArray(Variant& v, NodeArena* arena) {
    v.array_ = arena ? json::internal::NewNode<VariantArray>(
                           arena, json::internal::ContainerStorageResource())
                     : json::internal::NewNode<VariantArray>(nullptr);
    v.type_ = kVariantTypeArray;
    return *v.array_;
  }
  static VariantMap& MakeObject(Variant& v, NodeArena* arena) {
    v.map_ = arena ? json::internal::NewNode<VariantMap>(
                         arena, json::internal::ContainerStorageResource())
                   : json::internal::NewNode<VariantMap>(nullptr);
    v.type_ = kVariantTypeMap;
    return *v.map_;
  }
  static void AdoptMap(Variant& v, VariantMap&& entries, NodeArena* arena) {
    v.map_ = json::internal::NewNode<VariantMap>(arena, std::move(entries));
    v.type_ = kVariantTypeMap;
  }
  template <class Text>
  static void MakeString(Variant& v, Text&& text, NodeArena* arena) {
    v.str_ =
        json::internal::NewNode<std::string>(arena, std::forward<Text>(text));
    v.type_ = kVariantTypeString;
  }
  static void SetInt64(Variant& v, int64_t number) {
    v.i64_ = number;
    v.type_ = kVariantTypeInt64;
  }
  static void SetUint64(Variant& v, uint64_t number) {
    v.u64_ = number;
    v.type_ = kVariantTypeUint64;
  }
  static void SetDouble(Variant& v, double number) {
    v.d_ = number;
    v.type_ = kVariantTypeDouble;
  }
  static void SetBool(Variant& v, bool flag) {
    v.b_ = flag;
    v.type_ = kVariantTypeBoolean;
  }
};

}  // namespace base::variant
