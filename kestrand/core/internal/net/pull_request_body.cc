/*
 * Writes a pull body as JSON text and computes its signature. The encoder first checks the
 * required members, then assembles the tree; the pull type decides which id list goes in and the
 * system id decides whether the tab members do. The signature is made separately from a short
 * joined text, and the encoder only copies the stored `sign`. A signed member changed after
 * signing would therefore go out with a signature that no longer fits.
 */
#include "kestrand/core/internal/net/pull_request_body.h"

#include "base/json/json_value.h"
#include "kestrand/core/internal/data/kestrand_setting.h"
#include "kestrand/core/internal/util/kestrand_log.h"
#include "kestrand/core/internal/util/md5.h"

namespace kestrand {
namespace {

using base::json::JsonValue;

// Entries with an empty key or value are left out; with none left the
// member is null.
JsonValue EncodeStringMap(const std::map<std::string, std::string>& map) {
  // Created without a type, unlike the objects below, so it stays null until the first entry is
  // set.
  JsonValue out;
  for (const auto& [key, value] : map) {
    if (!key.empty() && !value.empty())
      out.SetJsonObject(key, value);
  }
  return out;
}

// Empty strings are written as they are here; only the string maps drop them.
JsonValue EncodeProperties(const PullProperties& p) {
  // Members in byte order of their names.
  JsonValue out(base::json::kJsonObject);
  out.SetJsonObject("appVersion", p.app_version);
  out.SetJsonObject("bundleId", p.bundle_id);
  out.SetJsonObject("guid", p.guid);
  out.SetJsonObject("language", p.language);
  out.SetJsonObject("lorvid", p.lorvid);
  out.SetJsonObject("osVersion", p.os_version);
  // Unsigned on the wire: -1 goes out as 4294967295.
  out.SetJsonObject("platform", static_cast<uint32_t>(p.platform));
  out.SetJsonObject("sdkVersion", p.sdk_version);
  return out;
}

// The pull type passed in is the body's final one. A batch gets "groupIDs", a pull by keys gets
// "keys", and a full pull gets neither, even if the lists hold something. An empty list is written
// as [] and not left out.
JsonValue EncodePullParams(int32_t pull_type, const PullParams& params) {
  JsonValue out(base::json::kJsonObject);
  out.SetJsonObject("customProperties",
                    EncodeStringMap(params.custom_properties));
  if (pull_type == kPullBatch) {
    JsonValue ids(base::json::kJsonArray);
    for (int64_t id : params.group_ids)
      ids.AddaJsonObject(static_cast<long long>(id));
    out.SetJsonObject("groupIDs", std::move(ids));
  }
  out.SetJsonObject("isDebugPackage", params.is_debug_package);
  if (pull_type == kPullByKeys) {
    JsonValue keys(base::json::kJsonArray);
    for (const std::string& key : params.keys)
      keys.AddaJsonObject(key);
    out.SetJsonObject("keys", std::move(keys));
  }
  out.SetJsonObject("properties", EncodeProperties(params.properties));
  return out;
}

}  // namespace

// `out` is assigned in one step after the whole tree is built, so a refusal leaves the caller's
// text as it was.
bool EncodeKestrandPullRequest(const PullRequestBody& body, std::string* out) {
  // Zero counts as "not set" for the timestamp and the pull type, which is also their default in
  // the struct.
  if (body.app_id.empty() || body.sign.empty() || body.timestamp == 0 ||
      body.pull_type == 0) {
    KS_ERROR("Argument error");
    KS_ERROR("EncodeKestrandPullRequest fail");
    return false;
  }
  const bool tab = body.system_id == kTabSystemId;
  JsonValue root(base::json::kJsonObject);
  root.SetJsonObject("appID", body.app_id);
  // A config type of 0 means none and is left out, even for the tab system.
  if (tab && body.config_type != 0)
    root.SetJsonObject("configType", body.config_type);
  root.SetJsonObject("context", body.context);
  root.SetJsonObject("env", body.env);
  root.SetJsonObject("pullParams",
                     EncodePullParams(body.pull_type, body.pull_params));
  // The two branches differ only in signedness; for the PullType values 2 to 4 the number written
  // is the same.
  if (tab)
    root.SetJsonObject("pullType", body.pull_type);
  else
    root.SetJsonObject("pullType", static_cast<uint32_t>(body.pull_type));
  root.SetJsonObject("sign", body.sign);
  root.SetJsonObject("systemID", body.system_id);
  // The tab members sit two levels down, in "tabBizParams" inside "systemBizParams". Other systems
  // get no such member at all.
  if (tab) {
    JsonValue tab_params(base::json::kJsonObject);
    tab_params.SetJsonObject("extra_params",
                             EncodeStringMap(body.tab_biz_params.extra_params));
    tab_params.SetJsonObject(
        "model_server_params",
        EncodeStringMap(body.tab_biz_params.model_server_params));
    tab_params.SetJsonObject("sdk_version", body.tab_biz_params.sdk_version);
    JsonValue biz(base::json::kJsonObject);
    biz.SetJsonObject("tabBizParams", std::move(tab_params));
    root.SetJsonObject("systemBizParams", std::move(biz));
  }
  root.SetJsonObject("target", static_cast<uint32_t>(body.target));
  // Written even when empty, so the member is present whether or not a checksum was computed.
  root.SetJsonObject("taskChecksum", body.task_checksum);
  root.SetJsonObject("timestamp", static_cast<long long>(body.timestamp));
  *out = root.ToStyledString() + "\n";
  return true;
}

// Order and separators are part of what is signed. The sign text and app key follow the last "$"
// with nothing between them: "salt" and "key" end the text as "saltkey".
std::string PullSignInput(const PullRequestBody& body,
                          const std::string& sign_text,
                          const std::string& app_key) {
  return std::to_string(body.system_id) + "$" + body.app_id + "$" +
         std::to_string(body.pull_type) + "$" + body.env + "$" +
         std::to_string(body.timestamp) + "$" +
         body.pull_params.properties.guid + "$" + sign_text + app_key;
}

// Depends on its arguments alone, so the same body and secrets give the same digest again.
std::string GeneratePullSign(const PullRequestBody& body,
                             const std::string& sign_text,
                             const std::string& app_key) {
  return md5HexOfText(PullSignInput(body, sign_text, app_key));
}

}  // namespace kestrand
