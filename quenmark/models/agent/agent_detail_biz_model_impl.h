// "kAgentDetail": agents' details for the native pages. A fetch asks the
// agent service for one agent and, when it succeeds, keeps the detail under
// the agent id the answer carries and announces it; the getters answer from
// that cache only (the whole detail, or its file-upload, telephone,
// video-telephone or voice part), the default record for an agent that is
// not there. Signing out empties the cache.
//
// Without the agent service a fetch is answered at once with a failure, so a
// caller never waits for an answer that cannot come.
//
// Lives on kevda's main looper, where the agent service answers and tells
// of sign-outs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/threading/looper_checker.h"
#include "kevda/services/agent/agent_service.h"
#include "quenmark/generated/agent/agent_type_models.h"
#include "quenmark/platform/desktop/user_tones.h"

namespace base {
class CancellationToken;
}  // namespace base

namespace tv::Agent {

class AgentDetailBizModelImpl : public AgentDetailBizModelStub,
                                public kevda::AgentServiceListener {
 public:
  AgentDetailBizModelImpl();
  ~AgentDetailBizModelImpl() override;

  // The answer of a fetch while the agent service is missing.
  static constexpr int32_t kNoServiceCode = -1;
  static constexpr char kNoServiceMessage[] = "agent service not found";

  // The agent service's record, field by field.
  static AgentInfo InfoFromService(const kevda::AgentInfo& info);

  // kevda::AgentServiceListener.
  void OnLogout() override;

 protected:
  // Joins and leaves the agent service's listeners.
  void OnInitialize() override;
  void OnUnInitialize() override;

  GetUserAgentDetailResult OnInvokeCallGetUserAgentDetail(
      GetUserAgentDetailArgs&& args) override;
  GetFileUploadConfigResult OnInvokeCallGetFileUploadConfig(
      GetFileUploadConfigArgs&& args) override;
  GetVideoPhoneConfigResult OnInvokeCallGetVideoPhoneConfig(
      GetVideoPhoneConfigArgs&& args) override;
  GetTTSConfigResult OnInvokeCallGetTTSConfig(GetTTSConfigArgs&& args) override;
  GetPhoneConfigResult OnInvokeCallGetPhoneConfig(
      GetPhoneConfigArgs&& args) override;
  void OnInvokeAsyncCallFetchUserAgentDetail(
      kevda::AsyncCall<FetchUserAgentDetailArgs, FetchUserAgentDetailResult&&>
          call) override;

 private:
  // The cached detail of `agent_id`, or null with the reason logged.
  const AgentInfo* Cached(const std::string& agent_id) const;
  void StopListening();

  base::threading::LooperChecker checker_{"AgentDetailBizModelImpl"};
  std::unordered_map<std::string, AgentInfo> agents_;
  // Whether this model is among the agent service's listeners.
  bool listening_ = false;
};

// The process-wide user tones' way to an agent's tone (a
// tv::UserTones::ToneFetcher): FetchUserAgentDetail of `agent_detail`, and
// the voice of the detail it answers. Called on kevda's main looper, where
// the model lives.
void FetchAgentTone(kevda::TypeModel* agent_detail,
                    const std::string& agent_id,
                    std::function<void(UserTones::Tone)> done,
                    std::shared_ptr<base::CancellationToken> token);

}  // namespace tv::Agent
