// The desktop's network resource interface: dynamic-resource subscriptions
// go to a resource-hub adapter that this object owns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kevda/framework/interfaces/gateway.h"

namespace kevda {

// A resource as the hub hands it to subscribers.
struct DynamicResourceInfo {
  std::string res_id;
  std::string path;         // the resource's file
  std::string source_path;  // the folder it was unpacked into
  std::string md5;
  std::string file_extra;
};

class DynamicResourceListener {
 public:
  virtual ~DynamicResourceListener() = default;
  virtual void OnFirstLoaded(const DynamicResourceInfo& info) = 0;
  virtual void OnUpdated(const DynamicResourceInfo& info) = 0;
};

// What the resource-hub subsystem offers the desktop interface.
class ResourceHubAdapter {
 public:
  virtual ~ResourceHubAdapter() = default;
  virtual void Init() = 0;
  // A non-zero id, unique among the live subscriptions; the listener is
  // called on the main looper.
  virtual uint64_t SubscribeDynamicResource(
      const std::string& resource_id,
      std::shared_ptr<DynamicResourceListener> listener) = 0;
  virtual void UnSubscribeDynamicResource(const std::string& resource_id,
                                          uint64_t subscription_id) = 0;
  // Drops every subscription and releases the hub.
  virtual void UnInit() = 0;
};

// Turns resource events into the subscriber's two callbacks.
class DynamicResourceCListener : public DynamicResourceListener {
 public:
  DynamicResourceCListener(DynamicResourceCallback on_first_loaded,
                           DynamicResourceCallback on_refreshed)
      : on_first_loaded_(std::move(on_first_loaded)),
        on_refreshed_(std::move(on_refreshed)) {}

  void OnFirstLoaded(const DynamicResourceInfo& info) override {
    Call(on_first_loaded_, info);
  }
  void OnUpdated(const DynamicResourceInfo& info) override {
    Call(on_refreshed_, info);
  }

 private:
  static void Call(const DynamicResourceCallback& callback,
                   const DynamicResourceInfo& info) {
    if (callback) {
      callback(info.res_id.c_str(), info.path.c_str(), info.source_path.c_str(),
               info.md5.c_str(), info.file_extra.c_str());
    }
  }

  DynamicResourceCallback on_first_loaded_;
  DynamicResourceCallback on_refreshed_;
};

class DesktopNetworkResInterface : public NetworkResInterface {
 public:
  // Makes and starts the hub adapter, when the resource hub is there.
  DesktopNetworkResInterface();
  // Stops the hub adapter and releases it.
  ~DesktopNetworkResInterface() override;
  DesktopNetworkResInterface(const DesktopNetworkResInterface&) = delete;
  DesktopNetworkResInterface& operator=(const DesktopNetworkResInterface&) =
      delete;

  // 0 without a resource hub.
  uint64_t SubscribeDynamicResource(
      const std::string& resource_id,
      DynamicResourceCallback on_first_loaded,
      DynamicResourceCallback on_refreshed) override;
  void UnSubscribeDynamicResource(const std::string& resource_id,
                                  uint64_t subscription_id) override;

 private:
  std::shared_ptr<ResourceHubAdapter> hub_;
};

}  // namespace kevda
