/*
 * Answers questions about one bound message, or its conversation, by asking kChat, and turns
 * button clicks into report events. Each function looks its model up anew and keeps no state
 * between calls, so each has its own answer for a missing model. ReportAnswerButtonClick chooses
 * the word and properties for a button and hands them to ReportClick, which builds and sends the
 * event.
 */
#include "quenmark/models/chat/chat_item_menu_support.h"

#include <utility>

#include "quenmark/generated/chat/chat_type_models.h"
#include "quenmark/generated/photo_answer/photo_answer_type_models.h"

namespace tv::Chat::menu {
namespace {

constexpr int64_t kEntityText = 0;
constexpr int64_t kConversationStreaming = 2;

}  // namespace

Button ButtonOf(uint32_t id, bool enable) {
  Button button;
  button.id = id;
  button.enable = enable;
  return button;
}

bool HasChatModel() {
  return ChatBizModelProxy::Create().has_value();
}

// No value comes back only when kChat is missing. If the lookup fails, or there is no text entity,
// the result is an empty string, which a caller takes as the new text. Texts are joined in order
// with nothing between them: "a", an entity of another type and "b" give "ab".
std::optional<std::string> ContentText(const Bound& bound) {
  std::optional<ChatBizModelProxy> chat = ChatBizModelProxy::Create();
  if (!chat)
    return std::nullopt;
  ChatBizModelStub::GetContentEntitiesArgs args;
  args.conversation_id = bound.conversation_id;
  args.msg_id = bound.msg_id;
  args.content_idx = bound.content_index;
  auto result = chat->GetContentEntities(std::move(args));
  std::string text;
  if (result) {
    for (const MessageEntity& entity : result->entities) {
      if (entity.type == kEntityText)
        text += entity.text_entity.text;
    }
  }
  return text;
}

bool IsTemporaryMode() {
  std::optional<ChatBizModelProxy> chat = ChatBizModelProxy::Create();
  if (!chat)
    return false;
  auto result = chat->GetIsTemporaryMode({});
  // A call without a result counts as not temporary, just like a missing model.
  return result && result->is_temporary_mode;
}

bool IsConversationStreaming(const std::string& conversation_id) {
  std::optional<ChatBizModelProxy> chat = ChatBizModelProxy::Create();
  if (!chat)
    return false;
  ChatBizModelStub::GetConversationInfoArgs args;
  args.conversation_id = conversation_id;
  auto result = chat->GetConversationInfo(std::move(args));
  return result && result->conversation.state == kConversationStreaming;
}

// The sensitive switch decides which field of the message counts: share_btn_disable when it is on,
// flag when it is off or cannot be read.
bool ShareEnable(const Bound& bound) {
  std::optional<ChatBizModelProxy> chat = ChatBizModelProxy::Create();
  if (!chat)
    return true;
  auto atomic = chat->GetIsEnableSensitiveAtomic({});
  ChatBizModelStub::GetConversationMessageArgs args;
  args.conversation_id = bound.conversation_id;
  args.msg_id = bound.msg_id;
  auto found = chat->GetConversationMessage(std::move(args));
  // A message that is not found is judged by the fields of a default Message.
  const Message message = found ? found->message : Message();
  if (atomic && atomic->enable_sensitive_atomic)
    return !message.security_data.share_btn_disable;
  return !message.flag;
}

void ReportClick(const Bound& bound,
                 const std::string& button_word,
                 const std::map<std::string, std::string>& properties,
                 const std::string& page) {
  std::optional<PhotoAnswer::PhotoAnswerReportBizModelProxy> report =
      PhotoAnswer::PhotoAnswerReportBizModelProxy::Create();
  if (!report)
    return;
  std::string page_id = page;
  // The caller's page wins, and the report data is asked only without one. If that fails too, the
  // event still goes out with an empty id, as in "OnPageClick##main_mod#copy".
  if (page_id.empty()) {
    auto data = report->GetReportData({});
    if (data)
      page_id = data->report_data.page_id;
  }
  PhotoAnswer::PhotoAnswerReportBizModelStub::ReportEventArgs event;
  event.splicing_code = "OnPageClick#" + page_id + "#main_mod#" + button_word;
  event.conversation_id = bound.conversation_id;
  // The trace id is an extra: without kChat or the content the click is reported all the same.
  if (std::optional<ChatBizModelProxy> chat = ChatBizModelProxy::Create()) {
    ChatBizModelStub::GetMessageContentArgs args;
    args.conversation_id = bound.conversation_id;
    args.msg_id = bound.msg_id;
    args.content_idx = bound.content_index;
    auto content = chat->GetMessageContent(std::move(args));
    if (content)
      event.trace_id = content->content.trace_id;
  }
  for (const auto& [key, value] : properties)
    event.properties[key] = value;
  report->ReportEvent(std::move(event));
}

void ReportAnswerButtonClick(const Bound& bound,
                             uint32_t id,
                             const char* place,
                             bool like_selected,
                             bool dislike_selected) {
  std::map<std::string, std::string> properties = {{"MV58", place}};
  std::string word;
  switch (id) {
    case kButtonCopy:
      word = "copy";
      break;
    case kButtonLike:
      // "2" stands for already selected and "1" for not, as the caller passes it in.
      properties["MV59"] = like_selected ? "2" : "1";
      word = "thumbup";
      break;
    case kButtonDislike:
      properties["MV59"] = dislike_selected ? "2" : "1";
      word = "thumbdown";
      break;
    case kButtonShare:
      word = "share";
      break;
    default:
      // Leaves before anything is sent; kButtonMore ends here too.
      return;
  }
  ReportClick(bound, word, properties);
}

}  // namespace tv::Chat::menu
