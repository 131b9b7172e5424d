// "kProjectNoviceGuidance": the novice guidance of the guide project
// "newer_guide" for the pages. Sync 1 gives the entries to offer (all of the
// current language while nothing is chosen, the chosen one after), sync 2
// the one-shot create-project hint after a completed guidance; async 1 applies
// a chosen entry to the project (through "kProject"), async 2 completes the
// guidance. The lasting state lives in the novice-guidance service.
//
// Everything runs on kevda's main looper: calls come there through the
// exports, and the services answer there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kevda/framework/mvvm/model.h"

namespace tv {

class ModelBindings;

// Binds "kProjectNoviceGuidance" and "kProjectVelmoPartner".
void RegisterProjectGuidanceAndPartnerModels(ModelBindings& bindings);

class ProjectNoviceGuidanceBizModel : public kevda::BaseModel {
 public:
  using Variant = kevda::Variant;

  ProjectNoviceGuidanceBizModel();
  ~ProjectNoviceGuidanceBizModel() override;

  void Init() override;
  void UnInit() override;
  bool OnCall(int method, const Variant* args, Variant* result) override;

 protected:
  bool OnAsyncCall(int method,
                   const Variant* args,
                   ResultCallback callback,
                   std::shared_ptr<base::CancellationToken> token) override;

 private:
  using Token = std::shared_ptr<base::CancellationToken>;

  bool InvokeCallGetNoviceGuidanceInfo(const Variant* args, Variant* result);
  bool InvokeCallEnableShowCreateProjectGuidance(const Variant* args,
                                                 Variant* result);
  bool InvokeAsyncCallSelectProjectNoviceGuidance(const Variant* args,
                                                  ResultCallback callback);
  bool InvokeAsyncCallCompleteNoviceGuidance(const Variant* args,
                                             ResultCallback callback,
                                             Token token);
  static void MakeAsyncCallback(const ResultCallback& callback,
                                bool success,
                                Variant data,
                                int32_t code,
                                const std::string& msg);

  bool show_create_project_guidance_ = false;
};

}  // namespace tv
