#include "content/updater.h"

#include <sys/utsname.h>

#include <random>
#include <utility>

#include "appstate/app_state.h"
#include "bridge/kevda_functions.h"
#include "log/shell_log.h"
#include "path/path.h"
#include "tavelin/build_info.h"

namespace tavelin::content {
namespace updater_internal {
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
}  // namespace updater_internal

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
  std::string url = updater_internal::IsHttpsOrigin(inputs.ow_env)
                        ? inputs.ow_env
                        : kDefaultWebServiceOrigin;
  url += kUpgradeInfoPath;
  const std::pair<const char*, std::string> pairs[] = {
      {"nonce", updater_internal::Nonce()},
      {"platform", "linux"},
      {"os", inputs.os},
      {"os_version", inputs.os_version},
      {"model", inputs.model},
      {"lorvid_id", inputs.lorvid_id},
      {"arch", updater_internal::BuildArch()},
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
  inputs.model = updater_internal::DataString("dkey_device_model");
  inputs.lorvid_id = updater_internal::DataString("dkey_lorvid36");
  inputs.ow_env = updater_internal::DataString("dkey_ow_env");
  struct utsname name;
  if (::uname(&name) == 0) {
    inputs.os = name.sysname;
    inputs.os_version = name.release;
  }
  if (auto user = state.user_info.lock(); user && **user)
    inputs.user_id = (**user)->user_id;
  return inputs;
}

// --- The update model road

namespace {

using base::json::JsonValue;

}  // namespace

namespace updater_internal {
namespace {

constexpr char kLogFile[] = "updater";

void Info(const std::string& text) {
  log::shell_log(log::kInfo, kLogFile, text);
}
void Error(const std::string& text) {
  log::shell_log(log::kError, kLogFile, text);
}

// Only a signed 64-bit JSON integer counts: a real number, a text holding
// digits, or an unsigned number above the signed range does not.
bool IsInt64(const JsonValue& value) {
  return value.GetType() == base::json::kJsonInteger;
}

std::string JsonText(const JsonValue& value) {
  return value.ToCompactString();
}

std::string StringOrEmpty(const JsonValue& value) {
  return value.IsString() ? value.AsString() : std::string();
}

std::string RoadMarker(const UpdateModelRoad& road) {
  return road.kevda_update_ability->load() ? update_tasks::kKevdaRoadMarker
                                           : update_tasks::kPluginRoadMarker;
}

void Report(const UpdateModelRoad& road,
            std::string_view code,
            bridge::AnalyticsParams params) {
  if (road.report)
    road.report(code, std::move(params));
}

void NotifyFailed(const UpdateModelRoad& road, const std::string& text) {
  if (road.notify_upgrade_failed)
    road.notify_upgrade_failed(text);
}

// The event's text; a bridge failure is logged with `prefix` and leaves an
// empty payload, in which no field is present.
std::string PayloadOf(const ShellResult<std::string>& payload,
                      const std::string& prefix) {
  if (payload.ok())
    return payload.value();
  Error(prefix + payload.error().Display());
  return std::string();
}

}  // namespace
}  // namespace updater_internal

std::string UpdateModelTexts::policy_text() const {
  std::lock_guard<std::mutex> lock(policy_mutex_);
  return policy_text_;
}

std::string UpdateModelTexts::version_text() const {
  std::lock_guard<std::mutex> lock(version_mutex_);
  return version_text_;
}

void UpdateModelTexts::set_policy_text(std::string text) {
  std::lock_guard<std::mutex> lock(policy_mutex_);
  policy_text_ = std::move(text);
}

void UpdateModelTexts::set_version_text(std::string text) {
  std::lock_guard<std::mutex> lock(version_mutex_);
  version_text_ = std::move(text);
}

std::string UpdaterError::Display() const {
  return (kind == Kind::kInvalidInput ? "Invalid input: "
                                      : "Path resolution failed: ") +
         message;
}

JsonValue read_payload_field(std::string_view payload, std::string_view key) {
  JsonValue json;
  if (payload.empty() ||
      json.ParseFromJson(payload.data(), payload.size()) !=
          base::json::kJsonParseOk ||
      !json.IsObject() || !json.Contain(key)) {
    return JsonValue();
  }
  return json[key];
}

uint64_t random_subscription_id() {
  thread_local std::mt19937_64 generator{[] {
    std::random_device device;
    return (uint64_t{device()} << 32) | device();
  }()};
  return generator();
}

std::optional<UpdaterError> init_update_model(const UpdateModelRoad& road,
                                              const std::string& cgi_url) {
  if (cgi_url.empty()) {
    return UpdaterError{UpdaterError::Kind::kInvalidInput,
                        "Update URL cannot be empty"};
  }
  ShellResult<std::string> temp =
      path::resolve_app_dir(path::AppDirKind::kTemp);
  if (!temp.ok()) {
    const std::string text =
        "Failed to resolve temp directory: " + temp.error().Display();
    updater_internal::Error(text);
    return UpdaterError{UpdaterError::Kind::kPathResolution, text};
  }
  ShellResult<std::string> database =
      path::resolve_app_dir(path::AppDirKind::kGlobalDatabase);
  if (!database.ok()) {
    const std::string text =
        "Failed to get update db path: Invalid biz model result";
    updater_internal::Error(text);
    return UpdaterError{UpdaterError::Kind::kPathResolution, text};
  }
  JsonValue params(base::json::kJsonObject);
  params.SetJsonObject("cgi_url", cgi_url);
  params.SetJsonObject("data_path", database.value());
  params.SetJsonObject("temp_path", temp.value());
  params.SetJsonObject("app_version", build_info::kAppVersion);
  updater_internal::Info(std::string("biz_model_call, model ") + kUpdateModel +
                         ", method 1, params: " + params.ToCompactString());
  ShellResult<std::string> answer =
      bridge::biz_model_call_json(kUpdateModel, 1, params);
  if (!answer.ok()) {
    const std::string text =
        "biz_model_call failed, error " + answer.error().Display();
    updater_internal::Error(text);
    updater_internal::NotifyFailed(road, text);
  }
  return std::nullopt;
}

void subscribe_update_model_events(
    const std::shared_ptr<const UpdateModelRoad>& road) {
  using Callback =
      void (*)(const UpdateModelRoad&, const ShellResult<std::string>&);
  const struct {
    uint32_t event;
    Callback callback;
    const char* name;
  } rows[] = {
      {1, on_check_update_result, "setup_kevda_check_complete_subscription"},
      {4, on_update_download_complete,
       "setup_kevda_download_complete_subscription"},
      {2,
       [](const UpdateModelRoad&, const ShellResult<std::string>& payload) {
         on_update_progress(payload);
       },
       "setup_kevda_update_progress_subscription"},
      {3, on_update_result, "setup_kevda_update_complete_subscription"},
      {6, on_update_ability_change, "setup_kevda_ability_change_subscription"},
  };
  for (const auto& row : rows) {
    ShellResult<bool> made = road->subscribe(
        kUpdateModel, row.event, random_subscription_id(),
        [road, callback = row.callback](ShellResult<std::string> payload) {
          callback(*road, payload);
        });
    if (made.ok() && made.value())
      continue;
    // A refused subscription delivers nothing either: the events it was for
    // would never come, so the road is as unusable as after an error.
    road->kevda_update_ability->exchange(false);
    updater_internal::Error(
        std::string("Failed to setup KEVDA update subscription ") + row.name +
        ": " +
        (made.ok() ? std::string("the library refused the subscription")
                   : made.error().Display()));
  }
}

void setup_update_model_road(const std::shared_ptr<const UpdateModelRoad>& road,
                             const std::string& cgi_url) {
  if (std::optional<UpdaterError> error = init_update_model(*road, cgi_url)) {
    road->kevda_update_ability->exchange(false);
    updater_internal::Error(error->Display());
  }
  subscribe_update_model_events(road);
}

void on_check_update_result(const UpdateModelRoad& road,
                            const ShellResult<std::string>& result) {
  const std::string payload = updater_internal::PayloadOf(
      result, "biz_model_subscribe callback error: ");
  const JsonValue success = read_payload_field(payload, "success");
  updater_internal::Info("biz_model_subscribe callback result: " + payload);
  if (!(success.IsBoolean() && success.AsBoolean())) {
    const std::string error_message = updater_internal::StringOrEmpty(
        read_payload_field(payload, "error_message"));
    updater_internal::Report(road, "check_update_failed",
                             {{"MV504", error_message},
                              {"MV505", updater_internal::RoadMarker(road)}});
    updater_internal::Error("Check update failed: " + payload);
    // Nothing to offer: the page that asked ends its wait and says why.
    if (road.emit_check_failed) {
      road.emit_check_failed(error_message.empty() ? kUnreadableCheckText
                                                   : error_message);
    }
    return;
  }
  const JsonValue policy = read_payload_field(payload, "policy");
  const JsonValue version = read_payload_field(payload, "version");
  update_tasks::UpgradeInfo info;
  info.update_type = "0";
  info.update_policy = updater_internal::StringOrEmpty(policy);
  info.version = updater_internal::StringOrEmpty(version);
  info.main_description = updater_internal::StringOrEmpty(
      read_payload_field(payload, "update_text"));
  info.description = updater_internal::StringOrEmpty(
      read_payload_field(payload, "update_sub_text"));
  info.show_version = true;
  if (road.emit_upgrade_event)
    road.emit_upgrade_event(info);
  updater_internal::Report(road, "check_update_success",
                           {{"MV505", updater_internal::RoadMarker(road)}});
  const std::string policy_text = updater_internal::JsonText(policy);
  const std::string version_text = updater_internal::JsonText(version);
  road.texts->set_policy_text(policy_text);
  road.texts->set_version_text(version_text);
  updater_internal::Report(road, "start_download_update",
                           {{"MV505", updater_internal::RoadMarker(road)},
                            {"MV502", policy_text},
                            {"MV503", version_text}});
  updater_internal::Report(
      road, "trigger_update_event",
      {{"MV505", updater_internal::RoadMarker(road)},
       {"MV502", policy_text},
       {"MV503", version_text},
       {"MV501", road.notify_upgrade_failure->load() ? "true" : "false"}});
}

void on_update_download_complete(const UpdateModelRoad& road,
                                 const ShellResult<std::string>& result) {
  const std::string payload = updater_internal::PayloadOf(
      result, "biz_model_subscribe download_complete callback error: ");
  const JsonValue value = read_payload_field(payload, "result");
  if (!updater_internal::IsInt64(value)) {
    updater_internal::Error("Unexpected result value type: " +
                            updater_internal::JsonText(value));
    updater_internal::NotifyFailed(road, "Unexpected result value type");
    return;
  }
  const int64_t code = value.AsInteger();
  if (code == 1) {
    updater_internal::Info(
        "biz_model_subscribe download_complete callback result: " + payload);
    updater_internal::Report(road, "download_success",
                             {{"MV502", road.texts->policy_text()},
                              {"MV503", road.texts->version_text()},
                              {"MV505", updater_internal::RoadMarker(road)}});
    return;
  }
  updater_internal::Error("download failed: " + payload);
  updater_internal::Report(
      road, "download_update_failed",
      {{"MV504", payload}, {"MV505", updater_internal::RoadMarker(road)}});
  updater_internal::NotifyFailed(road,
                                 "download failed:" + std::to_string(code));
}

void on_update_progress(const ShellResult<std::string>& result) {
  const std::string payload = updater_internal::PayloadOf(result, "");
  for (const char* key : {"type", "progress"}) {
    const JsonValue value = read_payload_field(payload, key);
    if (updater_internal::IsInt64(value)) {
      updater_internal::Info(std::string("get update progress ") + key + ": " +
                             std::to_string(value.AsInteger()));
    } else {
      updater_internal::Error("Unexpected success value type: " +
                              updater_internal::JsonText(value));
    }
  }
}

void on_update_result(const UpdateModelRoad& road,
                      const ShellResult<std::string>& result) {
  updater_internal::Info("update_complete");
  const std::string payload = updater_internal::PayloadOf(result, "");
  const JsonValue policy = read_payload_field(payload, "policy");
  if (policy.IsString())
    updater_internal::Info("update complete policy_type: " + policy.AsString());
  else
    updater_internal::Error("Unexpected policy value type: " +
                            updater_internal::JsonText(policy));
  const JsonValue value = read_payload_field(payload, "update_result");
  if (!updater_internal::IsInt64(value)) {
    updater_internal::Error("Unexpected success value type: " +
                            updater_internal::JsonText(value));
    return;
  }
  const int64_t code = value.AsInteger();
  updater_internal::Info("update complete update_result: " +
                         std::to_string(code));
  const char* failure = nullptr;
  switch (code) {
    case 1:
      updater_internal::Info("update complete success");
      return;
    case 2:
      failure = "Privilege elevation error";
      break;
    case 3:
      failure = "Extraction error";
      break;
    case 4:
      failure = "Download error";
      break;
    case 5:
      failure = "Network error";
      break;
    default:
      return;
  }
  updater_internal::Error(std::string("update failed: ") + failure);
  updater_internal::NotifyFailed(road, failure);
}

void on_update_ability_change(const UpdateModelRoad& road,
                              const ShellResult<std::string>& result) {
  const std::string payload = updater_internal::PayloadOf(
      result, "biz_model_subscribe ability_change callback error: ");
  const JsonValue value = read_payload_field(payload, "ability");
  if (!updater_internal::IsInt64(value)) {
    updater_internal::Error("Unexpected result value type: " +
                            updater_internal::JsonText(value));
    updater_internal::NotifyFailed(road, "Unexpected result value type");
    return;
  }
  const int64_t ability = value.AsInteger();
  road.kevda_update_ability->exchange(ability == 1);
  if (ability == 1) {
    road.wait_for_ability_change->exchange(true);
  } else {
    road.wait_for_ability_change->exchange(false);
    if (road.notify_ability_changed)
      road.notify_ability_changed();
  }
  updater_internal::Info("kevda_update_change_ability: " +
                         std::to_string(ability));
}

}  // namespace tavelin::content
