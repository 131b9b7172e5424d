// Small facts that many services need, each answered by the service or store
// that owns it, with a fixed fallback when that one is missing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kevda/framework/interfaces/account_info.h"
#include "kevda/util/desktop_platform_config.h"

namespace base::zkv {
class ZKV;
}  // namespace base::zkv

namespace kevda {

namespace utils {

namespace gateway_config {
// The gateway router environment; empty (and logged) without the gateway
// configuration service.
std::string GetRouterEnv();
}  // namespace gateway_config

// The value of the operating-system request header.
std::string GetOperationSystem();
// The platform letter of media and call configuration records.
char GetPlatformCode();

// A copy of the signed-in account; empty without the account service or when
// nobody is signed in.
std::optional<AccountInfo> GetCurrentAccountInfo();
// The signed-in account's login token; empty when there is none.
std::string GetCurrentAccountToken();

namespace account {
// The signed-in account's user id; empty when there is none.
std::string GetUserId();
}  // namespace account

LorvidInfo GetLorvidInfo();
// The 36-character device identity, or the short one when that is empty.
std::string GetLORVIDStrInfo();
// "lorvid=<identity>&timestamp=<ms>&platform=<OS name>".
std::string BuildBusParams(const LorvidInfo& info);
// The same text with the given timestamp.
std::string BuildBusParams(const LorvidInfo& info, uint64_t timestamp_ms);
// The device key of the current identity; empty without the device-identity
// service.
std::string GetUskey();

namespace dynamic_manager {
using DynamicResourceHandler = void (*)(const char* res_id,
                                        const char* path,
                                        const char* source_path,
                                        const char* md5,
                                        const char* file_extra);
// The subscription id; 0 without the network resource service or resource
// hub. A null handler ignores its event.
uint64_t SubscribeDynamicResource(const std::string& resource_id,
                                  DynamicResourceHandler on_first_loaded,
                                  DynamicResourceHandler on_refreshed);
void UnSubscribeDynamicResource(const std::string& resource_id,
                                uint64_t subscription_id);
}  // namespace dynamic_manager

// The process-wide store "kevda_shared_zkv" in the global preferences
// directory, opened on first use; null while the data directories are not
// known or the file cannot be opened (a later call tries again).
std::shared_ptr<base::zkv::ZKV> GetSharedZkv();

}  // namespace utils

namespace cgi {
// Added to the common headers of API requests.
std::map<std::string, std::string> MakeSourceHeaders();
}  // namespace cgi

}  // namespace kevda
