// The shell updater's address of the upgrade-info query: the web service
// is asked whether this installation has a newer version.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavelin::appstate {
class AppState;
}

namespace tavelin::content {

inline constexpr char kUpgradeInfoPath[] =
    "/web-service/tavelin/query-tavelin-upgrade-info";
// The web service when the library names none ("dkey_ow_env").
inline constexpr char kDefaultWebServiceOrigin[] =
    "https://tavelin.halvenor.com";

// What the query describes.
struct UpgradeQueryInputs {
  std::string ow_env;  // the data string "dkey_ow_env"
  std::string os;
  std::string os_version;
  std::string model;      // "dkey_device_model"
  std::string lorvid_id;  // "dkey_lorvid36"
  std::optional<std::string> user_id;
};

// The address: the web service origin ("dkey_ow_env" when it is an https
// origin, else the default one) + kUpgradeInfoPath + "?" and the pairs
// nonce, platform ("linux"), os, os_version, model, lorvid_id, arch (the
// build's), base_ver, channel_id, app_publish_channel, package_type, branch
// and, when someone is signed in, user_id, form-encoded. The nonce is 12
// letters drawn afresh for every address.
std::string build_upgrade_query_url(const UpgradeQueryInputs& inputs);

// The inputs of this installation: the data strings (empty when unreadable),
// the system's name and release (uname) and the signed-in user of `state`.
UpgradeQueryInputs upgrade_query_inputs(appstate::AppState& state);

// Form encoding (application/x-www-form-urlencoded) of one name or value.
std::string form_encode(std::string_view text);

}  // namespace tavelin::content
