// The question list of the photo question-answering page (view-model type
// 35): one PhotoAnswerConversation per question, in the order the page gave
// them, which one is selected, and the multi-select state of the current
// chat conversation. It loads the first questions ahead of use, re-asks a
// question for a new picture and resumes the selected one 500 ms after the
// network came back; three page switches and the report data go to the
// models that own them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/threading/timer.h"
#include "quenmark/generated/chat/chat_type_models.h"
#include "quenmark/generated/photo_answer/photo_answer_view_models.h"
#include "quenmark/models/photo_answer/photo_answer_conversation.h"
#include "util/networkinfo/network_info.h"

namespace tv::PhotoAnswer {

class PhotoAnswerListViewModelImpl
    : public PhotoAnswerListViewModelStub,
      public util::networkinfo::INetworkListener {
 public:
  static constexpr uint64_t kResumeDelayMs = 500;

  PhotoAnswerListViewModelImpl();
  ~PhotoAnswerListViewModelImpl() override;

  // Called on the network adapter's thread: hands the news to kevda's main
  // looper, where the resume timer lives.
  void OnConnectivityChanged(util::networkinfo::INetworkInfo* info) override;

  size_t conversation_count() const { return conversations_.size(); }
  const PhotoAnswerConversation* conversation(size_t index) const {
    return index < conversations_.size() ? conversations_[index].get()
                                         : nullptr;
  }

 protected:
  void OnCreate() override;

  void HandleInitReportData(InitReportDataArgs&& args) override;
  void HandleInitQuestions(InitQuestionsArgs&& args) override;
  void HandleSelectQuestion(SelectQuestionArgs&& args) override;
  void HandleClear(ClearArgs&& args) override;
  void HandleReSelect(ReSelectArgs&& args) override;
  void HandleSetIsTemporaryMode(SetIsTemporaryModeArgs&& args) override;
  void HandleSetIsEnableSensitiveAtomic(
      SetIsEnableSensitiveAtomicArgs&& args) override;
  void HandleSetAnswerMaskState(SetAnswerMaskStateArgs&& args) override;

 private:
  void PreloadConversations(int32_t count);
  void UpdateSelectEditData();
  void OnSelectModeChangedEvent(
      const Chat::ChatSelectedBizModelStub::SelectModeChangedEvent& event);
  void OnSelectedMessagesChangedEvent(
      const Chat::ChatSelectedBizModelStub::SelectedMessagesChangedEvent&
          event);
  void RestartResumeTimer();
  void ResumeWhenNetworkConnected();
  void DestroyConversations();

  std::vector<std::unique_ptr<PhotoAnswerConversation>> conversations_;
  std::shared_ptr<base::threading::Timer> resume_timer_;
  bool preloaded_ = false;
  // Lets a task posted from the network adapter's thread find out on the
  // main looper whether this view model is still there. Made before the
  // listener is added, so that thread never sees it change.
  std::shared_ptr<bool> alive_;
};

}  // namespace tv::PhotoAnswer
