/*
 * Starts page loads, matches the answers to the load that asked, and merges them into the
 * in-memory conversation and the stored copy. An entry in loads_ joins the two requests of a load:
 * LoadConversation creates it, CheckQueryTask finds it again for each answer, and the handlers
 * erase it when nothing more is awaited. A successful server answer ends the load at once, while a
 * failed one leaves the entry until the database has answered. Cancelling is no more than erasing
 * the entry, since an answer that finds no matching entry is dropped.
 */
#include "kevda/services/conversation/conversation_page_loader.h"

#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/services/chat/data/database/chat_message_db_operation.h"
#include "kevda/services/conversation/chat_conversation.h"
#include "kevda/services/conversation/chat_conversation_manager.h"
#include "kevda/services/conversation/chat_message_repository.h"
#include "kevda/services/conversation/conversation_api_client.h"
#include "kevda/services/conversation/conversation_page_merge.h"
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
  // With no main looper, or when already on it, the task runs inside this call, so an answer can
  // be handled before the function that delivered it returns.
  if (main && !main->IsCurrent()) {
    main->PostTask(FROM_HERE, std::move(task));
    return;
  }
  task();
}

}  // namespace

void AddMessagesToDB(bool database_cache_enabled,
                     const std::vector<ChatMessageData>& messages) {
  if (!database_cache_enabled) {
    KLOG(6) << "database cache is disabled";
    return;
  }
  ChatMessageRepository::GetInstance()->InsertMessagesOfConversation(messages);
}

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
  // This path goes straight to the database operation, whose callback has two more arguments that
  // are ignored here. An empty `callback` is allowed on this path and just goes uncalled.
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

std::shared_ptr<ConversationPageLoader> ConversationPageLoader::Create(
    Clock clock) {
  // Shared ownership is required: the request methods take weak_from_this(), which would be empty
  // for a loader not held by a shared_ptr, and every answer would then be dropped. The constructor
  // is private, which rules out make_shared.
  return std::shared_ptr<ConversationPageLoader>(
      new ConversationPageLoader(std::move(clock)));
}

ConversationPageLoader::ConversationPageLoader(Clock clock)
    : clock_(std::move(clock)) {
  // Calling an empty std::function throws, so the default must be in place before the first load
  // reads the clock.
  if (!clock_) {
    clock_ = [] {
      return static_cast<uint64_t>(util::time::GetServerTimestamp(1));
    };
  }
}

// Answers still under way hold only weak pointers, so they find no loader afterwards and their
// callers are not answered.
ConversationPageLoader::~ConversationPageLoader() {
  loads_.clear();
}

void ConversationPageLoader::LoadConversation(
    const std::string& conversation_id,
    const LoadConversationOptions& options,
    ConversationDataBizService::LoadCallback callback) {
  CHECK_ON_LOOPER(checker_, "LoadConversation");
  // Read once, so that the refusal check, the LoadId and the stored task all use the same second.
  const uint64_t now = clock_();
  auto running = loads_.find(conversation_id);
  if (running != loads_.end()) {
    const ConversationQueryTask& task = running->second.task;
    KLOG(6) << "[SSE Load] is querying [" << conversation_id
            << "] cgi ret:" << task.cgi_finished
            << ", db ret:" << task.db_finished;
    // Unsigned on purpose: a server clock that went back ends the old load.
    if (now - task.query_timestamp < kRepeatQuerySeconds) {
      KLOG(4) << "[SSE Load] repeat query [" << conversation_id << "]"
              << ", task timestamp:" << task.query_timestamp << ", now:" << now;
      LoadConversationResult refused;
      refused.code = 5;
      refused.message =
          "LoadConversation is querying, conversation_id = " + conversation_id;
      // The refusal is delivered before LoadConversation returns, and the running load is left
      // untouched.
      if (callback)
        callback(refused);
      return;
    }
    // The replaced load's caller is not told. Its late answers carry the old sequence number, so
    // CheckQueryTask turns them away.
    loads_.erase(running);
  }
  const LoadId load{++last_sequence_, now};
  KLOG(6) << "[SSE Load] begin " << conversation_id
          << ", query timestamp : " << now << ", load " << load.sequence;

  const bool ask_database =
      !options.skip_local_cache && database_cache_enabled_;
  // The entry has to exist before either request goes out, because an answer delivered inside the
  // request call would otherwise find no load and be dropped.
  RunningLoad& running_load = loads_[conversation_id];
  running_load.sequence = load.sequence;
  running_load.task.query_timestamp = now;
  // A database that is not asked counts as finished. Otherwise a failed server answer would wait
  // for a stored page that never comes, and the entry would stay behind.
  running_load.task.db_finished = !ask_database;

  LoadConversationOptions request = options;
  // The handlers look the load up by the id inside the options, so it is set from the argument
  // whatever the caller left there.
  request.conversation_id = conversation_id;
  // The database request is not given the callback, so only the server request can answer the
  // caller.
  if (ask_database)
    LoadConversationMessagesFromDB(load, request);
  LoadConversationMessagesFromCGI(load, request, std::move(callback));
}

void ConversationPageLoader::RemoveQueryingConversationState(
    const std::string& conversation_id) {
  CHECK_ON_LOOPER(checker_, "RemoveQueryingConversationState");
  // The requests themselves go on; only their answers lose the entry they need. An id with no
  // running load is left alone without a log line.
  if (loads_.erase(conversation_id) != 0) {
    KLOG(6) << "erase conversation_id: " << conversation_id;
  }
}

void ConversationPageLoader::LoadConversationMessagesFromCGI(
    LoadId load,
    const LoadConversationOptions& options,
    ConversationDataBizService::LoadCallback callback) {
  FetcChatMessagesOptions request;
  request.offset = options.offset;
  request.limit = options.limit;
  request.order = options.order;
  request.conversation_id = options.conversation_id;
  request.agent_id = options.agent_id;
  // Another order is logged but still sent. OnServerAnswer takes the first record of the page as
  // the newest, which relies on "desc".
  if (options.order != "desc") {
    KLOG(1) << "Invalid order value: " << options.order;
  }

  std::weak_ptr<ConversationPageLoader> weak = weak_from_this();
  ConversationApiClient::GetInstance()->FetchChatMessages(
      request, [weak, load, options, callback = std::move(callback)](
                   FetchConversationMessagesResponse answer) mutable {
        // Everything is captured by value, since the options passed in are a local of
        // LoadConversation and may be gone when the answer comes.
        RunOnMainLooper([weak, load, options = std::move(options),
                         callback = std::move(callback),
                         answer = std::move(answer)]() mutable {
          if (auto self = weak.lock())
            self->OnServerAnswer(load, options, std::move(callback), answer);
        });
      });
}

void ConversationPageLoader::LoadConversationMessagesFromDB(
    LoadId load,
    const LoadConversationOptions& options) {
  QueryChatMessageOptions query;
  query.offset = options.offset;
  query.limit = options.limit;
  std::weak_ptr<ConversationPageLoader> weak = weak_from_this();
  ChatMessageRepository::GetInstance()->QueryMessagesOfConversation(
      options.conversation_id, query,
      [weak, load, options](FetchConversationMessagesResponse answer) {
        RunOnMainLooper([weak, load, options, answer = std::move(answer)] {
          if (auto self = weak.lock())
            self->OnDatabaseAnswer(load, options, answer);
        });
      });
}

// The pointer returned leads into loads_ and is good only until that entry is erased. The sequence
// is compared before the conversation is looked up, so a stale answer can never erase the entry of
// a newer load.
ConversationQueryTask* ConversationPageLoader::CheckQueryTask(
    const std::string& conversation_id,
    LoadId load,
    const char* source) {
  auto found = loads_.find(conversation_id);
  if (found == loads_.end()) {
    KLOG(6) << "[SSE Load] query callback [" << conversation_id
            << "], task is canceled";
    KLOG(7) << "[SSE Load] " << source << " answer of load " << load.sequence
            << " [" << conversation_id << "] dropped: no load is running";
    return nullptr;
  }
  // A load cleared and begun again within one second has the same
  // timestamp: only the number tells the old load's answer from the new's.
  if (found->second.sequence != load.sequence) {
    KLOG(6) << "[SSE Load] [" << conversation_id
            << "], query timestamp not match, ignore callback";
    KLOG(7) << "[SSE Load] " << source << " answer of load " << load.sequence
            << " [" << conversation_id << "] dropped: load "
            << found->second.sequence << " replaced it";
    return nullptr;
  }
  if (!ChatConversationManager::GetInstance()->GetConversation(
          conversation_id)) {
    KLOG(1) << "[SSE Load] query callback [" << conversation_id
            << "], conversation not exist";
    // Left in place, the entry would keep the id marked as querying, and a conversation created
    // again under it could be refused a load.
    loads_.erase(found);
    return nullptr;
  }
  return &found->second.task;
}

bool ConversationPageLoader::IsCurrent(const std::string& conversation_id,
                                       LoadId load) const {
  auto found = loads_.find(conversation_id);
  return found != loads_.end() && found->second.sequence == load.sequence;
}

void ConversationPageLoader::OnServerAnswer(
    LoadId load,
    const LoadConversationOptions& options,
    ConversationDataBizService::LoadCallback callback,
    const FetchConversationMessagesResponse& answer) {
  CHECK_ON_LOOPER(checker_, "OnServerAnswer");
  const std::string& conversation_id = options.conversation_id;
  KLOG(6) << "[SSE Load] cgi callback [" << conversation_id << "]["
          << load.timestamp << "], load " << load.sequence
          << ", success : " << answer.success
          << ", data size : " << static_cast<uint64_t>(answer.messages.size());
  ConversationQueryTask* running = CheckQueryTask(conversation_id, load, "cgi");
  if (!running) {
    KLOG(6) << "[SSE Load] cgi callback task is canceled:" << conversation_id;
    return;
  }
  // Not null: CheckQueryTask has just found this conversation on the same looper.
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
  ConversationQueryTask& task = *running;
  // OnDatabaseAnswer reads these fields to decide whether a stored page may still fill memory and
  // whether the load is over.
  task.cgi_finished = true;
  task.cgi_messages = answer.messages;
  task.cgi_success = answer.success;

  if (answer.success) {
    // Refers to the copy held in the load's entry, so it ends with `task` and must not be used
    // after the callback either.
    const std::vector<ChatMessageData>& page = task.cgi_messages;
    RemoveInvalidMessagesInMemory(conversation_id);
    // Worked out before the page is inserted, and for an empty page too, which removes held
    // messages. With 1 to 4 in memory and a page of 4 and 3, messages 1 and 2 go.
    std::vector<std::string> obsolete = FindObsoleteMessages(options, page);
    KLOG(6) << "[SSE Load] cgi [" << conversation_id
            << "] remove_server_ids size:"
            << static_cast<uint64_t>(obsolete.size());
    if (!obsolete.empty()) {
      // The load does not wait for the removal. The callback captures nothing, so it may run after
      // the loader is gone.
      RemoveMessagesInDB(
          database_cache_enabled_, conversation_id, obsolete, [](bool removed) {
            KLOG(6) << "RemoveMessagesInDB result :" << (removed ? "1" : "0");
          });
      RemoveMessagesInMemory(conversation_id, obsolete);
    }
    if (page.empty()) {
      // The code stays 1 here, as an empty page is still a success. A failed answer leaves the
      // message empty.
      result.message = answer.err_message;
    } else {
      // The cache switch is read now, not when the load began, so turning it during a load affects
      // this write.
      AddMessagesToDB(database_cache_enabled_, page);
      KLOG(6) << "[SSE Load] cgi callback [" << conversation_id
              << "] generate chat messages";
      std::vector<std::unique_ptr<ChatMessage>> made;
      GenerateChatMessages(conversation_id, page, made);
      InsertMessagesToMemoryCache(conversation_id, made);

      const ChatMessageData& newest = page.front();
      IChatMessage* last = conversation->GetLastChatMessage();
      // Must follow the insertion, as it asks whether the newest record is now the last message in
      // memory. An "ai" record s2 with status 2 is continued as msg_id s2; with status 0 or 3 it
      // is not, and neither is a "human" record of any status.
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
        // The local id comes from the message in memory and the server id from the page; both name
        // the same message.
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

  // Memory is already up to date here, but the entry is still in loads_, so a load of this
  // conversation started inside the callback is refused with code 5 while the ten seconds last.
  if (callback)
    callback(result);

  // The callback may have cancelled or restarted the load; `task` is not to
  // be used past it.
  if (!IsCurrent(conversation_id, load))
    return;
  auto current = loads_.find(conversation_id);
  // Success does not wait for the database: a stored page that comes later finds no load, so it
  // cannot bring back messages just removed. After a failure the entry stays until the stored page
  // has had its chance to fill memory.
  if (answer.success || current->second.task.db_finished) {
    loads_.erase(current);
    KLOG(6) << "[SSE Load] cgi callback [" << conversation_id
            << "] query db finished, remove query task";
  } else {
    KLOG(6) << "[SSE Load] cgi callback [" << conversation_id
            << "] not remove query task, wait query db";
  }
}

void ConversationPageLoader::OnDatabaseAnswer(
    LoadId load,
    const LoadConversationOptions& options,
    const FetchConversationMessagesResponse& answer) {
  CHECK_ON_LOOPER(checker_, "OnDatabaseAnswer");
  const std::string& conversation_id = options.conversation_id;
  KLOG(6) << "[SSE Load] db callback [" << conversation_id << "]["
          << load.timestamp << "], load " << load.sequence
          << ", success : " << answer.success
          << ", data size : " << static_cast<uint64_t>(answer.messages.size());
  ConversationQueryTask* running = CheckQueryTask(conversation_id, load, "db");
  if (!running) {
    KLOG(6) << "[SSE Load] db callback task is canceled:" << conversation_id;
    return;
  }
  ChatConversation* conversation =
      ChatConversationManager::GetInstance()->GetConversation(conversation_id);
  ConversationQueryTask& task = *running;
  // Set even when the stored page is empty, so that a server failure arriving later ends the load
  // instead of waiting.
  task.db_finished = true;
  // Stored messages are used while the server is still out or once it has failed. With 1 to 4
  // stored and a failed server answer, memory ends up with 1 to 4, although the caller has already
  // heard code 2.
  if (!task.cgi_finished || !task.cgi_success) {
    std::vector<std::unique_ptr<ChatMessage>> made;
    GenerateChatMessages(conversation_id, answer.messages, made);
    InsertMessagesToMemoryCache(conversation_id, made);
    if (answer.messages.empty() || conversation->GetChatMessageCount() == 0) {
      KLOG(6) << "[SSE Load] db callback [" << conversation_id
              << "] empty data or no messages in memory, not callback";
    }
  }
  // The caller was answered when the server's reply came, so only the entry is left to remove.
  // `task` refers into it and is not to be used after the erase.
  if (task.cgi_finished) {
    loads_.erase(conversation_id);
    KLOG(6) << "[SSE Load] db callback [" << conversation_id
            << "] query cgi finished, remove query task";
  } else {
    KLOG(6) << "[SSE Load] db callback [" << conversation_id
            << "] not remove query task, wait query cgi";
  }
}

}  // namespace kevda
