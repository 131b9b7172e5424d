// A reader-writer lock on which writers win: once a writer waits, new readers
// queue behind it. The fail-over tables are read on every lookup and request
// and written a few times an hour; with glibc's default, readers that keep
// arriving could hold a server's new answer back indefinitely.
#pragma once

#include <pthread.h>

namespace kevda::net::fail_over {

class RwLock {
 public:
  RwLock();
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t lock_;
};

}  // namespace kevda::net::fail_over
