// "kNetworkDetect": the active network for the pages (method 1, and event 1
// at every connectivity change), whether probing the server interface is
// switched on (method 2, the remote switch
// "system_helper.network.detect_cgi_connectivity_switch"), and, asynchronous
// method 1, whether the server interface can be reached: at once when
// probing is off or the network is down, otherwise by the network detector's
// probe.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kevda/framework/interfaces/network_config.h"
#include "kevda/net/detector/network_detector.h"
#include "quenmark/generated/biz_models/network_detect_biz_model_base.h"
#include "util/networkinfo/network_info.h"

namespace tv {

// The callback object of one probe; its answer comes on the main looper.
class NetworkDetectWorker : public kevda::net::INetworkDetectCallback {
 public:
  explicit NetworkDetectWorker(std::function<void(bool)> completion)
      : completion_(std::move(completion)) {}

  void OnComplete(int result, kevda::net::NetworkDetectTask& task) override;
  std::shared_ptr<base::threading::Looper> GetLooper() override;

 private:
  std::function<void(bool)> completion_;
};

class NetworkDetectBizModel : public biz_dispatch::NetworkDetectBase,
                              public util::networkinfo::INetworkListener,
                              public kevda::OnConfigChangeListener {
 public:
  ~NetworkDetectBizModel() override;

  void Init() override;
  void UnInit() override;
  void OnConnectivityChanged(util::networkinfo::INetworkInfo* info) override;
  void OnWifiStatusChanged(const std::string& ssid, bool connected) override;
  void OnConfigChanged(const std::string& key) override;

 protected:
  bool OnGetActiveNetworkInfo(Variant* result) override;
  bool OnIsEnableDetectCgiConnectivity(Variant* result) override;
  // A request while a probe runs is refused and its callback let go
  // unanswered, as the pages expect of a busy probe.
  bool OnIsCgiConnected(AsyncReply reply, Token token) override;

 private:
  // Removes the listeners; also from the destructor, since the module
  // runtime releases models without UnInit and the base library and the
  // configuration service keep plain pointers.
  void StopListening();

  // Both on the main looper only: calls, configuration changes and probe
  // answers all run there.
  bool enable_detect_cgi_connectivity_ = false;
  std::shared_ptr<NetworkDetectWorker> detect_worker_;
  bool listening_ = false;
};

}  // namespace tv
