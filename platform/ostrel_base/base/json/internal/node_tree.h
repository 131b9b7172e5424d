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
//   static bool HasNodeStorage(const Array&);  // the elements' storage
//   static bool HasNodeStorage(const Map&);    // is a node (see FreeEmptied)
//   static bool FreeSealed(const Value&, NodeFreeBatch&);  // a sealed
//                                       // container, at once (SealNode)
//   static Array* AdoptNewArray(Value&, size_t size);  // `size` nulls
//   static Map* AdoptNewMap(Value&);
//   static void CopyScalar(const Value& from, Value& to);  // also takes
//                                       // storage, with ForgetStorage(from)
//   static void ForgetStorage(Value&);  // null, without freeing anything
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/internal/node_memory.h"

namespace base::json::internal {

// Frees a container whose values are all null by now (freed, or moved into
// PendingContainers). When its element storage is a node, the container's
// destructor would only visit null values and free that storage on its own,
// past the batch: the keys are destroyed here and the storage and the
// container are counted off with the rest of the tree instead.
template <class Traits, class Container>
void FreeEmptied(Container* container, NodeFreeBatch& batch) noexcept {
  if (!Traits::HasNodeStorage(*container)) {
    batch.Delete(container);
    return;
  }
  if constexpr (std::is_same_v<Container, typename Traits::Map>) {
    for (auto& entry : *container)
      std::destroy_at(&entry.first);
  }
  if (container->capacity() != 0)
    batch.Free(container->data());
  batch.Free(container);
}

template <class Traits>
bool HasChildren(const typename Traits::Value& value) {
  if (const auto* array = Traits::ArrayOf(value))
    return !array->empty();
  const auto* map = Traits::MapOf(value);
  return map && !map->empty();
}

// The containers that ReleaseTree has yet to free. Most trees are shallow:
// their pending containers fit on the stack. The slots are raw storage, a
// value living in each slot in use only, so that freeing a small tree pays
// nothing for the slots it does not use.
template <class Traits>
class PendingContainers {
 public:
  using Value = typename Traits::Value;

  PendingContainers() = default;
  PendingContainers(const PendingContainers&) = delete;
  PendingContainers& operator=(const PendingContainers&) = delete;

  // Frees `child` now if it is a leaf, or keeps it for later. Inline in the
  // loops over a container: most children are scalars or text, and a call
  // per child costs as much as freeing one.
  [[gnu::always_inline]] void FreeChild(Value& child, NodeFreeBatch& batch) {
    if (HasChildren<Traits>(child)) {
      if (Traits::FreeSealed(child, batch)) {
        Traits::ForgetStorage(child);
        return;
      }
      if (local_count_ < kLocal) {
        Take(child,
             *::new (local_bytes_ + local_count_ * sizeof(Value)) Value());
        ++local_count_;
      } else {
        more_.push_back(std::move(child));
      }
      return;
    }
    if (Traits::IsText(child)) {
      Traits::FreeText(child, batch);
    } else if (auto* array = Traits::ArrayOf(child)) {
      FreeEmptied<Traits>(array, batch);
    } else if (auto* map = Traits::MapOf(child)) {
      FreeEmptied<Traits>(map, batch);
    } else {
      return;
    }
    Traits::ForgetStorage(child);
  }

  // Moves the next pending container into `current` (null); false when none
  // is left.
  bool Next(Value& current) {
    if (!more_.empty()) {
      Take(more_.back(), current);
      more_.pop_back();
      return true;
    }
    if (local_count_ == 0)
      return false;
    Value* const slot = std::launder(reinterpret_cast<Value*>(
        local_bytes_ + --local_count_ * sizeof(Value)));
    Take(*slot, current);
    slot->~Value();
    return true;
  }

 private:
  static constexpr size_t kLocal = 16;

  // Moves the storage of `from` (a container) into `to` (null) without
  // the checks of a move assignment.
  static void Take(Value& from, Value& to) {
    Traits::CopyScalar(from, to);
    Traits::ForgetStorage(from);
  }

  alignas(Value) unsigned char local_bytes_[kLocal * sizeof(Value)];
  size_t local_count_ = 0;
  std::vector<Value> more_;
};

// Frees the storage of `root` and leaves it null. Children that have
// children of their own wait in PendingContainers until their parent is
// freed, so freeing a container only ever frees leaves; the leaves are freed
// here too, so that the whole tree's parts go back through one batch.
template <class Traits>
void ReleaseTree(typename Traits::Value& root) noexcept {
  using Value = typename Traits::Value;
  NodeFreeBatch batch;
  if (Traits::IsText(root)) {
    Traits::FreeText(root, batch);
    Traits::ForgetStorage(root);
    return;
  }
  if (Traits::FreeSealed(root, batch)) {
    Traits::ForgetStorage(root);
    return;
  }
  PendingContainers<Traits> pending;
  Value current(std::move(root));
  do {
    if (auto* array = Traits::ArrayOf(current)) {
      for (Value& child : *array)
        pending.FreeChild(child, batch);
      FreeEmptied<Traits>(array, batch);
    } else if (auto* map = Traits::MapOf(current)) {
      for (auto& entry : *map)
        pending.FreeChild(entry.second, batch);
      FreeEmptied<Traits>(map, batch);
    }
    Traits::ForgetStorage(current);
  } while (pending.Next(current));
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
