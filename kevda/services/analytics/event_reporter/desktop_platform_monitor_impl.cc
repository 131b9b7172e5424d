#include "kevda/services/analytics/event_reporter/desktop_platform_monitor_impl.h"

#include <filesystem>
#include <map>
#include <system_error>

#include "base/log/log_writer.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/analytics/event_reporter/analytics_device_id.h"
#include "kevda/services/analytics/event_reporter/analytics_device_identity.h"
#include "kevda/services/common/common_biz_service.h"
#include "kevda/services/common/common_config.h"
#include "kevda/util/net_settings.h"
#include "vinsora_sdk/client/vinsora_client.h"
#include "vinsora_sdk/vinsora_config.h"

#ifndef TAVELIN_ANALYTICS_QUALITY_APP_KEY
#define TAVELIN_ANALYTICS_QUALITY_APP_KEY ""
#endif

namespace kevda::event_reporter {

// No looper check: the client is started when the monitor is made and reports
// from whichever thread an event comes.

namespace {

constexpr char kAppKeyKey[] = "dkey_data_report_app_key";
constexpr int32_t kTcpChannel = 1;
constexpr int32_t kStopWaitMs = 1000;

// The product's two app keys: names of the application at the collector
// that every copy sends, not secrets. A build may name others.
constexpr char kProductAppKey[] = "0KTR59XFPE2MJ4WS";
constexpr char kProductQualityAppKey[] = "0RGY72NQTB4KVE8S";

// The first key: the one the build wrote into the data strings, else the
// product's.
std::string FirstAppKey() {
  std::string key = Config::Instance()->GetStringConfig(kAppKeyKey);
  return key.empty() ? kProductAppKey : key;
}

vinsora::VinsoraClient::Params Ordered(const EventParams& params) {
  return vinsora::VinsoraClient::Params(params.begin(), params.end());
}

void InstallIdentitySources() {
  vinsora::VinsoraIdentitySources sources;
  sources.device_id = [](uint8_t out[16]) {
    ZDMacID::CSeqIDGenerator().GetId(out);
  };
  sources.start_identity = [](const std::string& app_key) {
    return LorvidSdk::Instance().Start(app_key, "");
  };
  sources.identity_text = [] { return LorvidSdk::Instance().IdentityText(); };
  vinsora::VinsoraClient::SetIdentitySources(std::move(sources));
}

}  // namespace

bool DesktopPlatformMonitorImpl::MakeClientConfig(
    vinsora::VinsoraConfig* config,
    std::string* reason) {
  CommonBizService* common = QueryCommonBizService();
  if (!common) {
    *reason = "no common service, no data folder";
    return false;
  }
  const std::string caches = common->GetCacheDir();
  // Without the data root there is no folder of ours: a relative one would
  // land in whatever directory the process runs in.
  if (caches.empty() || caches.front() != '/') {
    *reason = "no data folder";
    return false;
  }
  std::error_code error;
  const std::filesystem::path dir =
      std::filesystem::path(caches) / "VinsoraData";
  std::filesystem::create_directories(dir, error);
  config->app_key = FirstAppKey();
  config->upload_channel = kTcpChannel;
  config->data_dir = dir.string();
  config->use_database = true;
  config->stop_wait_ms = kStopWaitMs;
  const utils::AnalyticsSettings settings = utils::GetNetSettings().analytics;
  config->server_host = settings.host;
  config->server_port = settings.port;
  config->server_public_key = settings.public_key;
  config->log_dir = common->GetLogDir();
  if (config->server_host.empty() || config->server_public_key.empty()) {
    *reason = "no analytics collector configured";
    return false;
  }
  return true;
}

std::string DesktopPlatformMonitorImpl::QualityAppKey() {
  const std::string& key = BuildQualityAppKey();
  return key.empty() ? kProductQualityAppKey : key;
}

std::string& DesktopPlatformMonitorImpl::BuildQualityAppKey() {
  static auto* key = new std::string(TAVELIN_ANALYTICS_QUALITY_APP_KEY);
  return *key;
}

DesktopPlatformMonitorImpl::DesktopPlatformMonitorImpl() {
  vinsora::VinsoraConfig config;
  std::string reason;
  if (!MakeClientConfig(&config, &reason)) {
    KLOG(3) << "[analytics] analytics client not started: " << reason
            << "; events are not sent";
    return;
  }
  InstallIdentitySources();
  vinsora::VinsoraClient::InitSDK(config);
  started_ = true;
}

DesktopPlatformMonitorImpl::~DesktopPlatformMonitorImpl() = default;

void DesktopPlatformMonitorImpl::SetLorvid36(const std::string& lorvid36) {
  if (started_)
    vinsora::VinsoraClient::set_common_params({{"A3", lorvid36}});
}

void DesktopPlatformMonitorImpl::ReportBusinessEvent(
    const std::string& event_name,
    const EventParams& params) {
  if (started_)
    vinsora::VinsoraClient::Report(event_name, Ordered(params), 0, "");
}

void DesktopPlatformMonitorImpl::ReportQualityEvent(
    const std::string& event_name,
    const EventParams& params) {
  if (started_)
    vinsora::VinsoraClient::Report(event_name, Ordered(params), 0,
                                   QualityAppKey());
}

void DesktopPlatformMonitorImpl::ReportVomrexEvent(const std::string&,
                                                   const EventParams&) {}

}  // namespace kevda::event_reporter
