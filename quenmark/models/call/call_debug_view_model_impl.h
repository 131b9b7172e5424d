// The debug panel of the call page: the last message the call sent to its
// server and the last one it received, and the panel's own settings (a debug
// switch, an address, a call mode and a scene type), which the page enters
// and reads back. It changes nothing in the call models: its handlers write
// only its own states.
//
// Lives on kevda's main looper: the view model is made and released there
// and the legacy "kCall" fires its message events there.
#pragma once

#include "base/threading/looper_checker.h"
#include "quenmark/generated/call/call_view_models.h"

namespace tv::Call {

class CallDebugViewModelImpl : public CallDebugViewModelStub {
 public:
  CallDebugViewModelImpl();
  ~CallDebugViewModelImpl() override;

 protected:
  void OnCreate() override;
  void OnDispose() override;

  // The two message states follow "kCall" alone: these do nothing.
  void HandleUpdateSend(UpdateSendArgs&& args) override;
  void HandleUpdateRecv(UpdateRecvArgs&& args) override;
  void HandleClickDebug(ClickDebugArgs&& args) override;
  void HandleSetIpConfig(SetIpConfigArgs&& args) override;
  void HandleSetCallModeConfig(SetCallModeConfigArgs&& args) override;
  void HandleSetSceneTypeConfig(SetSceneTypeConfigArgs&& args) override;

 private:
  base::threading::LooperChecker checker_{"CallDebugViewModelImpl"};
};

}  // namespace tv::Call
