// Named per-thread slots. A value stored in a slot belongs to the calling
// thread; its clean-up function runs when that thread ends.
#pragma once

#include <string_view>

namespace base::threading {

class ThreadLocal {
 public:
  using Cleanup = void (*)(void* value);

  // Makes sure the calling thread has its slot table, so that its clean-up
  // runs at thread exit. Cheap after the first call on a thread.
  static void EnsureInitializedForCurrentThread();

  // The value stored under `name` on the calling thread, or null.
  static void* GetValue(std::string_view name);

  // Stores `value` under `name` for the calling thread, replacing (and
  // cleaning up) an earlier value. `cleanup` may be null.
  static void SetValue(std::string_view name, void* value, Cleanup cleanup);
};

}  // namespace base::threading
