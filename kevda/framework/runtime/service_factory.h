// The factory tables of the registry: (category, id) -> how to make the
// service. Each subsystem registers its own implementations through an
// explicit registration function that RegisterBuiltinServices calls (no
// static self-registration: the linker may drop unreferenced objects).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

struct ServiceFactory {
  std::function<std::shared_ptr<Service>()> make;
  // The made service as a pointer to the interface its id stands for (null
  // when it is not one).
  void* (*to_interface)(Service*) = nullptr;

  explicit operator bool() const { return static_cast<bool>(make); }
};

namespace internal {
// Adds or replaces the factory of a key. Safe from any thread.
void AddServiceFactory(int32_t category, int32_t id, ServiceFactory factory);
}  // namespace internal

// The factory of a key; empty when none is registered.
ServiceFactory FindServiceFactory(int32_t category, int32_t id);
std::function<std::shared_ptr<CoreService>()> GetCoreServiceFactory(int32_t id);
std::function<std::shared_ptr<BizService>()> GetBizServiceFactory(int32_t id);

// The pair (id, factory) of one entry of the core or the business factory
// table: the factory makes a new `Impl` with no constructor arguments.
template <int32_t Id, typename Impl>
std::pair<int32_t, std::function<std::shared_ptr<CoreService>()>>
RegisterCoreService() {
  static_assert(std::is_base_of_v<CoreService, Impl>);
  return {Id, []() -> std::shared_ptr<CoreService> {
            return std::make_shared<Impl>();
          }};
}

template <int32_t Id, typename Impl>
std::pair<int32_t, std::function<std::shared_ptr<BizService>()>>
RegisterBizService() {
  static_assert(std::is_base_of_v<BizService, Impl>);
  return {Id, []() -> std::shared_ptr<BizService> {
            return std::make_shared<Impl>();
          }};
}

// Registers `Impl` (constructed with no arguments) as the implementation of
// `Interface`, under the key the id table gives that interface.
template <typename Interface, typename Impl>
void RegisterService() {
  using Key = ServiceKeyOf<Interface>;
  static_assert(std::is_base_of_v<Interface, Impl>);
  static_assert(
      Key::kCategory == kCoreServiceCategory
          ? std::is_base_of_v<CoreService, Interface>
          : std::is_base_of_v<BizService, Interface>,
      "core interfaces derive from CoreService, business ones from BizService");
  auto entry = [] {
    if constexpr (Key::kCategory == kCoreServiceCategory)
      return RegisterCoreService<Key::kId, Impl>();
    else
      return RegisterBizService<Key::kId, Impl>();
  }();
  ServiceFactory factory;
  factory.make = [make =
                      std::move(entry.second)]() -> std::shared_ptr<Service> {
    return make();
  };
  factory.to_interface = [](Service* service) -> void* {
    return dynamic_cast<Interface*>(service);
  };
  internal::AddServiceFactory(Key::kCategory, entry.first, std::move(factory));
}

// Registers the implementations that are part of this library. Runs once per
// process, when the first runtime is made; later calls do nothing. Defined
// by the composition root (kevda/composition), the one folder above the
// services: the runtime calls it without knowing any of them.
void RegisterBuiltinServices();

}  // namespace kevda
