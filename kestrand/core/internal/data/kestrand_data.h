// The records of configuration values: an item as the service sends and the
// store keeps it (Config), its decoded value (KestrandData), and a decoded
// pull answer (PullResponse).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrand {

// Item ops of an answer.
enum ConfigOp : int32_t {
  kOpUnchanged = 0,
  kOpChanged = 1,
  kOpDeleted = 2,
};

struct Report {
  // "hitSubTaskID": a decimal number, summed into the task checksum.
  std::string hit_sub_task_id;
};

struct Tab {
  std::string exp_data;      // "expData"
  std::string condition_id;  // "conditionID"
};

struct BizContent {
  Tab tab;  // "tab"
};

struct Config {
  Config() = default;
  explicit Config(std::string k) : key(std::move(k)) {}

  std::string key;         // "key"
  std::string value;       // "value": the value document, itself JSON text
  int32_t op = 0;          // "op"
  std::string debug_info;  // "debugInfo"
  Report report;           // "report"
  BizContent biz_content;  // "bizContent"
};

struct KestrandData {
  KestrandData() = default;
  explicit KestrandData(std::string k) : key(std::move(k)) {}

  std::string key;
  // 0 before decoding; the document's "config_value_type", 1 when absent.
  int32_t config_value_type = 0;
  std::string config_value;
  // 0 not a switch, 1 on, anything else off.
  int32_t switch_state = 0;
  Report report;
  std::string exp_data;
  std::string condition_id;
  std::string debug_info;
};

// The value document of one item.
struct PortalConfig {
  int32_t config_value_type = 1;  // "config_value_type"
  std::string config_value;       // "config_value"
  int32_t switch_state = 0;       // "switch_state"
};

struct PullResponse {
  int32_t code = 0;  // "code": never decoded
  std::string msg;   // "msg"
  std::vector<Config> configs;
  // "context": the service's token, sent back with every pull.
  std::string context;
  int32_t interval = 0;  // "interval": never decoded
  bool is_overwrite = false;
  // "bizData": the JSON rendering of whatever the answer held there.
  std::string biz_data;
};

}  // namespace kestrand
