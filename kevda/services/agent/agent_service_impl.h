// The implementation of the agent service.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "kevda/services/account/account_service.h"
#include "kevda/services/agent/agent_service.h"

namespace kevda {

// Serves callers as AgentService and is itself a listener of the account service, which is how it
// learns of a sign-out.
class AgentServiceImpl : public std::enable_shared_from_this<AgentServiceImpl>,
                         public AgentService,
                         public AccountListener {
 public:
  AgentServiceImpl();
  ~AgentServiceImpl() override;

  void OnInit() override;
  void OnUnInit() override;

  void AddListener(AgentServiceListener* listener) override;
  void RemoveListener(AgentServiceListener* listener) override;
  void FetchUserAgentDetail(const std::string& agent_id,
                            DetailCallback callback) override;

  void OnLogout() override;

 private:
  // Ordered by address, so listeners are not called in the order they were added; a second insert
  // changes nothing.
  std::set<AgentServiceListener*> listeners_;
};

}  // namespace kevda
