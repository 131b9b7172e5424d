// The input bar of the photo question-answering page. It works on
// kPhotoAnswer's current conversation: asks follow-up questions there through
// kChat and stops them, shows whether that conversation is generating, and
// keeps each conversation's unsent input across switches, asking the page
// for the input of the conversation it leaves and handing it the input of
// the one it enters.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kevda/framework/mvvm/async_scope.h"
#include "quenmark/generated/chat/chat_type_models.h"
#include "quenmark/generated/photo_answer/photo_answer_type_models.h"
#include "quenmark/generated/photo_answer/photo_answer_view_models.h"

namespace tv::PhotoAnswer {

class PhotoAnswerInputViewModelImpl : public PhotoAnswerInputViewModelStub {
 public:
  PhotoAnswerInputViewModelImpl();
  ~PhotoAnswerInputViewModelImpl() override;

 protected:
  void OnCreate() override;
  void OnDispose() override;
  void HandleInitChatOptions(InitChatOptionsArgs&& args) override;
  void HandleStartQuery(StartQueryArgs&& args) override;
  void HandleStopQuery(StopQueryArgs&& args) override;
  void HandleSaveInputState(SaveInputStateArgs&& args) override;
  void HandleUpdateVoiceState(UpdateVoiceStateArgs&& args) override;
  void HandleClickCameraButton(ClickCameraButtonArgs&& args) override;

 private:
  void OnChatConversationStateChangedEvent(
      const Chat::ChatBizModelStub::ChatConversationStateChangedEvent& event);
  void OnCurrentChatConversationChangedEvent(
      const PhotoAnswerBizModelStub::CurrentChatConversationChangedEvent&
          event);
  void UpdateInputState(const std::string& old_id, const std::string& new_id);
  void UpdateStreamState();
  InputState GetInputState(const std::string& conversation_id) const;
  int64_t GetInputMode(const std::string& conversation_id) const;
  // kChat for a query of the current conversation; none without kChat or
  // without a conversation (logged).
  std::optional<Chat::ChatBizModelProxy> ChatOfConversation() const;
  void FillReportOptions(Chat::ChatOptions& options, int64_t mode) const;

  // From OnCreate to OnDispose: the two subscriptions and every pending
  // question or stop.
  std::unique_ptr<kevda::AsyncScope> async_scope_;
  std::string conversation_id_;
  std::string chat_model_id_;
  // The input the page last handed back, per conversation.
  std::map<std::string, InputState> input_states_;
};

}  // namespace tv::PhotoAnswer
