// "kSignpost": the signpost service by method number (tracing switch, begin
// and end of trace sections, the process's creation time, whether this start
// is cold) and event 2 (kAppPause) whenever the application is paused.
// Without the service methods 3 to 8 still answer true and write nothing.
#pragma once

#include <cstdint>

#include "quenmark/generated/biz_models/signpost_biz_model_base.h"
#include "util/applifecycle/app_lifecycle.h"

namespace tv {

class SignpostBizModel : public biz_dispatch::SignpostBase,
                         public util::applifecycle::IAppLifecycleListener {
 public:
  ~SignpostBizModel() override;

  void Init() override;
  void UnInit() override;

  void OnResume(uint64_t frozen_ms) override;
  void OnPause() override;

 protected:
  bool OnReserved1(Variant* result) override;
  bool OnReserved2(Variant* result) override;
  bool OnGetEnable(Service* service, Variant* result) override;
  bool OnSetEnable(Service* service,
                   const SetEnableArgs& args,
                   Variant* result) override;
  bool OnSetBeginEvent(Service* service,
                       const SetBeginEventArgs& args,
                       Variant* result) override;
  bool OnSetEndEvent(Service* service,
                     const SetEndEventArgs& args,
                     Variant* result) override;
  bool OnGetProcessCreateTime(Service* service, Variant* result) override;
  bool OnIsColdStartup(Service* service, Variant* result) override;

 private:
  bool registered_ = false;
};

}  // namespace tv
