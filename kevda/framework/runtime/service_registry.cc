#include "kevda/framework/runtime/service_registry.h"

#include <vector>

#include "base/log/log_writer.h"
#include "kevda/framework/runtime/service_factory.h"

namespace kevda {

ServiceRegistry::~ServiceRegistry() {
  DropAll();
}

void ServiceRegistry::DropAll() {
  std::map<Key, Entry> services;
  {
    std::lock_guard lock(map_mutex_);
    services.swap(services_);
  }
  // Released outside the lock: a destructor may look services up.
}

bool ServiceRegistry::Find(Key key, bool only_initialised, Entry* out) {
  std::lock_guard lock(map_mutex_);
  auto it = services_.find(key);
  if (it == services_.end() || (only_initialised && !it->second.initialised))
    return false;
  *out = it->second;
  return true;
}

bool ServiceRegistry::Lookup(Key key, Entry* out) {
  if (shutting_down())
    return false;
  if (Find(key, /*only_initialised=*/true, out))
    return true;

  std::lock_guard creation(creation_mutex_);
  if (shutting_down())
    return false;
  // Holding the creation mutex, an entry that is not initialised yet can only
  // be one this thread is making: hand it out (a lookup from its own OnInit).
  if (Find(key, /*only_initialised=*/false, out))
    return true;

  Entry entry;
  std::shared_ptr<Service> service = BuildService(key, &entry.interface);
  if (!service)
    return false;
  entry.service = service;
  {
    std::lock_guard lock(map_mutex_);
    services_[key] = entry;
  }
  service->Init();
  {
    std::lock_guard lock(map_mutex_);
    auto it = services_.find(key);
    if (it != services_.end())
      it->second.initialised = true;
  }
  *out = std::move(entry);
  return true;
}

std::shared_ptr<Service> ServiceRegistry::BuildService(Key key,
                                                       void** interface) {
  ServiceFactory factory = FindServiceFactory(key.first, key.second);
  std::shared_ptr<Service> service = factory ? factory.make() : nullptr;
  if (!service) {
    KLOG(1) << "service not found: type = " << key.first
            << ", id = " << key.second;
    return nullptr;
  }
  *interface =
      factory.to_interface ? factory.to_interface(service.get()) : nullptr;
  return service;
}

std::shared_ptr<Service> ServiceRegistry::GetService(Key key) {
  Entry entry;
  return Lookup(key, &entry) ? entry.service : nullptr;
}

std::shared_ptr<Service> ServiceRegistry::FindLiveService(Key key) {
  Entry entry;
  if (shutting_down() || !Find(key, /*only_initialised=*/true, &entry))
    return nullptr;
  return entry.service;
}

void* ServiceRegistry::GetServiceInterface(Key key) {
  Entry entry;
  return Lookup(key, &entry) ? entry.interface : nullptr;
}

void ServiceRegistry::BeginShutdown() {
  shutting_down_.store(true, std::memory_order_release);
  // A lookup that passed its first check before the flag was set either
  // holds the creation mutex now (its service ends up in the map before this
  // returns) or finds the flag once it gets the mutex.
  std::lock_guard creation(creation_mutex_);
}

std::vector<std::shared_ptr<Service>> ServiceRegistry::UnInitAllServices() {
  BeginShutdown();
  std::vector<std::shared_ptr<Service>> retired;
  for (;;) {
    std::shared_ptr<Service> service;
    {
      std::lock_guard lock(map_mutex_);
      if (services_.empty())
        break;
      auto first = services_.begin();
      service = std::move(first->second.service);
      services_.erase(first);
    }
    service->UnInit();
    retired.push_back(std::move(service));
  }
  return retired;
}

}  // namespace kevda
