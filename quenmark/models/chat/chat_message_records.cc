/*
 * Translates between the chat service's types and kChat's plain records, in both directions.
 * Messages and contents are copied field by field, with flag words split into single booleans and
 * state numbers checked against their range. GetEntityData picks a handler by the entity's
 * declared type, and the handler confirms the type with a cast before it copies;
 * HandleReplaceEntity stands outside that dispatch and is called directly.
 * ToConversationChatOptions goes the other way, from a record to a service request. The functions
 * share no state and may be called in any order.
 */
#include "quenmark/models/chat/chat_message_records.h"

#include "kevda/services/chat/chat_message.h"
#include "kevda/services/chat/chat_message_entity.h"
#include "kevda/services/chat/media_message_entities.h"
#include "kevda/services/chat/mutable_message_content.h"
#include "kevda/services/chat/text_message_entities.h"
#include "kevda/services/conversation/conversation_options.h"
#include "quenmark/models/chat/chat_biz_model_log.h"

namespace tv::Chat {

namespace {

// Bits count from 0 at the low end: for the word 20, bits 2 and 4 give true and bit 3 gives false.
bool Bit(int64_t word, int bit) {
  return (word >> bit) & 1;
}

// The states a message and a content move through: 0 initial, 1 and 2 in
// progress, 3 to 5 final.
constexpr int kLastMessageState = 5;
// Lies in the final range, so a state this code does not know reads as an ended message and not as
// one still in progress.
constexpr int64_t kDefaultMessageState = 4;
constexpr int kLastConversationState = 2;

}  // namespace

// Negative numbers are as unknown as those above 2. Both are logged and become 0, so the result
// can be used without another range check.
int64_t GetConversationState(int state) {
  if (state >= 0 && state <= kLastConversationState)
    return state;
  CHAT_BIZ_MODEL_LOG(1) << "GetConversationState unknown state = " << state;
  return 0;
}

int64_t GetMessageState(int state) {
  if (state >= 0 && state <= kLastMessageState)
    return state;
  CHAT_BIZ_MODEL_LOG(1) << "GetMessageState unknown state = " << state;
  return kDefaultMessageState;
}

// Keeps the same range and fallback as GetMessageState; the separate log text tells which of the
// two met the unknown value.
int64_t GetContentState(int state) {
  if (state >= 0 && state <= kLastMessageState)
    return state;
  CHAT_BIZ_MODEL_LOG(1) << "GetContentState unknown state = " << state;
  return kDefaultMessageState;
}

// Fills the message's own fields only. The contents are not copied, just their number, so a caller
// that needs them converts each one with GetContentData.
void GetMessageData(const kevda::IChatMessage& view, Message& message) {
  message.id = view.GetLocalId();
  message.create_time = static_cast<int64_t>(view.GetCreateTime());
  message.server_id = view.GetServerId();
  message.server_index = view.GetServerIndex();
  message.pair_id = view.GetPairId();
  message.server_pair_id = view.GetServerPairId();
  message.server_pair_index = view.GetServerPairIndex();
  message.state = GetMessageState(static_cast<int>(view.GetState()));
  // Two-way choice: every speaker other than kHuman is recorded as kAi, without a log line.
  message.speaker = view.GetSpeaker() == kevda::ChatMessageSpeaker::kHuman
                        ? static_cast<int64_t>(Speaker::kHuman)
                        : static_cast<int64_t>(Speaker::kAi);
  message.content_count = static_cast<int32_t>(view.GetContentCount());
  message.flag = Bit(view.GetFlags(), 0);
  // Bits 1 to 6 switch the six actions off; bit 0 and the bits above 6 are
  // not the page's business.
  const int64_t security = view.GetSecurityFlags();
  // A security word of 10 has bits 1 and 3 set, which gives revoke_qa_pair and repeat_btn_disable
  // and leaves the other four false. All six are assigned on each call, so a reused record keeps
  // no earlier switch.
  MessageSecurityData& data = message.security_data;
  data.revoke_qa_pair = Bit(security, 1);
  data.end_current_topic = Bit(security, 2);
  data.repeat_btn_disable = Bit(security, 3);
  data.modify_btn_disable = Bit(security, 4);
  data.collect_btn_disable = Bit(security, 5);
  data.share_btn_disable = Bit(security, 6);
}

void GetContentData(const kevda::IChatMessageContent& view, Content& content) {
  // Read once, so the four booleans come from the same word. A value of 17 has bits 0 and 4 set
  // and yields is_eof and ended_at_bound; bit 1 is not carried into the record.
  const int64_t flags = view.flags();
  content.id = view.id();
  content.trace_id = view.trace_id();
  content.state = GetContentState(static_cast<int>(view.state()));
  content.is_eof = Bit(flags, 0);
  content.flag_bit2 = Bit(flags, 2);
  content.flag_bit3 = Bit(flags, 3);
  content.entity_count = static_cast<int32_t>(view.EntityCount());
  content.ended_at_bound = Bit(flags, 4);
}

void GetEntityData(const kevda::IChatMessageEntity& view,
                   MessageEntity& entity) {
  const auto type = view.type();
  switch (type) {
    case kevda::ChatMessageEntityType::kText:
      // The type is written before the handler runs. If the handler's cast then fails, the record
      // names the kind while its text part keeps its earlier values; the other three cases behave
      // alike.
      entity.type = static_cast<int64_t>(EntityType::kText);
      HandleTextEntity(view, entity.text_entity);
      return;
    case kevda::ChatMessageEntityType::kImage:
      entity.type = static_cast<int64_t>(EntityType::kImage);
      HandleImageEntity(view, entity.image_entity);
      return;
    case kevda::ChatMessageEntityType::kContinueStep:
      entity.type = static_cast<int64_t>(EntityType::kContinueStep);
      HandleContinueStepEntity(view, entity.continue_step_entity);
      return;
    case kevda::ChatMessageEntityType::kSecurity:
      entity.type = static_cast<int64_t>(EntityType::kSecurity);
      HandleSecurityEntity(view, entity.security_entity);
      return;
    // Returns without touching the type either, so the value the caller put there stays and is the
    // only sign that nothing was filled.
    default:
      CHAT_BIZ_MODEL_LOG(1) << "GetEntityData unknown entity type = "
                            << static_cast<int32_t>(type);
      return;
  }
}

void HandleTextEntity(const kevda::IChatMessageEntity& view, TextEntity& text) {
  // The pointer form of dynamic_cast yields null for a view of another class, where the reference
  // form would throw. The handlers can therefore be called with any entity view, not only through
  // GetEntityData.
  const auto* typed = dynamic_cast<const kevda::IChatTextEntity*>(&view);
  if (!typed) {
    CHAT_BIZ_MODEL_LOG(1) << "cast to text entity is nullptr";
    return;
  }
  text.text = typed->GetText();
  // text_kind carries the entity's change count, not a category of text.
  text.text_kind = typed->GetChangeCount();
}

void HandleContinueStepEntity(const kevda::IChatMessageEntity& view,
                              ContinueStepEntity& step) {
  const auto* typed =
      dynamic_cast<const kevda::IChatContinueStepEntity*>(&view);
  if (!typed) {
    CHAT_BIZ_MODEL_LOG(1) << "cast to continue step entity is nullptr";
    return;
  }
  step.text = typed->text();
  step.icon_type = typed->icon_type();
}

void HandleImageEntity(const kevda::IChatMessageEntity& view,
                       ImageEntity& image) {
  const auto* typed = dynamic_cast<const kevda::IChatImageEntity*>(&view);
  if (!typed) {
    CHAT_BIZ_MODEL_LOG(1) << "cast to image entity is nullptr";
    return;
  }
  image.url = typed->url();
  image.file_name = typed->file_name();
  image.size = typed->size();
  image.width = typed->width();
  image.height = typed->height();
  image.media_id = typed->media_id();
  image.chat_record_id = typed->chat_record_id();
  image.doc_type = typed->doc_type();
  image.extra = typed->extra();
}

void HandleSecurityEntity(const kevda::IChatMessageEntity& view,
                          SecurityEntity& security) {
  const auto* typed = dynamic_cast<const kevda::IChatSecurityEntity*>(&view);
  if (!typed) {
    CHAT_BIZ_MODEL_LOG(1) << "cast to security entity is nullptr";
    return;
  }
  security.content = typed->GetText();
}

void HandleReplaceEntity(const kevda::IChatMessageEntity& view,
                         ReplaceEntity& entity) {
  const auto* typed = dynamic_cast<const kevda::IChatReplaceEntity*>(&view);
  if (!typed) {
    CHAT_BIZ_MODEL_LOG(1) << "cast to replace entity is nullptr";
    return;
  }
  entity.replace_id = typed->GetReplaceId();
  // The key comes from the general entity view, while the id and the JSON come from the replace
  // interface.
  entity.custom_key = view.custom_key();
  entity.json_data = typed->GetJsonData();
}

void ToConversationChatOptions(const ChatOptions& from,
                               kevda::ConversationChatOptions& to) {
  to.chat_scene = from.chat_scene;
  to.display_prompt_type = from.display_prompt_type;
  to.prompt = from.prompt;
  to.chat_model_id = from.chat_model_id;
  to.chat_model_ext_info = from.chat_model_ext_info;
  to.skill_id = from.skill_id;
  to.options = from.options;
  to.support_functions = from.support_functions;
  // Cleared first, so media already in the request are replaced and not added to.
  to.multimedia.clear();
  to.multimedia.reserve(from.multimedia.size());
  for (const ChatOptionsMultiMediaEntity& entity : from.multimedia) {
    // The reference points into the vector and is used only until the next turn of the loop, when
    // another element is appended.
    kevda::Media& media = to.multimedia.emplace_back();
    media.width = entity.width;
    media.height = entity.height;
    // Set explicitly and not taken from the options entity.
    media.size = 0;
    media.type = entity.type;
    media.url = entity.url;
  }
  // An empty header is left out; the service logs what is missing.
  const ChatOptionsExternalHeader& header = from.external_header;
  // The header map is not cleared, unlike multimedia: a header already in the request would
  // survive an empty value here. This is why the request should arrive default-made.
  if (!header.event_input_type.empty())
    to.headers["x-event-input-type"] = header.event_input_type;
  if (!header.event_chat_source.empty())
    to.headers["x-event-chat-source"] = header.event_chat_source;
  // The options' custom parameters travel under another name in the request and replace what was
  // there.
  to.report_params = from.custom_params;
}

}  // namespace tv::Chat
