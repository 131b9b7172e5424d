/*
 * Builds the body of a pull and carries it to its one result. Each factory at the end runs
 * InitRequestData first, which copies the settings into body_ and signs it, and then adds custom
 * properties, the listener and, for a pull by keys, the keys. The signature covers neither these
 * additions nor the context set later, so they leave it valid. JSON text is made from body_ on
 * demand, and the result goes through the weak listener_ to whoever asked.
 */
#include "kestrand/core/internal/net/kestrand_request.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "kestrand/core/internal/util/kestrand_log.h"

namespace kestrand {
namespace {

// Read from the system clock, so the value can jump when the machine's time is set.
int64_t CurrentTicksMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

template <typename T>
std::string Joined(const std::vector<T>& items) {
  std::string text;
  for (const T& item : items) {
    if (!text.empty())
      text += ",";
    // The branch is chosen at compile time: std::to_string has no overload for std::string, so a
    // plain if would not compile for a list of keys.
    if constexpr (std::is_same_v<T, std::string>)
      text += item;
    else
      text += std::to_string(item);
  }
  return text;
}

// A decimal integer as strtol reads it (leading blanks and a sign, up to
// the first non-digit); false without digits or out of the 32-bit range.
bool ParseSubTaskId(const std::string& text, int64_t* out) {
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // An unmoved `end` means no digits, and ERANGE means beyond 64 bits. The two comparisons catch
  // the rest: "4294967296" is read without error but lies above INT32_MAX, so it is refused.
  if (end == text.c_str() || errno == ERANGE || value < INT32_MIN ||
      value > INT32_MAX)
    return false;
  *out = value;
  return true;
}

}  // namespace

void KestrandRequest::SetContext(const std::string& context) {
  body_.context = context;
}

void KestrandRequest::SetRequestCustomProperties(
    std::map<std::string, std::string> properties) {
  body_.pull_params.custom_properties = std::move(properties);
}

std::string KestrandRequest::GetRequestUserId() const {
  return body_.pull_params.properties.guid;
}

std::string KestrandRequest::GetRequestEnv() const {
  return body_.env;
}

int32_t KestrandRequest::GetPullType() const {
  return body_.pull_type;
}

std::vector<std::string> KestrandRequest::GetKeys() const {
  return body_.pull_params.keys;
}

// Encoded anew on each call, so a context set just before sending is included. The encoder leaves
// `text` untouched when it refuses, hence the empty result.
std::string KestrandRequest::GetRequestJsonString() const {
  std::string text;
  EncodeKestrandPullRequest(body_, &text);
  return text;
}

int32_t KestrandRequest::GetServerType() const {
  return body_.host_environment;
}

// The locked pointer keeps the listener alive until its call returns, even if its owner lets go of
// it meanwhile.
void KestrandRequest::OnSuccess(int32_t interval, const DataList& data) {
  if (std::shared_ptr<IRequestResultListener> listener = listener_.lock())
    listener->OnSuccess(interval, data);
}

void KestrandRequest::OnFail(int32_t code) {
  if (std::shared_ptr<IRequestResultListener> listener = listener_.lock())
    listener->OnFail(code);
}

void KestrandRequest::SetListener(
    std::weak_ptr<IRequestResultListener> listener) {
  listener_ = std::move(listener);
}

void KestrandRequest::SetKeys(std::vector<std::string> keys) {
  body_.pull_params.keys = std::move(keys);
}

// Fills the body from one reading of the settings. The pull type may be rewritten on the way, so
// the signature has to come last.
void KestrandRequest::InitRequestData(const KestrandSetting& setting,
                                      int32_t pull_type,
                                      DataManager* data_manager,
                                      const std::vector<int64_t>& group_ids) {
  body_.host_environment = setting.GetHostEnvironment();
  PullParams& params = body_.pull_params;
  params.is_debug_package = setting.IsDebugPackage();
  params.properties.platform = setting.GetPlatform();
  params.properties.language = setting.GetLanguage();
  params.properties.sdk_version = setting.GetSdkVersion();
  params.properties.guid = setting.GetUserId();
  params.properties.lorvid = setting.GetDeviceId();
  params.properties.app_version = setting.GetAppVersion();
  params.properties.os_version = setting.GetOsVersion();
  params.properties.bundle_id = setting.GetBundleId();
  body_.system_id = setting.GetSystemId();
  body_.app_id = setting.GetAppId();
  body_.target = setting.GetTarget();
  // The body carries whole seconds, and the signature digests this same value.
  body_.timestamp = CurrentTicksMs() / 1000;
  body_.pull_type = pull_type;
  body_.env = setting.GetEnvironment();
  const bool tab = body_.system_id == kTabSystemId;
  // Decided by the `pull_type` argument, not by the type the tab branch may set below: a pull by
  // keys that becomes a batch there carries no checksum. Without a data manager the checksum stays
  // empty too.
  if (data_manager && (pull_type == kPullFull ||
                       (pull_type == kPullBatch && !group_ids.empty() && tab)))
    body_.task_checksum = CalculateTaskChecksum(data_manager->GetAllDataMap());
  if (!group_ids.empty())
    params.group_ids = group_ids;
  if (tab) {
    TabSetting tab_setting = setting.GetTabSetting();
    body_.tab_biz_params.model_server_params = tab_setting.model_params;
    body_.tab_biz_params.extra_params = tab_setting.extra_params;
    body_.tab_biz_params.sdk_version = tab_setting.tab_sdk_version;
    body_.config_type = tab_setting.config_type;
    // For the tab system the settings' scene ids replace the caller's group ids: scenes {1, 2}
    // with groups {9} send [1,2]. Either list being non-empty makes the pull a batch, whatever
    // type was asked for. With both empty the type stays as it was.
    if (!tab_setting.scene_ids.empty() || !group_ids.empty()) {
      body_.pull_type = kPullBatch;
      params.group_ids = tab_setting.scene_ids;
    }
  }
  // The signed text contains the pull type, timestamp, env and guid. Signing before the tab branch
  // could digest type 3 while the body goes out with type 2.
  body_.sign =
      GeneratePullSign(body_, setting.GetSignText(), setting.GetAppKey());
}

// Adds up the ids in 64 bits and checks the range only at the end, so the order of the items does
// not matter. The stored pointers must not be null, since each is dereferenced.
std::string CalculateTaskChecksum(const DataMap& data) {
  // 64 bits: no sum of 32-bit values stored here can overflow it.
  int64_t sum = 0;
  for (const auto& [key, value] : data) {
    const std::string& text = value->report.hit_sub_task_id;
    // An item without an id is normal and is passed over here, before the parser would refuse it
    // and cause a warning.
    if (text.empty())
      continue;
    int64_t number = 0;
    if (!ParseSubTaskId(text, &number)) {
      KS_WARN("hitSubTaskID of [%s] is not a number, skipped", key.c_str());
      continue;
    }
    sum += number;
  }
  // "5" and "-9" give -4 and so an empty text; twice "2147483647" gives 4294967294, which is also
  // answered with an empty text.
  if (sum <= 0 || sum > INT32_MAX)
    return {};
  return std::to_string(sum);
}

// The tag stays in the request object and is not written to the body. Taking the settings here
// fixes user and environment at creation, which lets the sender notice a later change.
std::unique_ptr<KestrandRequestForFull> CreateFullRequest(
    const KestrandSetting& setting,
    int32_t tag,
    std::map<std::string, std::string> custom_properties,
    std::weak_ptr<IRequestFullResultListener> listener,
    DataManager* data_manager) {
  KS_INFO("Create full request");
  auto request = std::make_unique<KestrandRequestForFull>();
  request->InitRequestData(setting, kPullFull, data_manager, {});
  request->SetRequestCustomProperties(std::move(custom_properties));
  request->SetListener(std::move(listener));
  request->SetFullTag(tag);
  return request;
}

// Outside the tab system an empty id list still makes a batch pull, with an empty "groupIDs"
// array.
std::unique_ptr<KestrandRequestForBatch> CreateBatchRequest(
    const KestrandSetting& setting,
    const std::vector<int64_t>& group_ids,
    std::map<std::string, std::string> custom_properties,
    std::weak_ptr<IRequestBatchResultListener> listener,
    DataManager* data_manager) {
  KS_INFO("Create batch request, scene_id=[%s]", Joined(group_ids).c_str());
  auto request = std::make_unique<KestrandRequestForBatch>();
  request->InitRequestData(setting, kPullBatch, data_manager, group_ids);
  request->SetRequestCustomProperties(std::move(custom_properties));
  request->SetListener(std::move(listener));
  return request;
}

std::unique_ptr<KestrandRequestForSingle> CreateRequestByKeys(
    const KestrandSetting& setting,
    const std::vector<std::string>& keys,
    std::map<std::string, std::string> custom_properties,
    std::weak_ptr<IRequestSingleResultListener> listener,
    DataManager* data_manager) {
  KS_INFO("CreateRequestByKeys keys=[%s]", Joined(keys).c_str());
  auto request = std::make_unique<KestrandRequestForSingle>();
  request->InitRequestData(setting, kPullByKeys, data_manager, {});
  request->SetRequestCustomProperties(std::move(custom_properties));
  request->SetListener(std::move(listener));
  // Keys are outside the signature, so they may follow it. If the tab settings turned this pull
  // into a batch, the keys stay in the body object but the encoder leaves them out.
  request->SetKeys(keys);
  return request;
}

}  // namespace kestrand
