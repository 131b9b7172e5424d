// A mutex that does nothing, for templates that take a mutex type when the
// object is kept to one thread and needs no locking.
#pragma once

namespace base {

struct empty_mutex {
  void lock() {}
  void unlock() {}
  bool try_lock() { return true; }
};

}  // namespace base
