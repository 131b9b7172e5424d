/*
 * Wraps a pthread read-write lock whose kind, fixed at construction, puts waiting writers ahead of
 * new readers.
 */
#include "kevda/net/fail_over/rw_lock.h"

#include <cstdlib>

namespace kevda::net::fail_over {

RwLock::RwLock() {
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  // A thread holding the read lock must not take it again: a writer queued in between blocks the
  // second rdlock while itself waiting for the first to be released.
  pthread_rwlockattr_setkind_np(&attributes,
                                PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  if (pthread_rwlock_init(&lock_, &attributes) != 0)
    std::abort();
  pthread_rwlockattr_destroy(&attributes);
}

RwLock::~RwLock() {
  pthread_rwlock_destroy(&lock_);
}

void RwLock::lock() {
  pthread_rwlock_wrlock(&lock_);
}

void RwLock::unlock() {
  pthread_rwlock_unlock(&lock_);
}

void RwLock::lock_shared() {
  pthread_rwlock_rdlock(&lock_);
}

bool RwLock::try_lock_shared() {
  return pthread_rwlock_tryrdlock(&lock_) == 0;
}

void RwLock::unlock_shared() {
  pthread_rwlock_unlock(&lock_);
}

}  // namespace kevda::net::fail_over
