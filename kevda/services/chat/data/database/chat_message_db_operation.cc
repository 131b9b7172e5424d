/*
 * Sends chat reads and writes as data-router requests and turns the answers back into completion
 * calls. A data call first passes Prepare, which may answer the completion itself and stop the
 * call there; otherwise Request wraps the record, RunDataRouterRequest sends it through routes_,
 * and the answer code decides success. Both paths share routes_, whose clearing state makes data
 * calls fail until a running clear has ended. ClearDatabase goes to routes_ directly, without
 * Prepare, and is also registered as a cache clean-up task during static initialisation.
 */
#include "kevda/services/chat/data/database/chat_message_db_operation.h"

#include <utility>

#include "base/log/log_writer.h"
#include "kevda/services/cache/cache_biz_service.h"
#include "kevda/services/chat/data/database/chat_message_db_route_records.h"
#include "kevda/services/chat/data/database/chat_message_db_router_handler_factory.h"
#include "kevda/services/chat/data/database/chat_message_db_sqlite_open_helper.h"
#include "util/file/file_util.h"

namespace kevda {

namespace {

using base::datarouter::DataRouter;
using base::variant::Variant;

constexpr database::RoutedDatabaseTexts kChatMessageTexts = {
    .already_open = "database manager already initialised",
    .no_worker = "no worker looper for the chat database",
    .clear = "clear chat database",
};

// The result has the same type whatever T is, so the compiler cannot catch a record sent on the
// wrong route. Each call below must pair its route constant with the record type that route's
// handler reads.
template <typename T>
DataRouter::ReqPacket::Payload MakePayload(T value) {
  return database::OwnedPayload(std::move(value));
}

// Flattens nested messages into the four row lists of one insert request. Ids are built by
// joining: message "m1" with a speech of trace id "ta" gives content id "m1_ta", and its first two
// entities become "m1_ta_0" and "m1_ta_1". Two speeches of one message with the same trace id
// would therefore share their ids. An empty input gives four empty lists.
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
      // The speech's position in the message, from 0; unlike the trace id it records the order of
      // the speeches.
      content.content_index = static_cast<int64_t>(c);
      content.trace_id = speech.trace_id;
      content.suitable = speech.suitable;
      content.security_tips = speech.security_tips;
      content.content_id = m.message_id + "_" + speech.trace_id;
      // Restarts at 0 for each speech and runs on from contents into replaces. Two contents and
      // one replacement get 0, 1 and 2, so the replacement's id ends in "_2".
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
      // Replacement texts share the entity list with the contents and are told apart only by the
      // type "replace"; the text goes in as it is.
      for (const std::string& text : speech.replaces)
        add_entity("replace", text);
      // Moved only after the loops above, because add_entity reads content.content_id by reference
      // and would otherwise see a moved-from string.
      req.contents.push_back(std::move(content));
    }
    // Added once per message without looking for duplicates: two messages of conversation "c" put
    // "c" in the list twice.
    req.conversations.push_back({m.conversation_id});
  }
  return req;
}

}  // namespace

// Use this rather than a local object: answers call shared_from_this, which throws
// std::bad_weak_ptr when no shared_ptr owns the object.
ConversationDBOperation* ConversationDBOperation::GetInstance() {
  return database::SharedScopeSingleton<ConversationDBOperation>::Get();
}

ConversationDBOperation::ConversationDBOperation()
    : routes_(kChatMessageTexts,
              "chat_message_database_error",
              &ChatMessageDBHelper::FilePath,
              &database::FactoryFor<ChatMessagePushDBDataRouteHandlerFactory>) {
  KLOG(6) << "constructor";
}

ConversationDBOperation::~ConversationDBOperation() {
  KLOG(6) << "destructor";
}

void ConversationDBOperation::InitDatabaseManager() {
  routes_.Open();
}

void ConversationDBOperation::UnInitDatabaseManager() {
  routes_.Close();
}

void ConversationDBOperation::CheckProjectRouter() {
  routes_.Check();
}

// Keeps the rule that a completion is answered once: on false it has been called here if it was
// set, so the caller must simply return; on true it is untouched and the caller passes it on. It
// is taken by const reference so that the caller can still move it afterwards.
bool ConversationDBOperation::Prepare(const char* name,
                                      FileUse use,
                                      const Completion& completion) {
  routes_.AssertOnMainLooper(name);
  // Comes before the file checks, so that a request during a clear can neither close the router
  // nor make the file again.
  if (routes_.clearing()) {
    if (completion)
      completion(false, Variant(), {});
    return false;
  }
  if (use == FileUse::kExistingOnly) {
    std::optional<std::string> file = routes_.File();
    // Having no path at all counts like a missing file here and is answered with success. With
    // kCreate this block is skipped, and a database that cannot be opened is a failure.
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
  // CheckProjectRouter returns no result, so whether opening worked has to be asked here.
  if (!routes_.is_open()) {
    KLOG(3) << name << ": no chat database";
    if (completion)
      completion(false, Variant(), {});
    return false;
  }
  return true;
}

// The callback keeps the operation pointer, not a copy of its text, and uses it when the answer
// arrives; this is why it has to be a literal.
template <typename Payload>
void ConversationDBOperation::Request(const char* operation,
                                      const char* route,
                                      Payload payload,
                                      Completion completion) {
  RunDataRouterRequest(
      route, MakePayload(std::move(payload)),
      [operation,
       completion = std::move(completion)](const RouterResult& result) {
        // A missing response gets a negative code, so it takes the same path as the router's own
        // errors below and ends as a failure with no data.
        const int32_t code =
            result.response ? result.response->GetCode() : -1000;
        KLOG(6) << operation << " "
                << (code == kChatDBOk ? "success!" : "failed!");
        if (!completion)
          return;
        auto* resp = result.response ? static_cast<ChatMessageResp*>(
                                           result.response->GetData().get())
                                     : nullptr;
        // Only the handlers' own answers carry a ChatMessageResp; the
        // router's error answers (negative codes) carry none.
        if (code < 0 || !resp) {
          // Code 0 without a record still counts as success, with an empty list; a negative code
          // is a failure.
          completion(code == kChatDBOk, Variant(), {});
          return;
        }
        // A positive code such as 3 reports failure but still passes on the record's data. Both
        // references point into the response, so a completion that wants to keep them must copy.
        completion(code == kChatDBOk, resp->data, resp->chat_message_list);
      });
}

void ConversationDBOperation::RunDataRouterRequest(
    const std::string& name,
    DataRouter::ReqPacket::Payload payload,
    std::function<void(const RouterResult&)> completion) {
  // The callback holds a plain this, and the weak reference goes to Send beside it. RouterResult
  // then takes a strong one, which keeps the object alive until the completion returns, even if
  // that completion releases the singleton.
  routes_.Send(
      name, std::move(payload), weak_from_this(),
      [this, completion = std::move(completion)](
          database::RoutedDatabase::Response response) {
        completion(RouterResult{shared_from_this(), std::move(response)});
      });
}

void ConversationDBOperation::InsertMessagesOfConversation(
    const std::vector<ChatMessageData>& messages,
    Completion completion,
    FileUse use) {
  if (!Prepare("InsertMessagesOfConversation", use, completion))
    return;
  // The rows are built only after Prepare agreed, so a refused call costs no conversion.
  Request("InsertMessagesOfConversation", kRouteInsertChatMessage,
          RowsOf(messages), std::move(completion));
}

void ConversationDBOperation::InsertChatMessagesContent(const Variant& payload,
                                                        Completion completion,
                                                        FileUse use) {
  if (!Prepare("InsertChatMessagesContent", use, completion))
    return;
  Request("InsertChatMessagesContent", kRouteInsertChatMessageContent,
          ChatMessageReq{payload}, std::move(completion));
}

void ConversationDBOperation::QueryChatMessagesList(const Variant& payload,
                                                    Completion completion,
                                                    FileUse use) {
  if (!Prepare("QueryChatMessagesList", use, completion))
    return;
  Request("QueryChatMessagesList", kRouteQueryChatMessage,
          ChatMessageReq{payload}, std::move(completion));
}

void ConversationDBOperation::RemoveChatConversations(
    const std::vector<std::string>& ids,
    Completion completion,
    FileUse use) {
  if (!Prepare("RemoveChatConversations", use, completion))
    return;
  // The ids are copied into the record, so the caller's vector need not outlive this call.
  Request("RemoveChatConversations", kRouteRemoveChatConversations,
          ChatConversationRemoveReq{ids}, std::move(completion));
}

void ConversationDBOperation::RemoveChatMessages(
    const std::string& conversation_id,
    const std::vector<std::string>& message_ids,
    Completion completion,
    FileUse use) {
  routes_.AssertOnMainLooper("RemoveChatMessages");
  // During a clear the empty id is not looked at; Prepare then gives the failure, so there is one
  // answer either way.
  if (!routes_.clearing() && conversation_id.empty()) {
    KLOG(3) << "conversation_id empty please check";
    // Callers wait for an answer; a refusal is one.
    if (completion)
      completion(false, Variant(), {});
    return;
  }
  if (!Prepare("RemoveChatMessages", use, completion))
    return;
  Request("RemoveChatMessages", kRouteRemoveChatMessage,
          ChatMessageRemoveReq{conversation_id, message_ids},
          std::move(completion));
}

void ConversationDBOperation::ClearDatabase(std::function<void(bool)> done) {
  routes_.AssertOnMainLooper("ClearDatabase");
  if (routes_.clearing()) {
    // One clear at a time; the running one reports its own result.
    KLOG(3) << "chat database clear already running";
    if (done)
      done(false);
    return;
  }
  // The router need not be open for this. With nothing stored, done runs before this call returns,
  // so callers must have their state ready beforehand.
  routes_.Clear(kRouteClearDatabase, MakePayload(ChatMessageReq{}),
                weak_from_this(), std::move(done));
}

void ClearConversationDBCache(CleanTaskDone done) {
  KLOG(6) << "clear chat database cache";
  ConversationDBOperation::GetInstance()->ClearDatabase(std::move(done));
}

namespace {
// The chat database is one of the caches a clean-up clears.
const bool kChatCleanTaskAdded = [] {
  // Passes only a function pointer; the operation itself is not created until the task runs and
  // calls GetInstance.
  AddCleanCacheTask(CleanCacheTaskType::kConversationDBCache,
                    &ClearConversationDBCache);
  return true;
}();
}  // namespace

}  // namespace kevda
