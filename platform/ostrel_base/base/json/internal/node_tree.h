// Tree walks shared by the dynamic value types (Variant, JsonValue). Both
// free and copy nested values without recursion, so however deep a hostile
// document nests, the stack stays flat.
//
// `Traits` describes a value type whose text, array and map live behind
// owning pointers:
//   using Value; using Array;  // Array: a vector of Value
//   using Map;                  // Map: a vector of pair<std::string, Value>
//   static bool IsText(const Value&);
//   static size_t TextLength(const Value&);    // text only
//   static Array* ArrayOf(const Value&);       // null unless an array
//   static Map* MapOf(const Value&);           // null unless a map
//   static void FreeText(Value&, NodeFreeBatch&);  // text only; the value
//                                                   // still points at it
//   static void CopyText(const Value& from, Value& to);  // `to` null
//   static void DeleteArray(Array*, NodeFreeBatch&);
//   static void DeleteMap(Map*, NodeFreeBatch&);
//   static Array* AdoptNewArray(Value&, size_t size);  // `size` nulls
//   static Map* AdoptNewMap(Value&);
//   static void CopyScalar(const Value& from, Value& to);  // also takes
//                                       // storage, with ForgetStorage(from)
//   static void ForgetStorage(Value&);  // null, without freeing anything
#pragma once

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#include "base/json/internal/node_memory.h"

namespace base::json::internal {

template <class Traits>
bool HasChildren(const typename Traits::Value& value) {
  if (const auto* array = Traits::ArrayOf(value))
    return !array->empty();
  const auto* map = Traits::MapOf(value);
  return map && !map->empty();
}

// Frees the storage of `root` and leaves it null. Children that have
// children of their own move to `pending` before their parent is freed, so
// freeing a container only ever frees leaves; the leaves are freed here too,
// so that the whole tree's parts go back through one batch.
template <class Traits>
void ReleaseTree(typename Traits::Value& root) noexcept {
  using Value = typename Traits::Value;
  NodeFreeBatch batch;
  const FreeingThrough containers(&batch);
  if (Traits::IsText(root)) {
    Traits::FreeText(root, batch);
    Traits::ForgetStorage(root);
    return;
  }
  // Most trees are shallow: their pending containers fit on the stack.
  // The slots are raw storage, a value living in each slot in use only, so
  // that freeing a small tree pays nothing for the slots it does not use.
  constexpr size_t kLocalPending = 16;
  alignas(Value) unsigned char local_bytes[kLocalPending * sizeof(Value)];
  auto local = [&local_bytes](size_t index) {
    return std::launder(
        reinterpret_cast<Value*>(local_bytes + index * sizeof(Value)));
  };
  size_t local_count = 0;
  std::vector<Value> more;
  // Moves the storage of `from` (a container) into `to` (null) without
  // the checks of a move assignment.
  auto take = [](Value& from, Value& to) {
    Traits::CopyScalar(from, to);
    Traits::ForgetStorage(from);
  };
  auto free_child = [&](Value& child) {
    if (HasChildren<Traits>(child)) {
      if (local_count < kLocalPending) {
        take(child, *::new (local_bytes + local_count * sizeof(Value)) Value());
        ++local_count;
      } else {
        more.push_back(std::move(child));
      }
      return;
    }
    if (Traits::IsText(child)) {
      Traits::FreeText(child, batch);
    } else if (auto* array = Traits::ArrayOf(child)) {
      Traits::DeleteArray(array, batch);
    } else if (auto* map = Traits::MapOf(child)) {
      Traits::DeleteMap(map, batch);
    } else {
      return;
    }
    Traits::ForgetStorage(child);
  };
  Value current(std::move(root));
  for (;;) {
    if (auto* array = Traits::ArrayOf(current)) {
      for (Value& child : *array)
        free_child(child);
      Traits::DeleteArray(array, batch);
    } else if (auto* map = Traits::MapOf(current)) {
      for (auto& entry : *map)
        free_child(entry.second);
      Traits::DeleteMap(map, batch);
    }
    Traits::ForgetStorage(current);
    if (!more.empty()) {
      take(more.back(), current);
      more.pop_back();
    } else if (local_count > 0) {
      Value* const slot = local(--local_count);
      take(*slot, current);
      slot->~Value();
    } else {
      break;
    }
  }
}

// Makes `to` (null) a deep copy of `from`. Containers are sized before their
// children are copied, so the targets in `pending` stay put.
template <class Traits>
void CopyTree(const typename Traits::Value& from, typename Traits::Value& to) {
  using Value = typename Traits::Value;
  struct Step {
    const Value* from;
    Value* to;
  };
  std::vector<Step> pending;
  auto copy_one = [&pending](const Value& source, Value& target) {
    if (Traits::IsText(source)) {
      Traits::CopyText(source, target);
    } else if (Traits::ArrayOf(source) || Traits::MapOf(source)) {
      pending.push_back({&source, &target});
    } else {
      Traits::CopyScalar(source, target);
    }
  };
  copy_one(from, to);
  while (!pending.empty()) {
    const Step step = pending.back();
    pending.pop_back();
    if (const auto* array = Traits::ArrayOf(*step.from)) {
      auto* copy = Traits::AdoptNewArray(*step.to, array->size());
      for (size_t i = 0; i < array->size(); ++i)
        copy_one((*array)[i], (*copy)[i]);
    } else {
      const auto* map = Traits::MapOf(*step.from);
      auto* copy = Traits::AdoptNewMap(*step.to);
      copy->reserve(map->size());
      for (const auto& entry : *map)
        copy_one(entry.second, copy->emplace_back(entry.first, Value()).second);
    }
  }
}

}  // namespace base::json::internal
