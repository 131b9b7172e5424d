// The one implementation of Runtime. Internal to kevda.
#pragma once

#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/service_registry.h"
#include "util/networkinfo/network_info.h"

namespace kevda {

class RuntimeImpl : public Runtime, public util::networkinfo::INetworkListener {
 public:
  RuntimeImpl();
  ~RuntimeImpl() override;

  void Prepare(const RuntimePrepareConfig& config) override;
  void Startup(const RuntimeStartupConfig& config) override;
  void Shutdown() override;

  void OnConnectivityChanged(util::networkinfo::INetworkInfo* info) override;
  void OnWifiStatusChanged(const std::string& ssid, bool connected) override;

  const RuntimePrepareConfig& prepare_config() const { return prepare_config_; }
  const RuntimeStartupConfig& startup_config() const { return startup_config_; }
  ServiceRegistry& registry() { return registry_; }

 private:
  void SetUpLooperThreads();
  void SetUpLogger(const RuntimePrepareConfig& config);
  bool InitNet();

  RuntimePrepareConfig prepare_config_;
  RuntimeStartupConfig startup_config_;
  ServiceRegistry registry_;
};

// The runtime without the "null runtime" log line; null when there is none.
RuntimeImpl* CurrentRuntime();

}  // namespace kevda
