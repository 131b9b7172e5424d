// "kUpdate": the page-facing side of the update service. The shell's
// updater initialises (1) and stops (2) the service natively; pages start a
// check (3), answer the held question (4) and read whether updating is on
// (5). The model is the update core's delegate and a listener of the
// service: each notification becomes one event (1 to 7), fired from the
// main looper. Every call runs on kevda's main looper.
#pragma once

#include <functional>
#include <string>

#include "kevda/services/update/update.h"
#include "kevda/services/update/update_biz_service.h"
#include "quenmark/models/biz_model_family.h"

namespace tv {

class UpdateBizModel
    : public FixedAsyncBizModel<FixedAsyncAnswer::kAcceptedUnanswered>,
      public UPDATE_CORE::Update::IUpdateDelegate,
      public kevda::IUpdateListener {
 public:
  using Variant = kevda::Variant;
  using Update = UPDATE_CORE::Update;

  UpdateBizModel() = default;
  ~UpdateBizModel() override = default;

  void Init() override;
  void UnInit() override;
  bool OnCall(int method, const Variant* args, Variant* result) override;

  void OnCheckComplete(const Update::UpdateInfo& info,
                       std::function<void(bool)>&& callback) override;
  void OnUpdateProgress(Update::ProgressType type,
                        int progress,
                        Update::ProgressStatus status) override;
  void OnDownloadComplete(int result, const std::string& path) override;
  void OnUpdateComplete(const Update::UpdatePolicy& policy,
                        const Update::UpdateResult& result,
                        std::function<void(bool)>&& callback) override;
  void OnBeforeAutoRestart(int seconds,
                           std::function<void(bool)>&& callback) override;
  void OnNewVersionFeature(const Update::NewVersionFeature& feature) override;

  void OnAbilityChange(const std::string& key, int ability) override;

 private:
  bool InvokeCallkInitUpdate(const Variant* args);
  bool InvokeCallUninitUpdate(const Variant* args);
  bool InvokeCallCheckUpdate(const Variant* args);
  bool InvokeCallConfirmation(const Variant* args);
  bool InvokeCallKEVDAUpdateAbility(Variant* result);
  void Fire(int event, Variant payload);

  // The answer function of the latest question; main looper only.
  std::function<void(bool)> confirmation_callback_;
};

}  // namespace tv
