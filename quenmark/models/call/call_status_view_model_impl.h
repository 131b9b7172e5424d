// View model 29: the call page's status line. One number says what the call
// is doing (connecting, listening, thinking, replying, microphone off,
// paused, disconnected); beside it whether a click on the line does
// anything, the line's style, whether the call's video is on and whether
// the microphone animation runs. A click stops the answer being spoken (or
// asks for the "paused" toast); the audio-interrupt action pauses or resumes
// the call's audio, held until the call is connected.
//
// The status follows the call-state manager's main and sub state and the
// legacy "kCall"'s voice, microphone and video events. Whenever the status
// leaves a phase the view model reports the phase with its duration, and
// after every evaluation it tells the typed "kCall" the status, which the
// call controller needs for its background sound.
//
// Lives on kevda's main looper: actions, the legacy model's events and the
// manager's notifications all arrive there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/threading/looper_checker.h"
#include "base/variant/variant.h"
#include "quenmark/generated/call/call_view_models.h"
#include "quenmark/models/call/call_state_manager.h"

namespace tv::Call {

class CallStatusViewModelImpl : public CallStatusViewModelStub,
                                public CallStateManager {
 public:
  // The values of `state`.
  static constexpr StateDescType kStatusConnecting{0};
  static constexpr StateDescType kStatusListening{1};
  static constexpr StateDescType kStatusThinking{2};
  static constexpr StateDescType kStatusReplying{3};
  // Never produced here; the page may still hold it, and it counts as
  // replying for clicks and reports.
  static constexpr StateDescType kStatusReplyingAlt{4};
  static constexpr StateDescType kStatusMicOff{5};
  static constexpr StateDescType kStatusConnectionFailed{6};
  static constexpr StateDescType kStatusDisconnected{7};
  static constexpr StateDescType kStatusPaused{8};

  // A microphone volume from this on counts as speech.
  static constexpr int32_t kLoudVolume = 5;
  // The animation stops only after this long without a loud sample.
  static constexpr int64_t kMicQuietMs = 1000;

  CallStatusViewModelImpl();
  ~CallStatusViewModelImpl() override;

 protected:
  void OnCreate() override;
  void OnDispose() override;
  void HandleClick(ClickArgs&& args) override;
  void HandleAudioInterrupt(AudioInterruptArgs&& args) override;
  void OnStateChanged() override;

  // Wall-clock milliseconds; the phase durations and the microphone
  // animation's quiet time are measured on it.
  virtual int64_t NowMs() const;

 private:
  using Properties = std::unordered_map<std::string, std::string>;

  void InitStateObserve();
  void RefreshStatus(bool creating);
  void ReportPhase(StateDescType previous, StateDescType next, int64_t now);
  void ReportPhaseEvent(const char* phase,
                        int64_t since_ms,
                        int64_t now,
                        std::optional<int32_t> code);
  void UnInitStateWhenDisconnected();

  void OnVoiceEvent(const base::variant::Variant* payload);
  void OnMicVolume(const base::variant::Variant* payload);
  void OnVideoState(const base::variant::Variant* payload);
  void OnMicStateChanged(const base::variant::Variant* payload);

  base::threading::LooperChecker checker_{"CallStatusViewModelImpl"};
  // Between OnCreate and OnDispose: the manager's notifications are only
  // followed then.
  bool alive_ = false;
  // True from a voice-activity start, false from its end.
  std::optional<bool> is_in_vad_;
  // True while the assistant's spoken answer runs, false after a
  // stop-generate response.
  std::optional<bool> is_in_voice_call_;
  // An interrupt asked for while the call was not connected.
  std::optional<bool> pending_interrupt_;
  int64_t last_loud_ms_ = 0;
  StateDescType last_reported_status_ = kStatusConnecting;
  // The last evaluation that produced each status: a phase's duration
  // counts from there.
  int64_t listening_since_ms_ = 0;
  int64_t thinking_since_ms_ = 0;
  int64_t replying_since_ms_ = 0;
  int64_t connecting_since_ms_ = 0;
};

}  // namespace tv::Call
