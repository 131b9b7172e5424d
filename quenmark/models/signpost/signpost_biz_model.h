// "kSignpost": the signpost service by method number (tracing switch, begin
// and end of trace sections, the process's creation time, whether this start
// is cold) and event 2 (kAppPause) whenever the application is paused.
#pragma once

#include <cstdint>
#include <memory>

#include "kevda/framework/mvvm/model.h"
#include "quenmark/models/biz_model_family.h"
#include "util/applifecycle/app_lifecycle.h"

namespace tv {

class SignpostBizModel
    : public FixedAsyncBizModel<FixedAsyncAnswer::kAcceptedUnanswered>,
      public util::applifecycle::IAppLifecycleListener {
 public:
  ~SignpostBizModel() override;

  void Init() override;
  void UnInit() override;
  bool OnCall(int method,
              const kevda::Variant* args,
              kevda::Variant* result) override;

  void OnResume(uint64_t frozen_ms) override;
  void OnPause() override;

 private:
  bool registered_ = false;
};

}  // namespace tv
