// A cancellation token: one party cancels, others learn of it by asking or by
// a function registered to run on cancellation. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace base {

class CancellationToken {
 public:
  static std::shared_ptr<CancellationToken> Create();

  CancellationToken(const CancellationToken&) = delete;
  CancellationToken& operator=(const CancellationToken&) = delete;

  // The first call runs the registered functions once each, in registration
  // order, on the calling thread; later calls do nothing.
  void Cancel();

  bool IsCancelled() const;

  // Runs `on_cancel` when the token is cancelled, or at once on this thread
  // when it already is.
  void RegisterCancelCallback(std::function<void()> on_cancel);

 private:
  CancellationToken() = default;

  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::vector<std::function<void()>> callbacks_;
};

}  // namespace base
