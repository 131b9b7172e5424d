/*
 * Merges one fetched page into the conversation that the manager holds in memory, matching the two
 * by server id and server index. The ids that FindObsoleteMessages reports are in the form
 * RemoveMessagesInMemory takes. GenerateChatMessages changes held messages at once but only
 * collects new ones, which stay outside the conversation until InsertMessagesToMemoryCache takes
 * them. No state is kept between calls: each entry point looks the conversation up again by id and
 * returns early when it is null.
 */
#include "kevda/services/conversation/conversation_page_merge.h"

#include <cassert>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <memory>
#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/services/chat/chat_model_types.h"
#include "kevda/services/conversation/chat_conversation.h"
#include "kevda/services/conversation/chat_conversation_manager.h"
#include "kevda/services/conversation/fetched_messages.h"

namespace kevda {

namespace {

ChatConversation* GetConversation(const std::string& conversation_id) {
  // Conversations and their messages are only ever touched on the main
  // looper; a page answer that arrives elsewhere must be posted there first.
  std::shared_ptr<base::threading::Looper> main =
      base::threading::LooperThread::MainLooper();
  // A null main looper skips this check. Where NDEBUG turns assert off, a call on another looper
  // only leaves the log line and the lookup goes on.
  if (main && !main->IsCurrent()) {
    KLOG(1) << "[SSE Load] page merged off kevda's main looper";
    assert(false && "page merged off the main looper");
  }
  return ChatConversationManager::GetInstance()->GetConversation(
      conversation_id);
}

std::string AddressText(const void* pointer) {
  if (!pointer)
    return "nullptr";
  // A 64-bit pointer takes 2 characters for 0x, up to 16 digits and the ending zero, 19 in all.
  char text[32];
  std::snprintf(text, sizeof(text), "0x%" PRIxPTR,
                reinterpret_cast<uintptr_t>(pointer));
  return text;
}

// A record without an id is not the message that merely has none yet.
ChatMessage* FindByServerId(ChatConversation* conversation,
                            const std::string& server_id) {
  if (server_id.empty())
    return nullptr;
  return conversation->FindChatMessageByServerId(server_id).message;
}

// Takes the server-side pair ids from the other record of the pair. local_id and pair_id stay
// unset, since only the caller knows which local ids the two messages have or will get.
FetchedMessageFields FieldsOf(const ChatMessageData& record,
                              const ChatMessageData& paired) {
  FetchedMessageFields fields;
  fields.speaker = record.speaker;
  fields.server_id = record.message_id;
  fields.server_index = record.message_index;
  fields.create_time = record.create_time;
  fields.server_pair_id = paired.message_id;
  fields.server_pair_index = paired.message_index;
  fields.sensitive = record.sensitive;
  return fields;
}

// Refreshes a held message in place: content, state and local id stay as they are, and
// fields.local_id is not read.
void UpdateFromFields(ChatMessage* message,
                      const FetchedMessageFields& fields) {
  // The flag is only ever added here, so a later record that is not sensitive does not take it
  // away.
  if (fields.sensitive)
    message->SetFlags(message->GetFlags() | kChatMessageFlagSensitive);
  message->SetServerId(fields.server_id);
  message->SetServerIndex(fields.server_index);
  message->SetCreateTime(static_cast<uint64_t>(fields.create_time));
  message->SetPairId(fields.pair_id);
  message->SetServerPairId(fields.server_pair_id);
  message->SetServerPairIndex(fields.server_pair_index);
}

bool PageHasIndex(const std::vector<ChatMessageData>& page, int64_t index) {
  for (const ChatMessageData& record : page) {
    if (record.message_index == index)
      return true;
  }
  return false;
}

}  // namespace

void RemoveInvalidMessagesInMemory(const std::string& conversation_id) {
  ChatConversation* conversation = GetConversation(conversation_id);
  if (!conversation)
    return;
  IChatMessage* last = conversation->GetLastChatMessage();
  // A failed message that has a server id is kept here, since it can still be compared with a page
  // by that id.
  if (!last || last->GetState() != ChatMessageState::kFailed ||
      !last->GetServerId().empty()) {
    return;
  }
  std::vector<std::string> ids{last->GetLocalId()};
  const std::string pair_id = last->GetPairId();
  // The pair id is the partner's local id, the kind RemoveChatMessages is given; with none, just
  // the last message goes.
  if (!pair_id.empty())
    ids.push_back(pair_id);
  KLOG(6) << "[SSE Load] removeQA without server_id: {" << ids.front() << ", "
          << pair_id << "}";
  conversation->RemoveChatMessages(ids);
}

std::vector<std::string> FindObsoleteMessages(
    const LoadConversationOptions& options,
    const std::vector<ChatMessageData>& page) {
  const std::string& conversation_id = options.conversation_id;
  std::vector<std::string> obsolete;
  ChatConversation* conversation = GetConversation(conversation_id);
  if (!conversation) {
    KLOG(1) << "[SSE Load] FindObsoleteMessages conversation is null, "
               "conversation_id = "
            << conversation_id;
    return obsolete;
  }
  const int64_t count =
      static_cast<int64_t>(conversation->GetChatMessageCount());
  if (count == 0) {
    KLOG(6) << "[SSE Load] FindObsoleteMessages cur memory message_count is "
               "0, conversation_id = "
            << conversation_id;
    return obsolete;
  }

  // A short page is taken to reach the start of the conversation.
  const int64_t page_size = static_cast<int64_t>(page.size());
  // The empty test comes first because back() needs a record, even with a limit of 0. With limit
  // 18, 18 records ending at index 81 give 81; with limit 20, 12 records give 0.
  const int64_t min_index = (page.empty() || page_size < options.limit)
                                ? 0
                                : page.back().message_index;
  int64_t max_index = 0;
  bool from_last = true;
  // From the newest end, a page starting at 100 says nothing about a message at 101, so that one
  // stays outside the window. An empty page sets no such bound.
  if (options.offset == 0) {
    max_index = page.empty() ? std::numeric_limits<int64_t>::max()
                             : page.front().message_index;
  } else {
    // The offset itself is excluded, so 41 gives 40. Taking the bound from the offset, not from
    // the first record, lets a message at 40 count as missing when the page starts at 39.
    max_index = options.offset - 1;
    IChatMessage* last = conversation->GetLastChatMessage();
    // Chooses the end to walk from: offset 11 over a last index of 10 starts at the newest
    // message, 41 over 60 at the oldest.
    from_last = last && options.offset >= last->GetServerIndex();
  }
  KLOG(6) << "[SSE Load] [" << conversation_id << "], comp_from_last ["
          << (from_last ? "1" : "0") << "], min_server_index: " << min_index
          << ", max_server_index: " << max_index;

  std::string indexes;
  for (int64_t step = 0; step < count; ++step) {
    const int64_t position = from_last ? count - 1 - step : step;
    IChatMessage* message = conversation->GetChatMessage(position);
    if (!message) {
      KLOG(1) << "[SSE Load] FindObsoleteMessages GetChatMessage is null, "
                 "conversation_id = "
              << conversation_id;
      continue;
    }
    const int64_t index = message->GetServerIndex();
    // Indexes are expected to fall on the way from the last message and to rise from the first, so
    // one bound skips messages ahead of the window and the other ends the loop.
    if (from_last) {
      if (index > max_index)
        continue;
      if (index < min_index)
        break;
    } else {
      if (index < min_index)
        continue;
      if (index > max_index)
        break;
    }
    // A message without a server id is passed over even inside the window, as the result could not
    // name it. The ids come out in walking order.
    if (!PageHasIndex(page, index) && !message->GetServerId().empty()) {
      obsolete.push_back(message->GetServerId());
      indexes += std::to_string(index) + ", ";
    }
  }
  KLOG(6) << "[SSE Load] [" << conversation_id
          << "], find obsolete messages, server_indexes [" << indexes
          << "], size : " << static_cast<uint64_t>(obsolete.size());
  return obsolete;
}

// Unknown ids are logged and skipped while the others still go: s2, s9 and s5 against indexes 1 to
// 6 leave 1, 3, 4 and 6.
void RemoveMessagesInMemory(const std::string& conversation_id,
                            const std::vector<std::string>& server_ids) {
  KLOG(6) << "remove messages in memory, conversation_id = " << conversation_id;
  ChatConversation* conversation = GetConversation(conversation_id);
  if (!conversation) {
    KLOG(1) << "conversation is empty, conversation_id = " << conversation_id;
    return;
  }
  // All lookups are finished before the single removal, so no message pointer is used after it.
  std::vector<std::string> local_ids;
  for (const std::string& server_id : server_ids) {
    ChatMessage* message = FindByServerId(conversation, server_id);
    if (message) {
      local_ids.push_back(message->GetLocalId());
    } else {
      KLOG(1) << "message nullptr, server_id = " << server_id;
    }
  }
  if (!local_ids.empty())
    conversation->RemoveChatMessages(local_ids);
}

void GenerateChatMessages(
    const std::string& conversation_id,
    const std::vector<ChatMessageData>& page,
    std::vector<std::unique_ptr<ChatMessage>>& new_messages) {
  ChatConversation* conversation = GetConversation(conversation_id);
  if (!conversation) {
    KLOG(3) << "[SSE Load] conversation is null";
    return;
  }
  // Built newest pair first, each question before its answer; reversed at
  // the end so the list runs oldest first.
  std::vector<std::unique_ptr<ChatMessage>> reversed;
  // Each step takes one pair, the answer at i and the question at i + 1. Both checks come before
  // anything is touched, so a bad pair changes nothing, while the pairs before it keep their
  // updates and new messages.
  for (size_t i = 0; i < page.size(); i += 2) {
    const ChatMessageData& answer = page[i];
    if (i + 1 >= page.size()) {
      KLOG(1) << "[SSE Load] raw data is not pair";
      break;
    }
    const ChatMessageData& question = page[i + 1];
    if (answer.speaker != "ai" || question.speaker != "human") {
      KLOG(1) << "[SSE Load] raw data speaker is not pair, answer speaker is "
              << answer.speaker << ", question speaker is " << question.speaker;
      break;
    }
    ChatMessage* cached_answer =
        FindByServerId(conversation, answer.message_id);
    ChatMessage* cached_question =
        FindByServerId(conversation, question.message_id);
    KLOG(6) << "[SSE Load] [" << conversation_id << "] answer_server_id is "
            << answer.message_id << ", question_server_id is "
            << question.message_id << ", find result answer_cache_message is "
            << AddressText(cached_answer) << ", question_cache_message is "
            << AddressText(cached_question);
    const std::string cached_question_id =
        cached_question ? cached_question->GetLocalId() : std::string();

    if (cached_answer) {
      FetchedMessageFields fields = FieldsOf(answer, question);
      fields.pair_id = cached_question_id;
      UpdateFromFields(cached_answer, fields);
    }
    if (cached_question) {
      FetchedMessageFields fields = FieldsOf(question, answer);
      fields.pair_id =
          cached_answer ? cached_answer->GetLocalId() : std::string();
      UpdateFromFields(cached_question, fields);
    }
    // An answer that is unfinished, or whose content count differs from the record's speeches, is
    // rebuilt from the record. It keeps its local id, so the pair id just given to the question
    // still names it.
    if (cached_answer &&
        (cached_answer->GetState() != ChatMessageState::kFinished ||
         cached_answer->GetContentCount() != answer.speeches.size())) {
      const std::string local_id = cached_answer->GetLocalId();
      FetchedMessageFields fields = FieldsOf(answer, question);
      fields.local_id = local_id;
      fields.pair_id = cached_question_id;
      conversation->UpdateChatMessage(local_id,
                                      BuildChatMessage(answer, fields));
      // The update may have put another object in place of the old one, so the pointer is looked
      // up again before it is used below.
      cached_answer = FindByServerId(conversation, answer.message_id);
      if (!cached_answer) {
        KLOG(1) << "[SSE Load] after update find cache answer_cache_message "
                   "is null,  server_id is "
                << answer.message_id;
        continue;
      }
    }

    // A hidden record gets no local id, so a partner built here has an empty pair id. Both ids are
    // settled before either message is built, since each names the other.
    std::string question_local_id;
    if (!question.hide_conv) {
      question_local_id =
          cached_question ? cached_question_id : MakeLocalId(conversation_id);
    }
    std::string answer_local_id;
    if (!answer.hide_conv) {
      answer_local_id = cached_answer ? cached_answer->GetLocalId()
                                      : MakeLocalId(conversation_id);
    }
    // A display_type of 1 on the answer holds back the new question as well, whereas hide_conv
    // acts on its own record.
    if (cached_answer || answer.hide_conv || answer.display_type == 1) {
      KLOG(6) << "[SSE Load] generate answer_cache_message is not nullptr or "
                 "hide_conv is true";
    } else {
      FetchedMessageFields fields = FieldsOf(answer, question);
      fields.local_id = answer_local_id;
      fields.pair_id = question_local_id;
      reversed.push_back(BuildChatMessage(answer, fields));
    }
    if (!cached_question && !question.hide_conv && answer.display_type != 1) {
      FetchedMessageFields fields = FieldsOf(question, answer);
      fields.local_id = question_local_id;
      fields.pair_id = answer_local_id;
      reversed.push_back(BuildChatMessage(question, fields));
    }
  }

  std::string indexes;
  // A page from 10 to 3 with 3, 4, 7 and 8 in memory collects 10, 9, 6, 5 and hands over 5, 6, 9,
  // 10.
  for (auto it = reversed.rbegin(); it != reversed.rend(); ++it) {
    indexes += std::to_string((*it)->GetServerIndex()) + ", ";
    new_messages.push_back(std::move(*it));
  }
  KLOG(6) << "[SSE Load] [" << conversation_id
          << "], generate new messages size :"
          << static_cast<uint64_t>(new_messages.size()) << ", server_indexes ["
          << indexes << "]";
}

void InsertMessagesToMemoryCache(
    const std::string& conversation_id,
    std::vector<std::unique_ptr<ChatMessage>>& new_messages) {
  if (new_messages.empty()) {
    KLOG(6) << "new_messages is empty, no need to insert";
    return;
  }
  ChatConversation* conversation = GetConversation(conversation_id);
  if (!conversation) {
    KLOG(1) << "InsertMessagesToMemoryCache conversation is null";
    return;
  }
  size_t begin = 0;
  while (begin < new_messages.size()) {
    size_t end = begin + 1;
    while (end < new_messages.size() &&
           new_messages[end]->GetServerIndex() ==
               new_messages[end - 1]->GetServerIndex() + 1) {
      ++end;
    }
    const int64_t first_index = new_messages[begin]->GetServerIndex();
    // Counted anew for each run, because the run before made the conversation longer.
    const int64_t count =
        static_cast<int64_t>(conversation->GetChatMessageCount());
    // With 1 to 4, 7 and 8 in memory, the run 5, 6 stops at index 7 and goes in at position 4; the
    // run 9, 10 then finds nothing greater and goes to the end, position 8.
    int64_t position = count;
    for (int64_t p = 0; p < count; ++p) {
      IChatMessage* message = conversation->GetChatMessage(p);
      if (!message) {
        KLOG(1) << "GetChatMessage return null, at idx : " << p;
        continue;
      }
      if (message->GetServerIndex() > first_index) {
        position = p;
        break;
      }
    }
    std::vector<std::unique_ptr<ChatMessage>> run;
    run.reserve(end - begin);
    for (size_t i = begin; i < end; ++i)
      run.push_back(std::move(new_messages[i]));
    conversation->InsertChatMessages(position, run);
    begin = end;
  }
  // Only moved-from null pointers are left here; clearing them shows the caller that the messages
  // were handed over.
  new_messages.clear();
}

// Compares the server index alone, not the message id. A missing or empty conversation counts as
// no match.
bool IsLastMessageDataInMemory(const ChatMessageData& data) {
  const std::string& conversation_id = data.conversation_id;
  ChatConversation* conversation = GetConversation(conversation_id);
  if (!conversation) {
    KLOG(6) << "[SSE Load] check is last message [" << conversation_id
            << "], conversation not exist";
    return false;
  }
  IChatMessage* last = conversation->GetLastChatMessage();
  if (!last) {
    KLOG(6) << "[SSE Load]  check is last message [" << conversation_id
            << "], last message not exist";
    return false;
  }
  KLOG(6) << "[SSE Load]check server_index [" << conversation_id
          << "], cgi server index is " << data.message_index
          << ", memory server index is " << last->GetServerIndex();
  return data.message_index == last->GetServerIndex();
}

}  // namespace kevda
