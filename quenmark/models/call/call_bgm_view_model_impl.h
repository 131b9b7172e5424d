// The background-music switch of the call page: whether music is on (as the
// legacy "kCall" has it stored), whether the control is shown (the UI style
// of the tones model), and whether the call's video is on. It switches the
// music when the page asks and lets the page's default fill the stored
// setting on first use only.
//
// Lives on kevda's main looper: the page's actions, the legacy model's
// events and the tones model's events all arrive there.
#pragma once

#include "base/threading/looper_checker.h"
#include "quenmark/generated/call/call_records.h"
#include "quenmark/generated/call/call_view_models.h"
#include "quenmark/generated/tones/tones_type_models.h"

namespace tv::Call {

class CallBgmViewModelImpl : public CallBgmViewModelStub {
 public:
  // The two values `style` takes: the tones model's UI style, unchanged.
  static constexpr BgmUIStyle kStyleHidden{0};
  static constexpr BgmUIStyle kStyleShown{1};

  CallBgmViewModelImpl();
  ~CallBgmViewModelImpl() override;

 protected:
  void OnCreate() override;
  void OnDispose() override;
  void HandleSwitchMode(SwitchModeArgs&& args) override;
  void HandleInitDefaultValue(InitDefaultValueArgs&& args) override;

 private:
  void OnUIStyleChanged(
      const Tones::TonesBizModelStub::OnUiStyleChangedEvent& event);
  // The legacy model's video-state event ({"state", "error_code"}).
  void OnVideoStateChanged(const base::variant::Variant* params);

  void SetBgmEnable(bool enable) const;
  // The stored switch: 1 on, 0 off, -1 never stored; 0 when the model
  // cannot answer.
  int64_t BgmEnableState() const;
  void RefreshBgmEnableState();
  void RefreshVideoOnState();
  void ReportMusicClick(bool on) const;
  void ReportMusicShown() const;

  base::threading::LooperChecker checker_{"CallBgmViewModelImpl"};
};

}  // namespace tv::Call
