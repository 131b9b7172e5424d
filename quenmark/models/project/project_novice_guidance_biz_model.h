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
#include <string>

#include "quenmark/generated/biz_models/project_novice_guidance_biz_model_base.h"

namespace tv {

class ModelBindings;

// Binds "kProjectNoviceGuidance" and "kProjectVelmoPartner".
void RegisterProjectGuidanceAndPartnerModels(ModelBindings& bindings);

class ProjectNoviceGuidanceBizModel
    : public biz_dispatch::ProjectNoviceGuidanceBase {
 public:
  ProjectNoviceGuidanceBizModel();
  ~ProjectNoviceGuidanceBizModel() override;

  void Init() override;
  void UnInit() override;

 protected:
  bool OnGetNoviceGuidanceInfo(Service* service,
                               const GetNoviceGuidanceInfoArgs& args,
                               Variant* result) override;
  bool OnEnableShowCreateProjectGuidance(
      const EnableShowCreateProjectGuidanceArgs& args,
      Variant* result) override;
  bool OnSelectProjectNoviceGuidance(Service* service,
                                     SelectProjectNoviceGuidanceArgs args,
                                     AsyncReply reply,
                                     Token token) override;
  // `service` (the novice guidance one) may be null: the guidance is then
  // completed on the server only.
  bool OnCompleteNoviceGuidance(Service* service,
                                CompleteNoviceGuidanceArgs args,
                                AsyncReply reply,
                                Token token) override;

 private:
  static Variant MakeAsyncReply(bool success,
                                Variant data,
                                int32_t code,
                                const std::string& msg);

  bool show_create_project_guidance_ = false;
};

}  // namespace tv
