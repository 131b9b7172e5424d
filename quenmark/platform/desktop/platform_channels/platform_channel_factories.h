// The process-wide table of platform-channel implementations by channel name.
// Implementations put themselves in it while the library loads (AutoRegister);
// the library's start-up hands the table to the model framework's channel
// provider, which makes each implementation on its first use.
#pragma once

#include <memory>
#include <string_view>

#include "kevda/framework/mvvm/platform_channel.h"

namespace tv {

// The table, made on first use (so registrations running during static
// initialisation always find it) and kept until process exit.
kevda::PlatformChannelProvider::FactoryMap& PlatformChannelFactories();

// Adds `factory` under `name` (a view of a literal). False, and the earlier
// factory stays, when the name is taken.
bool AddPlatformChannelFactory(std::string_view name,
                               kevda::PlatformChannelProvider::Factory factory);

// `name` -> a factory of new T instances, held by a shared pointer so that
// shared_from_this works inside them.
template <typename T>
bool RegisterPlatformChannel(std::string_view name) {
  static_assert(std::is_base_of_v<kevda::PlatformChannelImplBase, T>,
                "channel implementations derive from PlatformChannelImplBase");
  return AddPlatformChannelFactory(
      name, []() -> std::shared_ptr<kevda::PlatformChannelImplBase> {
        return std::make_shared<T>();
      });
}

// A base whose static member registers T under T::kRegisteredName when the
// library loads.
template <typename T>
class AutoRegister {
 public:
  AutoRegister() { (void)registered_; }

 private:
  static inline const bool registered_ =
      RegisterPlatformChannel<T>(T::kRegisteredName);
};

}  // namespace tv
