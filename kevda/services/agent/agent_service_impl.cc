/*
 * Forwards detail requests to a shared request manager and passes the account service's sign-out
 * on to the service's own listeners. OnInit subscribes to the account service and OnUnInit takes
 * the subscription back; sign-outs arrive in between. The listener set has no lock: the methods
 * that touch it check that they run on the main looper.
 */
#include "kevda/services/agent/agent_service_impl.h"

#include <cassert>
#include <utility>
#include <vector>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/threading/looper_checker.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/agent/user_agent_detail_cgi_manager.h"

namespace kevda {

void RegisterAgentServices() {
  RegisterService<AgentService, AgentServiceImpl>();
}

namespace {

// Lives on kevda's main looper.
const base::threading::LooperChecker kAgentServiceLooper("AgentService");

}  // namespace

AgentServiceImpl::AgentServiceImpl() {
  KLOG(6) << "[agent service] alloc, this = " << static_cast<void*>(this);
}

AgentServiceImpl::~AgentServiceImpl() {
  KLOG(6) << "[agent service] dealloc, this = " << static_cast<void*>(this);
}

void AgentServiceImpl::OnInit() {
  KLOG(6) << "[agent service] on init, this = " << static_cast<void*>(this);
  // Without an account service the agent service still starts, but no sign-out will reach it.
  if (AccountService* account = QueryAccountService())
    account->AddAccountListener(this);
}

void AgentServiceImpl::OnUnInit() {
  KLOG(6) << "[agent service] on uninit, this = " << static_cast<void*>(this);
  if (AccountService* account = QueryAccountService())
    account->RemoveAccountListener(this);
}

void AgentServiceImpl::AddListener(AgentServiceListener* listener) {
  CHECK_ON_LOOPER(kAgentServiceLooper, "AddListener");
  // Null is dropped here because OnLogout calls each entry without testing it.
  if (listener)
    listeners_.insert(listener);
}

void AgentServiceImpl::RemoveListener(AgentServiceListener* listener) {
  CHECK_ON_LOOPER(kAgentServiceLooper, "RemoveListener");
  // Erasing a listener that was never added, or was already removed, does nothing.
  listeners_.erase(listener);
}

void AgentServiceImpl::FetchUserAgentDetail(const std::string& agent_id,
                                            DetailCallback callback) {
  CHECK_ON_LOOPER(kAgentServiceLooper, "FetchUserAgentDetail");
  UserAgentDetailCgiManager::GetInstance()->FetchUserAgentDetail(
      agent_id, std::move(callback));
}

void AgentServiceImpl::OnLogout() {
  CHECK_ON_LOOPER(kAgentServiceLooper, "OnLogout");
  // A listener may remove itself or another (a type model released inside
  // its call): walk a copy and skip the ones removed meanwhile.
  const std::vector<AgentServiceListener*> snapshot(listeners_.begin(),
                                                    listeners_.end());
  for (AgentServiceListener* listener : snapshot) {
    // The pointer is looked up before it is used, since a removed listener may already be
    // destroyed. One added during the walk is not in the copy and waits for the next sign-out.
    if (listeners_.count(listener))
      listener->OnLogout();
  }
}

}  // namespace kevda
