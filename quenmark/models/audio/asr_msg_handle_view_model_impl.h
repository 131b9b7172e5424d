// View model 41: the speech-input messages of one conversation that were
// not processed. It tells the page whether the conversation holds such a
// message (and its session), and cancels or deletes it on request, keeping
// it cached when asked to; cancelling a message still being recognised
// without keeping it asks the page for the "sending was interrupted" toast.
//
// It keeps no speech data of its own and asks the speech-input business
// model "kASR". This build registers no "kASR": the lookup finds nothing,
// and the view model then keeps its initial states and only logs.
//
// Lives on kevda's main looper, where the page's actions arrive.
#pragma once

#include <cstdint>
#include <string>

#include "base/threading/looper_checker.h"
#include "base/variant/variant.h"
#include "quenmark/generated/audio/audio_view_models.h"

namespace kevda {
class BaseModel;
}  // namespace kevda

namespace tv::Audio {

class ASRMsgHandleViewModelImpl : public AsrMsgHandleViewModelStub {
 public:
  // Values of `toast_key`.
  static constexpr int64_t kToastNone = 0;
  static constexpr int64_t kToastSendInterrupted = 2;

  ASRMsgHandleViewModelImpl();
  ~ASRMsgHandleViewModelImpl() override;

 protected:
  void OnCreate() override;
  void OnDispose() override;
  void HandleSetConversation(SetConversationArgs&& args) override;
  void HandleCancelOrDelete(CancelOrDeleteArgs&& args) override;

 private:
  // Whether the conversation holds an unprocessed message; `result` then
  // holds its "session_id".
  bool GetUnProcessedASRItem(kevda::BaseModel& asr,
                             const std::string& conversation_id,
                             base::variant::Variant* result);
  // Whether speech input still works on the session.
  bool IsSessionInProgress(kevda::BaseModel& asr,
                           const std::string& session_id);

  base::threading::LooperChecker checker_{"ASRMsgHandleViewModelImpl"};
};

}  // namespace tv::Audio
