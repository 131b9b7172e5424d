#include "kevda/services/chat/data/database/chat_message_db_router_handler_factory.h"

#include <utility>

#include "base/log/log_writer.h"
#include "kevda/services/chat/data/database/chat_message_db_route_records.h"
#include "kevda/services/chat/data/database/chat_message_db_sqlite_open_helper.h"
#include "kevda/util/database/database_error_report.h"
#include "kevda/util/database/sqlite_performance_monitor.h"
#include "mardb/database.h"

namespace kevda {

namespace {

using base::datarouter::CreateDataRouteResponsePacket;
using base::variant::Variant;
using data::route::DataRouterHandlerBuilder;
using data::route::DefaultMARDBRequestHandler;
using H = ChatMessageDBHelper;

void ReportDatabaseError(const MARDB::Error& error) {
  database::ReportMARDBError("chat_message_database_response", error);
}

std::shared_ptr<ChatMessageResp> Resp(int32_t result) {
  auto resp = std::make_shared<ChatMessageResp>();
  resp->result = result;
  return resp;
}

// The common guards and the transaction of the five body handlers. `body`
// runs inside the transaction and gives whether it succeeded; the answer is
// sent once the transaction has ended: success only when it committed.
class ChatDBHandler : public DefaultMARDBRequestHandler {
 protected:
  virtual const char* Name() const = 0;
  virtual const char* EmptyPayloadLine() const {
    return "request is empty or reqest_array is empty";
  }
  virtual int32_t FailureCode() const = 0;
  // Fills `resp`; true when every step succeeded.
  virtual bool Body(const std::shared_ptr<MARDB::Database>& db,
                    void* payload,
                    ChatMessageResp& resp) = 0;
  virtual std::shared_ptr<ChatMessageResp> NewResponse() const {
    return Resp(1);
  }
  virtual void OnFailure(ChatMessageResp&) const {}

  void Run() override {
    std::shared_ptr<MARDB::Database> db;
    void* payload = nullptr;
    if (!Guard(db, payload, EmptyPayloadLine()))
      return;
    auto resp = NewResponse();
    bool body_ok = false;
    const bool committed = db->runTransaction([&](MARDB::Handle&) {
      body_ok = Body(db, payload, *resp);
      return body_ok;
    });
    KLOG(6) << Name() << " ret :" << (committed ? 1 : 0);
    if (!committed)
      OnFailure(*resp);
    SendResponse(CreateDataRouteResponsePacket(
                     committed ? kChatDBOk : FailureCode(), "", resp),
                 FROM_HERE);
  }

  bool Guard(std::shared_ptr<MARDB::Database>& db,
             void*& payload,
             const char* empty_line) {
    if (!src_req_packet_) {
      KLOG(6) << "src_req_packet_ is empty";
      SendResponse(CreateDataRouteResponsePacket(kChatDBNoRequest, "", nullptr),
                   FROM_HERE);
      return false;
    }
    db = database_.lock();
    if (!db) {
      KLOG(6) << "db is empty";
      SendResponse(
          CreateDataRouteResponsePacket(kChatDBNoDatabase, "", nullptr),
          FROM_HERE);
      return false;
    }
    payload = src_req_packet_->GetData();
    if (!payload) {
      KLOG(6) << empty_line;
      SendResponse(CreateDataRouteResponsePacket(kChatDBNoPayload, "", nullptr),
                   FROM_HERE);
      return false;
    }
    return true;
  }
};

}  // namespace

class InsertChatMessages : public ChatDBHandler {
 protected:
  const char* Name() const override { return "InsertChatMessages"; }
  const char* EmptyPayloadLine() const override { return "request is empty"; }
  int32_t FailureCode() const override { return kChatDBInsertFailed; }
  std::shared_ptr<ChatMessageResp> NewResponse() const override {
    auto resp = Resp(1);
    resp->data = Variant(base::variant::kVariantTypeArray);
    return resp;
  }
  void OnFailure(ChatMessageResp& resp) const override { resp.result = 0; }
  bool Body(const std::shared_ptr<MARDB::Database>& db,
            void* payload,
            ChatMessageResp&) override {
    const auto& req = *static_cast<const ChatMessageInsertReq*>(payload);
    bool ok = true;
    for (const auto& row : req.conversations)
      ok = H::InsertChatConversationsRow(db, row) && ok;
    for (const auto& row : req.messages)
      ok = H::InsertChatMessagesRow(db, row) && ok;
    for (const auto& row : req.contents)
      ok = H::InsertChatMessagesContentRow(db, row) && ok;
    for (const auto& row : req.entities)
      ok = H::InsertChatMessageEntitiesRow(db, row) && ok;
    KLOG(6) << "db InsertChatMessages:" << (ok ? 1 : 0);
    return ok;
  }
};

class InsertChatMessagesContent : public ChatDBHandler {
 protected:
  const char* Name() const override { return "InsertChatMessagesContent"; }
  const char* EmptyPayloadLine() const override { return "request is empty"; }
  int32_t FailureCode() const override { return kChatDBInsertFailed; }
  std::shared_ptr<ChatMessageResp> NewResponse() const override {
    auto resp = Resp(1);
    resp->data = Variant(base::variant::kVariantTypeArray);
    return resp;
  }
  void OnFailure(ChatMessageResp& resp) const override { resp.result = 0; }
  bool Body(const std::shared_ptr<MARDB::Database>& db,
            void* payload,
            ChatMessageResp&) override {
    const Variant& data = static_cast<const ChatMessageReq*>(payload)->data;
    ChatMessageContecntDBObject row;
    row.message_id = data["message_id"].AsStr();
    row.conversation_id = data["conversation_id"].AsStr();
    row.content_index = data["content_index"].AsInteger();
    row.content_id = data["content_id"].AsStr();
    row.trace_id = data["trace_id"].AsStr();
    row.suitable = data["suitable"].AsInteger();
    // The payload has no security tips: a stored row keeps its own rather
    // than losing them to the replacement.
    auto stored = db->getAllObjects<ChatMessageContecntDBObject>(
        H::kContentsTable, ChatMessageContecntDBObject::GetBinding(),
        ChatMessageContecntDBObject::GetBinding().field("content_id") ==
            row.content_id,
        {}, 1);
    if (!stored)
      return false;
    if (!stored->empty())
      row.security_tips = stored->front().security_tips;
    const bool ok = H::InsertChatMessagesContentRow(db, row);
    KLOG(6) << "db InsertChatMessagesContent:" << (ok ? 1 : 0);
    return ok;
  }
};

class RemoveChatConversations : public ChatDBHandler {
 protected:
  const char* Name() const override { return "RemoveChatConversations"; }
  int32_t FailureCode() const override {
    return kChatDBRemoveConversationsFailed;
  }
  bool Body(const std::shared_ptr<MARDB::Database>& db,
            void* payload,
            ChatMessageResp&) override {
    const auto& req = *static_cast<const ChatConversationRemoveReq*>(payload);
    bool ok = true;
    for (const auto& id : req.conversation_ids) {
      ok = H::RemoveChatConversationsRow(db, id) && ok;
      ok = H::RemoveChatMessagesByCid(db, id) && ok;
      ok = H::RemoveChatMessagesContentByCid(db, id) && ok;
      ok = H::RemoveChatMessageEntitiesByCid(db, id) && ok;
    }
    return ok;
  }
};

class RemoveChatMessages : public ChatDBHandler {
 protected:
  const char* Name() const override { return "RemoveChatMessages"; }
  int32_t FailureCode() const override { return kChatDBRemoveOrQueryFailed; }
  bool Body(const std::shared_ptr<MARDB::Database>& db,
            void* payload,
            ChatMessageResp&) override {
    const auto& req = *static_cast<const ChatMessageRemoveReq*>(payload);
    const std::string& cid = req.conversation_id;
    bool ok = true;
    if (req.message_ids.empty()) {
      ok = H::RemoveChatMessagesByCid(db, cid) && ok;
      ok = H::RemoveChatMessagesContentByCid(db, cid) && ok;
      ok = H::RemoveChatMessageEntitiesByCid(db, cid) && ok;
      return ok;
    }
    for (const auto& mid : req.message_ids) {
      ok = H::RemoveChatMessagesRow(db, cid, mid) && ok;
      ok = H::RemoveChatMessagesContentRow(db, cid, mid) && ok;
      ok = H::RemoveChatMessageEntitiesRow(db, cid, mid) && ok;
    }
    return ok;
  }
};

class QueryChatMessagesList : public ChatDBHandler {
 protected:
  const char* Name() const override { return "QueryChatMessagesList"; }
  int32_t FailureCode() const override { return kChatDBRemoveOrQueryFailed; }
  // A page that could not be read whole is no page.
  void OnFailure(ChatMessageResp& resp) const override {
    resp.chat_message_list.clear();
  }
  bool Body(const std::shared_ptr<MARDB::Database>& db,
            void* payload,
            ChatMessageResp& resp) override {
    const Variant& request = static_cast<const ChatMessageReq*>(payload)->data;
    std::vector<ChatMessageDBObject> rows;
    if (!H::QueryChatMessagesListRow(db, request, rows))
      return false;
    auto& list = resp.chat_message_list;
    for (const auto& row : rows) {
      ChatMessageData message;
      message.message_id = row.message_id;
      message.conversation_id = row.conversation_id;
      message.speaker = row.speaker;
      message.message_index = row.message_index;
      message.status = row.status;
      message.sensitive = row.sensitive;
      message.create_time = row.create_time;
      message.hide_conv = row.hide_conv;
      message.display_type = row.display_type;
      message.tips_type = row.tips_type;
      message.button_attr = row.button_attr;
      std::vector<ChatMessageContecntDBObject> contents;
      if (!H::QueryChatMessagesContentListRow(db, row, contents))
        return false;
      for (const auto& content_row : contents) {
        ChatSpeechData speech;
        speech.trace_id = content_row.trace_id;
        speech.suitable = content_row.suitable;
        speech.security_tips = content_row.security_tips;
        std::vector<ChatMessageEntityDBObject> entities;
        if (!H::QueryChatMessageEntitiesListRow(db, content_row, entities))
          return false;
        for (auto& entity : entities) {
          if (entity.type == "replace") {
            speech.replaces.push_back(std::move(entity.object_json));
          } else {
            speech.contents.push_back(
                {std::move(entity.type), std::move(entity.object_json)});
          }
        }
        message.speeches.push_back(std::move(speech));
      }
      list.push_back(std::move(message));
    }
    KLOG(6) << "chat_message_list size :" << list.size();
    return true;
  }
};

class ClearChatMessageDatabase : public ChatDBHandler {
 protected:
  const char* Name() const override { return "ClearChatMessageDatabase"; }
  const char* EmptyPayloadLine() const override { return "request is empty"; }
  int32_t FailureCode() const override { return kChatDBClearFailed; }
  bool Body(const std::shared_ptr<MARDB::Database>&,
            void*,
            ChatMessageResp&) override {
    return false;
  }
  void Run() override {
    std::shared_ptr<MARDB::Database> db;
    void* payload = nullptr;
    if (!Guard(db, payload, EmptyPayloadLine()))
      return;
    const bool ok = H::DeleteDatabase(db);
    SendResponse(CreateDataRouteResponsePacket(
                     ok ? kChatDBOk : kChatDBClearFailed, "", nullptr),
                 FROM_HERE);
    KLOG(6) << "Delete chat database " << (ok ? "success!" : "failed!");
  }
};

ChatMessagePushDBDataRouteHandlerFactory::
    ChatMessagePushDBDataRouteHandlerFactory(std::string db_dir_path)
    : db_dir_path_(std::move(db_dir_path)) {
  builders_ = {
      {kRouteInsertChatMessage, DataRouterHandlerBuilder<InsertChatMessages>()},
      {kRouteInsertChatMessageContent,
       DataRouterHandlerBuilder<InsertChatMessagesContent>()},
      {kRouteRemoveChatMessage, DataRouterHandlerBuilder<RemoveChatMessages>()},
      {kRouteRemoveChatConversations,
       DataRouterHandlerBuilder<RemoveChatConversations>()},
      {kRouteQueryChatMessage,
       DataRouterHandlerBuilder<QueryChatMessagesList>()},
      {kRouteClearDatabase,
       DataRouterHandlerBuilder<ClearChatMessageDatabase>()},
  };
  KLOG(6) << "init chat message factory";
}

ChatMessagePushDBDataRouteHandlerFactory::
    ~ChatMessagePushDBDataRouteHandlerFactory() {
  // A notification of the file may come later from another thread: it must
  // not find this factory.
  std::string path;
  {
    std::lock_guard lock(mutex_);
    path = registered_path_;
  }
  if (!path.empty())
    database::SQLitePrefMonitor::GetInstance()->RemoveDelegate(path, this);
}

void ChatMessagePushDBDataRouteHandlerFactory::Init() {
  Open("init db_dir_path_ = ");
}

void ChatMessagePushDBDataRouteHandlerFactory::OnDBCorrupted() {
  Open("corrupted db_dir_path_ = ");
}

void ChatMessagePushDBDataRouteHandlerFactory::Open(const char* what) {
  ChatMessageDBHelper helper(db_dir_path_);
  const bool opened = helper.OpenOrCreateDB(this);
  KLOG(6) << what << db_dir_path_;
  std::shared_ptr<MARDB::Database> db = opened ? helper.GetDatabase() : nullptr;
  if (db)
    db->traceError(&ReportDatabaseError);
  std::lock_guard lock(mutex_);
  database_ = std::move(db);
  registered_path_ = ChatMessageDBHelper::FilePath(db_dir_path_);
}

std::shared_ptr<base::datarouter::DataRouter::Handler>
ChatMessagePushDBDataRouteHandlerFactory::CreateHandler(
    std::shared_ptr<base::datarouter::DataRouter::ReqPacket> request) {
  return data::route::BuildBoundHandler(builders_, std::move(request),
                                        database());
}

std::shared_ptr<MARDB::Database>
ChatMessagePushDBDataRouteHandlerFactory::database() const {
  std::lock_guard lock(mutex_);
  return database_;
}

}  // namespace kevda
