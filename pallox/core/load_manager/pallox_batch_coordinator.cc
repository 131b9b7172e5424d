#include "pallox/core/load_manager/pallox_batch_coordinator.h"

#include <algorithm>
#include <utility>
#include <vector>

void PalloxBatchCoordinator::addResource(const std::string& res_id) {
  if (res_id.empty()) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.try_emplace(res_id, std::make_shared<PalloxBatchEntry>());
}

void PalloxBatchCoordinator::requestStart(const std::string& res_id,
                                          int32_t order,
                                          std::function<void()> start) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = entries_.find(res_id);
    if (it == entries_.end() || !it->second) {
      lock.unlock();
      if (start) {
        start();
      }
      return;
    }
    it->second->order = order;
    it->second->start = std::move(start);
  }
  startAllIfReady();
}

void PalloxBatchCoordinator::finishResource(const std::string& res_id) {
  if (res_id.empty()) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(res_id);
    if (it == entries_.end() || !it->second) {
      return;
    }
    entries_.erase(it);
  }
  // Released first: the check takes the mutex itself.
  startAllIfReady();
}

void PalloxBatchCoordinator::startAllIfReady() {
  std::vector<std::shared_ptr<PalloxBatchEntry>> ready;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.empty()) {
      return;
    }
    for (const auto& [id, entry] : entries_) {
      if (entry && !entry->start) {
        return;
      }
      if (entry) {
        ready.push_back(entry);
      }
    }
    // Taken out in the same step as the check, so that two callers that
    // both find the batch complete cannot both start it.
    entries_.clear();
  }
  std::stable_sort(
      ready.begin(), ready.end(),
      [](const auto& a, const auto& b) { return a->order < b->order; });
  for (const auto& entry : ready) {
    entry->start();
  }
}
