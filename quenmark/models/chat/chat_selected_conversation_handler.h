// The selection of one conversation in select mode: the selected messages
// in ascending server index, each with the id of its pair, and the mode
// that started it. Questions and answers are taken and dropped in pairs.
// Owned by kChatSelected, used on kevda's main looper.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "quenmark/generated/chat/chat_records.h"

namespace tv::Chat {

class ChatSelectedConversationHandler {
 public:
  explicit ChatSelectedConversationHandler(std::string conversation_id);

  // Clears the selection, records the mode and selects the starting message
  // with its pair.
  void EnterSelectMode(int64_t select_type, const SelectedMessageId& message);
  // Drops a selected message with its pair, or takes an unselected one with
  // its pair; only the message id is used.
  void ToggleSelected(const SelectedMessageId& message);
  bool IsSelected(const SelectedMessageId& message) const;

  const std::vector<SelectedMessage>& selected_messages() const {
    return selected_messages_;
  }
  const SelectMode& select_mode() const { return select_mode_; }

 private:
  void AddPairMessage(const SelectedMessageId& message);
  void AddMessage(const SelectedMessage& message, const std::string& pair_id);
  void RemovePairMessage(const SelectedMessageId& message);
  void RemoveMessage(const std::string& msg_id);
  int32_t GetContentIndex(const std::string& msg_id) const;
  std::string GenerateLocalTempId();
  void Clear();

  const std::string conversation_id_;
  std::vector<SelectedMessage> selected_messages_;
  std::unordered_map<std::string, std::string> pair_msg_ids_;
  SelectMode select_mode_;
  int32_t local_temp_id_count_ = 0;
};

}  // namespace tv::Chat
