// The conversions that fill kChat's generated records (messages, contents,
// entities, replace entities) from the chat message model's read-only views.
// The views are read only during the call; the records own what they hold.
// Every conversion yields a record: a value outside the known set becomes
// the record's default and writes one level-1 line, and a view of the wrong
// kind leaves its sub-record untouched.
#pragma once

#include <cstdint>

#include "quenmark/generated/chat/chat_records.h"

namespace kevda {
class IChatMessage;
class IChatMessageContent;
class IChatMessageEntity;
struct ConversationChatOptions;
}  // namespace kevda

namespace tv::Chat {

// 0, 1 and 2 unchanged; anything else is 0.
int64_t GetConversationState(int state);
// 0 to 5 unchanged; anything else is 4 (finished).
int64_t GetMessageState(int state);
int64_t GetContentState(int state);

void GetMessageData(const kevda::IChatMessage& view, Message& message);
void GetContentData(const kevda::IChatMessageContent& view, Content& content);
// Fills the member of the entity's kind; a kind the record does not carry
// (replace, metadata, unknown) leaves the record as it was.
void GetEntityData(const kevda::IChatMessageEntity& view,
                   MessageEntity& entity);

void HandleTextEntity(const kevda::IChatMessageEntity& view, TextEntity& text);
void HandleContinueStepEntity(const kevda::IChatMessageEntity& view,
                              ContinueStepEntity& step);
void HandleImageEntity(const kevda::IChatMessageEntity& view,
                       ImageEntity& image);
void HandleSecurityEntity(const kevda::IChatMessageEntity& view,
                          SecurityEntity& security);
// A view that is no replace view leaves `entity` as it was, so its
// replace_id stays empty.
void HandleReplaceEntity(const kevda::IChatMessageEntity& view,
                         ReplaceEntity& entity);

// Fills a default-made request's fields from a generate request's options;
// an empty header value leaves that header out.
void ToConversationChatOptions(const ChatOptions& from,
                               kevda::ConversationChatOptions& to);

}  // namespace tv::Chat
