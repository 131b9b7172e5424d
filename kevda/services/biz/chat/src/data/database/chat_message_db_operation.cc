#include "kevda/services/biz/chat/src/data/database/chat_message_db_operation.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <thread>
#include <utility>

#include "base/async/file_ops.h"
#include "base/log/log_writer.h"
#include "base/singleton.h"
#include "base/threading/looper.h"
#include "kevda/framework/src/runtime/data_dirs.h"
#include "kevda/services/biz/chat/src/data/database/chat_message_db_route_records.h"
#include "kevda/services/biz/chat/src/data/database/chat_message_db_router_handler_factory.h"
#include "kevda/services/biz/chat/src/data/database/chat_message_db_sqlite_open_helper.h"
#include "kevda/utils/report_util.h"
#include "util/file/file_util.h"

namespace kevda {

namespace {

using base::datarouter::DataRouter;
using base::variant::Variant;

base::ScopeSingletonContext g_cell;

void AcquireCell() {
  while (g_cell.flag.exchange(1, std::memory_order_acquire) != 0)
    std::this_thread::yield();
}

void ReleaseCellFlag() {
  g_cell.flag.store(0, std::memory_order_release);
}

void ReleaseInstance(void* cell) {
  auto* context = static_cast<base::ScopeSingletonContext*>(cell);
  AcquireCell();
  auto* holder =
      static_cast<std::shared_ptr<ConversationDBOperation>*>(context->instance);
  context->instance = nullptr;
  ReleaseCellFlag();
  delete holder;
}

std::optional<std::string> DatabaseFile() {
  std::optional<std::string> dir = GetCurrentUserDatabaseDirPath();
  if (!dir || dir->empty())
    return std::nullopt;
  return ChatMessageDBHelper::FilePath(*dir);
}

template <typename T>
DataRouter::ReqPacket::Payload MakePayload(T value) {
  return DataRouter::ReqPacket::Payload(
      new T(std::move(value)), [](void* p) { delete static_cast<T*>(p); });
}

ChatMessageInsertReq RowsOf(const std::vector<ChatMessageData>& messages) {
  ChatMessageInsertReq req;
  for (const ChatMessageData& m : messages) {
    ChatMessageDBObject row;
    row.message_id = m.message_id;
    row.conversation_id = m.conversation_id;
    row.message_index = m.message_index;
    row.speaker = m.speaker;
    row.status = m.status;
    row.sensitive = m.sensitive;
    row.create_time = m.create_time;
    row.hide_conv = m.hide_conv;
    row.display_type = m.display_type;
    row.tips_type = m.tips_type;
    row.button_attr = m.button_attr;
    req.messages.push_back(std::move(row));
    for (size_t c = 0; c < m.speeches.size(); ++c) {
      const ChatSpeechData& speech = m.speeches[c];
      ChatMessageContecntDBObject content;
      content.message_id = m.message_id;
      content.conversation_id = m.conversation_id;
      content.content_index = static_cast<int64_t>(c);
      content.trace_id = speech.trace_id;
      content.suitable = speech.suitable;
      content.security_tips = speech.security_tips;
      content.content_id = m.message_id + "_" + speech.trace_id;
      uint64_t index = 0;
      auto add_entity = [&](const std::string& type, const std::string& json) {
        ChatMessageEntityDBObject entity;
        entity.message_id = m.message_id;
        entity.content_id = content.content_id;
        entity.conversation_id = m.conversation_id;
        entity.entity_index = index;
        entity.type = type;
        entity.object_json = json;
        entity.entity_id = content.content_id + "_" + std::to_string(index);
        req.entities.push_back(std::move(entity));
        ++index;
      };
      for (const ChatSpeechContentData& e : speech.contents)
        add_entity(e.type, e.object_json);
      for (const std::string& text : speech.replaces)
        add_entity("replace", text);
      req.contents.push_back(std::move(content));
    }
    req.conversations.push_back({m.conversation_id});
  }
  return req;
}

}  // namespace

ConversationDBOperation* ConversationDBOperation::GetInstance() {
  AcquireCell();
  if (!g_cell.instance) {
    g_cell.instance = new std::shared_ptr<ConversationDBOperation>(
        std::make_shared<ConversationDBOperation>());
    base::RegisterScopeSingleton(static_cast<void*>(&g_cell), &ReleaseInstance);
  }
  auto* holder =
      static_cast<std::shared_ptr<ConversationDBOperation>*>(g_cell.instance);
  ConversationDBOperation* instance = holder->get();
  ReleaseCellFlag();
  return instance;
}

ConversationDBOperation::ConversationDBOperation() {
  KLOG(6) << "constructor";
}

ConversationDBOperation::~ConversationDBOperation() {
  KLOG(6) << "destructor";
}

void ConversationDBOperation::AssertOnMainLooper(const char* what) const {
  std::shared_ptr<base::threading::Looper> main =
      base::threading::LooperThread::MainLooper();
  if (main && !main->IsCurrent()) {
    KLOG(1) << what << " called off kevda's main looper";
    assert(false && "chat database operations used off the main looper");
  }
}

void ConversationDBOperation::InitDatabaseManager() {
  AssertOnMainLooper("InitDatabaseManager");
  if (router_) {
    KLOG(3) << "database manager already initialised";
    return;
  }
  std::optional<std::string> dir = GetCurrentUserDatabaseDirPath();
  if (!dir) {
    KLOG(3) << "path null";
    return;
  }
  if (dir->empty()) {
    KLOG(3) << "path empty";
    return;
  }
  router_ = base::datarouter::CreateDataRouter(
      base::threading::LooperThread::WorkerLooper(), FROM_HERE);
  if (!router_) {
    KLOG(3) << "no worker looper for the chat database";
    return;
  }
  router_->RegisterService(std::make_unique<base::datarouter::DataRouteService>(
      std::make_unique<ChatMessagePushDBDataRouteHandlerFactory>(*dir)));
  router_->Start(FROM_HERE);
  KLOG(6) << "init database manager db dir:" << *dir;
}

void ConversationDBOperation::UnInitDatabaseManager() {
  AssertOnMainLooper("UnInitDatabaseManager");
  if (!router_)
    return;
  router_.reset();
  KLOG(6) << "UnInit db";
}

void ConversationDBOperation::CheckProjectRouter() {
  std::optional<std::string> file = DatabaseFile();
  if (file && !util::file::IsFileExist(*file)) {
    KLOG(6) << "uninit database by !IsFileExist";
    UnInitDatabaseManager();
  }
  if (!router_)
    InitDatabaseManager();
}

bool ConversationDBOperation::Prepare(const char* name,
                                      FileUse use,
                                      const Completion& completion) {
  AssertOnMainLooper(name);
  if (clearing_) {
    if (completion)
      completion(false, Variant(), {});
    return false;
  }
  if (use == FileUse::kExistingOnly) {
    std::optional<std::string> file = DatabaseFile();
    if (!file || !util::file::IsFileExist(*file)) {
      // Nothing stored, nothing to do; the router of a file that went away
      // goes too, and no new one is made.
      UnInitDatabaseManager();
      if (completion)
        completion(true, Variant(), {});
      return false;
    }
  }
  CheckProjectRouter();
  if (!router_) {
    KLOG(3) << name << ": no chat database";
    if (completion)
      completion(false, Variant(), {});
    return false;
  }
  return true;
}

template <typename Payload>
void ConversationDBOperation::Request(const char* name,
                                      Payload payload,
                                      Completion completion) {
  RunDataRouterRequest(
      name, MakePayload(std::move(payload)),
      [name = std::string(name),
       completion = std::move(completion)](const RouterResult& result) {
        const int32_t code =
            result.response ? result.response->GetCode() : -1000;
        KLOG(6) << name << " " << (code == kChatDBOk ? "success!" : "failed!");
        if (!completion)
          return;
        auto* resp = result.response ? static_cast<ChatMessageResp*>(
                                           result.response->GetData().get())
                                     : nullptr;
        // Only the handlers' own answers carry a ChatMessageResp; the
        // router's error answers (negative codes) carry none.
        if (code < 0 || !resp) {
          completion(code == kChatDBOk, Variant(), {});
          return;
        }
        completion(code == kChatDBOk, resp->data, resp->chat_message_list);
      });
}

void ConversationDBOperation::RunDataRouterRequest(
    const std::string& name,
    DataRouter::ReqPacket::Payload payload,
    std::function<void(const RouterResult&)> completion) {
  KLOG(6) << "db route requesdt:" << name;
  std::shared_ptr<DataRouter::Request> request =
      base::datarouter::CreateDataRouterRequest(router_, name,
                                                std::move(payload));
  std::weak_ptr<ConversationDBOperation> weak = weak_from_this();
  request->Send(
      [name, completion = std::move(completion), weak, request](
          DataRouter::Request*,
          std::shared_ptr<DataRouter::RspPacket> response) mutable {
        std::shared_ptr<ConversationDBOperation> self = weak.lock();
        if (self) {
          const int32_t code = response ? response->GetCode() : -1000;
          KLOG(6) << "RunDataRouterRequest error code:" << code;
          kevda::utils::ReportQualityEvent(
              "chat_message_database_error",
              {{"MV501", name}, {"MV502", std::to_string(code)}});
          completion(RouterResult{self, std::move(response)});
        }
        request.reset();
      },
      FROM_HERE);
}

void ConversationDBOperation::InsertMessagesOfConversation(
    const std::vector<ChatMessageData>& messages,
    Completion completion,
    FileUse use) {
  if (!Prepare("InsertMessagesOfConversation", use, completion))
    return;
  Request(kRouteInsertChatMessage, RowsOf(messages), std::move(completion));
}

void ConversationDBOperation::InsertChatMessagesContent(const Variant& payload,
                                                        Completion completion,
                                                        FileUse use) {
  if (!Prepare("InsertChatMessagesContent", use, completion))
    return;
  Request(kRouteInsertChatMessageContent, ChatMessageReq{payload},
          std::move(completion));
}

void ConversationDBOperation::QueryChatMessagesList(const Variant& payload,
                                                    Completion completion,
                                                    FileUse use) {
  if (!Prepare("QueryChatMessagesList", use, completion))
    return;
  Request(kRouteQueryChatMessage, ChatMessageReq{payload},
          std::move(completion));
}

void ConversationDBOperation::RemoveChatConversations(
    const std::vector<std::string>& ids,
    Completion completion,
    FileUse use) {
  if (!Prepare("RemoveChatConversations", use, completion))
    return;
  Request(kRouteRemoveChatConversations, ChatConversationRemoveReq{ids},
          std::move(completion));
}

void ConversationDBOperation::RemoveChatMessages(
    const std::string& conversation_id,
    const std::vector<std::string>& message_ids,
    Completion completion,
    FileUse use) {
  AssertOnMainLooper("RemoveChatMessages");
  if (!clearing_ && conversation_id.empty()) {
    KLOG(3) << "conversation_id empty please check";
    // Callers wait for an answer; a refusal is one.
    if (completion)
      completion(false, Variant(), {});
    return;
  }
  if (!Prepare("RemoveChatMessages", use, completion))
    return;
  Request(kRouteRemoveChatMessage,
          ChatMessageRemoveReq{conversation_id, message_ids},
          std::move(completion));
}

void ConversationDBOperation::ClearDatabase(std::function<void(bool)> done) {
  AssertOnMainLooper("ClearDatabase");
  KLOG(6) << "clear chat database";
  auto finish = [done = std::move(done)](bool ok) {
    if (done)
      done(ok);
  };
  if (clearing_) {
    // One clear at a time; the running one reports its own result.
    KLOG(3) << "chat database clear already running";
    finish(false);
    return;
  }
  std::weak_ptr<ConversationDBOperation> weak = weak_from_this();
  if (router_) {
    clearing_ = true;
    RunDataRouterRequest(kRouteClearDatabase, MakePayload(ChatMessageReq{}),
                         [finish](const RouterResult& result) {
                           const bool ok =
                               result.response &&
                               result.response->GetCode() == kChatDBOk;
                           KLOG(6) << "ClearDatabase";
                           result.operation->UnInitDatabaseManager();
                           result.operation->clearing_ = false;
                           finish(ok);
                         });
    return;
  }
  std::optional<std::string> dir = GetCurrentUserDatabaseDirPath();
  const std::string file =
      dir ? ChatMessageDBHelper::FilePath(*dir) : std::string();
  const bool exists = dir && !dir->empty() && util::file::IsFileExist(file);
  if (!exists) {
    KLOG(6) << "dir_path empty:" << (!dir || dir->empty() ? 1 : 0)
            << " file exist:" << 0 << " file path:" << file;
    finish(true);  // nothing stored
    return;
  }
  KLOG(6) << "remove db file" << file;
  clearing_ = true;
  // The log and shared-memory files go too: a log left behind would be
  // replayed into the next file of the same name.
  struct Removal {
    int pending = 3;
    bool ok = true;
  };
  auto removal = std::make_shared<Removal>();
  auto on_removed = [weak, removal, finish](int code) {
    if (code != 0 && code != ENOENT)
      removal->ok = false;
    if (--removal->pending > 0)
      return;
    KLOG(6) << "remove file";
    if (auto self = weak.lock()) {
      self->UnInitDatabaseManager();
      self->clearing_ = false;
    }
    finish(removal->ok);
  };
  for (const char* suffix : {"", "-wal", "-shm"}) {
    base::async::RemoveFile(
        scope_, file + suffix, [on_removed](int code) { on_removed(code); },
        FROM_HERE);
  }
}

void ClearConversationDBCache() {
  KLOG(6) << "clear chat database cache";
  // The cache service is told the result once it exists; until then the
  // result is only logged.
  ConversationDBOperation::GetInstance()->ClearDatabase([](bool ok) {
    KLOG(6) << "finish clean task, id:" << 3 << ", result:" << (ok ? 1 : 0);
  });
}

}  // namespace kevda
