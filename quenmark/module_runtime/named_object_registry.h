// A process-wide map from a name to one shared object, made on its first
// request by the requester's creator and kept until the base library's scope
// singletons are released. Lets objects that come and go (view models) share
// one instance (a platform channel).
//
// Only the registry's own creation is guarded; concurrent first requests of
// one name are not supported.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tv {

using NamedObjectCreator = std::shared_ptr<void> (*)();

class NamedObjectRegistry {
 public:
  // The process-wide registry, made on first use.
  static NamedObjectRegistry* Instance();

  NamedObjectRegistry();
  NamedObjectRegistry(const NamedObjectRegistry&) = delete;
  NamedObjectRegistry& operator=(const NamedObjectRegistry&) = delete;
  ~NamedObjectRegistry();

  // The object of `name`; made with `creator` when there is none. Null when
  // there is none and `creator` is null or makes nothing (nothing is then
  // registered, so a later request tries again).
  void* GetOrCreate(std::string_view name, NamedObjectCreator creator);

 private:
  std::unordered_map<std::string, std::shared_ptr<void>> objects_;
};

// NamedObjectRegistry::Instance()->GetOrCreate(name, creator). The caller
// converts the pointer back to the type its creator made.
void* GetOrCreateNamedObject(std::string_view name, NamedObjectCreator creator);

}  // namespace tv
