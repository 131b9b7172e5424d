// The queues of one host: requests run at most the host's limit at a time
// (1 until the host answered with 200 after the last network change, then 5,
// or 15 while its replies come over HTTP/3), the rest wait in order, high
// priority first. The service hears when the host turns busy or idle, so that
// it can limit how many hosts run at once. Main looper (checked), except
// the network change notification.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/state_holder.h"
#include "base/threading/looper_checker.h"
#include "kevda/cgi/cgi_response_msg.h"
#include "kevda/framework/interfaces/network_config.h"
#include "util/networkinfo/network_info.h"

namespace kevda {

class CGIRequestImpl;

enum HostCGIClientState : int32_t {
  kIdle = 0,
  kRunning = 1,
};

class IHostCGIClientDelegate {
 public:
  virtual ~IHostCGIClientDelegate() = default;
  virtual void OnHostStateChanged(const std::string& host,
                                  const HostCGIClientState& state) = 0;
};

class IHostCGIClient {
 public:
  virtual ~IHostCGIClient() = default;
  virtual bool TryStart() = 0;
  virtual void SetDelegate(IHostCGIClientDelegate* delegate) = 0;
  virtual void RemoveDelegate(IHostCGIClientDelegate* delegate) = 0;
  virtual void Request(CGIRequestImpl* request) = 0;
  virtual void OnRequestComplete(CGIRequestImpl* request,
                                 const CGIResponseMsg& record) = 0;
  virtual CGIRequestImpl* FindRequest(const std::string& request_id) = 0;
  virtual bool Cancel(CGIRequestImpl* request) = 0;
  virtual void CancelAll() = 0;
  virtual void CancelWhenAccountChanged() = 0;
};

using HostCGIClintStateHolder = base::StateHolder<HostCGIClientState>;

class HostCGIClient : public IHostCGIClient,
                      public util::networkinfo::INetworkListener,
                      public OnConfigChangeListener {
 public:
  static constexpr uint32_t kDefaultLimit = 5;
  static constexpr uint32_t kQuicLimit = 15;

  explicit HostCGIClient(const std::string& host);
  ~HostCGIClient() override;

  bool TryStart() override;
  void SetDelegate(IHostCGIClientDelegate* delegate) override;
  void RemoveDelegate(IHostCGIClientDelegate* delegate) override;
  void Request(CGIRequestImpl* request) override;
  void OnRequestComplete(CGIRequestImpl* request,
                         const CGIResponseMsg& record) override;
  CGIRequestImpl* FindRequest(const std::string& request_id) override;
  bool Cancel(CGIRequestImpl* request) override;
  void CancelAll() override;
  void CancelWhenAccountChanged() override;

  // Any thread.
  void OnConnectivityChanged(util::networkinfo::INetworkInfo* info) override;
  void OnConfigChanged(const std::string& key) override;

  uint32_t CurrentLimit() const;
  size_t running_count() const { return running_queue_.size(); }
  size_t waiting_count() const { return waiting_queue_.size(); }
  bool IsRunning() const;
  const std::vector<CGIRequestImpl*>& waiting_queue() const {
    return waiting_queue_;
  }

 private:
  void ReadLimits();
  void Enqueue(CGIRequestImpl* request);
  bool StartWaitingRequests();
  void CheckIdle();
  void SetRunning();

  const std::string host_;
  uint32_t default_limit_ = kDefaultLimit;
  uint32_t quic_limit_ = kQuicLimit;
  std::vector<CGIRequestImpl*> running_queue_;
  std::vector<CGIRequestImpl*> waiting_queue_;
  // Cleared by network changes, which arrive on the network thread.
  std::atomic<bool> success_seen_{false};
  bool last_reply_http3_ = false;
  HostCGIClintStateHolder state_{kIdle};
  IHostCGIClientDelegate* delegate_ = nullptr;
  const base::threading::LooperChecker checker_{"HostCGIClient"};
};

// The configured value of `key`, kept to 32 bits and never above `cap`
// (compared unsigned, so a negative value gives the cap); `fallback` without
// the network configuration service.
uint32_t ReadCappedConfigInt(const std::string& key,
                             uint32_t fallback,
                             uint32_t cap);

}  // namespace kevda
