#include "pallox/core/local/pallox_res_refresh_manager.h"

#include <algorithm>
#include <exception>
#include <functional>

#include "pallox/core/pallox_log.h"

namespace pallox_res_refresh_manager_internal {
namespace {

constexpr char kSource[] = "pallox/core/local/pallox_res_refresh_manager";

bool Changed(const PalloxConfigItem& before, const PalloxConfigItem& now) {
  return before.version != now.version || before.close != now.close ||
         before.fileExtra != now.fileExtra ||
         before.app_min_ver != now.app_min_ver ||
         before.app_max_ver != now.app_max_ver;
}

// One listener's failure must not keep the news from the others.
void CallEach(
    const std::vector<std::shared_ptr<PalloxResRefreshListener>>& listeners,
    const char* what,
    const std::function<void(PalloxResRefreshListener&)>& call) {
  for (const auto& listener : listeners) {
    try {
      call(*listener);
    } catch (const std::exception& e) {
      PALLOX_LOG(pallox::kLogError, kSource,
                 "PalloxResRefreshManager::notifyWithConfig",
                 std::string(what) + " listener failed: " + e.what());
    } catch (...) {
      PALLOX_LOG(pallox::kLogError, kSource,
                 "PalloxResRefreshManager::notifyWithConfig",
                 std::string(what) + " listener failed");
    }
  }
}

}  // namespace
}  // namespace pallox_res_refresh_manager_internal

void PalloxResRefreshManager::addListener(
    std::shared_ptr<PalloxResRefreshListener> listener) {
  if (!listener) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::find(listeners_.begin(), listeners_.end(), listener) ==
      listeners_.end()) {
    listeners_.push_back(std::move(listener));
  }
}

std::vector<std::shared_ptr<PalloxResRefreshListener>>
PalloxResRefreshManager::copyListeners() {
  std::lock_guard<std::mutex> lock(mutex_);
  return listeners_;
}

void PalloxResRefreshManager::notifyWithConfig(
    std::shared_ptr<PalloxConfigItem> item) {
  if (!item || !item->isValid()) {
    return;
  }
  auto listeners = copyListeners();
  if (listeners.empty()) {
    return;
  }
  std::shared_ptr<PalloxConfigItem> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = lastItems_.find(item->id);
    if (found != lastItems_.end()) {
      previous = found->second;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastItems_[item->id] = item;
  }
  const std::string id = item->id;
  if (!previous) {
    pallox_res_refresh_manager_internal::CallEach(
        listeners, "onResFirstLoaded",
        [&](PalloxResRefreshListener& l) { l.onResFirstLoaded(id, item); });
    return;
  }
  if (!pallox_res_refresh_manager_internal::Changed(*previous, *item)) {
    return;
  }
  pallox_res_refresh_manager_internal::CallEach(
      copyListeners(), "onResRefreshed",
      [&](PalloxResRefreshListener& l) { l.onResRefreshed(id, item); });
}
