#include "quenmark/module_runtime/named_object_registry.h"

#include <atomic>
#include <cstdint>

#include "base/singleton.h"

namespace tv {

namespace {

base::ScopeSingletonContext g_registry_slot;

void ReleaseRegistry(base::ScopeSingletonContext* slot) {
  while (slot->flag.exchange(1, std::memory_order_acquire) != 0) {
  }
  auto* registry = static_cast<NamedObjectRegistry*>(
      std::atomic_ref<void*>(slot->instance)
          .exchange(nullptr, std::memory_order_acq_rel));
  slot->flag.store(0, std::memory_order_release);
  delete registry;
}

}  // namespace

NamedObjectRegistry* NamedObjectRegistry::Instance() {
  base::ScopeSingletonContext* slot = &g_registry_slot;
  if (auto* made = static_cast<NamedObjectRegistry*>(
          std::atomic_ref<void*>(slot->instance)
              .load(std::memory_order_acquire)))
    return made;
  while (slot->flag.exchange(1, std::memory_order_acquire) != 0) {
  }
  auto* registry = static_cast<NamedObjectRegistry*>(
      std::atomic_ref<void*>(slot->instance).load(std::memory_order_relaxed));
  if (!registry) {
    registry = new NamedObjectRegistry();
    std::atomic_ref<void*>(slot->instance)
        .store(registry, std::memory_order_release);
    base::RegisterScopeSingleton(slot, &ReleaseRegistry);
  }
  slot->flag.store(0, std::memory_order_release);
  return registry;
}

NamedObjectRegistry::NamedObjectRegistry() = default;
NamedObjectRegistry::~NamedObjectRegistry() = default;

void* NamedObjectRegistry::GetOrCreate(std::string_view name,
                                       NamedObjectCreator creator) {
  std::string key(name);
  auto found = objects_.find(key);
  if (found != objects_.end())
    return found->second.get();
  if (!creator)
    return nullptr;
  std::shared_ptr<void> made = creator();
  if (!made)
    return nullptr;
  void* raw = made.get();
  objects_.emplace(std::move(key), std::move(made));
  return raw;
}

void* GetOrCreateNamedObject(std::string_view name,
                             NamedObjectCreator creator) {
  return NamedObjectRegistry::Instance()->GetOrCreate(name, creator);
}

}  // namespace tv
