// The body of a pull and its signature.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kestrand {

enum PullType : int32_t {
  kPullBatch = 2,
  kPullByKeys = 3,
  kPullFull = 4,
};

struct PullProperties {
  int32_t platform = -1;
  std::string language;
  std::string sdk_version;
  std::string guid;
  std::string lorvid;
  std::string app_version;
  std::string os_version;
  std::string bundle_id;
};

struct PullParams {
  std::vector<int64_t> group_ids;
  std::vector<std::string> keys;
  PullProperties properties;
  std::map<std::string, std::string> custom_properties;
  bool is_debug_package = false;
};

struct TabBizParams {
  std::string sdk_version;
  std::map<std::string, std::string> model_server_params;
  std::map<std::string, std::string> extra_params;
};

struct PullRequestBody {
  int32_t system_id = 0;
  std::string app_id;
  int32_t target = 0;
  std::string sign;
  int64_t timestamp = 0;
  int32_t pull_type = 0;
  PullParams pull_params;
  std::string env;
  std::string task_checksum;
  std::string context;
  TabBizParams tab_biz_params;
  int32_t config_type = 0;
  // Chooses the server; never written.
  int32_t host_environment = 0;
};

// The body as JSON text; false (and `out` unchanged) when a required member
// is missing.
bool EncodeKestrandPullRequest(const PullRequestBody& body, std::string* out);

// The text the signature digests: systemID, appID, pullType, env,
// timestamp and guid each followed by "$", then the sign text and app key.
std::string PullSignInput(const PullRequestBody& body,
                          const std::string& sign_text,
                          const std::string& app_key);
// The MD5 of that text as 32 lower-case hex digits.
std::string GeneratePullSign(const PullRequestBody& body,
                             const std::string& sign_text,
                             const std::string& app_key);

}  // namespace kestrand
