// "kCommonNotification": the server's common notifications (push types 10,
// 11 and 12 as events 1, 2 and 4, {"content"}), and the chat-model ext info
// of the conversation in focus (method 1), fetched again whenever the
// network comes back in the foreground or the application resumes with a
// network (event 3).
#pragma once

#include <cstdint>
#include <string>

#include "kevda/services/common/common_notification_biz_service.h"
#include "quenmark/generated/biz_models/common_notification_biz_model_base.h"
#include "util/applifecycle/app_lifecycle.h"
#include "util/networkinfo/network_info.h"

namespace tv {

class CommonNotificationBizModel
    : public biz_dispatch::CommonNotificationBase,
      public kevda::CommonNotificationBizListener,
      public util::networkinfo::INetworkListener,
      public util::applifecycle::IAppLifecycleListener {
 public:
  ~CommonNotificationBizModel() override;

  void Init() override;
  void UnInit() override;

  void OnCommonNotification(int32_t type, const std::string& content) override;
  // Both come on the base library's threads; the work runs on the main
  // looper.
  void OnConnectivityChanged(util::networkinfo::INetworkInfo* info) override;
  void OnResume(uint64_t frozen_ms) override;
  void OnPause() override {}

 protected:
  bool OnSetFocusConversationId(const SetFocusConversationIdArgs& args,
                                Variant* result) override;

 private:
  void RefreshConversationExtInfo();
  void OnExtInfo(const std::string& conversation_id,
                 bool success,
                 const std::string& ext_info);
  // Also from the destructor: the module runtime releases models without
  // UnInit, and the services and the base library keep plain pointers.
  void StopListening();

  // Main looper only.
  std::string focus_conversation_id_;
  bool listening_ = false;
};

}  // namespace tv
