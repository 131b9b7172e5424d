// View model 32: the animated ball of a voice call. Which animation the ball
// plays (call not connected, the user's speech ended, the assistant's reply
// started, the reply playing with pulses, any other connected moment), the
// pulse strength while the assistant speaks, the ball's style, whether it is
// visible (it hides while the call shows video) and whether subtitles are
// open. The page only observes it; it takes no actions. It reports the start
// and the end of each spoken reply.
//
// Lives on kevda's main looper: the legacy "kCall"'s events and the
// call-state manager's notifications arrive there.
#pragma once

#include <cstdint>

#include "base/threading/looper_checker.h"
#include "base/variant/variant.h"
#include "quenmark/generated/call/call_view_models.h"
#include "quenmark/models/call/call_state_manager.h"

namespace tv::Call {

class CallFloatBallAnimationViewModelImpl
    : public CallFloatBallAnimationViewModelStub,
      public CallStateManager {
 public:
  // The values of `state`.
  static constexpr AnimateionState kAnimationNotCreated{0};
  static constexpr AnimateionState kAnimationNotConnected{1};
  static constexpr AnimateionState kAnimationSpeechEnded{3};
  static constexpr AnimateionState kAnimationReplyStarted{4};
  static constexpr AnimateionState kAnimationConnected{5};
  static constexpr AnimateionState kAnimationReplyPlaying{6};

  CallFloatBallAnimationViewModelImpl();
  ~CallFloatBallAnimationViewModelImpl() override;

 protected:
  void OnCreate() override;
  void OnDispose() override;
  void OnStateChanged() override;

  // Wall-clock milliseconds; the reply reports measure the time since the
  // call's trace id was set on it.
  virtual int64_t NowMs() const;

 private:
  void UpdateAnimateState();
  void OnVoiceEvent(const base::variant::Variant* payload);
  void OnStreamVolume(const base::variant::Variant* payload);
  void OnVideoState(const base::variant::Variant* payload);
  // Subtitles count as open when they are on and hold text: the model's
  // state says whether they are on, or the state-changed event does.
  void RefreshSubtitleOpened();
  void OnSubtitleStateChanged(bool enable);
  void ReportReply(int32_t type);
  void SetState(AnimateionState state);

  base::threading::LooperChecker checker_{
      "CallFloatBallAnimationViewModelImpl"};
  // Between OnCreate and OnDispose: the manager's notifications are only
  // followed then.
  bool alive_ = false;
  // The legacy model's last voice event; "any other connected moment"
  // until the first one arrives.
  int32_t last_voice_event_ = 5;
};

}  // namespace tv::Call
