#include "quenmark/models/network_detect/network_detect_biz_model.h"

#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/network/network_config_service.h"
#include "quenmark/models/biz_model_family.h"

namespace tv {

using kevda::Variant;

namespace {

constexpr char kSwitchKey[] =
    "system_helper.network.detect_cgi_connectivity_switch";

Variant NetworkStateOf(const util::networkinfo::INetworkInfo& info,
                       const std::string& type) {
  Variant state(base::variant::kVariantTypeMap);
  state["connected"] = info.IsConnected();
  state["network_type"] = type;
  return state;
}

}  // namespace

void NetworkDetectWorker::OnComplete(int result,
                                     kevda::net::NetworkDetectTask& /*task*/) {
  KLOG(6) << "network detected result: " << result;
  // The completion releases the model's reference to this worker.
  std::shared_ptr<INetworkDetectCallback> keep_alive = shared_from_this();
  if (completion_)
    completion_(result != 0);
}

std::shared_ptr<base::threading::Looper> NetworkDetectWorker::GetLooper() {
  return base::threading::LooperThread::MainLooper();
}

NetworkDetectBizModel::~NetworkDetectBizModel() {
  StopListening();
}

void NetworkDetectBizModel::Init() {
  BaseModel::Init();
  util::networkinfo::AddNetworkListener(this);
  listening_ = true;
  kevda::NetworkConfigService* config = kevda::QueryNetworkConfigService();
  if (config == nullptr)
    return;
  config->AddConfigChangeListener(kSwitchKey, this);
  OnConfigChanged(kSwitchKey);
}

void NetworkDetectBizModel::UnInit() {
  StopListening();
  BaseModel::UnInit();
}

void NetworkDetectBizModel::StopListening() {
  if (!listening_)
    return;
  listening_ = false;
  if (kevda::NetworkConfigService* config = kevda::QueryNetworkConfigService())
    config->RemoveConfigChangeListener(kSwitchKey, this);
  util::networkinfo::RemoveNetworkListener(this);
}

void NetworkDetectBizModel::OnConfigChanged(const std::string& key) {
  if (key != kSwitchKey)
    return;
  if (kevda::NetworkConfigService* config = kevda::QueryNetworkConfigService())
    enable_detect_cgi_connectivity_ = config->GetBool(key, false);
  KLOG(6) << "config changed enable_detect_cgi_connectivity_ = "
          << (enable_detect_cgi_connectivity_ ? 1 : 0);
}

bool NetworkDetectBizModel::OnGetActiveNetworkInfo(Variant* result) {
  if (result == nullptr) {
    KLOG(1) << "result is null";
    return false;
  }
  std::shared_ptr<util::networkinfo::INetworkInfo> info =
      util::networkinfo::GetActiveNetworkInfo();
  if (!info) {
    KLOG(4) << "network info is null";
    return false;
  }
  *result = NetworkStateOf(*info, util::networkinfo::GetNetworkTypeStr());
  return true;
}

bool NetworkDetectBizModel::OnIsEnableDetectCgiConnectivity(Variant* result) {
  if (result == nullptr) {
    KLOG(1) << "result is null";
    return false;
  }
  KLOG(6) << "enable_detect_cgi_connectivity_ = "
          << (enable_detect_cgi_connectivity_ ? 1 : 0);
  *result = Variant(enable_detect_cgi_connectivity_);
  return true;
}

bool NetworkDetectBizModel::OnIsCgiConnected(AsyncReply reply,
                                             Token /*token*/) {
  if (!reply.pending()) {
    KLOG(1) << "result is null";
    return false;
  }
  if (detect_worker_) {
    KLOG(4) << "cgi connectivity is detecting";
    reply.TakeCallback();
    return false;
  }
  if (!enable_detect_cgi_connectivity_) {
    reply.Answer(Variant(true));
    return true;
  }
  std::shared_ptr<util::networkinfo::INetworkInfo> info =
      util::networkinfo::GetActiveNetworkInfo();
  if (info && !info->IsConnected()) {
    reply.Answer(Variant(false));
    return true;
  }
  KLOG(6) << "cgi connectivity start detecting";
  // A model gone before the probe's end answers nobody, as a refused
  // request: the callback is let go with the worker.
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  detect_worker_ = std::make_shared<NetworkDetectWorker>(
      [weak, callback = reply.TakeCallback()](bool reachable) {
        std::shared_ptr<kevda::Model> strong = weak.lock();
        if (!strong)
          return;
        auto* model = static_cast<NetworkDetectBizModel*>(strong.get());
        callback(Variant(reachable));
        model->detect_worker_.reset();
      });
  kevda::net::NetworkDetector::GetNetworkDetectorInstance()->Detect(
      detect_worker_);
  return true;
}

void NetworkDetectBizModel::OnConnectivityChanged(
    util::networkinfo::INetworkInfo* info) {
  if (info == nullptr)
    return;
  // Reported on the base library's watcher thread; the event goes out on
  // the main looper, where every model call runs.
  Variant state = NetworkStateOf(
      *info, util::networkinfo::NetworkTypeToStr(info->GetNetworkType()));
  KLOG(6) << "network connectivity changed: " << state.ToString();
  PostToModelOnMainLooper<NetworkDetectBizModel>(
      FROM_HERE, this,
      [state = std::move(state)](NetworkDetectBizModel& model) {
        model.FireNetworkChanged(state);
      });
}

void NetworkDetectBizModel::OnWifiStatusChanged(const std::string& ssid,
                                                bool connected) {
  KLOG(6) << "ssid: " << ssid << ", is_connected: " << (connected ? 1 : 0);
}

}  // namespace tv
