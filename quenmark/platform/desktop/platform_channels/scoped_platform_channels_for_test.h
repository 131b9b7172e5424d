// Tests only: the process-wide platform channel provider with the test's own
// factories for the life of the object, and with no channel made before it.
#pragma once

#include <utility>

#include "kevda/framework/mvvm/platform_channel.h"

namespace tv::test {

// The provider keeps every implementation it made for the rest of the
// process, so without this a case would be answered by the implementation an
// earlier case's factory made. What the provider held before comes back at
// the end. Declare it before anything that keeps a pointer to an
// implementation, so that it ends after them.
class ScopedPlatformChannels {
 public:
  explicit ScopedPlatformChannels(
      kevda::PlatformChannelProvider::FactoryMap factories) {
    kevda::PlatformChannelProvider* provider =
        kevda::PlatformChannelProvider::GetInstance();
    saved_ = std::move(*provider);
    *provider = kevda::PlatformChannelProvider();
    provider->Init(std::move(factories));
  }
  ~ScopedPlatformChannels() {
    *kevda::PlatformChannelProvider::GetInstance() = std::move(saved_);
  }
  ScopedPlatformChannels(const ScopedPlatformChannels&) = delete;
  ScopedPlatformChannels& operator=(const ScopedPlatformChannels&) = delete;

 private:
  kevda::PlatformChannelProvider saved_;
};

}  // namespace tv::test
