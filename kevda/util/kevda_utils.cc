#include "kevda/util/kevda_utils.h"

#include <utility>

#include "kevda/framework/interfaces/account.h"
#include "kevda/framework/interfaces/gateway.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "util/deviceinfo/device_info.h"
#include "util/time/time_util.h"

namespace kevda {

namespace utils {

std::string GetOperationSystem() {
  return "win";
}

char GetPlatformCode() {
  return 'w';
}

std::optional<AccountInfo> GetCurrentAccountInfo() {
  AccountReader* service = QueryAccountReader();
  return service ? service->GetAccountInfo() : std::nullopt;
}

std::string GetCurrentAccountToken() {
  std::optional<AccountInfo> info = GetCurrentAccountInfo();
  return info ? info->token() : std::string();
}

namespace account {
std::string GetUserId() {
  std::optional<AccountInfo> info = GetCurrentAccountInfo();
  return info ? info->user_id() : std::string();
}
}  // namespace account

LorvidInfo GetLorvidInfo() {
  return GetPlatformLorvidInfo();
}

namespace {
const std::string& IdentityOf(const LorvidInfo& info) {
  return info.lorvid36.empty() ? info.lorvid : info.lorvid36;
}
}  // namespace

std::string GetLORVIDStrInfo() {
  return IdentityOf(GetLorvidInfo());
}

std::string BuildBusParams(const LorvidInfo& info) {
  return BuildBusParams(info,
                        static_cast<uint64_t>(util::time::GetTimestampMsec()));
}

std::string BuildBusParams(const LorvidInfo& info, uint64_t timestamp_ms) {
  // Read once per process: every API request's headers carry it.
  static const std::string platform = util::deviceinfo::GetOSName();
  return "lorvid=" + IdentityOf(info) +
         "&timestamp=" + std::to_string(timestamp_ms) + "&platform=" + platform;
}

std::string GetUskey() {
  auto key = GetRuntimeHooks().current_device_key;
  return key ? key() : std::string();
}

namespace dynamic_manager {

namespace {
DynamicResourceCallback Wrap(DynamicResourceHandler handler) {
  if (!handler)
    return nullptr;
  return
      [handler](const char* res_id, const char* path, const char* source_path,
                const char* md5, const char* file_extra) {
        handler(res_id, path, source_path, md5, file_extra);
      };
}
}  // namespace

uint64_t SubscribeDynamicResource(const std::string& resource_id,
                                  DynamicResourceHandler on_first_loaded,
                                  DynamicResourceHandler on_refreshed) {
  NetworkResInterface* service = QueryNetworkResSubscriptions();
  if (!service)
    return 0;
  return service->SubscribeDynamicResource(resource_id, Wrap(on_first_loaded),
                                           Wrap(on_refreshed));
}

void UnSubscribeDynamicResource(const std::string& resource_id,
                                uint64_t subscription_id) {
  if (NetworkResInterface* service = QueryNetworkResSubscriptions())
    service->UnSubscribeDynamicResource(resource_id, subscription_id);
}

}  // namespace dynamic_manager

}  // namespace utils

namespace cgi {
std::map<std::string, std::string> MakeSourceHeaders() {
  return {{"X-Source", "web"}};
}
}  // namespace cgi

}  // namespace kevda
