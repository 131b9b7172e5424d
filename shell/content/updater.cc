#include "content/updater.h"

#include <sys/utsname.h>

#include <random>

#include "appstate/app_state.h"
#include "bridge/kevda_functions.h"
#include "tavelin/build_info.h"

namespace tavelin::content {
namespace {

constexpr char kLetters[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

std::string Nonce() {
  thread_local std::mt19937 generator{std::random_device{}()};
  // Rejection sampling on 32-bit draws: the largest multiple of 52 below
  // 2^32 bounds the draws kept, so that no letter is favoured.
  constexpr uint64_t kRange = 52;
  constexpr uint64_t kLimit = (uint64_t{1} << 32) / kRange * kRange;
  std::string nonce;
  while (nonce.size() < 12) {
    const uint64_t draw = generator();
    if (draw < kLimit)
      nonce.push_back(kLetters[draw % kRange]);
  }
  return nonce;
}

// An "https://" origin (host and optional port, nothing after them).
bool IsHttpsOrigin(std::string_view text) {
  constexpr std::string_view kScheme = "https://";
  if (text.substr(0, kScheme.size()) != kScheme)
    return false;
  std::string_view rest = text.substr(kScheme.size());
  if (rest.empty())
    return false;
  for (char c : rest) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':';
    if (!ok)
      return false;
  }
  return rest.front() != '.' && rest.front() != ':';
}

std::string BuildArch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

std::string DataString(std::string_view key) {
  ShellResult<std::string> value = bridge::get_data_string(key);
  return value.ok() ? value.value() : std::string();
}

}  // namespace

std::string form_encode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (c >= '0' && c <= '9') || c == '*' || c == '-' || c == '.' ||
        c == '_') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xf]);
    }
  }
  return out;
}

std::string build_upgrade_query_url(const UpgradeQueryInputs& inputs) {
  // The origin steers where the installation's description goes: only an
  // https origin is taken from outside.
  std::string url =
      IsHttpsOrigin(inputs.ow_env) ? inputs.ow_env : kDefaultWebServiceOrigin;
  url += kUpgradeInfoPath;
  const std::pair<const char*, std::string> pairs[] = {
      {"nonce", Nonce()},
      {"platform", "linux"},
      {"os", inputs.os},
      {"os_version", inputs.os_version},
      {"model", inputs.model},
      {"lorvid_id", inputs.lorvid_id},
      {"arch", BuildArch()},
      {"base_ver", build_info::kAppVersion},
      {"channel_id", build_info::kChannelId},
      {"app_publish_channel", build_info::kPublishChannel},
      {"package_type", build_info::kPackageType},
      {"branch", build_info::kBranch},
  };
  char separator = '?';
  for (const auto& [name, value] : pairs) {
    url += separator;
    url += name;
    url += '=';
    url += form_encode(value);
    separator = '&';
  }
  if (inputs.user_id)
    url += "&user_id=" + form_encode(*inputs.user_id);
  return url;
}

UpgradeQueryInputs upgrade_query_inputs(appstate::AppState& state) {
  UpgradeQueryInputs inputs;
  inputs.model = DataString("dkey_device_model");
  inputs.lorvid_id = DataString("dkey_lorvid36");
  inputs.ow_env = DataString("dkey_ow_env");
  struct utsname name;
  if (::uname(&name) == 0) {
    inputs.os = name.sysname;
    inputs.os_version = name.release;
  }
  if (auto user = state.user_info.lock(); user && **user)
    inputs.user_id = (**user)->user_id;
  return inputs;
}

}  // namespace tavelin::content
