// The service behind the request builder (http_request.h): every API request
// of the library is created here, queued per host, executed on the IO looper
// and answered to its response delegate on the main looper. Nothing outside
// kevda/cgi uses it directly; services build their requests with
// HttpRequestBuilder and send them with HttpRequestScope.
//
// Its queues live on kevda's main looper: requests are admitted, answered
// (through the handler bound to that looper) and scheduled there. The entry
// points are not checked yet: the service is made, and registers with the
// network configuration, on the thread of its first lookup, and a request
// withdraws itself (CancelRequest) from its destructor wherever its owner
// lets it go.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "kevda/cgi/cgi_request_impl.h"
#include "kevda/cgi/cgi_response_msg.h"
#include "kevda/cgi/host_cgi_client.h"
#include "kevda/framework/interfaces/network_config.h"
#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace base::threading {
class Message;
class MessageHandler;
}  // namespace base::threading

namespace kevda {

// The registry's key of the service (core service 1, as the id table names
// it). It offers nothing of its own: the service is reached through
// GetCGIServiceImpl, by the request builder only.
class ICGIService : public CoreService {};

class CGIServiceImpl : public ICGIService,
                       public OnConfigChangeListener,
                       public IHostCGIClientDelegate,
                       public std::enable_shared_from_this<CGIServiceImpl> {
 public:
  static constexpr uint32_t kMaxConcurrentHost = 3;

  CGIServiceImpl();
  ~CGIServiceImpl() override;

  void OnInit() override;
  void OnUnInit() override;
  // Admits the request into its host's queue; the delegate is not owned and
  // must outlive the request or cancel it. False once the service is shut
  // down.
  bool Request(CGIRequestImpl* request, ICGIResponseDelegate* delegate);
  void ResetHostClients();
  // Fails the requests marked to be cancelled when the account changes.
  void CancelWhenAccountChanged();
  void OnConfigChanged(const std::string& key) override;
  void OnHostStateChanged(const std::string& host,
                          const HostCGIClientState& state) override;

  std::unique_ptr<CGIRequestImpl> CreateRequest();
  // Withdraws the request from its host's queues; false when they do not
  // hold it.
  bool CancelRequest(CGIRequestImpl* request);
  std::shared_ptr<base::threading::MessageHandler> GetHandler();
  std::shared_ptr<HostCGIClient> GetHostClient(const std::string& host);

  // True from OnUnInit on: nothing reaches a delegate any more.
  bool uninitialised() const { return uninitialised_; }

  // For tests.
  uint32_t max_concurrent_host() const { return max_concurrent_host_; }
  const std::set<std::string>& running_hosts() const { return running_hosts_; }

 private:
  friend class CGIServiceTestPeer;
  // No account's 401 replies are remembered (each test starts from none).
  static void Forget401Account();
  void HandleMessage(const base::threading::Message& message);
  void DispatchResponseMsg(const CGIResponseMsg& record);
  void DispatchBadConnectionHint(const CGIBadConnectionHintMsg& hint);
  void DispatchResponseHeader(const CGIResponseHeaderMsg& header);
  void ReportRequestQuality(const std::string& url,
                            const CGIResponseMsg& record,
                            int64_t result);
  void ScheduleIdleHosts();
  std::string MakeRequestId();

  uint32_t max_concurrent_host_ = kMaxConcurrentHost;
  std::set<std::string> running_hosts_;
  std::unordered_map<std::string, std::shared_ptr<HostCGIClient>> hosts_;
  std::shared_ptr<base::threading::MessageHandler> handler_;
  const std::string request_id_prefix_;
  uint32_t request_counter_ = 0;
  bool cancel_last_account_request_ = true;
  // Set by OnUnInit: replies and new requests are dropped from then on.
  bool uninitialised_ = false;
};

// The header of a reply as the delegate sees it.
class CGIResponseHeaderImpl : public ICGIResponseHeader {
 public:
  CGIResponseHeaderImpl(int32_t status_code,
                        std::vector<std::pair<std::string, std::string>> list)
      : status_code_(status_code), headers_(std::move(list)) {}
  int32_t GetStatusCode() const override { return status_code_; }
  const std::string& GetHeader(const std::string& name) const override;

 private:
  int32_t status_code_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

// The API path the quality report names: the part of `url` after
// `response_host` and before "?", without a trailing "/<UUID>".
std::string ReportApiPath(const std::string& url,
                          const std::string& response_host);

// The service while the runtime has it; null otherwise. Main looper.
CGIServiceImpl* GetCGIServiceImpl();

// A new request of the service; null when the service does not exist.
// Main looper.
std::unique_ptr<CGIRequestImpl> CreateRequest();

// Puts the service into the registry and lets the account service cancel
// requests at log-out.
void RegisterCGIServices();

}  // namespace kevda
