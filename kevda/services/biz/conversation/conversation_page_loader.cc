/*
 * Loads one page of a conversation by asking the server and, when caching is on, the local
 * database as well, then merging the answers into the messages held in memory. A load is an entry
 * in query_tasks_, keyed by conversation id and stamped with its start time. Both requests carry
 * that stamp back, and CheckQueryTask uses it to drop answers of a cancelled or replaced load. A
 * successful server answer has the last word: it removes obsolete messages, stores the new page
 * and ends the load. Database rows fill memory only while there is no such answer.
 */
#include "kevda/services/biz/conversation/conversation_page_loader.h"

#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/services/biz/chat/src/data/database/chat_message_db_operation.h"
#include "kevda/services/biz/conversation/chat_conversation.h"
#include "kevda/services/biz/conversation/chat_conversation_manager.h"
#include "kevda/services/biz/conversation/chat_message_repository.h"
#include "kevda/services/biz/conversation/conversation_api_client.h"
#include "kevda/services/biz/conversation/conversation_page_merge.h"
#include "util/time/time_util.h"

namespace kevda {

namespace {

// A second load of one conversation within this many seconds is refused.
constexpr uint64_t kRepeatQuerySeconds = 10;

// Both answers touch conversations, which live on the main looper; the
// request layers deliver there, and anything that does not is moved there.
void RunOnMainLooper(std::function<void()> task) {
  std::shared_ptr<base::threading::Looper> main =
      base::threading::LooperThread::MainLooper();
  // Without a main looper, or when already on it, the task runs inside this call. Callers must
  // therefore be ready for the answer handler to run before their own request call returns.
  if (main && !main->IsCurrent()) {
    main->PostTask(FROM_HERE, std::move(task));
    return;
  }
  task();
}

}  // namespace

// With the cache off nothing is written, so the page that OnServerAnswer passes here ends up in
// memory only.
void AddMessagesToDB(bool database_cache_enabled,
                     const std::vector<ChatMessageData>& messages) {
  if (!database_cache_enabled) {
    KLOG(6) << "database cache is disabled";
    return;
  }
  ChatMessageRepository::GetInstance()->InsertMessagesOfConversation(messages);
}

// Unlike AddMessagesToDB, this still deletes when the cache is off, by going to the database
// operation directly. Rows can be there from a time when the cache was on.
void RemoveMessagesInDB(bool database_cache_enabled,
                        const std::string& conversation_id,
                        const std::vector<std::string>& server_ids,
                        std::function<void(bool)> callback) {
  if (database_cache_enabled) {
    ChatMessageRepository::GetInstance()->RemoveMessagesOfConversation(
        conversation_id, server_ids, std::move(callback));
    return;
  }
  KLOG(6) << "database cache is disabled";
  ConversationDBOperation::GetInstance()->RemoveChatMessages(
      conversation_id, server_ids,
      [callback = std::move(callback)](bool success,
                                       const base::variant::Variant&,
                                       const std::vector<ChatMessageData>&) {
        if (callback)
          callback(success);
      },
      ConversationDBOperation::FileUse::kExistingOnly);
}

// The loader has to be owned by a shared_ptr: both request methods call weak_from_this, and
// without an owner that pointer would be expired and every answer dropped.
std::shared_ptr<ConversationPageLoader> ConversationPageLoader::Create(
    Clock clock) {
  return std::shared_ptr<ConversationPageLoader>(
      new ConversationPageLoader(std::move(clock)));
}

ConversationPageLoader::ConversationPageLoader(Clock clock)
    : clock_(std::move(clock)) {
  // An empty clock is replaced by the server time. A clock passed in has to count in seconds,
  // because its values are compared with kRepeatQuerySeconds.
  if (!clock_) {
    clock_ = [] {
      return static_cast<uint64_t>(util::time::GetServerTimestamp(1));
    };
  }
}

ConversationPageLoader::~ConversationPageLoader() {
  query_tasks_.clear();
}

void ConversationPageLoader::LoadConversation(
    const std::string& conversation_id,
    const LoadConversationOptions& options,
    ConversationDataBizService::LoadCallback callback) {
  const uint64_t now = clock_();
  auto running = query_tasks_.find(conversation_id);
  // With a load begun at 100, a second call at 105 gives 5 and is refused, while one at 110 gives
  // 10 and replaces it. If the clock now reads 95, the subtraction wraps to a huge number, which
  // also replaces it.
  if (running != query_tasks_.end()) {
    const ConversationQueryTask& task = running->second;
    KLOG(6) << "[SSE Load] is querying [" << conversation_id
            << "] cgi ret:" << task.cgi_finished
            << ", db ret:" << task.db_finished;
    // Unsigned on purpose: a server clock that went back ends the old load.
    if (now - task.query_timestamp < kRepeatQuerySeconds) {
      KLOG(4) << "[SSE Load] repeat query [" << conversation_id << "]"
              << ", task timestamp:" << task.query_timestamp << ", now:" << now;
      // The refusal is reported within this call, and the running load keeps its entry and its own
      // callback.
      LoadConversationResult refused;
      refused.code = 5;
      refused.message =
          "LoadConversation is querying, conversation_id = " + conversation_id;
      if (callback)
        callback(refused);
      return;
    }
    // The old requests go on, but their answers carry the old stamp, so CheckQueryTask turns them
    // away once the new entry is in place.
    query_tasks_.erase(running);
  }
  KLOG(6) << "[SSE Load] begin " << conversation_id
          << ", query timestamp : " << now;

  const bool ask_database =
      !options.skip_local_cache && database_cache_enabled_;
  ConversationQueryTask task;
  task.query_timestamp = now;
  // When the database is not asked, its half counts as done from the start. Otherwise a failed
  // server answer would wait for a database answer that never comes, and the entry would stay
  // behind and refuse new loads until the ten seconds are over.
  task.db_finished = !ask_database;
  // The entry must be in place before either request goes out: an answer can be handled inside the
  // request call, and without an entry it would be taken for a cancelled load.
  query_tasks_[conversation_id] = std::move(task);

  // Both answer handlers read the conversation id from the options, so the copy gets the id of
  // this call whatever the caller's options held.
  LoadConversationOptions request = options;
  request.conversation_id = conversation_id;
  if (ask_database)
    LoadConversationMessagesFromDB(now, request);
  // Only the server request receives the callback. Database rows reach the caller through the
  // conversation's messages in memory, not through a result.
  LoadConversationMessagesFromCGI(now, request, std::move(callback));
}

// Cancels a load by forgetting it. Requests under way are not stopped; their answers find no entry
// and are ignored, and a new load may start at once.
void ConversationPageLoader::RemoveQueryingConversationState(
    const std::string& conversation_id) {
  if (query_tasks_.erase(conversation_id) != 0) {
    KLOG(6) << "erase conversation_id: " << conversation_id;
  }
}

void ConversationPageLoader::LoadConversationMessagesFromCGI(
    uint64_t timestamp,
    const LoadConversationOptions& options,
    ConversationDataBizService::LoadCallback callback) {
  FetcChatMessagesOptions request;
  request.offset = options.offset;
  request.limit = options.limit;
  request.order = options.order;
  request.conversation_id = options.conversation_id;
  request.agent_id = options.agent_id;
  // OnServerAnswer takes the first message of the page as the newest, which fits "desc". Another
  // order is logged and still sent.
  if (options.order != "desc") {
    KLOG(1) << "Invalid order value: " << options.order;
  }

  // A request under way does not keep the loader alive. If the loader is gone when the answer
  // comes, the answer is dropped and the callback is not run.
  std::weak_ptr<ConversationPageLoader> weak = weak_from_this();
  ConversationApiClient::GetInstance()->FetchChatMessages(
      request, [weak, timestamp, options, callback = std::move(callback)](
                   FetchConversationMessagesResponse answer) mutable {
        // The options and the callback are moved onward here, which is why the outer lambda is
        // mutable and serves a single answer.
        RunOnMainLooper([weak, timestamp, options = std::move(options),
                         callback = std::move(callback),
                         answer = std::move(answer)]() mutable {
          if (auto self = weak.lock())
            self->OnServerAnswer(timestamp, options, std::move(callback),
                                 answer);
        });
      });
}

void ConversationPageLoader::LoadConversationMessagesFromDB(
    uint64_t timestamp,
    const LoadConversationOptions& options) {
  QueryChatMessageOptions query;
  query.offset = options.offset;
  query.limit = options.limit;
  std::weak_ptr<ConversationPageLoader> weak = weak_from_this();
  ChatMessageRepository::GetInstance()->QueryMessagesOfConversation(
      options.conversation_id, query,
      [weak, timestamp, options](FetchConversationMessagesResponse answer) {
        RunOnMainLooper([weak, timestamp, options, answer = std::move(answer)] {
          if (auto self = weak.lock())
            self->OnDatabaseAnswer(timestamp, options, answer);
        });
      });
}

// Both answer handlers call this first. True means that the entry exists with this stamp and that
// the conversation exists, which is why they use the GetConversation result without a null check
// and index query_tasks_ without creating an entry.
bool ConversationPageLoader::CheckQueryTask(const std::string& conversation_id,
                                            uint64_t timestamp) {
  auto found = query_tasks_.find(conversation_id);
  if (found == query_tasks_.end()) {
    KLOG(6) << "[SSE Load] query callback [" << conversation_id
            << "], task is canceled";
    return false;
  }
  // The entry belongs to a newer load, so it is left alone.
  if (found->second.query_timestamp != timestamp) {
    KLOG(6) << "[SSE Load] [" << conversation_id
            << "], query timestamp not match, ignore callback";
    return false;
  }
  if (!ChatConversationManager::GetInstance()->GetConversation(
          conversation_id)) {
    KLOG(1) << "[SSE Load] query callback [" << conversation_id
            << "], conversation not exist";
    // With the conversation gone the whole load ends here, and the other answer, if still to come,
    // is dropped as cancelled.
    query_tasks_.erase(found);
    return false;
  }
  return true;
}

void ConversationPageLoader::OnServerAnswer(
    uint64_t timestamp,
    const LoadConversationOptions& options,
    ConversationDataBizService::LoadCallback callback,
    const FetchConversationMessagesResponse& answer) {
  const std::string& conversation_id = options.conversation_id;
  KLOG(6) << "[SSE Load] cgi callback [" << conversation_id << "][" << timestamp
          << "], success : " << answer.success
          << ", data size : " << static_cast<uint64_t>(answer.messages.size());
  if (!CheckQueryTask(conversation_id, timestamp)) {
    KLOG(6) << "[SSE Load] cgi callback task is canceled:" << conversation_id;
    return;
  }
  ChatConversation* conversation =
      ChatConversationManager::GetInstance()->GetConversation(conversation_id);
  LoadConversationResult result;
  result.code = answer.success ? 1 : 2;

  // A failed answer's detail is empty: its has-more and end flags would
  // reopen a conversation the server ended and hide its older pages.
  if (answer.success) {
    conversation->SetHasMoreMessage(answer.info.has_more);
    conversation->SetEndConvFlag(answer.info.end_conv);
  }
  ConversationQueryTask& task = query_tasks_[conversation_id];
  // After a failure these flags tell a later database answer that it may still fill memory and
  // that it is the last one, so it removes the entry.
  task.cgi_finished = true;
  task.cgi_messages = answer.messages;
  task.cgi_success = answer.success;

  if (answer.success) {
    // The page refers into the map entry, so it is used only before the callback below, which may
    // erase that entry.
    const std::vector<ChatMessageData>& page = task.cgi_messages;
    RemoveInvalidMessagesInMemory(conversation_id);
    std::vector<std::string> obsolete = FindObsoleteMessages(options, page);
    KLOG(6) << "[SSE Load] cgi [" << conversation_id
            << "] remove_server_ids size:"
            << static_cast<uint64_t>(obsolete.size());
    // Obsolete messages leave the database as well as memory; a row left behind could come back
    // with a later database answer. This step also runs for an empty page.
    if (!obsolete.empty()) {
      RemoveMessagesInDB(
          database_cache_enabled_, conversation_id, obsolete, [](bool removed) {
            KLOG(6) << "RemoveMessagesInDB result :" << (removed ? "1" : "0");
          });
      RemoveMessagesInMemory(conversation_id, obsolete);
    }
    if (page.empty()) {
      // An empty page is still a success: the code stays 1 and the server's text is passed along.
      result.message = answer.err_message;
    } else {
      AddMessagesToDB(database_cache_enabled_, page);
      KLOG(6) << "[SSE Load] cgi callback [" << conversation_id
              << "] generate chat messages";
      std::vector<std::unique_ptr<ChatMessage>> made;
      GenerateChatMessages(conversation_id, page, made);
      InsertMessagesToMemoryCache(conversation_id, made);

      const ChatMessageData& newest = page.front();
      // Read after the insertion above, so the last message can be one from this very page. A
      // newest message with status 1 from a speaker other than "human" asks the caller to
      // continue; with status 3, or from "human", it does not.
      IChatMessage* last = conversation->GetLastChatMessage();
      if (last && IsLastMessageDataInMemory(newest) &&
          newest.speaker != "human" &&
          (newest.status == 1 || newest.status == 2)) {
        KLOG(6) << "[SSE Load] callback [" << conversation_id
                << "] cgi need continue, server id [" << newest.message_id
                << "]";
        result.need_continue = true;
        ConversationContinueOptions& resume = result.continue_options;
        resume.agent_id = answer.info.agent_id;
        resume.conversation_id = conversation_id;
        // The local id comes from the message in memory and the message id from the server's page,
        // so the caller can tie the continued answer to both.
        resume.local_id = last->GetLocalId();
        resume.msg_id = newest.message_id;
        resume.chat_model_id = answer.info.chat_model_id;
        resume.support_functions = answer.info.support_functions;
      }
    }
  } else {
    KLOG(6) << "[SSE Load] cgi callback [" << conversation_id
            << "] request cgi failed";
  }

  // The callback runs once memory holds the new page but while the entry still exists. A reload of
  // the same conversation from inside it is refused within the ten seconds, unless the load is
  // cancelled first.
  if (callback)
    callback(result);

  // The callback may have cancelled or restarted the load.
  auto current = query_tasks_.find(conversation_id);
  if (current == query_tasks_.end() ||
      current->second.query_timestamp != timestamp) {
    return;
  }
  // Success ends the load even if the database has not answered; its late rows are then ignored
  // and cannot overlay the server's page. After a failure the entry stays until the database
  // answers.
  if (answer.success || current->second.db_finished) {
    query_tasks_.erase(current);
    KLOG(6) << "[SSE Load] cgi callback [" << conversation_id
            << "] query db finished, remove query task";
  } else {
    KLOG(6) << "[SSE Load] cgi callback [" << conversation_id
            << "] not remove query task, wait query db";
  }
}

void ConversationPageLoader::OnDatabaseAnswer(
    uint64_t timestamp,
    const LoadConversationOptions& options,
    const FetchConversationMessagesResponse& answer) {
  const std::string& conversation_id = options.conversation_id;
  KLOG(6) << "[SSE Load] db callback [" << conversation_id << "][" << timestamp
          << "], success : " << answer.success
          << ", data size : " << static_cast<uint64_t>(answer.messages.size());
  if (!CheckQueryTask(conversation_id, timestamp)) {
    KLOG(6) << "[SSE Load] db callback task is canceled:" << conversation_id;
    return;
  }
  ChatConversation* conversation =
      ChatConversationManager::GetInstance()->GetConversation(conversation_id);
  ConversationQueryTask& task = query_tasks_[conversation_id];
  task.db_finished = true;
  // Rows are used while the server is still pending or after it failed. In the first case the
  // server's answer corrects them later; in the second they are all this load provides.
  if (!task.cgi_finished || !task.cgi_success) {
    std::vector<std::unique_ptr<ChatMessage>> made;
    GenerateChatMessages(conversation_id, answer.messages, made);
    InsertMessagesToMemoryCache(conversation_id, made);
    if (answer.messages.empty() || conversation->GetChatMessageCount() == 0) {
      KLOG(6) << "[SSE Load] db callback [" << conversation_id
              << "] empty data or no messages in memory, not callback";
    }
  }
  // The later of the two answers removes the entry. While the server is pending it must stay, or
  // the server's answer would be rejected and the caller's callback never run.
  if (task.cgi_finished) {
    query_tasks_.erase(conversation_id);
    KLOG(6) << "[SSE Load] db callback [" << conversation_id
            << "] query cgi finished, remove query task";
  } else {
    KLOG(6) << "[SSE Load] db callback [" << conversation_id
            << "] not remove query task, wait query cgi";
  }
}

}  // namespace kevda
