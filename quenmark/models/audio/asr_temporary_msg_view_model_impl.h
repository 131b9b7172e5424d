// View model 40: the temporary message the chat page shows for a message the
// user dictates, while speech input works on it. It says whether the
// message is still loading or has failed, lets the user retry or delete it,
// and asks the page for a toast when a retry is refused.
//
// It keeps no speech data of its own: the speech-input business model
// "kASR" knows the sessions, answers for the message's session and takes
// the user's retry and delete; its event 11 makes the view model read the
// session's state again. This build registers no "kASR": the lookup finds
// nothing, and the view model then keeps its initial states and only logs.
//
// Lives on kevda's main looper: the page's actions and the model's events
// arrive there.
#pragma once

#include <cstdint>
#include <string>

#include "base/threading/looper_checker.h"
#include "quenmark/generated/audio/audio_view_models.h"

namespace tv::Audio {

class ASRTemporaryMsgViewModelImpl : public ASRTemporaryMsgViewModelStub {
 public:
  // Values of `state`.
  static constexpr int64_t kStateLoading = 0;
  static constexpr int64_t kStateFailed = 1;
  // Values of `toast_key`.
  static constexpr int64_t kToastNone = 0;
  static constexpr int64_t kToastRetryFailed = 1;

  ASRTemporaryMsgViewModelImpl();
  ~ASRTemporaryMsgViewModelImpl() override;

 protected:
  void OnCreate() override;
  void OnDispose() override;
  void HandleInitContext(InitContextArgs&& args) override;
  void HandleRetry(RetryArgs&& args) override;
  void HandleDelete(DeleteArgs&& args) override;

 private:
  // Reads the session's state from "kASR" into `state`.
  void UpdateState();

  base::threading::LooperChecker checker_{"ASRTemporaryMsgViewModelImpl"};
  // The session of the message shown; empty until InitContext.
  std::string session_id_;
};

}  // namespace tv::Audio
