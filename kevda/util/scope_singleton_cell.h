// A singleton of kevda that lives until the base library's singleton scope
// ends: its cell, the spin flag that guards making and releasing it, and the
// one way to make it.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "base/singleton.h"

namespace kevda {

// Holds a cell's spin flag for the scope.
class ScopeCellLock {
 public:
  explicit ScopeCellLock(base::ScopeSingletonContext& cell) : cell_(cell) {
    int32_t expected = 0;
    while (!cell_.flag.compare_exchange_weak(expected, 1,
                                             std::memory_order_acquire)) {
      expected = 0;
    }
  }
  ~ScopeCellLock() { cell_.flag.store(0, std::memory_order_release); }
  ScopeCellLock(const ScopeCellLock&) = delete;
  ScopeCellLock& operator=(const ScopeCellLock&) = delete;

 private:
  base::ScopeSingletonContext& cell_;
};

// The instance in `cell`, made by `make` on first use (a lambda of the class,
// which may keep its constructor private) and registered so that
// `release(&cell)` ends it with the scope.
template <typename T>
T* ScopeSingletonOf(base::ScopeSingletonContext& cell,
                    base::ScopeSingletonReleaseFunction release,
                    T* (*make)()) {
  ScopeCellLock lock(cell);
  if (cell.instance == nullptr) {
    cell.instance = make();
    base::RegisterScopeSingleton(static_cast<void*>(&cell), release);
  }
  return static_cast<T*>(cell.instance);
}

// Takes the instance out of `cell` (null when there is none).
template <typename T>
T* TakeScopeSingleton(base::ScopeSingletonContext& cell) {
  ScopeCellLock lock(cell);
  return static_cast<T*>(std::exchange(cell.instance, nullptr));
}

}  // namespace kevda
