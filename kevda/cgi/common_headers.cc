/*
 * Builds the identification headers of an API request and turns its parameters into a JSON object.
 * Values that can change, such as language, network type and account, are asked for on each call,
 * while the machine facts come from a cache filled on first use. The header map is filled in
 * layers, so a later layer replaces an equal name from an earlier one.
 */
#include "kevda/cgi/common_headers.h"

#include "base/json/json_value.h"
#include "kevda/framework/interfaces/account.h"
#include "kevda/framework/interfaces/localization.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/util/kevda_utils.h"
#include "util/crypto/crypto.h"
#include "util/deviceinfo/device_info.h"
#include "util/networkinfo/network_info.h"

namespace kevda::cgi {

namespace {

// Facts of the machine, read once: they cost file reads, and a request is
// built for every API call.
struct MachineFacts {
  std::string device_name;
  std::string os_version;
  std::string manufacturer;
  std::string model;
};

const MachineFacts& GetMachineFacts() {
  // Allocated once and never freed, so no destructor runs at exit while a late request may still
  // read it.
  static const MachineFacts* facts = new MachineFacts{
      util::deviceinfo::GetDeviceName(), util::deviceinfo::GetOSVersion(),
      util::deviceinfo::GetManufacture(), util::deviceinfo::GetDeviceModel()};
  return *facts;
}

}  // namespace

std::string ShortAppVersion(const std::string& version) {
  size_t dot = std::string::npos;
  for (int i = 0; i < 3; ++i) {
    // npos marks the first pass; later passes start one past the last dot, or they would find the
    // same dot again.
    dot = version.find('.', dot == std::string::npos ? 0 : dot + 1);
    if (dot == std::string::npos)
      return version;
  }
  return version.substr(0, dot);
}

std::unordered_map<std::string, std::string> MakeCommonHeaders(bool need_auth) {
  const RuntimeStartupConfig& startup = Runtime::StartupConfig();
  std::unordered_map<std::string, std::string> headers;
  headers["X-Source"] = "app";
  headers["X-AppVersion"] = ShortAppVersion(startup.app_version);
  headers["X-OperationSystem"] = utils::GetOperationSystem();
  headers["X-AppBundleID"] = startup.app_bundle_id;
  headers["X-Channel"] = startup.channel;
  headers["Content-Type"] = "application/json";
  headers["X-Instance-ID"] = "1";
  headers["X-Language"] = utils::GetCurrentLanguageTag();
  const MachineFacts& machine = GetMachineFacts();
  headers["X-Device-Name"] = machine.device_name;
  headers["X-os_version"] = machine.os_version;

  // One reading serves the digest, "X-device-id" and "X-A3", so the three agree within a request.
  const LorvidInfo lorvid = utils::GetLorvidInfo();
  headers["X-Uskey"] = utils::GetUskey();
  headers["X-Bus-Params-Md5"] =
      util::crypto::Md5(utils::BuildBusParams(lorvid));
  headers["X-device-id"] = lorvid.lorvid36;

  headers["X-A9"] = machine.manufacturer;
  headers["X-A10"] = machine.model;
  headers["X-A19"] = util::networkinfo::GetNetworkTypeStr();

  if (need_auth) {
    AccountReader* accounts = QueryAccountReader();
    auto info = accounts ? accounts->GetAccountInfo() : std::nullopt;
    if (info) {
      headers["X-Token"] = info->token();
      headers["X-ID"] = info->user_id();
      headers["X-A3"] =
          lorvid.lorvid36.empty() ? lorvid.lorvid : lorvid.lorvid36;
    }
  }

  const std::string route_env = utils::gateway_config::GetRouterEnv();
  if (!route_env.empty())
    headers["x-route-env"] = route_env;

  // Last, so a source header replaces one of the same name set above.
  for (const auto& [name, value] : MakeSourceHeaders())
    headers[name] = value;
  return headers;
}

base::json::JsonValue MakeParamsJson(
    const std::map<std::string, std::string>& params) {
  base::json::JsonValue object(base::json::kJsonObject);
  for (const auto& [key, value] : params)
    object.SetJsonObject(key, base::json::JsonValue(value));
  return object;
}

}  // namespace kevda::cgi
