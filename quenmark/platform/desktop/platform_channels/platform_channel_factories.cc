/*
 * Holds the factory table as a function-local static and inserts with emplace, whose flag tells a
 * new name from one already taken.
 */
#include "quenmark/platform/desktop/platform_channels/platform_channel_factories.h"

#include <utility>

namespace tv {

kevda::PlatformChannelProvider::FactoryMap& PlatformChannelFactories() {
  static kevda::PlatformChannelProvider::FactoryMap factories;
  return factories;
}

bool AddPlatformChannelFactory(
    std::string_view name,
    kevda::PlatformChannelProvider::Factory factory) {
  return PlatformChannelFactories().emplace(name, std::move(factory)).second;
}

}  // namespace tv
