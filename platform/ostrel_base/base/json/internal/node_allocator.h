// The allocator of the element storage of JsonValue's arrays and objects:
// while a document is read on this thread the storage comes from its arena,
// like the rest of its parts; otherwise from the heap. Either way it is
// freed where it came from, so containers move freely between values.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <type_traits>

namespace base::json::internal {

void* AllocateContainerStorage(size_t bytes);
void FreeContainerStorage(void* block) noexcept;

template <class T>
class NodeAllocator {
 public:
  using value_type = T;
  using is_always_equal = std::true_type;

  NodeAllocator() noexcept = default;
  template <class U>
  NodeAllocator(const NodeAllocator<U>&) noexcept {}

  T* allocate(size_t count) {
    static_assert(alignof(T) <= alignof(std::max_align_t));
    if (count > std::numeric_limits<size_t>::max() / sizeof(T))
      throw std::bad_array_new_length();
    return static_cast<T*>(AllocateContainerStorage(count * sizeof(T)));
  }
  void deallocate(T* block, size_t) noexcept { FreeContainerStorage(block); }

  template <class U>
  bool operator==(const NodeAllocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const NodeAllocator<U>&) const noexcept {
    return false;
  }
};

}  // namespace base::json::internal
