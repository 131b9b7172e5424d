// The desktop's resource-hub adapter: starts the hub with the desktop's
// settings and services, loads what subscribers ask for, reloads it after
// every full pull but the first, and keeps the hub's "channelId",
// "user_id" and "pkg_version" in step with the configuration object.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kevda/platform/desktop/desktop_network_res_interface.h"
#include "kevda/services/dynamic_resource/quarne_kestrand.h"

class Pallox;
struct PalloxParam;

namespace kevda {

class DynamicResourceListenerImpl;

class QuarnePallox : public ResourceHubAdapter,
                     public std::enable_shared_from_this<QuarnePallox> {
 public:
  // The service's app id and key, hosts, signing text and public key: the
  // build's, unless given (tests).
  explicit QuarnePallox(std::optional<dynamic_resource::DynamicConfigService>
                            service = std::nullopt);
  ~QuarnePallox() override;

  void Init() override;
  void UnInit() override;
  uint64_t SubscribeDynamicResource(
      const std::string& resource_id,
      std::shared_ptr<DynamicResourceListener> listener) override;
  void UnSubscribeDynamicResource(const std::string& resource_id,
                                  uint64_t subscription_id) override;

  // The hub while started, else null. Any thread.
  std::shared_ptr<Pallox> hub();

 private:
  std::shared_ptr<PalloxParam> InitHubParam();
  void LoadLatestWithId(std::string_view resource_id);
  void OnAllResourceConfigPullFinished(const std::vector<std::string>& ids);
  void OnLogin(int32_t status, std::string_view user_id);
  void OnPkgVersion(std::string_view value);

  dynamic_resource::DynamicConfigService service_;
  // Init and UnInit run on the owner's thread; the handlers on the main
  // looper and on whichever thread the configuration object reports from.
  std::mutex mutex_;
  std::shared_ptr<Pallox> pallox_;
  std::shared_ptr<DynamicResourceListenerImpl> listener_;
  bool first_load_ = false;
};

// Fills the runtime's resource-hub slot, unless a test filled it first.
void RegisterResourceHubAdapter();

}  // namespace kevda
