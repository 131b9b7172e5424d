#include "kevda/services/common/common_biz_service_impl.h"

#include "base/log/log_writer.h"
#include "kevda/services/common/common_config.h"

namespace kevda {

// No looper check: no state; every call goes to the common configuration, which
// holds its own lock.

void CommonBizServiceImpl::OnInit() {
  KLOG(6) << "[COMMON] OnInit";
}

void CommonBizServiceImpl::OnUnInit() {
  KLOG(6) << "[COMMON] OnUnInit";
}

void CommonBizServiceImpl::InitCommonService() {
  KLOG(6) << "[COMMON] InitCommonService";
  Config::Instance()->Init();
}

void CommonBizServiceImpl::UnInitCommonService() {
  KLOG(6) << "[COMMON] UnInitCommonService";
}

void CommonBizServiceImpl::SetDataString(std::string_view key,
                                         std::string_view value) {
  Config::Instance()->SetStringConfig(key, value);
}

std::string CommonBizServiceImpl::GetRootDataDir() {
  return Config::Instance()->GetRootDataDir();
}
std::string CommonBizServiceImpl::GetLogDir() {
  return Config::Instance()->GetLogDir();
}
std::string CommonBizServiceImpl::GetDatabaseDir() {
  return Config::Instance()->GetDatabaseDir();
}
std::string CommonBizServiceImpl::GetCacheDir() {
  return Config::Instance()->GetCacheDir();
}
std::string CommonBizServiceImpl::GetDataString(std::string_view key) {
  return Config::Instance()->GetStringConfig(key);
}
std::string CommonBizServiceImpl::GetTempDir() {
  return Config::Instance()->GetTempDir();
}

void CommonBizServiceImpl::OnUserLogin(const char* user_json) {
  Config::Instance()->OnUserLogin(user_json != nullptr ? user_json : "");
}

void CommonBizServiceImpl::OnUserLogout() {
  Config::Instance()->OnUserLogout();
}

std::string CommonBizServiceImpl::GetPackageType() {
  return Config::Instance()->GetPackageType();
}
std::string CommonBizServiceImpl::GetBaseline() {
  return Config::Instance()->GetBaseline();
}
std::string CommonBizServiceImpl::GetAppFullVersion() {
  return Config::Instance()->GetAppFullVersion();
}
std::string CommonBizServiceImpl::GetChannelId() {
  return Config::Instance()->GetChannelId();
}

}  // namespace kevda
