#include "base/cancellation_token.h"

#include <utility>

namespace base {

std::shared_ptr<CancellationToken> CancellationToken::Create() {
  return std::shared_ptr<CancellationToken>(new CancellationToken());
}

void CancellationToken::Cancel() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelled_.exchange(true))
      return;
    callbacks.swap(callbacks_);
  }
  // Outside the lock: a callback may register more, cancel again or drop the
  // last reference to something that holds this token.
  for (auto& callback : callbacks) {
    if (callback)
      callback();
  }
}

bool CancellationToken::IsCancelled() const {
  return cancelled_.load();
}

void CancellationToken::RegisterCancelCallback(
    std::function<void()> on_cancel) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!cancelled_.load()) {
      callbacks_.push_back(std::move(on_cancel));
      return;
    }
  }
  if (on_cancel)
    on_cancel();
}

}  // namespace base
