// Process-wide objects whose end the base library decides.
//
// A library keeps each of its singletons in a cell of its own (often a
// ScopeSingletonContext: the instance pointer and a spin flag) and registers
// the cell with a release function. The base library calls the release
// functions once each, newest first, when its singleton scope ends: at
// process exit (or when the library is unloaded), or earlier through
// DestroyScopeSingletons.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace base {

// The usual cell: the instance and a spin flag (0 free, 1 held) that guards
// its creation and release.
struct ScopeSingletonContext {
  void* instance = nullptr;
  std::atomic<int32_t> flag{0};
};

using ScopeSingletonReleaseFunction = void (*)(void* cell);

void RegisterScopeSingleton(void* cell, ScopeSingletonReleaseFunction release);

namespace internal {
void RegisterScopeSingletonRelease(std::function<void()> release);
}  // namespace internal

// The same for a release function that takes its cell's own type.
template <typename Cell>
void RegisterScopeSingleton(Cell* cell, void (*release)(Cell*)) {
  internal::RegisterScopeSingletonRelease([cell, release] { release(cell); });
}

// Runs every registered release function not run yet, newest first. Release
// functions registered meanwhile run in the same pass.
void DestroyScopeSingletons();

// Makes a singleton in a shared_ptr. A class with private constructors and
// destructor befriends SingletonSharedAllocator<T> to be made only this way.
template <typename T>
class SingletonSharedAllocator {
 public:
  template <typename... Args>
  static std::shared_ptr<T> Alloc(Args&&... args) {
    return std::shared_ptr<T>(new T(std::forward<Args>(args)...), &Release);
  }

 private:
  static void Release(T* instance) { delete instance; }
};

}  // namespace base
