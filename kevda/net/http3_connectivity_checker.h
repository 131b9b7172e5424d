// Runs one probe request over HTTP/3 to the address the connection strategy
// names and tells the strategy, on the main looper, whether it answered with
// HTTP status 200. A probe over TCP would say nothing about QUIC, so the
// request goes HTTP/3-direct.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/net/http_client.h"

namespace kevda::net {

// The probe's HTTP status (-404 when it could not start) and the response's
// error value (0 when it could not start).
struct Http3CheckResult {
  int32_t status = 0;
  int32_t conn = 0;
};

class Http3ConnectivityChecker
    : public std::enable_shared_from_this<Http3ConnectivityChecker>,
      public base::net::HttpClient::Delegate {
 public:
  class Delegate {
   public:
    virtual void OnCheckComplete(bool success,
                                 const Http3CheckResult& result) = 0;

   protected:
    ~Delegate() = default;
  };

  static std::shared_ptr<Http3ConnectivityChecker> Create();

  Http3ConnectivityChecker();
  ~Http3ConnectivityChecker() override;

  // Null is ignored; RemoveDelegate of another delegate is logged and
  // ignored. Any thread: once RemoveDelegate has returned, the delegate is
  // not being called and will not be, so its owner may destroy it.
  void SetDelegate(Delegate* delegate);
  void RemoveDelegate(Delegate* delegate);
  // Starts a probe; one already running is dropped.
  void Check(const std::string& url);
  // Stops the probe and drops a result that was not delivered yet.
  void Cancel();

  // base::net::HttpClient::Delegate, on the client's looper.
  void OnComplete(base::net::HttpClient* client,
                  base::net::HttpResponse* response) override;
  void OnBadConnectionHint(const std::string& host,
                           const std::string& ip,
                           int32_t code,
                           int32_t detail_err_code) override;

 private:
  void NotifyCheckComplete(base::net::HttpClient* client,
                           const Http3CheckResult& result);
  void PostRefusal(base::net::HttpClient* client);
  void ReleaseClient();

  // Guards http_client_: the completion task and Check may meet a probe's
  // OnComplete on the client's looper.
  std::mutex client_mutex_;
  std::shared_ptr<base::net::HttpClient> http_client_;
  // Held while the delegate is called, so that RemoveDelegate waits for a
  // call in progress; recursive so that the delegate may remove itself.
  std::recursive_mutex delegate_mutex_;
  Delegate* delegate_ = nullptr;
  // Written on the client's looper, read and cleared on the main looper.
  std::atomic<uint64_t> complete_task_id_{0};
};

}  // namespace kevda::net
