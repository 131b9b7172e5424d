// The implementation of the chat-input quick bar service.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "kevda/cgi/http_request.h"
#include "kevda/services/account/account_service.h"
#include "kevda/services/chat_input_quick_bar/chat_input_quick_bar_biz_service.h"
#include "kevda/services/server_push/server_push_service.h"
#include "kevda/util/per_user_zkv.h"
#include "util/networkinfo/network_info.h"

namespace kevda::chat_input_quick_bar {

class ChatInputQuickBarBizServiceImpl
    : public std::enable_shared_from_this<ChatInputQuickBarBizServiceImpl>,
      public ChatInputQuickBarBizService,
      public util::networkinfo::INetworkListener,
      public server_push::RawDataPushDelegate,
      public AccountListener {
 public:
  ChatInputQuickBarBizServiceImpl();
  ~ChatInputQuickBarBizServiceImpl() override;

  void OnInit() override;
  void OnUnInit() override;

  void SetEnablePinCache(bool enable) override;
  void AsyncPinOperationRequest(QuickBarPinOperationListData data,
                                PinOperationCallback done) override;
  void SyncPinIfNeed(int64_t seq_id) override;
  QuickBarPinOperationListData GetCachePinInfo() override;
  void AddChatInputQuickBarPushBizListener(
      ChatInputQuickBarPushBizListener* listener) override;
  void RemoveChatInputQuickBarPushBizListener(
      ChatInputQuickBarPushBizListener* listener) override;

  // Called on the network adapter's thread; the work moves to the main
  // looper.
  void OnConnectivityChanged(util::networkinfo::INetworkInfo* info) override;
  void OnPushResult(uint32_t type, const std::string& content) override;
  void OnLoginSucceeded(const AccountInfo& info) override;
  void OnLogout() override;

 private:
  friend class ChatInputQuickBarTestPeer;

  void InitCurrentUserZKV();
  void UnInitCurrentUserZKV();
  void SaveSkillsPinInfo(const std::string& text);
  void UpdateSkillsPinInfoSyncState(bool need_sync);
  void SyncSkillsPinInfo(const std::string& body, PinOperationCallback done);
  void ParseFromJson(const std::string& text,
                     QuickBarPinOperationListData& out);
  void OnNetworkConnected();
  std::string CachedText() const;

  std::shared_ptr<cgi::HttpRequestScope> request_scope_;
  std::set<ChatInputQuickBarPushBizListener*> push_listeners_;
  PerUserZkv zkv_;
  bool enable_pin_cache_ = false;
  bool network_listening_ = false;
};

}  // namespace kevda::chat_input_quick_bar
