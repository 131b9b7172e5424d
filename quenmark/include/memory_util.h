// Lifetimes of what crosses the exported C interface: the caller's callback
// context (ArcDescriptor), the library's shared holder of it (ArcEntity), and
// the keep-alive of texts handed to C callbacks (RetainUntilNextLoop).
#pragma once

#include <memory>
#include <utility>

namespace tv {

// The caller's callback context. Made by KEVDACreateArcDescriptor; once given
// to an export that takes one, it belongs to the library, which calls
// `release(ctx)` (when set) and frees the record exactly once, on whatever
// thread drops the last holder.
struct ArcDescriptor {
  void* reserved = nullptr;
  void* ctx = nullptr;
  void (*release)(void* ctx) = nullptr;
};

// The library's holder of one descriptor; copies travel inside every
// callback made from it. Empty for a null descriptor.
using ArcEntity = std::shared_ptr<ArcDescriptor>;

// Takes ownership of `descriptor` (may be null).
ArcEntity MakeArcEntity(ArcDescriptor* descriptor);

namespace internal {
// Keeps `holder` alive until the calling thread's looper has run one more
// task. A thread without a running looper keeps it until its next retention
// (or its end), so a text handed out there stays readable at least until the
// same thread asks for another.
void RetainHolderUntilNextLoop(std::shared_ptr<void> holder);
}  // namespace internal

// Moves `value` into a shared holder that lives at least until the calling
// thread's looper has run its next task, and returns the holder.
template <typename T>
std::shared_ptr<T> RetainUntilNextLoop(T& value) {
  auto holder = std::make_shared<T>(std::move(value));
  internal::RetainHolderUntilNextLoop(holder);
  return holder;
}

}  // namespace tv
