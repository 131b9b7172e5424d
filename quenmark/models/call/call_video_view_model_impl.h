// View model 28: the camera button of the call page. It mirrors the call's
// video switch as the legacy "kCall" reports it, switches the camera on or
// off when the page asks (refused with a toast while there is no network,
// or while the user speaks and "kVideo" does not allow the camera then),
// tells the page when the call has connected so that it may offer the
// video-call guide, and asks the page to check the camera permission for an
// automatic camera start: at once while connected, otherwise at the call's
// next connection. It sends the camera button's reports.
//
// The call's main state comes from the call-state manager; the camera
// itself, its stream and its preview are the legacy model's and the preview
// view model's.
//
// Lives on kevda's main looper: the page's actions, the legacy model's
// events and the manager's notifications all arrive there.
#pragma once

#include <cstdint>

#include "base/threading/looper_checker.h"
#include "base/variant/variant.h"
#include "quenmark/generated/call/call_view_models.h"
#include "quenmark/models/call/call_state_manager.h"

namespace tv::Call {

class CallVideoViewModelImpl : public CallVideoViewModelStub,
                               public CallStateManager {
 public:
  // The toasts this view model asks the call page for.
  static constexpr int32_t kToastSpeakingVideoOff = 10;
  static constexpr int32_t kToastSpeakingVideoOn = 11;
  static constexpr int32_t kToastMultiWindowCloseCamera = 12;
  static constexpr int32_t kToastNoNetwork = 14;

  // The values of OpenVideo's `scene`: none given, and the call page's
  // camera button, the only one reported.
  static constexpr int64_t kSceneNone = 0;
  static constexpr int64_t kSceneCameraButton = 1;

  CallVideoViewModelImpl();
  ~CallVideoViewModelImpl() override;

 protected:
  void OnCreate() override;
  void OnDispose() override;
  void HandleMarkAutoOpenFlag(MarkAutoOpenFlagArgs&& args) override;
  void HandleOpenVideo(OpenVideoArgs&& args) override;
  void HandleReportVideoGreetingGuide(
      ReportVideoGreetingGuideArgs&& args) override;
  void HandleShowMultiWindowCloseCameraToast(
      ShowMultiWindowCloseCameraToastArgs&& args) override;
  void OnStateChanged() override;

 private:
  // Switches the camera the other way; false when refused.
  bool OpenVideo(int64_t scene);
  void RefreshVideoEnable();
  void OnEventVoiceEvent(const base::variant::Variant* payload);
  void ShowVideoToast(int32_t key) const;
  // Whether "kVideo" lets the camera be opened while the user speaks; false
  // without the model.
  static bool SupportOpenCameraWhenVoiceInput();

  void ReportCameraClick(bool on) const;
  void ReportVideoPageMod() const;

  base::threading::LooperChecker checker_{"CallVideoViewModelImpl"};
  // From a voice-activity start to its end.
  bool is_speaking_ = false;
  // An automatic camera start was asked for while the call was not
  // connected; never cleared.
  bool auto_open_marked_ = false;
  // ... and the next connection has not come yet; the first main state of
  // connected or disconnected clears it.
  bool auto_open_pending_ = false;
};

}  // namespace tv::Call
