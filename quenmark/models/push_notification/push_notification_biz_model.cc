#include "quenmark/models/push_notification/push_notification_biz_model.h"

#include "base/log/log_writer.h"
#include "quenmark/models/biz_model_family.h"
#include "quenmark/models/common_notification/common_notification_biz_model.h"
#include "quenmark/models/operation_push_notification/operation_push_notification_biz_model.h"
#include "quenmark/platform/desktop/module_runtime_access.h"

namespace tv {

using kevda::Variant;

namespace {

constexpr int kAnalyticsLogBusinessEvent = 4;
constexpr char kClickCode[] = "OnClick#Push#NotificationMod#button";
constexpr char kViewCode[] = "OnView#Push#NotificationMod#null";
}  // namespace

void RegisterNoticeBizModels(ModelBindings& bindings) {
  bindings.BindBizModel(RegisterBizModel<CommonNotificationBizModel>());
  bindings.BindBizModel(RegisterBizModel<PushNotificationBizModel>());
  bindings.BindBizModel(RegisterBizModel<OperationPushNotificationBizModel>());
}

void ReportNoticeAnalytics(
    const std::string& splicing_code,
    const std::map<std::string, std::string>& properties) {
  kevda::BaseModel* analytics = BizModelOf("kAnalytics");
  if (analytics == nullptr)
    return;
  Variant props(base::variant::kVariantTypeMap);
  for (const auto& [key, value] : properties)
    props.Set(key, Variant(value));
  Variant event(base::variant::kVariantTypeMap);
  event.Set("splicing_code", Variant(splicing_code));
  event.Set("properties", std::move(props));
  analytics->Call(kAnalyticsLogBusinessEvent, &event, nullptr);
}

PushNotificationBizModel::~PushNotificationBizModel() {
  StopListening();
}

void PushNotificationBizModel::Init() {
  KLOG(6) << "";
  if (kevda::PushNotificationBizService* service =
          kevda::PushNotificationBizServiceInstance()) {
    service->AddPushNotificationBizListener(this);
    listening_ = true;
  }
}

void PushNotificationBizModel::UnInit() {
  KLOG(6) << "";
  StopListening();
}

void PushNotificationBizModel::StopListening() {
  if (!listening_)
    return;
  listening_ = false;
  if (kevda::PushNotificationBizService* service =
          kevda::PushNotificationBizServiceInstance())
    service->RemovePushNotificationBizListener(this);
}

bool PushNotificationBizModel::OnReportButtonClick(
    const ReportButtonClickArgs& args,
    Variant* /*result*/) {
  if (!args.has_button)
    return false;
  const std::string button =
      args.button.IsString() ? args.button.AsStr() : std::string();
  KLOG(6) << "Do push msg report";
  ReportNoticeAnalytics(kClickCode, {{"MV58", button}, {"MV59", "1"}});
  return true;
}

bool PushNotificationBizModel::OnReportClick(Variant* /*result*/) {
  KLOG(6) << "Do push msg report";
  ReportNoticeAnalytics(kClickCode, {{"MV58", "0"}, {"MV59", "1"}});
  return true;
}

bool PushNotificationBizModel::OnReportView(Variant* /*result*/) {
  KLOG(6) << "Do push msg report";
  ReportNoticeAnalytics(kViewCode, {{"MV59", "1"}});
  return true;
}

void PushNotificationBizModel::ReceivePushNotificationMsg(
    const kevda::PushNotificationMsgInfo& info) {
  KLOG(6) << "msg_type: " << info.msg_type
          << ", notification_id: " << info.notification_id;
  if (info.msg_type == 1) {
    Variant payload(base::variant::kVariantTypeMap);
    const std::pair<const char*, const std::string*> texts[] = {
        {"notification_id", &info.notification_id},
        {"agent_id", &info.agent_id},
        {"title", &info.title},
        {"content", &info.content},
        {"url_scheme", &info.url_scheme},
        {"intent", &info.intent},
        {"audience_type", &info.audience_type},
        {"task_id", &info.task_id},
        {"trace_id", &info.trace_id},
        {"event_from", &info.event_from},
        {"conversation_id", &info.conversation_id},
        {"button_text", &info.button_text},
        {"display_time", &info.display_time},
        {"project_id", &info.project_id},
        {"icon", &info.icon},
    };
    for (const auto& [key, value] : texts)
      payload.Set(key, Variant(*value));
    payload.Set("remind_type",
                Variant(static_cast<long long>(info.remind_type)));
    payload.Set("scene_id", Variant(static_cast<long long>(info.scene_id)));
    FireNotificationReceived(payload);
  } else if (info.msg_type == 2) {
    Variant payload(base::variant::kVariantTypeMap);
    payload.Set("notification_id", Variant(info.notification_id));
    FireNotificationRemoved(payload);
  }
}

}  // namespace tv
