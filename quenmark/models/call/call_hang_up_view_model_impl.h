// The hang-up button of the call page. It ends the call when the user hangs
// up and reports the click; it ends the call by itself two seconds after a
// service error of the voice service (with a toast first) and at once after
// a sensitive-content prompt about video; and it tells the page, through
// `haung_up_enable`, when the call has finished disconnecting or the typed
// "kCall" asks to leave the call screen.
//
// Lives on kevda's main looper: the page's actions, the models' events and
// the delayed disconnect all run there. The delayed disconnect holds the
// view model weakly and does nothing once it is gone.
#pragma once

#include <cstdint>

#include "base/threading/looper_checker.h"
#include "base/variant/variant.h"
#include "quenmark/generated/call/call_view_models.h"

namespace tv::Call {

class CallHangUpViewModelImpl : public CallHangUpViewModelStub {
 public:
  // How long a service error is shown before the call is ended.
  static constexpr uint64_t kServiceErrorDisconnectDelayMs = 2000;

  CallHangUpViewModelImpl();
  ~CallHangUpViewModelImpl() override;

 protected:
  void OnCreate() override;
  void OnDispose() override;
  void HandleHangUp(HangUpArgs&& args) override;

 private:
  // The legacy model's disconnect event.
  void OnDisConnectFinished();
  // The typed model asks to leave the call screen.
  void OnExitCallUIEvent();
  // The legacy model's voice event: dispatched by its "type".
  void OnVoiceEvent(const base::variant::Variant* params);
  void OnVoiceEventForServiceError(int32_t type);
  void OnVoiceEventForSensitvePrompt(const base::variant::Variant* params);
  void ReportHangUpClick(int64_t type) const;

  base::threading::LooperChecker checker_{"CallHangUpViewModelImpl"};
};

}  // namespace tv::Call
