// The lock of the shell's process-wide state. A holder that leaves by an
// exception poisons it: the state may be half-changed, so later lock()
// calls answer nothing and their callers take their "Failed to lock ..."
// branch (log and degrade) instead of using it. lock_ignoring_poison() is
// for the callers that go on with the value all the same.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace tavelin::util {

template <typename T>
class PoisonedLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!owner_)
        return;
      if (std::uncaught_exceptions() > exceptions_)
        owner_->poisoned_.store(true, std::memory_order_release);
      owner_->mutex_.unlock();
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonedLock;
    explicit Guard(PoisonedLock* owner)
        : owner_(owner), exceptions_(std::uncaught_exceptions()) {}

    PoisonedLock* owner_;
    int exceptions_;
  };

  template <typename... Args>
  explicit PoisonedLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  PoisonedLock(const PoisonedLock&) = delete;
  PoisonedLock& operator=(const PoisonedLock&) = delete;

  // Nothing when a holder left by an exception.
  std::optional<Guard> lock() {
    mutex_.lock();
    Guard guard(this);
    if (poisoned_.load(std::memory_order_acquire))
      return std::nullopt;  // the guard unlocks
    return std::optional<Guard>(std::move(guard));
  }
  Guard lock_ignoring_poison() {
    mutex_.lock();
    return Guard(this);
  }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace tavelin::util
