// The implementation of the agent skill service.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kevda/services/account/account_service.h"
#include "kevda/services/agent_skill/agent_skill_biz_service.h"
#include "kevda/services/agent_skill/agent_skill_records.h"

namespace kevda {

// One skill as the callers get it: every key present, the two colour keys
// renamed to "skillBackgroundColorLight" and "skillBackgroundColorDark".
base::variant::Variant AgentSkillInfoToVariant(const AgentSkillInfo& skill);
// {category: [skill map, ...]} of a whole list. The second form takes the
// texts out of `list` instead of copying them; what is left of it is only
// fit to be destroyed.
base::variant::Variant AgentSkillListToVariant(
    const CGIAgentSkillListResult& list);
base::variant::Variant AgentSkillListToVariant(CGIAgentSkillListResult&& list);

class AgentSkillBizServiceImpl
    : public std::enable_shared_from_this<AgentSkillBizServiceImpl>,
      public AgentSkillBizService,
      public AccountListener {
 public:
  AgentSkillBizServiceImpl() = default;
  ~AgentSkillBizServiceImpl() override = default;

  void OnInit() override;
  void OnUnInit() override;

  void FetchAgentSkillList(const std::string& agent_id,
                           const std::string& ad_category_id,
                           const std::string& token,
                           bool is_temporary,
                           int input_box_style,
                           FetchCallback callback) override;
  void ReportAgentSkillExposureData(
      const AgentSkillExposureAction& action,
      const std::vector<base::variant::Variant>& banner_ids) override;
  int64_t GetSequenceId() override;

  void OnLoginSucceeded(const AccountInfo& info) override;
  void OnLogout() override;

 private:
  int64_t sequence_id_ = 0;
};

}  // namespace kevda
