#include "kestrand/core/internal/data/decoder.h"

#include <cmath>
#include <limits>

#include "kestrand/core/internal/util/kestrand_log.h"

namespace kestrand {
namespace {

using base::json::JsonValue;

std::string Styled(const JsonValue& json) {
  return json.ToStyledString();
}

bool ToInt32(const JsonValue& value, int32_t* out) {
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  if (value.GetType() == base::json::kJsonInteger) {
    const int64_t number = value.AsInteger();
    if (number < kMin || number > kMax)
      return false;
    *out = static_cast<int32_t>(number);
    return true;
  }
  if (value.IsReal()) {
    const double number = std::trunc(value.AsReal());
    if (!(number >= static_cast<double>(kMin) &&
          number <= static_cast<double>(kMax)))
      return false;
    *out = static_cast<int32_t>(number);
    return true;
  }
  return false;
}

// The documents may carry // and /* */ comments, which the base parser
// refuses: each becomes one blank outside strings. An unterminated block
// comment is left in place, so the document still fails.
std::string WithoutComments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size())
        out += text[++i];
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      const size_t end = text.find('\n', i);
      i = end == std::string_view::npos ? text.size() : end - 1;
      out += ' ';
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) {
        out.append(text.substr(i));
        break;
      }
      i = end + 1;
      out += ' ';
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

bool StringToJson(std::string_view text, JsonValue* json) {
  std::string uncommented;
  if (text.find('/') != std::string_view::npos) {
    uncommented = WithoutComments(text);
    text = uncommented;
  }
  if (json->ParseFromJson(text.data(), text.size()) !=
      base::json::kJsonParseOk) {
    // Sizes only: documents carry the user's configuration.
    KS_ERROR("Failed, document=[%zu bytes]", text.size());
    return false;
  }
  return true;
}

bool DecodeJsonProperty(const JsonValue& object,
                        std::string_view name,
                        std::string* out) {
  if (name.empty() || !object.Contain(name))
    return true;
  const JsonValue& value = object[name];
  if (!value.IsString())
    return false;
  *out = value.AsString();
  return true;
}

bool DecodeJsonProperty(const JsonValue& object,
                        std::string_view name,
                        int32_t* out) {
  if (name.empty() || !object.Contain(name))
    return true;
  int32_t number = 0;
  if (!ToInt32(object[name], &number))
    return false;
  *out = number;
  return true;
}

bool DecodeKestrandPullResponse(const std::string& text, PullResponse* out) {
  if (text.empty())
    return false;
  JsonValue json;
  if (!StringToJson(text, &json)) {
    KS_ERROR("json_string to json fail, json_string=[%zu bytes]", text.size());
    return false;
  }
  return DecodeKestrandPullResponse(json, out);
}

bool DecodeKestrandPullResponse(const JsonValue& json, PullResponse* out) {
  if (!json.IsObject()) {
    KS_ERROR("json is not object");
    return false;
  }
  if (!DecodeJsonProperty(json, "msg", &out->msg)) {
    KS_ERROR("DecodeJsonProperty fail, json=[%s]", Styled(json["msg"]).c_str());
    return false;
  }
  if (json["configs"].IsArray())
    DecodeKestrandConfigArray(json["configs"], &out->configs);
  if (json["context"].IsString())
    out->context = json["context"].AsString();
  if (json["isOverwrite"].IsBoolean())
    out->is_overwrite = json["isOverwrite"].AsBoolean();
  if (json.Contain("bizData"))
    out->biz_data = Styled(json["bizData"]) + "\n";
  return true;
}

bool DecodeKestrandConfigArray(const JsonValue& array,
                               std::vector<Config>* out) {
  out->clear();
  for (size_t i = 0; i < array.Size(); ++i) {
    Config config;
    if (DecodeKestrandConfig(array[i], &config))
      out->push_back(std::move(config));
    else
      KS_ERROR("DecodeKestrandConfig fail, json=[%s]",
               Styled(array[i]).c_str());
  }
  return true;
}

bool DecodeKestrandConfig(const JsonValue& json, Config* out) {
  if (!json.IsObject()) {
    KS_ERROR("json is not object");
    return false;
  }
  auto fail = [&json] {
    KS_ERROR("DecodeJsonProperty fail, json=[%s]", Styled(json).c_str());
    return false;
  };
  if (!DecodeJsonProperty(json, "key", &out->key))
    return fail();
  if (!json["op"].IsNull()) {
    int32_t op = 0;
    if (!DecodeJsonProperty(json, "op", &op))
      return fail();
    out->op = op;
  }
  if (!json["debugInfo"].IsNull() &&
      !DecodeJsonProperty(json, "debugInfo", &out->debug_info))
    return fail();
  if (!json["report"].IsNull() &&
      !DecodeKestrandReport(json["report"], &out->report)) {
    KS_ERROR("DecodeKestrandReport fail, json=[%s]", Styled(json).c_str());
    return false;
  }
  if (!json["bizContent"].IsNull() &&
      !DecodeKestrandBizContent(json["bizContent"], &out->biz_content)) {
    KS_ERROR("DecodeKestrandBizContent fail, json=[%s]", Styled(json).c_str());
    return false;
  }
  if (!json["value"].IsNull() && out->op != kOpDeleted &&
      !DecodeJsonProperty(json, "value", &out->value))
    return fail();
  return true;
}

bool DecodeKestrandReport(const JsonValue& json, Report* out) {
  if (!json.IsObject()) {
    KS_ERROR("json is not object");
    return false;
  }
  if (!DecodeJsonProperty(json, "hitSubTaskID", &out->hit_sub_task_id)) {
    KS_ERROR("DecodeJsonProperty fail, json=[%s]", Styled(json).c_str());
    return false;
  }
  return true;
}

bool DecodeKestrandBizContent(const JsonValue& json, BizContent* out) {
  if (!json.IsObject()) {
    KS_ERROR("json is not object");
    return false;
  }
  const JsonValue& tab = json["tab"];
  // A "tab" that is neither an object nor null cannot hold the members.
  if (!tab.IsNull() && !tab.IsObject()) {
    KS_ERROR("DecodeJsonProperty fail, json=[%s]", Styled(tab).c_str());
    return false;
  }
  if (!DecodeJsonProperty(tab, "expData", &out->tab.exp_data) ||
      !DecodeJsonProperty(tab, "conditionID", &out->tab.condition_id)) {
    KS_ERROR("DecodeJsonProperty fail, json=[%s]", Styled(tab).c_str());
    return false;
  }
  return true;
}

bool DecodeKestrandDataFromConfig(const Config& config, KestrandData* data) {
  if (config.value.empty()) {
    KS_ERROR("value_json is empty");
    return false;
  }
  data->report = config.report;
  data->debug_info = config.debug_info;
  data->exp_data = config.biz_content.tab.exp_data;
  data->condition_id = config.biz_content.tab.condition_id;
  JsonValue json;
  if (!StringToJson(config.value, &json)) {
    KS_ERROR("value_json to json fail, value_json=[%s]", config.value.c_str());
    return false;
  }
  return DecodeKestrandDataFromJson(json, data);
}

bool DecodeKestrandDataFromJson(const JsonValue& json, KestrandData* data) {
  if (!json.IsObject()) {
    KS_ERROR("json is not object");
    return false;
  }
  PortalConfig portal;
  if (!DecodeKestrandPortalConfig(json, &portal)) {
    KS_ERROR("DecodeKestrandPortalConfig fail, json=[%s]",
             Styled(json).c_str());
    return false;
  }
  data->config_value_type = portal.config_value_type;
  data->config_value = std::move(portal.config_value);
  data->switch_state = portal.switch_state;
  return true;
}

bool DecodeKestrandPortalConfig(const JsonValue& json, PortalConfig* out) {
  if (!json.IsObject()) {
    KS_ERROR("json is not object");
    return false;
  }
  if (!DecodeJsonProperty(json, "config_value_type", &out->config_value_type) ||
      !DecodeJsonProperty(json, "config_value", &out->config_value) ||
      !DecodeJsonProperty(json, "switch_state", &out->switch_state)) {
    KS_ERROR("DecodeJsonProperty fail, json=[%s]", Styled(json).c_str());
    return false;
  }
  return true;
}

std::string EncodeStoredConfig(const Config& config) {
  JsonValue root(base::json::kJsonObject);
  JsonValue tab;
  if (!config.biz_content.tab.condition_id.empty())
    tab.SetJsonObject("conditionID", config.biz_content.tab.condition_id);
  if (!config.biz_content.tab.exp_data.empty())
    tab.SetJsonObject("expData", config.biz_content.tab.exp_data);
  JsonValue biz(base::json::kJsonObject);
  biz.SetJsonObject("tab", std::move(tab));
  root.SetJsonObject("bizContent", std::move(biz));
  root.SetJsonObject("debugInfo", config.debug_info);
  root.SetJsonObject("key", config.key);
  root.SetJsonObject("op", config.op);
  JsonValue report(base::json::kJsonObject);
  report.SetJsonObject("hitSubTaskID", config.report.hit_sub_task_id);
  root.SetJsonObject("report", std::move(report));
  root.SetJsonObject("value", config.value);
  return root.ToCompactString() + "\n";
}

Config ParseStoredConfig(std::string_view text,
                         const std::string& storage_key) {
  Config config(storage_key);
  JsonValue json;
  if (json.ParseFromJson(text.data(), text.size()) !=
          base::json::kJsonParseOk ||
      !json.IsObject())
    return config;
  int32_t op = 0;
  if (json["key"].IsString())
    config.key = json["key"].AsString();
  if (json["value"].IsString())
    config.value = json["value"].AsString();
  if (DecodeJsonProperty(json, "op", &op))
    config.op = op;
  if (json["debugInfo"].IsString())
    config.debug_info = json["debugInfo"].AsString();
  const JsonValue& tab = json["bizContent"]["tab"];
  if (tab["conditionID"].IsString())
    config.biz_content.tab.condition_id = tab["conditionID"].AsString();
  if (tab["expData"].IsString())
    config.biz_content.tab.exp_data = tab["expData"].AsString();
  const JsonValue& hit = json["report"]["hitSubTaskID"];
  if (hit.IsString() && !hit.AsString().empty())
    config.report.hit_sub_task_id = hit.AsString();
  return config;
}

}  // namespace kestrand
