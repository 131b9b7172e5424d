#include "kevda/services/analytics/analytics_biz_service_impl.h"

#include <unordered_map>
#include <utility>

#include "base/log/log_writer.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/services/common/common_config.h"
#include "kevda/util/report_util.h"
#include "util/deviceinfo/device_info.h"

namespace kevda {

// No looper check: no state of its own; events are logged from every thread.

namespace {

constexpr char kSubscriberName[] = "analytics_provider";
constexpr char kUseDynamicContentKey[] = "dkey_use_dynamic_content";
constexpr char kPkgVersionKey[] = "dkey_pkg_version";

}  // namespace

void AnalyticsBizServiceImpl::OnInit() {
  KLOG(6) << "[ANALYTICS] OnInit";
}

void AnalyticsBizServiceImpl::OnUnInit() {
  KLOG(6) << "[ANALYTICS] OnUnInit";
}

std::string AnalyticsBizServiceImpl::GetEnvName() {
  switch (Runtime::StartupConfig().server_env) {
    case 0:
      return "prod";
    case 1:
    case 2:
      return "dev";
    case 3:
      return "pre";
    default:
      return "other";
  }
}

void AnalyticsBizServiceImpl::InitAnalyticsService() {
  KLOG(6) << "[ANALYTICS] InitAnalyticsService";
  SubscribeEvents();
  // Started on every start: a start after a stop would otherwise report
  // every event unsampled.
  GetRuntimeHooks().start_event_sampling();
  InitDefaultParams();
  utils::ReportQualityEvent("tavelin_init", {});
}

void AnalyticsBizServiceImpl::UnInitAnalyticsService() {
  KLOG(6) << "[ANALYTICS] UnInitAnalyticsService";
  UnSubscribeEvents();
  GetRuntimeHooks().stop_event_sampling();
}

void AnalyticsBizServiceImpl::SubscribeEvents() {
  Config* config = Config::Instance();
  config->SubscribeLoginStatusUpdate(
      kSubscriberName, [](LoginStatus status, std::string_view user_id) {
        const std::string id =
            status == LoginStatus::kLoggedIn ? std::string(user_id) : "";
        utils::SetDefaultParam("A1", id);
        utils::SetDefaultParam("MV64", id);
      });
  config->SubscribeStringConfigUpdate(
      kUseDynamicContentKey, kSubscriberName, [](std::string_view value) {
        utils::SetDefaultParam("MV991", std::string(value));
      });
  config->SubscribeStringConfigUpdate(
      kPkgVersionKey, kSubscriberName, [](std::string_view value) {
        utils::SetDefaultParam("MV990", std::string(value));
      });
}

void AnalyticsBizServiceImpl::UnSubscribeEvents() {
  Config* config = Config::Instance();
  config->UnSubscribeLoginStatusUpdate(kSubscriberName);
  config->UnSubscribeStringConfigUpdate(kUseDynamicContentKey, kSubscriberName);
  config->UnSubscribeStringConfigUpdate(kPkgVersionKey, kSubscriberName);
}

void AnalyticsBizServiceImpl::InitDefaultParams() {
  Config* config = Config::Instance();
  std::string lorvid36;
  if (auto current = GetRuntimeHooks().current_lorvid36)
    lorvid36 = current();
  else {
    KLOG(6) << "[ANALYTICS] no device-identity service, identity skipped";
  }
  SetLorvid36(lorvid36);
  const std::string user_id = config->GetUserId();
  const RuntimeStartupConfig& startup = Runtime::StartupConfig();
  const RuntimePrepareConfig& prepare = Runtime::PrepareConfig();
  const std::pair<const char*, std::string> params[] = {
      {"A1", user_id},
      {"A9", util::deviceinfo::GetManufacture()},
      {"A10", util::deviceinfo::GetDeviceModel()},
      {"A23", config->GetStringConfig("dkey_channel_id")},
      {"MV34", util::deviceinfo::GetDeviceName()},
      {"MV64", user_id},
      {"MV98", config->GetStringConfig("dkey_package_type")},
      {"MV99", config->GetStringConfig("dkey_device_id")},
      {"MV999", config->GetStringConfig("dkey_webview_version")},
      {"app_version", config->GetStringConfig("dkey_app_full_version")},
      {"os_version", util::deviceinfo::GetOSVersion()},
      {"MV991", config->GetStringConfig(kUseDynamicContentKey)},
      {"MV990", config->GetStringConfig(kPkgVersionKey)},
      {"MV998", "Windows"},
      {"MV992", GetEnvName()},
      {"MV993", startup.is_baseline ? "1" : "0"},
      {"MV994", "1"},
      {"MV995", prepare.build_config.branch},
  };
  for (const auto& [key, value] : params)
    utils::SetDefaultParam(key, value);
}

void AnalyticsBizServiceImpl::LogEvent(
    int32_t report_type,
    std::string event_code,
    const std::map<std::string, std::string>& params) {
  utils::ReportParams copy(params.begin(), params.end());
  switch (report_type) {
    case 0:
      utils::ReportBusinessEvent(event_code, std::move(copy));
      break;
    case 1:
      utils::ReportQualityEvent(event_code, std::move(copy));
      break;
    case 2:
      utils::ReportVomrexEvent(event_code, std::move(copy));
      break;
    default:
      KLOG(1) << "report_type illegal: " << report_type;
      break;
  }
}

void AnalyticsBizServiceImpl::SetLorvid36(const std::string& lorvid36) {
  for (const char* key : {"A2", "A3", "A153", "device_id"})
    utils::SetDefaultParam(key, lorvid36);
  utils::SetLorvid36(lorvid36);
  Config::Instance()->SetStringConfig("dkey_lorvid36", lorvid36);
}

}  // namespace kevda
