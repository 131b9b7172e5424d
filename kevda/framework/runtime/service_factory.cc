#include "kevda/framework/runtime/service_factory.h"

#include <map>
#include <mutex>
#include <utility>

namespace kevda {

namespace {

struct FactoryTable {
  std::mutex mutex;
  std::map<std::pair<int32_t, int32_t>, ServiceFactory> factories;
};

FactoryTable& Table() {
  static FactoryTable table;
  return table;
}

}  // namespace

namespace internal {

void AddServiceFactory(int32_t category, int32_t id, ServiceFactory factory) {
  FactoryTable& table = Table();
  std::lock_guard lock(table.mutex);
  table.factories[{category, id}] = std::move(factory);
}

}  // namespace internal

ServiceFactory FindServiceFactory(int32_t category, int32_t id) {
  FactoryTable& table = Table();
  std::lock_guard lock(table.mutex);
  auto it = table.factories.find({category, id});
  return it == table.factories.end() ? ServiceFactory{} : it->second;
}

std::function<std::shared_ptr<CoreService>()> GetCoreServiceFactory(
    int32_t id) {
  ServiceFactory factory = FindServiceFactory(kCoreServiceCategory, id);
  if (!factory)
    return {};
  return [make = std::move(factory.make)]() {
    return std::dynamic_pointer_cast<CoreService>(make());
  };
}

std::function<std::shared_ptr<BizService>()> GetBizServiceFactory(int32_t id) {
  ServiceFactory factory = FindServiceFactory(kBizServiceCategory, id);
  if (!factory)
    return {};
  return [make = std::move(factory.make)]() {
    return std::dynamic_pointer_cast<BizService>(make());
  };
}

}  // namespace kevda
