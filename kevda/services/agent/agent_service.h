// The agent service (business service 35): an agent's details from the
// server, and the sign-out passed on to its listeners. Keeps no agent data.
//
// Used on kevda's main looper. Listeners are not owned; a listener removes
// itself before it is destroyed.
#pragma once

#include <functional>
#include <string>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/agent/agent_info.h"

namespace kevda {

class AgentServiceListener {
 public:
  AgentServiceListener() = default;
  AgentServiceListener(const AgentServiceListener&) = default;
  AgentServiceListener& operator=(const AgentServiceListener&) = default;
  virtual void OnLogout() = 0;

 protected:
  // Listeners are never destroyed through this interface.
  ~AgentServiceListener() = default;
};

class AgentService : public BizService {
 public:
  using DetailCallback = std::function<void(const UserAgentDetailResponse&)>;

  AgentService() = default;
  AgentService(const AgentService&) = default;
  AgentService& operator=(const AgentService&) = default;
  ~AgentService() override = default;

  // Adding a listener twice keeps one entry.
  virtual void AddListener(AgentServiceListener* listener) = 0;
  virtual void RemoveListener(AgentServiceListener* listener) = 0;
  // Every call sends a request; `callback` runs once with its outcome.
  virtual void FetchUserAgentDetail(const std::string& agent_id,
                                    DetailCallback callback) = 0;
};

// Puts the agent service into the registry's factory table.
void RegisterAgentServices();

}  // namespace kevda
