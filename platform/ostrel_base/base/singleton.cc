#include "base/singleton.h"

#include <cstdlib>
#include <mutex>
#include <vector>

namespace base {
namespace {

struct Registry {
  std::mutex mu;
  std::vector<std::function<void()>> releases;
};

// Never destroyed: registrations may come during exit, after static
// destructors began.
Registry& GetRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

void EnsureReleasedAtExit() {
  static std::once_flag once;
  // atexit from a shared object runs when the object is unloaded, or at exit.
  std::call_once(once, [] { std::atexit(&DestroyScopeSingletons); });
}

}  // namespace

namespace internal {

void RegisterScopeSingletonRelease(std::function<void()> release) {
  EnsureReleasedAtExit();
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mu);
  registry.releases.push_back(std::move(release));
}

}  // namespace internal

void RegisterScopeSingleton(void* cell, ScopeSingletonReleaseFunction release) {
  if (!release)
    return;
  internal::RegisterScopeSingletonRelease([cell, release] { release(cell); });
}

void DestroyScopeSingletons() {
  Registry& registry = GetRegistry();
  while (true) {
    std::function<void()> release;
    {
      std::lock_guard<std::mutex> lock(registry.mu);
      if (registry.releases.empty())
        return;
      release = std::move(registry.releases.back());
      registry.releases.pop_back();
    }
    // Unlocked: a release may register or look up other singletons.
    if (release)
      release();
  }
}

}  // namespace base
