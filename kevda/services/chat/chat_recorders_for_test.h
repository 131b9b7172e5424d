// Tests only: listeners that write down every report they get, one line per
// call, and a replace service whose answer a test chooses.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/chat/chat_message.h"
#include "kevda/services/chat/mutable_message_content.h"
#include "kevda/services/chat/replace_biz_service.h"
#include "kevda/services/chat/text_message_entities.h"

namespace kevda::test {

// Puts commas but no spaces between the numbers, so {3, 5} gives "3,5" and an empty list gives "".
// Testing `text` for emptiness works as a first-element check because std::to_string never returns
// an empty string.
inline std::string JoinIndexes(const std::vector<int64_t>& indexes) {
  std::string text;
  for (int64_t index : indexes)
    text += (text.empty() ? "" : ",") + std::to_string(index);
  return text;
}

// Writes the two id and index pairs in a fixed order, separated by single spaces and without
// quoting. A default-constructed record comes out as " 0  0", its empty ids showing only as extra
// spaces, and an expected line has to match those spaces exactly.
inline std::string MetaText(const ChatMetaData& meta) {
  return meta.server_id + " " + std::to_string(meta.server_index) + " " +
         meta.server_pair_id + " " + std::to_string(meta.server_pair_index);
}

// The lines a recorder wrote down, in order.
class CallLines {
 public:
  // Hands the lines over and starts afresh.
  std::vector<std::string> Take() { return std::exchange(calls_, {}); }
  // Counts the lines gathered since the last `Take` and leaves them in place, so a test can check
  // for silence without losing the record.
  size_t size() const { return calls_.size(); }

 protected:
  // Protected, so that the recorders deriving from this class append lines while a test can only
  // count or take them.
  void Add(std::string line) { calls_.push_back(std::move(line)); }

 private:
  std::vector<std::string> calls_;
};

// Takes the place of the message a content reports to. The content and entity pointers are left
// out of the lines, so a line shows which call came with which values but not which object sent
// it; if one recorder listens to several contents, their lines mix in call order.
class RecordingContentListener : public ChatMessageContentListener,
                                 public CallLines {
 public:
  void OnEntityInsert(ChatMessageContent*,
                      int64_t entity_idx,
                      ChatMessageEntity*) override {
    Add("EntityInsert " + std::to_string(entity_idx));
  }
  void OnReplaceEntityInsert(ChatMessageContent*,
                             int64_t entity_idx,
                             ChatMessageEntity*) override {
    Add("ReplaceEntityInsert " + std::to_string(entity_idx));
  }
  void OnEntityUpdate(ChatMessageContent*,
                      int64_t entity_idx,
                      ChatMessageEntity*,
                      int32_t update_type) override {
    Add("EntityUpdate " + std::to_string(entity_idx) + " " +
        std::to_string(update_type));
  }
  void OnMessageEntityTextUpdate(ChatMessageContent*,
                                 int64_t entity_idx,
                                 int64_t start,
                                 int64_t delete_count,
                                 const std::string& text,
                                 int64_t version,
                                 ChatMessageEntity*) override {
    // The brackets show where the text begins and ends, so an empty insert or one with spaces
    // stays readable. Replacing 1 unit at 3 in entity 0 with "ab", reaching version 2, gives
    // "TextUpdate 0 3 1 [ab] v2"; a refused edit ends in "v0".
    Add("TextUpdate " + std::to_string(entity_idx) + " " +
        std::to_string(start) + " " + std::to_string(delete_count) + " [" +
        text + "] v" + std::to_string(version));
  }
  void OnEntityRemove(ChatMessageContent*,
                      int64_t start,
                      int64_t end) override {
    // The second number is exclusive: removing entities 1 and 2 is written as "EntityRemove 1 3".
    Add("EntityRemove " + std::to_string(start) + " " + std::to_string(end));
  }
  void OnChatContentUpdate(ChatMessageContent*,
                           ChatContentUpdateType type) override {
    // A scoped enum does not convert to a number by itself, hence the cast; a state change reads
    // "ContentUpdate 1".
    Add("ContentUpdate " + std::to_string(static_cast<int32_t>(type)));
  }
  void OnChatOpen(ChatMessageContent*, const ChatMetaData& meta) override {
    Add("ChatOpen " + MetaText(meta));
  }
  void OnChatMetaDataReceived(ChatMessageContent*,
                              const ChatMetaData& meta) override {
    Add("MetaData " + MetaText(meta));
  }
  void OnChatMessageRemoveByStream(
      ChatMessageContent*,
      const std::vector<int64_t>& server_indexes) override {
    Add("RemoveByStream " + JoinIndexes(server_indexes));
  }
};

// Takes the place of the conversation a message reports to. Content indexes carry a "c" prefix to
// keep them apart from the entity index that may follow: "EntityInsert c1 0" is entity 0 of
// content 1.
class RecordingMessageListener : public ChatMessageListener, public CallLines {
 public:
  void OnEntityInsert(ChatMessage*,
                      int64_t content_idx,
                      ChatMessageContent*,
                      int64_t entity_idx,
                      ChatMessageEntity*) override {
    Add("EntityInsert c" + std::to_string(content_idx) + " " +
        std::to_string(entity_idx));
  }
  void OnReplaceEntityInsert(ChatMessage*,
                             int64_t content_idx,
                             ChatMessageContent*,
                             int64_t entity_idx,
                             ChatMessageEntity*) override {
    Add("ReplaceEntityInsert c" + std::to_string(content_idx) + " " +
        std::to_string(entity_idx));
  }
  void OnEntityUpdate(ChatMessage*,
                      int64_t content_idx,
                      ChatMessageContent*,
                      int64_t entity_idx,
                      ChatMessageEntity*,
                      int32_t update_type) override {
    Add("EntityUpdate c" + std::to_string(content_idx) + " " +
        std::to_string(entity_idx) + " " + std::to_string(update_type));
  }
  void OnMessageEntityTextUpdate(ChatMessage*,
                                 int64_t content_idx,
                                 ChatMessageContent*,
                                 int64_t entity_idx,
                                 int64_t start,
                                 int64_t delete_count,
                                 const std::string& text,
                                 int64_t version,
                                 ChatMessageEntity*) override {
    Add("TextUpdate c" + std::to_string(content_idx) + " " +
        std::to_string(entity_idx) + " " + std::to_string(start) + " " +
        std::to_string(delete_count) + " [" + text + "] v" +
        std::to_string(version));
  }
  void OnEntityRemove(ChatMessage*,
                      int64_t content_idx,
                      ChatMessageContent*,
                      int64_t start,
                      int64_t end) override {
    Add("EntityRemove c" + std::to_string(content_idx) + " " +
        std::to_string(start) + " " + std::to_string(end));
  }
  void OnContentInsert(ChatMessage*,
                       int64_t content_idx,
                       ChatMessageContent*) override {
    Add("ContentInsert c" + std::to_string(content_idx));
  }
  void OnContentUpdate(ChatMessage*,
                       int64_t content_idx,
                       ChatMessageContent*,
                       int32_t update_type) override {
    Add("ContentUpdate c" + std::to_string(content_idx) + " " +
        std::to_string(update_type));
  }
  void OnChatMessageUpdate(ChatMessage*, ChatMessageUpdateType type) override {
    // The number comes from the message's own enum, which is numbered differently from the
    // content's: a flags change reads "MessageUpdate 3" here but "ContentUpdate 0" in the content
    // recorder.
    Add("MessageUpdate " + std::to_string(static_cast<int32_t>(type)));
  }
  void OnChatMessageRemoveByStream(
      ChatMessage*,
      const std::vector<int64_t>& server_indexes) override {
    Add("RemoveByStream " + JoinIndexes(server_indexes));
  }
};

// Answers every rule with `result` and writes down what it was asked.
class FakeReplaceService : public ReplaceBizService {
 public:
  void OnInit() override {}
  void OnUnInit() override {}
  ReplaceResult ParseReplaceJson(const std::string& json_str,
                                 const std::string& conversation_id,
                                 const std::string& message_id,
                                 const std::string& content_id,
                                 TextMessageEntity* text_entity) override {
    // The entity may be null, in which case the word "null" stands where its text would be. The
    // entity is only read, never edited, so a text change seen in a test does not come from this
    // fake.
    calls.push_back("Parse " + json_str + " " + conversation_id + " " +
                    message_id + " " + content_id + " " +
                    (text_entity ? text_entity->GetText() : "null"));
    // Returned by value, so each caller gets its own copy and the chosen answer stays in force for
    // later calls.
    return result;
  }
  void ClearDataByMessageid(const std::string& conversation_id,
                            const std::string& message_id) override {
    // Only the request is logged; `result` is untouched, so a parse after a clear still gets the
    // same answer.
    calls.push_back("Clear " + conversation_id + " " + message_id);
  }

  // Static because the service is registered by type and the test holds no instance of it; through
  // these two members it can set the answer and read the log regardless of which instance served
  // the call.
  static inline ReplaceResult result;
  static inline std::vector<std::string> calls;
};

// Puts the fake in the registry's place of the replace service for its life
// and restores what was there.
class ScopedFakeReplaceService {
 public:
  // The factory lookup sits in the initializer list, so it runs before the fake is registered;
  // done afterwards, it would find the fake and the destructor would put that back. The shared
  // answer and log are reset here, so nothing carries over from an earlier test, but a nested
  // scope also wipes what the outer one had set.
  ScopedFakeReplaceService()
      : saved_(FindServiceFactory(kBizServiceCategory,
                                  ServiceKeyOf<ReplaceBizService>::kId)) {
    FakeReplaceService::result = {};
    FakeReplaceService::calls.clear();
    RegisterService<ReplaceBizService, FakeReplaceService>();
  }
  // Registers the saved factory under the same category and key. The static answer and log are not
  // cleared, so the calls can still be read after the scope ends.
  ~ScopedFakeReplaceService() {
    kevda::internal::AddServiceFactory(
        kBizServiceCategory, ServiceKeyOf<ReplaceBizService>::kId, saved_);
  }

 private:
  ServiceFactory saved_;
};

}  // namespace kevda::test
