// The call page's idle watch: while a voice call is connected it counts the
// ticks of a one-second repeating timer, and what shows dialogue (speech
// starting or ending, the microphone coming on, the assistant answering)
// sets the count back. At 600 ticks the call is ended without the usual
// disconnect notification (the page must not leave on its own) and the
// time-out alert is published; the page then answers with ContinueCall
// (reconnect) or ExitCall (leave the call page).
//
// The time-out stops the timer: a disconnect that does not change the call
// state (no media service, a call already down) must not repeat the
// disconnect and the alert every second. The next connected state, or the
// next event that starts a count, starts a new one from 0.
//
// The test build alone (TAVELIN_CALL_IDLE_TICK_SWITCH) lets the shell's
// environment shorten the tick (TAVELIN_CALL_IDLE_TICK_MS): the count and
// what it does at 600 stay as they are, and a window's end-to-end test need
// not wait ten minutes for the alert. Shipped builds never read it.
//
// Lives on kevda's main looper: it is made, driven and released there, the
// legacy "kCall" fires its events there and the timer runs its task there.
#pragma once

#include <cstdint>
#include <memory>

#include "base/threading/looper_checker.h"
#include "base/threading/timer.h"
#include "base/variant/variant.h"
#include "quenmark/generated/call/call_view_models.h"
#include "quenmark/models/call/call_state_manager.h"

namespace tv::Call {

class CallTimeoutLogicViewModelImpl : public CallTimeoutLogicViewModelStub,
                                      public CallStateManager {
 public:
  // Ticks of a connected call without dialogue before it is ended.
  static constexpr uint64_t kEmptyDialogueLimit = 600;
  static constexpr uint64_t kTickIntervalMs = 1000;

  // The values of the alert's `type`.
  static constexpr int64_t kAlertNone = 0;
  static constexpr int64_t kAlertTimeout = 1;

  CallTimeoutLogicViewModelImpl();
  ~CallTimeoutLogicViewModelImpl() override;

 protected:
  void OnCreate() override;
  void OnDispose() override;
  void HandleContinueCall(ContinueCallArgs&& args) override;
  void HandleExitCall(ExitCallArgs&& args) override;
  void OnStateChanged() override;

 private:
  void HandleCallEventForAudioMicStateChanged(
      const base::variant::Variant* params);
  void HandleCallEventForVoiceEvent(const base::variant::Variant* params);
  void HandleCallEventForAudioInterrupting(
      const base::variant::Variant* params);

  // Starts a count from 0 unless one runs already (which keeps its count).
  void StartIfIdle();
  void StopAndReset();
  void StartTimeoutTimerForConnected();
  void StopTimeoutTimerForConnected();
  void OnTick();
  void CheckTimeoutForNeedDisconnect();
  void UpdataShowTimeoutAlertInfo(int64_t type);

  base::threading::LooperChecker checker_{"CallTimeoutLogicViewModelImpl"};
  // Null whenever no count runs.
  std::shared_ptr<base::threading::Timer> timeout_timer_;
  uint64_t empty_dialogue_count_ = 0;
  // kTickIntervalMs but in the test build, where the environment may
  // shorten it; fixed for the view model's life.
  const uint64_t tick_interval_ms_;
};

}  // namespace tv::Call
