// The base classes of every service and the lookup by (category, id).
//
// Services are made by the registry on their first lookup and live until the
// runtime shuts down; code never constructs one itself. A lookup returns a
// pointer the caller does not own and must not keep past
// Runtime::ShutdownRuntime.
#pragma once

#include <cstdint>
#include <memory>

namespace kevda {

class ServiceRegistry;

enum ServiceCategory : int32_t {
  kCoreServiceCategory = 0,
  kBizServiceCategory = 1,
};

class Service {
 public:
  Service() = default;
  virtual ~Service() = default;
  Service& operator=(const Service&) = default;

  // Run once each by the registry: OnInit right after the service is
  // registered, on the thread of the lookup that made it; OnUnInit at
  // shut-down, when every lookup already answers null.
  virtual void OnInit() = 0;
  virtual void OnUnInit() = 0;

 private:
  friend class ServiceRegistry;
  void Init() { OnInit(); }
  void UnInit() { OnUnInit(); }
};

class CoreService : public Service {};
class BizService : public Service {};

// The live service under (category, id), made on first use; empty when there
// is no runtime, once shut-down has begun, or when no factory is registered
// for the key (that last case is logged).
std::shared_ptr<Service> QueryService(int32_t category, int32_t id);

// The service when something has already made it; empty otherwise. For a
// service that only follows another one: looking it up must not start it
// (and whatever it sends at start).
std::shared_ptr<Service> QueryLiveService(int32_t category, int32_t id);

template <typename T>
T* QueryCoreServiceAs(int32_t id) {
  return dynamic_cast<T*>(QueryService(kCoreServiceCategory, id).get());
}

template <typename T>
T* QueryBizServiceAs(int32_t id) {
  return dynamic_cast<T*>(QueryService(kBizServiceCategory, id).get());
}

}  // namespace kevda
