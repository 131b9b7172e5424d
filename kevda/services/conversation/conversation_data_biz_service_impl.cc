/*
 * Carries out conversation requests by asking ConversationApiClient first and touching the chat
 * database or the messages in memory only after the server has agreed; clearing a whole
 * conversation goes straight to the database, and page loads go to the loader. One flag, read from
 * the remote configuration on start and on each change, decides whether the database is kept open
 * and whether a write may create its file. Account events open and close the same database. Most
 * answers come back through a weak pointer, so a request may outlive the service; its callback is
 * then dropped. OnInit has to run before the switch or the account has an effect, and OnUnInit
 * ends both.
 */
#include "kevda/services/conversation/conversation_data_biz_service_impl.h"

#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/threading/looper_checker.h"
#include "kevda/services/chat/chat_message.h"
#include "kevda/services/chat/data/database/chat_message_db_operation.h"
#include "kevda/services/conversation/chat_conversation.h"
#include "kevda/services/conversation/chat_conversation_manager.h"
#include "kevda/services/conversation/chat_message_repository.h"
#include "kevda/services/conversation/conversation_api_client.h"
#include "kevda/services/conversation/conversation_page_loader.h"
#include "kevda/services/network/network_config_service.h"

namespace kevda {

ConversationDataBizService::ConversationDataBizService() = default;
// The copy operations copy only the BizService part, since this interface has no fields of its
// own; the implementation class deletes its own.
ConversationDataBizService::ConversationDataBizService(
    const ConversationDataBizService&) = default;
ConversationDataBizService& ConversationDataBizService::operator=(
    const ConversationDataBizService&) = default;
ConversationDataBizService::~ConversationDataBizService() = default;

// Only the loader is made here. The flag stays false and no listener is registered until OnInit,
// so a service used without it works with the cache off.
ConversationDataBizServiceImpl::ConversationDataBizServiceImpl()
    : loader_(ConversationPageLoader::Create()) {
  KLOG(6) << "construct";
}

ConversationDataBizServiceImpl::~ConversationDataBizServiceImpl() {
  KLOG(6) << "destruct";
}

namespace {

// Registering, removing and reading the switch all use this one key; if they differed, changes
// would be missed or the listener would stay behind.
constexpr char kCacheSwitchKey[] = "chat.list.enable_chat_db_cache_switch";

// Lives on kevda's main looper, where the chat database and the
// conversations are used.
const base::threading::LooperChecker kConversationDataBizServiceLooper(
    "ConversationDataBizService");

// Deletions with the cache off still reach an existing file, so that the
// rows do not come back once it is turned on; none is created for them.
ConversationDBOperation::FileUse CacheFileUse(bool cache_enabled) {
  return cache_enabled ? ConversationDBOperation::FileUse::kCreate
                       : ConversationDBOperation::FileUse::kExistingOnly;
}

}  // namespace

void ConversationDataBizServiceImpl::OnInit() {
  KLOG(6) << "init";
  if (NetworkConfigService* config = QueryNetworkConfigService()) {
    // The listener is added before the first read, so a change that falls between the two steps is
    // still reported.
    config->AddConfigChangeListener(kCacheSwitchKey, this);
    // Without a configuration service this is skipped: the flag stays false and the database is
    // not opened.
    UpdateDatabaseAbility();
  }
  if (AccountService* accounts = QueryAccountService())
    accounts->AddAccountListener(this);
}

// Takes back both registrations, which the destructor does not do. The flag and the database stay
// as they are.
void ConversationDataBizServiceImpl::OnUnInit() {
  KLOG(6) << "uninit";
  if (NetworkConfigService* config = QueryNetworkConfigService())
    config->RemoveConfigChangeListener(kCacheSwitchKey, this);
  if (AccountService* accounts = QueryAccountService())
    accounts->RemoveAccountListener(this);
}

// The event serves only as a signal: the value is read again when the update runs, so after
// several quick changes the last update sees the current value.
void ConversationDataBizServiceImpl::OnConfigChanged(const std::string& key) {
  KLOG(6) << "database ability changed, key:" << key;
  // Changes may come on any thread; the flag is read on the main looper.
  std::weak_ptr<ConversationDataBizServiceImpl> weak = weak_from_this();
  std::shared_ptr<base::threading::Looper> main =
      base::threading::LooperThread::MainLooper();
  // The task may wait in the queue after the service has gone; the weak pointer then makes it do
  // nothing.
  auto update = [weak] {
    if (auto self = weak.lock())
      self->UpdateDatabaseAbility();
  };
  // With no main looper there is nowhere to post, so the update runs on the calling thread.
  if (main && !main->IsCurrent()) {
    main->PostTask(FROM_HERE, update);
    return;
  }
  update();
}

// The only place that sets the flag. It brings the loader and the database in line with it, on
// start and after each change.
void ConversationDataBizServiceImpl::UpdateDatabaseAbility() {
  if (NetworkConfigService* config = QueryNetworkConfigService()) {
    // Without a configuration service the flag keeps its last value, and the steps below apply
    // that value again.
    database_cache_enabled_ = config->GetBool(kCacheSwitchKey, false);
    KLOG(6) << "enable database cache:" << (database_cache_enabled_ ? 1 : 0);
  }
  // The loader holds a flag of its own, so it has to be told at each change or it would go on with
  // the old setting.
  loader_->set_database_cache_enabled(database_cache_enabled_);
  if (database_cache_enabled_) {
    KLOG(6) << "init db by switch";
    ConversationDBOperation::GetInstance()->InitDatabaseManager();
  } else {
    KLOG(6) << "uninit db by switch";
    // Closing leaves the stored rows in the file; they are found again once the switch is back on.
    ConversationDBOperation::GetInstance()->UnInitDatabaseManager();
  }
}

void ConversationDataBizServiceImpl::OnLoginSucceeded(const AccountInfo&) {
  CHECK_ON_LOOPER(kConversationDataBizServiceLooper, "OnLoginSucceeded");
  KLOG(6) << "user login";
  // With the switch off the database stays closed; UpdateDatabaseAbility opens it if the switch is
  // turned on during the session.
  if (database_cache_enabled_)
    ConversationDBOperation::GetInstance()->InitDatabaseManager();
}

// Closes the database whatever the switch says, and leaves the flag alone so that the next login
// can decide by it.
void ConversationDataBizServiceImpl::OnLogout() {
  CHECK_ON_LOOPER(kConversationDataBizServiceLooper, "OnLogout");
  KLOG(6) << "user logout";
  ConversationDBOperation::GetInstance()->UnInitDatabaseManager();
  // An answer still on its way finds no conversation after this. A mark accepted by the server,
  // for example, then ends early in UpdateSuitableState.
  ChatConversationManager::GetInstance()->DestroyAllConversations();
}

void ConversationDataBizServiceImpl::LoadConversation(
    const std::string& conversation_id,
    const LoadConversationOptions& options,
    LoadCallback callback) {
  // The loader also keeps the record of running loads, so RemoveQueryingConversationState must go
  // to this same object.
  loader_->LoadConversation(conversation_id, options, std::move(callback));
}

// Translates local ids to server ids, has the server delete those messages and then removes their
// rows. The messages in memory are left for the caller to remove.
void ConversationDataBizServiceImpl::DeleteChatMessages(
    const std::string& conversation_id,
    const std::vector<std::string>& local_ids,
    BoolCallback callback) {
  ChatConversation* conversation =
      ChatConversationManager::GetInstance()->GetConversation(conversation_id);
  // The server ids can only be looked up in memory, so without the conversation no request is sent
  // and the callback gets false before this method returns.
  if (!conversation) {
    KLOG(3) << "DeleteChatMessages conversation is null";
    if (callback)
      callback(false);
    return;
  }
  DeleteMessagesOptions request;
  request.cid = conversation_id;
  // An id that cannot be translated is logged and skipped without failing the call. If q1 has
  // server id s1, unsent has none and absent is unknown, only s1 is sent. The request goes out
  // even when the list ends up empty.
  for (const std::string& local_id : local_ids) {
    ChatMessage* message = conversation->FindChatMessageById(local_id).message;
    if (!message) {
      KLOG(1) << "DeleteChatMessages find message is nullptr, id = "
              << local_id;
    } else if (message->GetServerId().empty()) {
      KLOG(1) << "DeleteChatMessages message server id is empty, id = "
              << local_id;
    } else {
      request.msg_ids.push_back(message->GetServerId());
    }
  }
  std::weak_ptr<ConversationDataBizServiceImpl> weak = weak_from_this();
  // A copy for the answer, which has to remove the same rows the server was asked to delete.
  std::vector<std::string> server_ids = request.msg_ids;
  ConversationApiClient::GetInstance()->DeleteMessages(
      request,
      [weak, conversation_id, server_ids, callback = std::move(callback)](
          ConversationMessagesResponse answer) mutable {
        auto self = weak.lock();
        if (!self)
          return;
        KLOG(6) << "DeleteChatMessages [" << conversation_id
                << "] remove size = "
                << static_cast<uint64_t>(server_ids.size())
                << ", success = " << (answer.success ? "1" : "0");
        // After a refusal the rows stay, so the database does not lose messages the server still
        // has.
        if (!answer.success) {
          if (callback)
            callback(false);
          return;
        }
        // The flag is read now, not when the request was sent, as the switch may have changed
        // meanwhile. The callback moves on and answers after the database step.
        RemoveMessagesInDB(self->database_cache_enabled_, conversation_id,
                           server_ids, std::move(callback));
      });
}

// Clears the stored messages only: no request goes to the server, and the conversation in memory
// is not touched.
void ConversationDataBizServiceImpl::DeleteAllChatMessages(
    const std::string& conversation_id,
    BoolCallback callback) {
  // Only a log line, not an early return: the deletion below still runs against an existing file.
  if (!database_cache_enabled_) {
    KLOG(6) << "database cache is disabled";
  }
  std::weak_ptr<ConversationDataBizServiceImpl> weak = weak_from_this();
  // The empty list names no single message and so stands for the whole conversation.
  ConversationDBOperation::GetInstance()->RemoveChatMessages(
      conversation_id, {},
      ConversationDBOperation::SuccessOnly([weak, conversation_id,
                                            callback = std::move(callback)](
                                               bool success) {
        // Nothing of the service is needed here; the lock only checks that it is still alive, and
        // otherwise the callback is dropped.
        if (!weak.lock()) {
          KLOG(4) << "ConversationDataBizServiceImpl instance has been "
                     "destroyed";
          return;
        }
        KLOG(6) << "DeleteAllChatMessages " << (success ? "success" : "failed")
                << " conversation:" << conversation_id;
        if (callback)
          callback(success);
      }),
      CacheFileUse(database_cache_enabled_));
}

void ConversationDataBizServiceImpl::StopChatMessages(
    const std::string& conversation_id,
    BoolCallback callback) {
  StopGenerateOptions request;
  request.conversation_id = conversation_id;
  std::weak_ptr<ConversationDataBizServiceImpl> weak = weak_from_this();
  ConversationApiClient::GetInstance()->StopGenerate(
      request, [weak, conversation_id, callback = std::move(callback)](
                   ConversationMessagesResponse answer) {
        auto self = weak.lock();
        if (!self) {
          KLOG(4) << "ConversationDataBizServiceImpl instance has been "
                     "destroyed";
          return;
        }
        KLOG(6) << "StopChatMessages " << (answer.success ? "1" : "0")
                << " conversation_id:" << conversation_id;
        // Done after a refusal too, so a running load is dropped either way. It comes before the
        // callback, so a caller that starts a new load from there does not meet the old one.
        self->RemoveQueryingConversationState(conversation_id);
        if (callback)
          callback(answer.success);
      });
}

void ConversationDataBizServiceImpl::DeleteConversation(
    const std::string& agent_id,
    const std::vector<std::string>& conversation_ids,
    BoolCallback callback) {
  DeleteConversationOptions request;
  request.agent_id = agent_id;
  request.conversation_ids = conversation_ids;
  std::weak_ptr<ConversationDataBizServiceImpl> weak = weak_from_this();
  ConversationApiClient::GetInstance()->DeleteConversation(
      request, [weak, conversation_ids, callback = std::move(callback)](
                   ConversationMessagesResponse answer) mutable {
        auto self = weak.lock();
        if (!self)
          return;
        if (answer.success) {
          // The callback is handed to the database step, which gives the final answer; only a
          // refusal is answered here.
          self->DeleteConversationsInDB(conversation_ids, std::move(callback));
        } else if (callback) {
          callback(false);
        }
        // This reports the server's answer; the database step logs separately and may still be
        // running.
        KLOG(6) << "DeleteConversation success = "
                << (answer.success ? "1" : "0") << ", conversation_ids count: "
                << static_cast<uint64_t>(conversation_ids.size());
      });
}

// Runs once the server has agreed. The flag changes the log line and whether a file may be
// created, not whether the deletion is tried.
void ConversationDataBizServiceImpl::DeleteConversationsInDB(
    const std::vector<std::string>& conversation_ids,
    BoolCallback callback) {
  if (database_cache_enabled_) {
    KLOG(6) << "Deleting " << static_cast<uint64_t>(conversation_ids.size())
            << " conversations from database";
  } else {
    KLOG(6) << "database cache is disabled";
  }
  ConversationDBOperation::GetInstance()->RemoveChatConversations(
      conversation_ids,
      ConversationDBOperation::SuccessOnly(std::move(callback)),
      CacheFileUse(database_cache_enabled_));
}

void ConversationDataBizServiceImpl::SetMessagesSuitable(
    const std::string& conversation_id,
    const std::string& server_id,
    int64_t server_index,
    int64_t content_index,
    int64_t suitable,
    BoolCallback callback) {
  SetSuitableOptions request;
  request.conversation_id = conversation_id;
  // The server counts from one less than the caller: index 5 is sent as 4.
  request.idx = server_index - 1;
  // Sent unchanged, including -1, which names the last content.
  request.msg_idx = content_index;
  // 1 is a like, -1 a dislike and 0 clears the mark.
  request.suitable = suitable;
  std::weak_ptr<ConversationDataBizServiceImpl> weak = weak_from_this();
  ConversationApiClient::GetInstance()->SetSuitable(
      request,
      [weak, conversation_id, server_id, server_index, content_index, suitable,
       callback = std::move(callback)](ConversationMessagesResponse answer) {
        auto self = weak.lock();
        if (!self) {
          KLOG(4) << "SetMessagesSuitable instance has been destroyed";
          return;
        }
        KLOG(6) << "SetMessagesSuitable " << (answer.success ? "1" : "0")
                << " conversation_id [" << conversation_id << "], server_id ["
                << server_id << "], server_idx [" << server_index
                << "], content_idx [" << content_index << "], suitable ["
                << suitable << "]";
        // The caller hears the result before memory and the row are updated, so inside the
        // callback the content still shows its old mark. The strong pointer keeps the service
        // alive until the update is done.
        if (callback)
          callback(answer.success);
        if (answer.success) {
          self->UpdateSuitableState(conversation_id, server_id, content_index,
                                    suitable);
        }
      });
}

// Sets an accepted mark in memory, then in the database. The conversation, message and content are
// looked up afresh because they may have gone while the request travelled; if one is missing, no
// row is written either.
void ConversationDataBizServiceImpl::UpdateSuitableState(
    const std::string& conversation_id,
    const std::string& server_id,
    int64_t content_index,
    int64_t suitable) {
  ChatConversation* conversation =
      ChatConversationManager::GetInstance()->GetConversation(conversation_id);
  if (!conversation) {
    KLOG(1) << "conversation empty";
    return;
  }
  ChatMessage* message =
      conversation->FindChatMessageByServerId(server_id).message;
  if (!message) {
    KLOG(1) << "UpdateSuitableState get message failed,  server_id: "
            << server_id;
    return;
  }
  IChatMessageContent* content = message->GetContent(content_index);
  if (!content) {
    KLOG(1) << "UpdateSuitableState get content failed,  server_id: "
            << server_id << ", content_idx: " << content_index;
    return;
  }
  // Memory is changed first and is not set back if the write below fails; that result is only
  // logged.
  content->ForceSetSuitable(suitable);
  InsertMessagesContentOptions row;
  row.conversation_id = conversation_id;
  row.message_id = server_id;
  row.content_index = content_index;
  // Server id s2 with trace id t gives s2_t.
  row.content_id = server_id + "_" + content->trace_id();
  row.trace_id = content->trace_id();
  row.suitable = suitable;
  // The database call takes a map with named entries, so the fields of the row are copied over one
  // by one. The casts fix one integer type, whatever int64_t is on the platform.
  base::variant::Variant payload(base::variant::kVariantTypeMap);
  payload.Set("message_id", base::variant::Variant(row.message_id));
  payload.Set("conversation_id", base::variant::Variant(row.conversation_id));
  payload.Set("content_index", base::variant::Variant(
                                   static_cast<long long>(row.content_index)));
  payload.Set("content_id", base::variant::Variant(row.content_id));
  payload.Set("trace_id", base::variant::Variant(row.trace_id));
  payload.Set("suitable",
              base::variant::Variant(static_cast<long long>(row.suitable)));
  std::weak_ptr<ConversationDataBizServiceImpl> weak = weak_from_this();
  // With the cache off the row still goes to an existing file, but none is
  // created for it.
  ConversationDBOperation::GetInstance()->InsertChatMessagesContent(
      payload,
      ConversationDBOperation::SuccessOnly([weak,
                                            conversation_id](bool success) {
        if (!weak.lock()) {
          KLOG(4) << "ConversationDataBizServiceImpl instance has been "
                     "destroyed";
          return;
        }
        KLOG(6) << "UpdateSuitableState update db result "
                << (success ? "1" : "0") << " conversation:" << conversation_id;
      }),
      CacheFileUse(database_cache_enabled_));
}

void ConversationDataBizServiceImpl::RemoveQueryingConversationState(
    const std::string& conversation_id) {
  // The loader forgets the running load, so its late page reaches neither memory nor the caller of
  // that load.
  loader_->RemoveQueryingConversationState(conversation_id);
}

void ConversationDataBizServiceImpl::FetchConversationExtInfo(
    const std::string& conversation_id,
    ExtInfoCallback callback) {
  FetchConversationExtInfoOptions request;
  request.conversation_id = conversation_id;
  // Unlike the other requests this one holds no weak pointer: the answer needs nothing of the
  // service, so the callback is called even after the service has gone.
  ConversationApiClient::GetInstance()->FetchConversationExtInfo(
      request,
      [callback = std::move(callback)](FetchConversationExtInfoResponse& r) {
        if (callback)
          callback(r.success, r.ext_info);
      },
      nullptr);
}

}  // namespace kevda
