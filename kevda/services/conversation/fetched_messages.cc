/*
 * Turns one fetched message record into a finished chat message. The local id is settled first,
 * because each content stores it; then each speech becomes a content with its entities, and the
 * tips type and button attributes become security flags. The message builder joins these with the
 * fields the caller supplies. Items and buttons that can't be understood are left out and do not
 * fail the message.
 */
#include "kevda/services/conversation/fetched_messages.h"

#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "kevda/services/chat/chat_message_builder.h"
#include "kevda/services/chat/chat_message_entity.h"
#include "kevda/services/chat/chat_model_types.h"
#include "kevda/services/chat/protocols/entity_object.h"
#include "kevda/services/chat/protocols/log_excerpt.h"

namespace kevda {

namespace {

using ButtonTable = std::unordered_map<std::string_view, int64_t>;

// Filled once and only read afterwards, so the loading road may consult it
// from any thread.
const ButtonTable& Buttons() {
  static std::once_flag once;
  static ButtonTable* table = nullptr;
  std::call_once(once, [] {
    // The table is never freed, so its use does not depend on the order of destruction at exit.
    // Its keys are views of string literals, which live as long as the program.
    table = new ButtonTable{
        {"repeatButton", kSecurityFlagRepeatDisabled},
        {"modifyButton", kSecurityFlagModifyDisabled},
        {"collectButton", kSecurityFlagCollectDisabled},
        {"shareButton", kSecurityFlagShareDisabled},
    };
  });
  return *table;
}

// 1 means liked and -1 disliked; any other value, 2 included, gives the done flag alone. The done
// flag is always set, since a fetched speech is complete.
int64_t ContentFlagsOf(int64_t suitable) {
  if (suitable == 1)
    return kContentFlagDone | kContentFlagLike;
  if (suitable == -1)
    return kContentFlagDone | kContentFlagDislike;
  return kContentFlagDone;
}

}  // namespace

std::unique_ptr<ChatMessage> BuildChatMessage(const ChatMessageData& data,
                                              FetchedMessageFields& fields) {
  const std::string& conversation_id = data.conversation_id;
  const int64_t flags = data.sensitive ? kChatMessageFlagSensitive : 0;
  // This has to come before the contents are built, as they take the local id. An id that came
  // with the record is kept and uses up no new one.
  if (fields.local_id.empty()) {
    fields.local_id = MakeLocalId(conversation_id);
    KLOG(6) << "local_id is empty, generate new local_id: " << fields.local_id;
  } else {
    KLOG(6) << "local_id is not empty: " << fields.local_id;
  }
  std::vector<std::unique_ptr<ChatMessageContent>> contents =
      BuildChatMessageContents(conversation_id, fields.local_id,
                               fields.server_id, data.speeches);
  const int64_t security_flags = GetMessageSecurityFlags(data);
  KLOG(6) << "ConversationDataBizServiceImpl, message security flags: "
          << security_flags << " local_id: " << fields.local_id;

  std::unique_ptr<ChatMessageBuilder> builder =
      ChatMessageBuilderImpl::Create(conversation_id, fields.local_id);
  return builder->SetServerId(fields.server_id)
      ->SetServerIndex(fields.server_index)
      ->SetSpeaker(fields.speaker)
      ->SetCreateTime(static_cast<uint64_t>(fields.create_time))
      ->SetFlags(flags)
      ->SetSecurityFlags(security_flags)
      ->SetPairId(fields.pair_id)
      ->SetServerPairId(fields.server_pair_id)
      ->SetServerPairIndex(fields.server_pair_index)
      ->SetMessageContents(contents)
      ->Build();
}

// A speech without usable items still goes through the builder, so it can give a content with no
// entities.
std::vector<std::unique_ptr<ChatMessageContent>> BuildChatMessageContents(
    const std::string& conversation_id,
    const std::string& local_id,
    const std::string& server_id,
    const std::vector<ChatSpeechData>& speeches) {
  std::vector<std::unique_ptr<ChatMessageContent>> contents;
  contents.reserve(speeches.size());
  for (const ChatSpeechData& speech : speeches) {
    std::vector<std::unique_ptr<ChatMessageEntity>> entities;
    for (const ChatSpeechContentData& item : speech.contents) {
      std::unique_ptr<BaseEntityObject> object =
          BaseEntityObject::CreateFromJson(item.object_json);
      // An item that yields no object, or below no entity, is skipped alone; the later items of
      // the speech still count.
      if (!object)
        continue;
      std::unique_ptr<ChatMessageEntity> entity =
          ChatMessageEntity::From(object.get());
      if (!entity) {
        KLOG(6) << "convert entity object failed";
        continue;
      }
      entities.push_back(std::move(entity));
    }
    // Added after the loop so that the tips come last. A speech with tips and no items gets this
    // one entity.
    if (!speech.security_tips.empty()) {
      KLOG(6) << "[SSE Load] security_tips size:"
              << static_cast<uint64_t>(speech.security_tips.size());
      SecurityEntityObject security;
      security.type = std::string(SecurityEntityObject::kEntityType);
      security.msg = speech.security_tips;
      if (std::unique_ptr<ChatMessageEntity> entity =
              ChatMessageEntity::From(&security)) {
        entities.push_back(std::move(entity));
      }
    }

    std::unique_ptr<ChatMessageContentBuilder> builder =
        ChatMessageContentBuilderImpl::Create();
    // The content id joins the two ids: server id "s9" and trace id "t1" give "s9_t1". Trace ids
    // must differ within a message for its content ids to differ.
    std::unique_ptr<ChatMessageContent> content =
        builder->SetConversationId(conversation_id)
            ->SetMessageLocalId(local_id)
            ->SetContentId(server_id + "_" + speech.trace_id)
            ->SetTraceId(speech.trace_id)
            ->SetMessageEntities(entities)
            ->SetReplaceData(speech.replaces)
            ->SetFlags(ContentFlagsOf(speech.suitable))
            ->Build();
    if (content)
      contents.push_back(std::move(content));
  }
  return contents;
}

// Combines bits from two independent sources. With tips type 1 and shareButton disabled the result
// is 4 | 64 = 68; a tips type other than 1 adds nothing.
int64_t GetMessageSecurityFlags(const ChatMessageData& data) {
  KLOG(6) << "ConversationDataBizServiceImpl, GetMessageSecurityFlags: "
          << "tips_type =  " << data.tips_type
          << ", button_attr = " << LogExcerpt(data.button_attr);
  const ButtonTable& buttons = Buttons();
  int64_t flags = data.tips_type == 1 ? kSecurityFlagTips : 0;

  base::json::JsonValue attrs;
  const int ret =
      attrs.ParseFromJson(data.button_attr, data.button_attr.size());
  // Empty text, broken JSON and a lone object all end here, and the tips bit found above is still
  // returned.
  if (ret != 0 || !attrs.IsArray()) {
    KLOG(6) << "parse button attr failed, ret = " << ret;
    return flags;
  }
  for (size_t i = 0; i < attrs.Size(); ++i) {
    const base::json::JsonValue& attr = attrs[i];
    const std::string id = attr["buttonId"].AsString();
    auto found = buttons.find(id);
    // An unknown id is logged and passed over, so a button the table lacks does not hide the ones
    // after it.
    if (found == buttons.end()) {
      KLOG(1) << "unknown button id: " << LogExcerpt(id);
      continue;
    }
    // Bits are only ever added. If a button is listed twice, first disabled and then not, its bit
    // stays set.
    if (attr["isDisable"].AsBoolean())
      flags |= found->second;
  }
  return flags;
}

}  // namespace kevda
