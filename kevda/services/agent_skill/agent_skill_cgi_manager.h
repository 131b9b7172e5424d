// The one object that talks to the server about agent skills: fetches an
// agent's skill list (answering first from the signed-in user's cache for
// the chat input box), tells the quick bar the list's sequence id and
// reports skill-banner exposures. Used on kevda's main looper only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/variant/variant.h"
#include "kevda/cgi/http_request.h"
#include "kevda/services/agent_skill/agent_skill_records.h"
#include "kevda/util/per_user_zkv.h"

namespace base {
class CancellationToken;
}  // namespace base

namespace kevda {

class AgentSkillCGIManager
    : public std::enable_shared_from_this<AgentSkillCGIManager> {
 public:
  // `result` is the callback's to take from: the manager drops it after the
  // call.
  using ListCallback =
      std::function<void(bool success, CGIAgentSkillListResult* result)>;
  using ReportCallback =
      std::function<void(bool success, int code, std::string message)>;

  // Made on first use; released with the base library's scope singletons.
  static AgentSkillCGIManager* GetInstance();

  AgentSkillCGIManager();
  ~AgentSkillCGIManager();
  AgentSkillCGIManager(const AgentSkillCGIManager&) = delete;
  AgentSkillCGIManager& operator=(const AgentSkillCGIManager&) = delete;

  // For input-box style 1 a usable cached list reaches `callback` first,
  // inside this call; the server's reply comes later unless a request with
  // the same non-empty token superseded it.
  void GetAgentSkillList(const CGIAgentSkillListRequest& request,
                         ListCallback callback);
  void ReportAgentSkillExposureData(
      int action,
      const std::vector<base::variant::Variant>& banner_ids,
      ReportCallback callback);
  void InitCurrentUserZKV();
  void UnInitCurrentUserZKV();

  static void ParseJsonData(const base::json::JsonValue& data,
                            CGIAgentSkillListResult& result) {
    ParseAgentSkillListData(data, result);
  }

 private:
  friend class AgentSkillCGIManagerTestPeer;

  static bool CommonParseResponse(const cgi::HttpResponse& reply,
                                  CGIAgentSkillListResult& result);
  static std::string GenSkillListZkvKey(
      const CGIAgentSkillListRequest& request);
  void GetSkillListCache(const CGIAgentSkillListRequest& request,
                         const ListCallback& callback);
  void SaveSkillListCache(const CGIAgentSkillListRequest& request,
                          const std::string& text);

  std::shared_ptr<cgi::HttpRequestScope> request_scope_;
  std::shared_ptr<base::CancellationToken> cancellation_token_;
  std::string last_token_;
  PerUserZkv zkv_;
};

}  // namespace kevda
