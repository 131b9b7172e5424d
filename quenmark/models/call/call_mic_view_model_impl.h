// The microphone button of the call page. It shows whether the call's
// microphone is on, switches it when the user clicks (refusing with a toast
// while the machine has no network or while the assistant's voice is being
// interrupted), switches it on once for the first call that starts
// connecting, and switches it off when the page lets the button go. The
// microphone itself belongs to the legacy "kCall"; the state follows what
// that model reports, never what a click asked for.
//
// Lives on kevda's main looper: the page's actions, the legacy model's
// events and the view model's creation and release all arrive there.
#pragma once

#include <optional>

#include "base/threading/looper_checker.h"
#include "base/variant/variant.h"
#include "quenmark/generated/call/call_records.h"
#include "quenmark/generated/call/call_view_models.h"

namespace tv::Call {

class CallMicViewModelImpl : public CallMicViewModelStub {
 public:
  // The two values `state` takes.
  static constexpr MicState kMicOff{0};
  static constexpr MicState kMicOn{1};

  CallMicViewModelImpl();
  ~CallMicViewModelImpl() override;

 protected:
  void OnCreate() override;
  // Switches the microphone off.
  void OnDispose() override;
  void HandleClickMicButton(ClickMicButtonArgs&& args) override;

 private:
  // The legacy model's microphone-state event ({"on": bool}).
  void OnEventAudioMicStateChanged(const base::variant::Variant* params);
  // The legacy model is about to connect a call.
  void OnEventWillConnect(const base::variant::Variant* params);

  bool IsAudioMicOn() const;
  void SetMicOn(bool on) const;
  void ReportMicClick(bool on) const;

  base::threading::LooperChecker checker_{"CallMicViewModelImpl"};
  // Set once the microphone was switched on for a connecting call: a
  // reconnect leaves the user's choice alone.
  std::optional<bool> mic_on_for_connect_;
};

}  // namespace tv::Call
