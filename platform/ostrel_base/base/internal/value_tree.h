// Tree walks shared by the dynamic value types (Variant, JsonValue). Both
// free and copy nested values without recursion, so however deep a hostile
// document nests, the stack stays flat.
//
// `Traits` describes a value type whose text, array and map live behind
// owning pointers:
//   using Value; using Array;  // Array: a vector of Value
//   using Map;                  // Map: a vector of pair<std::string, Value>
//   static std::string* String(const Value&);  // null unless text
//   static Array* ArrayOf(const Value&);       // null unless an array
//   static Map* MapOf(const Value&);           // null unless a map
//   static void AdoptString(Value&, std::string*);
//   static void AdoptArray(Value&, Array*);
//   static void AdoptMap(Value&, Map*);
//   static void CopyScalar(const Value& from, Value& to);
//   static void ForgetStorage(Value&);  // null, without freeing anything
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace base::internal {

template <class Traits>
bool HasChildren(const typename Traits::Value& value) {
  if (const auto* array = Traits::ArrayOf(value))
    return !array->empty();
  const auto* map = Traits::MapOf(value);
  return map && !map->empty();
}

// Frees the storage of `root` and leaves it null. Children that have
// children of their own move to `pending` before their parent is freed, so
// freeing a container only ever frees leaves.
template <class Traits>
void ReleaseTree(typename Traits::Value& root) noexcept {
  using Value = typename Traits::Value;
  if (std::string* text = Traits::String(root)) {
    delete text;
    Traits::ForgetStorage(root);
    return;
  }
  std::vector<Value> pending;
  Value current(std::move(root));
  for (;;) {
    if (auto* array = Traits::ArrayOf(current)) {
      for (Value& child : *array) {
        if (HasChildren<Traits>(child))
          pending.push_back(std::move(child));
      }
      delete array;
    } else if (auto* map = Traits::MapOf(current)) {
      for (auto& entry : *map) {
        if (HasChildren<Traits>(entry.second))
          pending.push_back(std::move(entry.second));
      }
      delete map;
    }
    Traits::ForgetStorage(current);
    if (pending.empty())
      break;
    current = std::move(pending.back());
    pending.pop_back();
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
    if (const std::string* text = Traits::String(source)) {
      Traits::AdoptString(target, new std::string(*text));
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
      auto* copy = new typename Traits::Array(array->size());
      Traits::AdoptArray(*step.to, copy);
      for (size_t i = 0; i < array->size(); ++i)
        copy_one((*array)[i], (*copy)[i]);
    } else {
      const auto* map = Traits::MapOf(*step.from);
      auto* copy = new typename Traits::Map();
      Traits::AdoptMap(*step.to, copy);
      copy->reserve(map->size());
      for (const auto& entry : *map)
        copy_one(entry.second, copy->emplace_back(entry.first, Value()).second);
    }
  }
}

}  // namespace base::internal
