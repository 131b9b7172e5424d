#include "util/file/app_res.h"

#include <map>
#include <mutex>

namespace util::file {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::span<const uint8_t>, std::less<>> entries;
};

// Never destroyed: libraries register and unregister from their own static
// constructors and destructors, whose order against ours is unknown.
Registry& GetRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

bool FindAppRes(std::string_view name, std::span<const uint8_t>& bytes) {
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.entries.find(name);
  if (it == registry.entries.end())
    return false;
  bytes = it->second;
  return true;
}

AppResRegistration::AppResRegistration(const char* name,
                                       const void* data,
                                       size_t size)
    : name_(name), data_(data) {
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.mutex);
  registry.entries.emplace(
      name_, std::span<const uint8_t>(static_cast<const uint8_t*>(data), size));
}

AppResRegistration::~AppResRegistration() {
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.entries.find(name_);
  // Only our own entry: a name that another library registered first stays.
  if (it != registry.entries.end() && it->second.data() == data_) {
    registry.entries.erase(it);
  }
}

}  // namespace util::file
