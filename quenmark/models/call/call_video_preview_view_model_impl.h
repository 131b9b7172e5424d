// View model 27: the camera preview of a video call. It shows which camera
// device is in use, whether the picture is mirrored (front camera), whether
// the flash-light button is shown (rear camera) and on, whether the call's
// video is on, whether the call has connected (so the page may show its
// guide), and whether a camera switch is under way.
//
// A switch asks the legacy "kCall" for the other camera; only a camera the
// media service accepted counts as selected, so a refused switch (one camera
// only, a device that cannot be opened) changes nothing the page shows. An
// accepted one is under way until the new camera's preview reports on, or
// for at most kSwitchTimeoutMs; a second click starts the wait over.
//
// Lives on kevda's main looper: the page's actions, the legacy model's
// events and the switch's completion all arrive there.
#pragma once

#include <cstdint>
#include <memory>

#include "base/threading/future.h"
#include "base/threading/looper_checker.h"
#include "base/variant/variant.h"
#include "quenmark/generated/call/call_view_models.h"

namespace tv::Call {

class CallVideoPreviewViewModelImpl : public CallVideoPreviewViewModelStub {
 public:
  // The longest a switch waits for the new camera's preview.
  static constexpr uint64_t kSwitchTimeoutMs = 2000;

  CallVideoPreviewViewModelImpl();
  ~CallVideoPreviewViewModelImpl() override;

 protected:
  void OnCreate() override;
  void OnDispose() override;
  void HandleClickSwitchCamera(ClickSwitchCameraArgs&& args) override;
  void HandleClickFlashLight(ClickFlashLightArgs&& args) override;

 private:
  using SwitchFuture = base::future::FutureClient<bool>;

  // The legacy model's answer to selecting the front (true) or rear camera;
  // false without the model.
  bool SetFrontCamera(bool front) const;
  void EnableFlashLight(bool enable) const;

  // Handlers of the legacy model's events 10, 8, 2 and 9.
  void OnCameraIdUpdate(const base::variant::Variant* payload);
  void OnVideoState(const base::variant::Variant* payload);
  void OnCallStatus(const base::variant::Variant* payload);
  void OnCameraPreview(const base::variant::Variant* payload);

  // The switch that `ended` belongs to is over, by the preview or by its
  // time-out; nothing when a later click replaced it meanwhile.
  void OnSwitchEnded(const SwitchFuture* ended);

  void InitStateObserve();
  void RemoveStateObserve();
  void RefreshVideoEnableState();

  void ReportSwitchClick() const;
  void ReportTorchClick(bool was_on) const;
  void ReportVideoShown() const;

  base::threading::LooperChecker checker_{"CallVideoPreviewViewModelImpl"};
  // The camera the view model takes to be in use: "kVideo"'s answer at
  // creation, changed only by a switch the media service accepted.
  bool is_front_ = false;
  // The switch under way; empty when none is. The only strong reference:
  // releasing it stops the switch's time-out and drops its completion.
  std::shared_ptr<SwitchFuture> switch_future_;
};

}  // namespace tv::Call
