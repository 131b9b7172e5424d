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

bool AnalyticsBizModel::OnStart(Variant* /*result*/) {
  // Creating the model (Init) started the service; the call only makes sure
  // the model exists.
  return true;
}

bool AnalyticsBizModel::OnStop(Service* service, Variant* /*result*/) {
  if (service != nullptr)
    service->UnInitAnalyticsService();
  return true;
}

bool AnalyticsBizModel::OnLogEvent(Service* service,
                                   const LogEventArgs& args,
                                   Variant* /*result*/) {
  KLOG(6) << "[ANALYTICS] set log event: type:" << args.type
          << ", event_code:" << args.event_code
          << ", properties:" << kevda::VariantToString(&args.properties);
  service->LogEvent(args.type, args.event_code,
                    kevda::VariantToStdMap(args.properties));
  return true;
}

bool AnalyticsBizModel::OnLogQuaEvent(Service* service,
                                      const LogQuaEventArgs& args,
                                      Variant* /*result*/) {
  service->LogEvent(1, args.event_code,
                    kevda::VariantToStdMap(args.properties));
  return true;
}

bool AnalyticsBizModel::OnLogBusinessEvent(Service* service,
                                           const LogBusinessEventArgs& args,
                                           Variant* /*result*/) {
  std::map<std::string, std::string> properties =
      kevda::VariantToStdMap(args.properties);
  std::vector<std::string> sections = SplitSplicingCode(args.splicing_code);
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
  // The code names the page, module and element the sender did not: a
  // sender's own "MV50" to "MV52" are its report's (the call page's tone
  // selector reports its close on the agents' page code, from the call
  // page), so they stay.
  properties.emplace("MV50", sections[1]);
  properties.emplace("MV51", sections[2]);
  properties.emplace("MV52", sections[3]);
  properties["MV20"] = args.agent_id;
  properties["MV54"] = args.conversation_id;
  properties["MV55"] = args.trace_id;
  // Checked after the code, as pages expect the code's own complaint first.
  if (service == nullptr) {
    KLOG(1) << "service is null.";
    return false;
  }
  service->LogEvent(0, event_code, properties);
  return true;
}

}  // namespace tv
