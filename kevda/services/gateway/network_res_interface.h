// Where the network resource service subscribes to dynamic resources. The
// desktop implementation forwards to the resource hub
// (desktop_network_res_interface.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kevda {

// Called with the resource id, the resource's file path, the folder it was
// unpacked into, its MD5 and its extra data; the texts are valid during the
// call only. An empty function ignores its event.
using DynamicResourceCallback = std::function<
    void(const char*, const char*, const char*, const char*, const char*)>;

class NetworkResInterface {
 public:
  virtual ~NetworkResInterface() = default;
  // The subscription id; 0 when nothing was subscribed.
  virtual uint64_t SubscribeDynamicResource(
      const std::string& resource_id,
      DynamicResourceCallback on_first_loaded,
      DynamicResourceCallback on_refreshed) = 0;
  virtual void UnSubscribeDynamicResource(const std::string& resource_id,
                                          uint64_t subscription_id) = 0;
};

}  // namespace kevda
