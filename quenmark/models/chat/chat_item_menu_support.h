// What the answer tool bar and both context menus share: the copy text of
// a content, the click reports, and the facts the button lists depend on.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "quenmark/generated/chat/chat_records.h"

namespace tv::Chat::menu {

constexpr uint32_t kButtonCopy = 0;
constexpr uint32_t kButtonLike = 1;
constexpr uint32_t kButtonDislike = 2;
constexpr uint32_t kButtonShare = 3;
constexpr uint32_t kButtonMore = 4;

// The message a view model is bound to.
struct Bound {
  std::string conversation_id;
  std::string msg_id;
  int32_t content_index = 0;
  int32_t item_index = -1;
};

Button ButtonOf(uint32_t id, bool enable);

// The joined texts of the content's entities; empty when kChat is missing
// (the caller keeps its copy text then).
std::optional<std::string> ContentText(const Bound& bound);

// kChat's temporary mode; false without kChat.
bool IsTemporaryMode();
// Whether the conversation is receiving an answer; false without kChat.
bool IsConversationStreaming(const std::string& conversation_id);
// Whether the bound message may be shared, by the rule of the sensitive
// switch; true without kChat.
bool ShareEnable(const Bound& bound);
bool HasChatModel();

// Reports one click through kPhotoAnswerReport; `page` empty takes the
// report data's page id. Nothing is reported without the model.
void ReportClick(const Bound& bound,
                 const std::string& button_word,
                 const std::map<std::string, std::string>& properties,
                 const std::string& page = "");

// Reports a click of one of an answer's buttons (copy, like, dislike,
// share) from `place` ("1" the tool bar, "2" the menu): like and dislike
// also say whether they were selected. Other ids report nothing.
void ReportAnswerButtonClick(const Bound& bound,
                             uint32_t id,
                             const char* place,
                             bool like_selected,
                             bool dislike_selected);

}  // namespace tv::Chat::menu
