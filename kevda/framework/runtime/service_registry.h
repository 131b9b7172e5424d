// The live services of one runtime: made on first lookup, uninitialised in
// (category, id) order at shut-down.
//
// First lookups may come from several threads at once. Creation is
// serialised by one recursive mutex held from the factory call to the end of
// OnInit, so a service is made once and its OnInit runs once, and a lookup
// made from inside OnInit (of the same or of another service) on the creating
// thread re-enters instead of deadlocking. Lookups of services that are
// already initialised never wait for a creation in progress. An OnInit must
// not block on another thread that is itself making a service.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "kevda/framework/runtime/service.h"

namespace kevda {

class ServiceRegistry {
 public:
  using Key = std::pair<int32_t, int32_t>;  // (category, id)

  ServiceRegistry() = default;
  ~ServiceRegistry();
  ServiceRegistry(const ServiceRegistry&) = delete;
  ServiceRegistry& operator=(const ServiceRegistry&) = delete;

  std::shared_ptr<Service> GetService(Key key);
  // The service when it is already made and initialised; never makes it.
  std::shared_ptr<Service> FindLiveService(Key key);
  // The service as its interface pointer (see ServiceFactory::to_interface).
  void* GetServiceInterface(Key key);

  // Every lookup answers null from here on. Returns once no service is being
  // made: a creation under way on another thread finishes first (and its
  // service is uninitialised with the rest). Call it where waiting for such a
  // creation cannot deadlock, i.e. not on a looper an OnInit may wait for.
  void BeginShutdown();

  // BeginShutdown; then each live service gets OnUnInit in
  // ascending key order and leaves the registry. The services are handed
  // back instead of released: a task that looked one up just before
  // shut-down holds only its interface pointer, so the caller releases them
  // once such tasks have ended.
  std::vector<std::shared_ptr<Service>> UnInitAllServices();

  // Releases every service still held, without OnUnInit.
  void DropAll();

  bool shutting_down() const {
    return shutting_down_.load(std::memory_order_acquire);
  }

 private:
  struct Entry {
    std::shared_ptr<Service> service;
    void* interface = nullptr;
    bool initialised = false;
  };

  // Copies of the entry's pointers, or false when the key is not there (or,
  // with `only_initialised`, not initialised yet).
  bool Find(Key key, bool only_initialised, Entry* out);
  bool Lookup(Key key, Entry* out);
  // A new service from the key's factory, with its interface pointer; null
  // (logged) when the key has no factory or the factory made nothing.
  std::shared_ptr<Service> BuildService(Key key, void** interface);

  std::atomic<bool> shutting_down_{false};
  std::recursive_mutex creation_mutex_;
  std::mutex map_mutex_;
  std::map<Key, Entry> services_;  // guarded by map_mutex_
};

}  // namespace kevda
