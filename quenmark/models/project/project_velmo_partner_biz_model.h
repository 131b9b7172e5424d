// "kProjectVelmoPartner": the messenger partner of projects for the pages.
// The bind entry (shown while the partner service says the user may bind;
// event 1 carries each change as a bare boolean), bind and unbind, the
// partner project "velmo_contact" (created on demand) and its guide: the
// templates last loaded are kept in the guide cache for the sync lookups,
// and completing the guide sets the project's prompt and turns the guide off.
//
// Everything runs on kevda's main looper: calls come there through the
// exports, and the services answer and notify there.
#pragma once

#include <cstdint>
#include <string>

#include "quenmark/generated/biz_models/project_velmo_partner_biz_model_base.h"

namespace tv {

class ProjectVelmoPartnerBizModel
    : public biz_dispatch::ProjectVelmoPartnerBase {
 public:
  ProjectVelmoPartnerBizModel();
  ~ProjectVelmoPartnerBizModel() override;

  void Init() override;
  void UnInit() override;

  // Rebuilds the guide cache from a fetched template list; anything but an
  // array leaves the cache as it was.
  void HandleGetProjectVelmoPartnerGuideInfo(const Variant& data);
  const Variant& guide_info_list() const { return guide_info_list_; }

 protected:
  bool OnShowProjectVelmoPartnerGuide(Service* service,
                                      Variant* result) override;
  bool OnProjectIsVelmoPartner(const ProjectIsVelmoPartnerArgs& args,
                               Variant* result) override;
  bool OnProjectPromptQuestions(const ProjectPromptQuestionsArgs& args,
                                Variant* result) override;
  bool OnGetVelmoPartnerBindEntryVisibility(Variant* result) override;
  bool OnProjectPromptQuestionsByTemplateType(
      const ProjectPromptQuestionsByTemplateTypeArgs& args,
      Variant* result) override;

  bool OnGetProjectVelmoPartnerGuideInfo(
      Service* service,
      GetProjectVelmoPartnerGuideInfoArgs args,
      AsyncReply reply,
      Token token) override;
  bool OnCompleteProjectVelmoPartnerGuide(
      Service* service,
      CompleteProjectVelmoPartnerGuideArgs args,
      AsyncReply reply,
      Token token) override;
  bool OnCreateVelmoPartnerProject(Service* service,
                                   AsyncReply reply,
                                   Token token) override;
  bool OnBindVelmoPartner(AsyncReply reply, Token token) override;
  bool OnUnbindVelmoPartner(AsyncReply reply, Token token) override;

 private:
  // Whether `project_id` names the partner project; logged when not.
  static bool IsPartnerProject(const std::string& project_id);
  static bool HasVelmoPartnerProjectInCache();
  static bool ShowVelmoPartnerProjectGuide();
  static void SetDisableProjectVelmoPartnerGuideState();

  void CheckVelmoPartnerProject(AsyncReply::Shared reply, Token token);
  bool BindVelmoPartnerProject(bool bind, AsyncReply reply, Token token);

  static Variant MakeAsyncReply(bool success,
                                Variant data,
                                int32_t code,
                                const std::string& msg);

  Variant guide_info_list_;
};

}  // namespace tv
