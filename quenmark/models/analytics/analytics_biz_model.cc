#include "quenmark/models/analytics/analytics_biz_model.h"

#include <map>
#include <sstream>
#include <utility>

#include "base/log/log_writer.h"
#include "kevda/framework/mvvm/variant_text.h"
#include "kevda/services/analytics/analytics_biz_service.h"
#include "quenmark/platform/desktop/module_runtime_access.h"

namespace tv {

using kevda::Variant;

namespace {

constexpr unsigned kLorvidIdentityEvent = 1;

std::string StringOf(const Variant* args, const char* key) {
  const Variant& value = (*args)[key];
  return value.IsString() ? value.AsStr() : std::string();
}

std::map<std::string, std::string> PropertiesOf(const Variant* args) {
  return kevda::VariantToStdMap((*args)["properties"]);
}

}  // namespace

std::vector<std::string> SplitSplicingCode(const std::string& code) {
  std::vector<std::string> sections;
  std::istringstream in(code);
  for (std::string section; std::getline(in, section, '#');)
    sections.push_back(section);
  return sections;
}

uint64_t AnalyticsBizModel::SubscriberKey() const {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this));
}

void AnalyticsBizModel::Init() {
  BaseModel::Init();
  KLOG(6) << "[ANALYTICS] init";
  if (kevda::AnalyticsBizService* service = kevda::QueryAnalyticsBizService())
    service->InitAnalyticsService();
  kevda::BaseModel* lorvid = BizModelOf("kLorvid");
  if (lorvid == nullptr)
    return;
  lorvid->Subscribe(kLorvidIdentityEvent, SubscriberKey(),
                    [](const Variant* data) {
                      if (data == nullptr || !data->IsMap())
                        return;
                      const std::string id = StringOf(data, "lorvid36");
                      if (kevda::AnalyticsBizService* service =
                              kevda::QueryAnalyticsBizService()) {
                        service->SetLorvid36(id);
                      }
                    });
}

void AnalyticsBizModel::UnInit() {
  BaseModel::UnInit();
  KLOG(6) << "[ANALYTICS] unInit";
  if (kevda::BaseModel* lorvid = BizModelOf("kLorvid"))
    lorvid->UnsubscribeAll(SubscriberKey());
  if (kevda::AnalyticsBizService* service = kevda::QueryAnalyticsBizService())
    service->UnInitAnalyticsService();
}

bool AnalyticsBizModel::OnCall(int method,
                               const Variant* args,
                               Variant* /*result*/) {
  switch (method) {
    case 1:
      return true;
    case 2:
      if (kevda::AnalyticsBizService* service =
              kevda::QueryAnalyticsBizService()) {
        service->UnInitAnalyticsService();
      }
      return true;
    case 3:
      return InvokeCallLogEvent(args);
    case 4:
      return InvokeCallLogBusinessEvent(args);
    case 5:
      return InvokeCallLogQuaEvent(args);
    default:
      return false;
  }
}

bool AnalyticsBizModel::InvokeCallLogEvent(const Variant* args) {
  KLOG(6) << "[ANALYTICS] set log event:" << kevda::VariantToString(args);
  if (!VariantMapHasField(args, "type") ||
      !VariantMapHasField(args, "event_code") ||
      !VariantMapHasField(args, "properties")) {
    KLOG(1) << "invalid param.";
    return false;
  }
  std::map<std::string, std::string> properties = PropertiesOf(args);
  kevda::AnalyticsBizService* service = kevda::QueryAnalyticsBizService();
  if (service == nullptr)
    return false;
  service->LogEvent((*args)["type"].AsInt32(), (*args)["event_code"].AsStr(),
                    properties);
  return true;
}

bool AnalyticsBizModel::InvokeCallLogQuaEvent(const Variant* args) {
  if (!VariantMapHasBothFields(args, "event_code", "properties")) {
    KLOG(1) << "invalid param.";
    return false;
  }
  const std::string event_code = StringOf(args, "event_code");
  std::map<std::string, std::string> properties = PropertiesOf(args);
  kevda::AnalyticsBizService* service = kevda::QueryAnalyticsBizService();
  if (service == nullptr)
    return false;
  service->LogEvent(1, event_code, properties);
  return true;
}

bool AnalyticsBizModel::InvokeCallLogBusinessEvent(const Variant* args) {
  if (!VariantMapHasBothFields(args, "splicing_code", "properties")) {
    KLOG(1) << "invalid param.";
    return false;
  }
  const std::string code = StringOf(args, "splicing_code");
  std::map<std::string, std::string> properties = PropertiesOf(args);
  std::vector<std::string> sections = SplitSplicingCode(code);
  if (sections.size() != 4) {
    KLOG(1) << "splicing_code格式不规范，应为event_code、page_id、mod_id、"
               "button_id用#拼接。 "
               "示例：OnClick#ZelunAgentPage#HeadlerMod#reddot,"
               "某节为空则拼接为null，eg:OnClick#ZelunAgentPage#HeadlerMod#"
               "null";
    return false;
  }
  for (size_t i = 1; i < sections.size(); ++i) {
    if (sections[i] == "null")
      sections[i].clear();
  }
  const std::string& event_code = sections[0];
  if (event_code.empty()) {
    KLOG(1) << "解析出的event_code为空， 请修正。";
    return false;
  }
  properties["MV50"] = sections[1];
  properties["MV51"] = sections[2];
  properties["MV52"] = sections[3];
  properties["MV20"] = StringOf(args, "agent_id");
  properties["MV54"] = StringOf(args, "conversation_id");
  properties["MV55"] = StringOf(args, "trace_id");
  kevda::AnalyticsBizService* service = kevda::QueryAnalyticsBizService();
  if (service == nullptr) {
    KLOG(1) << "service is null.";
    return false;
  }
  service->LogEvent(0, event_code, properties);
  return true;
}

}  // namespace tv
