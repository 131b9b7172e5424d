/*
 * Assembles a finished content or message by filling one object through chained setters. Each
 * builder creates its object in the constructor and keeps it in a single owning pointer, which
 * doubles as the "not yet built" mark: setters forward to the object while the pointer is set, and
 * Build moves it out. Contents come first: each is built and sealed by its own builder, then
 * handed in a list to the message builder, which appends them. The message builder has no setter
 * for state, since a message takes that from its last content.
 */
#include "kevda/services/chat/chat_message_builder.h"

#include <utility>

#include "base/log/log_writer.h"
#include "kevda/services/chat/protocols/log_excerpt.h"

namespace kevda {

std::unique_ptr<ChatMessageContentBuilder>
ChatMessageContentBuilderImpl::Create() {
  return std::make_unique<ChatMessageContentBuilderImpl>();
}

// The content exists from construction on, so a null content_ can only mean that Build has already
// handed it out.
ChatMessageContentBuilderImpl::ChatMessageContentBuilderImpl()
    : content_(MutableMessageContent::Create("")) {}

ChatMessageContentBuilderImpl::~ChatMessageContentBuilderImpl() {
  KLOG(6) << "ChatMessageContentBuilderImpl deconstructed";
}

ChatMessageContentBuilder* ChatMessageContentBuilderImpl::SetMessageLocalId(
    const std::string& message_local_id) {
  if (content_) {
    KLOG(6) << "SetMessageLocalId message_local_id: "
            << LogExcerpt(message_local_id);
    content_->SetMessageLocalId(message_local_id);
  }
  return this;
}

// Adds to what is there rather than replacing it: a second call appends its entities after those
// of the first. An empty list changes nothing.
ChatMessageContentBuilder* ChatMessageContentBuilderImpl::SetMessageEntities(
    std::vector<std::unique_ptr<ChatMessageEntity>>& entities) {
  if (content_) {
    for (auto& entity : entities)
      content_->Append(std::move(entity));
    // Moving the elements out does not shrink the vector, so the size read after the loop is still
    // the number passed in.
    KLOG(6) << "SetMessageEntities entities size: "
            << static_cast<uint64_t>(entities.size());
  }
  return this;
}

ChatMessageContentBuilder* ChatMessageContentBuilderImpl::SetConversationId(
    const std::string& conversation_id) {
  if (content_) {
    KLOG(6) << "SetConversationId conversation_id: "
            << LogExcerpt(conversation_id);
    content_->SetConversationId(conversation_id);
  }
  return this;
}

ChatMessageContentBuilder* ChatMessageContentBuilderImpl::SetContentId(
    const std::string& content_id) {
  if (content_) {
    KLOG(6) << "content_id content_id: " << LogExcerpt(content_id);
    content_->SetContentId(content_id);
  }
  return this;
}

ChatMessageContentBuilder* ChatMessageContentBuilderImpl::SetTraceId(
    const std::string& trace_id) {
  if (content_) {
    KLOG(6) << "SetTraceId trace_id: " << LogExcerpt(trace_id);
    content_->SetTraceId(trace_id);
  }
  return this;
}

ChatMessageContentBuilder* ChatMessageContentBuilderImpl::SetFlags(
    int64_t flags) {
  if (content_) {
    KLOG(6) << "SetFlags flags: " << flags;
    content_->SetFlags(flags);
  }
  return this;
}

ChatMessageContentBuilder* ChatMessageContentBuilderImpl::SetReplaceData(
    const std::vector<std::string>& replace_data) {
  // An empty list is skipped before the log line, so it neither clears nor alters rules set
  // earlier.
  if (content_ && !replace_data.empty()) {
    KLOG(6) << "SetReplaceData processing "
            << static_cast<uint64_t>(replace_data.size()) << " items";
    // The list is const, so each rule is copied and the caller's strings stay intact.
    for (const std::string& rule : replace_data)
      content_->SetReplaceData(std::string(rule));
  }
  return this;
}

std::unique_ptr<ChatMessageContent> ChatMessageContentBuilderImpl::Build() {
  if (!content_) {
    KLOG(1) << "Build() can 't be called more than once";
    return nullptr;
  }
  // Sealing has to come before the move, because content_ is null afterwards. Entities, ids and
  // rules must therefore be set before Build.
  content_->Seal(ChatMessageState::kFinished);
  // The explicit move is needed as content_ is a member, not a local. It also empties the member,
  // which is what turns later setters into no-ops and makes a second Build return null.
  return std::move(content_);
}

std::unique_ptr<ChatMessageBuilder> ChatMessageBuilderImpl::Create(
    const std::string& conversation_id,
    const std::string& local_id) {
  return std::make_unique<ChatMessageBuilderImpl>(conversation_id, local_id);
}

ChatMessageBuilderImpl::ChatMessageBuilderImpl(
    const std::string& conversation_id,
    const std::string& local_id)
    : message_(MakeChatMessage(conversation_id, local_id)) {}

ChatMessageBuilderImpl::~ChatMessageBuilderImpl() {
  KLOG(6) << "ChatMessageBuilderImpl deconstructed";
}

// Appends, so calls add up: a list of two and then a list of one give contents 0, 1 and 2, and the
// message's state follows content 2. AppendContent takes its pointer by value, so the caller's
// list keeps its length but holds only nulls afterwards.
ChatMessageBuilder* ChatMessageBuilderImpl::SetMessageContents(
    std::vector<std::unique_ptr<ChatMessageContent>>& contents) {
  if (message_) {
    for (auto& content : contents)
      message_->AppendContent(std::move(content));
    KLOG(6) << "SetMessageContents entities size: "
            << static_cast<uint64_t>(contents.size());
  }
  return this;
}

ChatMessageBuilder* ChatMessageBuilderImpl::SetServerId(
    const std::string& server_id) {
  if (message_) {
    KLOG(6) << "SetMessageId server_id: " << LogExcerpt(server_id);
    message_->SetServerId(server_id);
  }
  return this;
}

ChatMessageBuilder* ChatMessageBuilderImpl::SetServerIndex(
    int64_t server_index) {
  if (message_) {
    KLOG(6) << "SetServerIndex server_index: " << server_index;
    message_->SetServerIndex(server_index);
  }
  return this;
}

ChatMessageBuilder* ChatMessageBuilderImpl::SetPairId(
    const std::string& pair_id) {
  if (message_) {
    KLOG(6) << "SetPairId pair_id: " << LogExcerpt(pair_id);
    message_->SetPairId(pair_id);
  }
  return this;
}

ChatMessageBuilder* ChatMessageBuilderImpl::SetServerPairId(
    const std::string& server_pair_id) {
  if (message_) {
    KLOG(6) << "SetServerPairId server_pair_id: " << LogExcerpt(server_pair_id);
    message_->SetServerPairId(server_pair_id);
  }
  return this;
}

ChatMessageBuilder* ChatMessageBuilderImpl::SetServerPairIndex(
    int64_t server_pair_index) {
  if (message_) {
    KLOG(6) << "SetServerPairIndex server_pair_index: " << server_pair_index;
    message_->SetServerPairIndex(server_pair_index);
  }
  return this;
}

// Runs after the constructor, so a generated local id was made from the conversation id given to
// Create, not from the one passed here.
ChatMessageBuilder* ChatMessageBuilderImpl::SetConversationId(
    const std::string& conversation_id) {
  if (message_) {
    KLOG(6) << "SetConversationId conversation_id: "
            << LogExcerpt(conversation_id);
    message_->SetConversationId(conversation_id);
  }
  return this;
}

ChatMessageBuilder* ChatMessageBuilderImpl::SetCreateTime(
    uint64_t create_time) {
  if (message_) {
    KLOG(6) << "SetCreateTime create_time: " << create_time;
    message_->SetCreateTime(create_time);
  }
  return this;
}

// The text is passed on unchecked; the message ignores anything but its two known words, and the
// speaker then stays as it was.
ChatMessageBuilder* ChatMessageBuilderImpl::SetSpeaker(
    const std::string& speaker) {
  if (message_) {
    KLOG(6) << "SetSpeaker speaker: " << LogExcerpt(speaker);
    message_->SetSpeaker(speaker);
  }
  return this;
}

ChatMessageBuilder* ChatMessageBuilderImpl::SetFlags(int64_t flags) {
  if (message_) {
    KLOG(6) << "SetFlags flags: " << flags;
    message_->SetFlags(flags);
  }
  return this;
}

ChatMessageBuilder* ChatMessageBuilderImpl::SetSecurityFlags(
    int64_t security_flags) {
  if (message_) {
    KLOG(6) << "SetSecurityFlags security flags: " << security_flags;
    message_->SetSecurityFlags(security_flags);
  }
  return this;
}

std::unique_ptr<ChatMessage> ChatMessageBuilderImpl::Build() {
  if (!message_) {
    KLOG(1) << "Build() can 't be called more than once";
    return nullptr;
  }
  // Unlike the content builder, nothing is sealed or checked here: a message with no contents or
  // no server id is returned just the same.
  return std::move(message_);
}

}  // namespace kevda
