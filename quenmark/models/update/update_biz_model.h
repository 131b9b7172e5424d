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
#include "quenmark/generated/biz_models/update_biz_model_base.h"

namespace tv {

class UpdateBizModel : public biz_dispatch::UpdateBase,
                       public UPDATE_CORE::Update::IUpdateDelegate,
                       public kevda::IUpdateListener {
 public:
  using Update = UPDATE_CORE::Update;

  UpdateBizModel() = default;
  ~UpdateBizModel() override = default;

  void Init() override;
  void UnInit() override;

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

 protected:
  bool OnInitUpdate(Service* service,
                    const InitUpdateArgs& args,
                    Variant* result) override;
  bool OnUninitUpdate(Service* service, Variant* result) override;
  bool OnCheckUpdate(Service* service,
                     const CheckUpdateArgs& args,
                     Variant* result) override;
  bool OnConfirmation(const ConfirmationArgs& args, Variant* result) override;
  bool OnKEVDAUpdateAbility(Service* service, Variant* result) override;

 private:
  // Logs the update switch and, given a result, sets "ability" in it.
  static void ReadAbility(Service* service, Variant* result);
  // Fires `fire` with `payload` from a task on the main looper.
  void PostEvent(void (UpdateBizModel::*fire)(const Variant&), Variant payload);

  // The answer function of the latest question; main looper only.
  std::function<void(bool)> confirmation_callback_;
};

}  // namespace tv
