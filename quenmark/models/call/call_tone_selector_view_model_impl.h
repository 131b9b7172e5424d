// View model 30: the list of voices the call page opens during a call, so
// that the user changes the assistant's voice without leaving the call. It
// shows the call's own tones in the tones model's order, marks the tone in
// use and describes it. A pick silences the call while it applies (both
// audio streams muted, the assistant's playback paused), reaches the tones
// model on the next turn of the looper (which sends it on for the call's
// agent) and is reported; closing the list gives the call its sound back.
//
// Lives on kevda's main looper: the page's actions, the tones model's events
// and the view model's own posted tasks arrive there.
#pragma once

#include <cstdint>
#include <string>

#include "base/threading/looper_checker.h"
#include "quenmark/generated/call/call_view_models.h"

namespace tv::Call {

class CallToneSelectorViewModelImpl : public CallToneSelectorViewModelStub {
 public:
  // The one agent whose tone picks are reported.
  static constexpr char kReportedAgentId[] = "naQivTmsDa";

  CallToneSelectorViewModelImpl();
  ~CallToneSelectorViewModelImpl() override;

 protected:
  void OnCreate() override;
  void OnDispose() override;

  void HandleSelectTone(SelectToneArgs&& args) override;
  // Gives the call its sound back; also run by the disposal, so a page that
  // sends it first has it done twice.
  void HandleDispose(DisposeArgs&& args) override;

  // Wall-clock milliseconds; a pick's report tells the time since the
  // call's trace id was set.
  virtual int64_t NowMs() const;

 private:
  // Publishes the tone in use when the call's tones hold it.
  void UpdateSelectedToneInfo();
  // Publishes the call's tones, the one in use checked; first the tone.
  void UpdateToneList();
  void ReportSelectToneClick(const std::string& tone_id);
  void ReportVoiceSettingClick();

  base::threading::LooperChecker checker_{"CallToneSelectorViewModelImpl"};
  // Until the first pick no row is animated: the list opens still.
  bool initial_show_ = true;
};

}  // namespace tv::Call
