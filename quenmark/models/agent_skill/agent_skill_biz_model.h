// "kAgentSkill": an agent's skill list for the pages (skills the pages
// cannot handle, "skillAction" 13 and above, left out) and reports of the
// skill banners the user saw. A list from the service's cache is announced
// as event 1 before its reply.
#pragma once

#include <memory>
#include <string>

#include "quenmark/generated/biz_models/agent_skill_biz_model_base.h"

namespace kevda {
struct FetchAgentSkillListResult;
}  // namespace kevda

namespace tv {

class ModelBindings;

// The lists of `data` ({category: [skill, ...]}) without the skills whose
// "skillAction" is 13 or more; entries that are not lists are left out.
// Takes the lists from `data` instead of copying them.
kevda::Variant FilterSupportedSkills(kevda::Variant&& data);

// Binds "kAgentSkill" and "kCache".
void RegisterAgentSkillAndCacheBizModels(ModelBindings& bindings);

class AgentSkillBizModel : public biz_dispatch::AgentSkillBase {
 public:
  void Init() override;
  void UnInit() override;

 protected:
  bool OnReportAgentSkillExposureData(
      Service* service,
      const ReportAgentSkillExposureDataArgs& args,
      Variant* result) override;
  bool OnFetchAgentSkillInfoList(Service* service,
                                 FetchAgentSkillInfoListArgs args,
                                 AsyncReply reply,
                                 Token token) override;

 private:
  void HandleFetchInfoListResponse(const ResultCallback& callback,
                                   const std::string& agent_id,
                                   bool success,
                                   kevda::FetchAgentSkillListResult* result);
};

}  // namespace tv
