#include "kevda/mock/mock_switch.h"

#include <memory>
#include <mutex>

#include "base/zkv/zkv.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/mock/mock_backend.h"
#include "kevda/util/kevda_utils.h"

namespace kevda::mock {

namespace {

constexpr char kMockEnabledKey[] = "mock_enabled";

struct Cache {
  std::mutex mutex;
  bool known = false;
  bool enabled = false;
};

Cache& GetCache() {
  static Cache* cache = new Cache();
  return *cache;
}

}  // namespace

bool GetDebugAssistantMockEnabled() {
  auto store = utils::GetSharedZkv();
  return store && store->GetBool(kMockEnabledKey, false);
}

void SetDebugAssistantMockEnabled(bool enabled) {
  if (auto store = utils::GetSharedZkv())
    store->SetBool(kMockEnabledKey, enabled);
}

bool IsMockEnabled() {
  Cache& cache = GetCache();
  std::lock_guard lock(cache.mutex);
  if (!cache.known) {
    cache.known = true;
    // A build without a backend has nowhere safe to send the traffic.
    cache.enabled = !Runtime::StartupConfig().is_release_version &&
                    GetMockBackend().has_value() &&
                    GetDebugAssistantMockEnabled();
  }
  return cache.enabled;
}

void MockSwitchCache::Forget() {
  Cache& cache = GetCache();
  std::lock_guard lock(cache.mutex);
  cache.known = false;
}

}  // namespace kevda::mock
