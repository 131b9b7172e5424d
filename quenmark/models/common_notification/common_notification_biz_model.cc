#include "quenmark/models/common_notification/common_notification_biz_model.h"

#include <memory>
#include <utility>

#include "base/log/log_writer.h"
#include "kevda/services/conversation/conversation_data_biz_service.h"
#include "quenmark/models/biz_model_family.h"

namespace tv {

using kevda::Variant;

CommonNotificationBizModel::~CommonNotificationBizModel() {
  StopListening();
}

void CommonNotificationBizModel::Init() {
  BaseModel::Init();
  if (kevda::CommonNotificationBizService* service =
          kevda::QueryCommonNotificationBizService())
    service->AddCommonNotificationBizListener(this);
  util::networkinfo::AddNetworkListener(this);
  util::applifecycle::AddAppLifecycleListener(this);
  listening_ = true;
}

void CommonNotificationBizModel::UnInit() {
  BaseModel::UnInit();
  StopListening();
}

void CommonNotificationBizModel::StopListening() {
  if (!listening_)
    return;
  listening_ = false;
  util::applifecycle::RemoveAppLifecycleListener(this);
  util::networkinfo::RemoveNetworkListener(this);
  if (kevda::CommonNotificationBizService* service =
          kevda::QueryCommonNotificationBizService())
    service->RemoveCommonNotificationBizListener(this);
}

// An empty id clears the focus. Setting it never refreshes by itself.
bool CommonNotificationBizModel::OnSetFocusConversationId(
    const SetFocusConversationIdArgs& args,
    Variant* /*result*/) {
  focus_conversation_id_ = args.value;
  return true;
}

void CommonNotificationBizModel::OnCommonNotification(
    int32_t type,
    const std::string& content) {
  KLOG(6) << "OnCommonNotification type-> " << type
          << ", content = " << content;
  if (type != 10 && type != 11 && type != 12)
    return;
  Variant payload(base::variant::kVariantTypeMap);
  payload.Set("content", Variant(content));
  if (type == 10)
    FirePushType10Notification(payload);
  else if (type == 11)
    FirePushType11Notification(payload);
  else
    FirePushType12Notification(payload);
}

void CommonNotificationBizModel::OnConnectivityChanged(
    util::networkinfo::INetworkInfo* info) {
  if (info == nullptr || !info->IsConnected()) {
    KLOG(6) << "network is not connected, ignore";
    return;
  }
  if (util::applifecycle::GetCurrentAppLifecycleState() ==
      util::applifecycle::kAppLifecycleBackground) {
    KLOG(6) << "network connected on background, ignore";
    return;
  }
  PostToModelOnMainLooper<CommonNotificationBizModel>(
      FROM_HERE, this, [](CommonNotificationBizModel& model) {
        model.RefreshConversationExtInfo();
      });
}

void CommonNotificationBizModel::OnResume(uint64_t /*frozen_ms*/) {
  std::shared_ptr<util::networkinfo::INetworkInfo> info =
      util::networkinfo::GetActiveNetworkInfo();
  if (!info || !info->IsConnected()) {
    KLOG(6) << "network is not connected OnResume, ignore";
    return;
  }
  PostToModelOnMainLooper<CommonNotificationBizModel>(
      FROM_HERE, this, [](CommonNotificationBizModel& model) {
        model.RefreshConversationExtInfo();
      });
}

void CommonNotificationBizModel::RefreshConversationExtInfo() {
  if (focus_conversation_id_.empty())
    return;
  kevda::ConversationDataBizService* service =
      kevda::QueryConversationDataBizService();
  if (service == nullptr)
    return;
  KLOG(6) << "OnConnectivityChanged GetConversationModelExtInfo cid: "
          << focus_conversation_id_;
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  service->FetchConversationExtInfo(
      focus_conversation_id_, [weak, asked = focus_conversation_id_](
                                  bool success, const std::string& ext_info) {
        std::shared_ptr<kevda::Model> strong = weak.lock();
        if (!strong) {
          if (!success) {
            KLOG(6) << "OnConnectivityChanged GetConversationModelExtInfo "
                       "failed";
          }
          return;
        }
        static_cast<CommonNotificationBizModel&>(*strong).OnExtInfo(
            asked, success, ext_info);
      });
}

void CommonNotificationBizModel::OnExtInfo(const std::string& conversation_id,
                                           bool success,
                                           const std::string& ext_info) {
  // A failed answer carries no ext info: telling the page would replace
  // the conversation's ext info with nothing.
  if (!success) {
    KLOG(6) << "OnConnectivityChanged GetConversationModelExtInfo failed";
    return;
  }
  if (focus_conversation_id_ != conversation_id) {
    KLOG(6) << "OnConnectivityChanged GetConversationModelExtInfo with "
               "unfocused conversation_id: "
            << conversation_id;
    return;
  }
  Variant payload(base::variant::kVariantTypeMap);
  payload.Set("conversation_id", Variant(conversation_id));
  payload.Set("chat_ext_model_info", Variant(ext_info));
  FireConversationExtInfoChanged(payload);
}

}  // namespace tv
