// The agent skill service (business service 5): an agent's skill list as
// Variant maps for the application-common layer, served first from the
// signed-in user's cache for the chat input box, and skill-banner exposure
// reports. Used on kevda's main looper only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/variant/variant.h"
#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

// Sent unchanged as the report's "action"; the callers choose the values.
enum class AgentSkillExposureAction : int32_t {
  kExposure = 1,
};

struct FetchAgentSkillListResult {
  // The reply's business code; -2 when the HTTP status was not 200.
  int32_t code = 0;
  // Empty when the HTTP status was not 200.
  std::string message;
  std::string agent_id;
  bool from_cache = false;
  // {category: [skill map, ...]}; null when the fetch failed.
  base::variant::Variant data;
};

class AgentSkillBizService : public BizService {
 public:
  // The result lives for the call only; the callee may take its `data`
  // (a list is a large tree, and copying it costs more than building it).
  using FetchCallback =
      std::function<void(bool success, FetchAgentSkillListResult*)>;

  AgentSkillBizService() = default;
  AgentSkillBizService(const AgentSkillBizService&) = default;
  AgentSkillBizService& operator=(const AgentSkillBizService&) = default;
  ~AgentSkillBizService() override = default;

  // For input-box style 1 a cached list reaches `callback` first, inside
  // this call; the server's list follows on a later turn of the looper.
  virtual void FetchAgentSkillList(const std::string& agent_id,
                                   const std::string& ad_category_id,
                                   const std::string& token,
                                   bool is_temporary,
                                   int input_box_style,
                                   FetchCallback callback) = 0;
  virtual void ReportAgentSkillExposureData(
      const AgentSkillExposureAction& action,
      const std::vector<base::variant::Variant>& banner_ids) = 0;
  // The sequence id of the last list delivered with success; 0 before any.
  virtual int64_t GetSequenceId() = 0;
};

// Puts the agent skill service into the registry's factory table.
void RegisterAgentSkillServices();

}  // namespace kevda
