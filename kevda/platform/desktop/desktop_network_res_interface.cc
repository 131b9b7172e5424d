/*
 * Passes dynamic-resource subscriptions on to a hub adapter made by a runtime hook; without an
 * adapter, subscribing yields 0 and the other calls do nothing.
 */
#include "kevda/platform/desktop/desktop_network_res_interface.h"

#include <utility>

#include "base/log/log_writer.h"
#include "kevda/framework/runtime/runtime_hooks.h"

namespace kevda {

DesktopNetworkResInterface::DesktopNetworkResInterface() {
  // The hook may be unset, and what it makes may be null; both leave `hub_` empty.
  if (auto make = GetRuntimeHooks().make_resource_hub_adapter)
    hub_ = make();
  if (hub_) {
    hub_->Init();
  } else {
    KLOG(4) << "no resource hub, dynamic resources are not available";
  }
}

DesktopNetworkResInterface::~DesktopNetworkResInterface() {
  if (hub_)
    hub_->UnInit();
  hub_.reset();
}

uint64_t DesktopNetworkResInterface::SubscribeDynamicResource(
    const std::string& resource_id,
    DynamicResourceCallback on_first_loaded,
    DynamicResourceCallback on_refreshed) {
  // 0 cannot be mistaken for a subscription, because the adapter's ids are non-zero.
  if (!hub_)
    return 0;
  // Either callback may be empty; the listener skips it then.
  auto listener = std::make_shared<DynamicResourceCListener>(
      std::move(on_first_loaded), std::move(on_refreshed));
  return hub_->SubscribeDynamicResource(resource_id, std::move(listener));
}

void DesktopNetworkResInterface::UnSubscribeDynamicResource(
    const std::string& resource_id,
    uint64_t subscription_id) {
  if (hub_)
    hub_->UnSubscribeDynamicResource(resource_id, subscription_id);
}

}  // namespace kevda
