// One API request behind the request builder (see cgi_service_impl.h), from
// its creation by the service to its end: queued by its host's client,
// executed through the base HTTP client (callbacks on the IO looper, turned
// into messages for the service's handler), or answered by the mock layer;
// its own failures (not executed, account changed, total time-out) reach the
// delegate as -400, -500 and -600 on the main looper. The base request is
// made in Start, the one place the rules of every API request are set.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/net/http_client.h"
#include "kevda/cgi/cgi_response_msg.h"
#include "kevda/cgi/method.h"
#include "kevda/cgi/request_state.h"

namespace base::threading {
class MessageHandler;
class Timer;
}  // namespace base::threading

namespace kevda::mock {
class ICgiMocker;
struct MockerResponseData;
}  // namespace kevda::mock

namespace kevda {

namespace cgi {
// MD5 text of a random text, "1" and the device id.
std::string MakeRequestNonce();
}  // namespace cgi

class CGIRequestImpl;

// The status line and header fields of a reply, as received.
class ICGIResponseHeader {
 public:
  virtual int32_t GetStatusCode() const = 0;
  // The value of the first field called `name`, compared without case;
  // empty when there is none.
  virtual const std::string& GetHeader(const std::string& name) const = 0;
  virtual ~ICGIResponseHeader() = default;
};

// Told of the results of one request, on the main looper (the request
// builder's CGISignalRequestBase).
class ICGIResponseDelegate {
 public:
  virtual void OnResponseHeader(CGIRequestImpl* request,
                                ICGIResponseHeader* header) {
    (void)request, (void)header;
  }
  // `status`: the HTTP status, a negative network failure, or -400 (not
  // executed), -500 (dropped at an account change), -600 (total time-out).
  // The result goes into the request's quality report.
  virtual int64_t OnResponse(CGIRequestImpl* request,
                             int32_t status,
                             const char* data,
                             int32_t length) = 0;
  virtual void OnBadConnectionHint(const std::string& host,
                                   const std::string& ip,
                                   int32_t code,
                                   int32_t detail_err) {
    (void)host, (void)ip, (void)code, (void)detail_err;
  }
  virtual ~ICGIResponseDelegate() = default;
};

// One API request. Main looper only; destroying it withdraws it from its
// queue and drops its network request.
class CGIRequestImpl : public base::net::HttpClient::Delegate {
 public:
  static constexpr uint64_t kDefaultTimeoutMs = 30000;
  static constexpr uint64_t kDefaultTotalTimeoutMs = 180000;
  static constexpr uint64_t kMinTimeoutMs = 1000;

  // Custom failures and the notification types that carry them.
  enum : int32_t {
    kNotExecutedCode = -400,
    kAccountChangedCode = -500,
    kTotalTimeoutCode = -600,
  };
  enum : int32_t {
    kNotifyNotExecuted = 0,
    kNotifyAccountChanged = 1,
    kNotifyTotalTimeout = 2,
  };

  CGIRequestImpl(std::weak_ptr<base::threading::MessageHandler> handler,
                 std::shared_ptr<mock::ICgiMocker> mocker);
  ~CGIRequestImpl() override;

  CGIRequestImpl* SetUrl(const char* url);
  CGIRequestImpl* SetUserData(void* data);
  CGIRequestImpl* SetMethod(cgi::Method method);
  CGIRequestImpl* AddHeader(const char* name, const char* value);
  CGIRequestImpl* SetBody(const char* data, size_t length);
  CGIRequestImpl* SetTimeout(uint64_t ms);
  CGIRequestImpl* SetTotalTimeout(uint64_t ms);
  CGIRequestImpl* SetHighPriority();
  bool Cancel();
  void* GetUserData() { return user_data_; }
  const char* GetUrl() { return url_.c_str(); }
  const char* GetBody() { return body_.c_str(); }
  cgi::Method GetMethod() { return method_; }
  void SetRequestId(const std::string& request_id);
  std::string GetRequestId() { return request_id_; }
  void SetCancelWhenAccountChanged(int32_t flag);
  bool GetCancelWhenAccountChanged();
  int32_t GetState() { return state_; }

  // For the service and the host clients, main looper.
  void SetAdmission(ICGIResponseDelegate* delegate);
  ICGIResponseDelegate* GetDelegate() const { return delegate_; }
  void SetState(int32_t state) { state_ = state; }
  void SetWaitingQueueLength(uint64_t length) {
    waiting_queue_length_ = length;
  }
  bool IsHighPriority() const { return high_priority_; }
  const std::string& host() const { return host_; }
  const std::string& trace_id() const { return trace_id_; }
  uint64_t timeout_ms() const { return timeout_ms_; }
  uint64_t total_timeout_ms() const { return total_timeout_ms_; }
  bool holds_mocker() const { return static_cast<bool>(mocker_); }
  uint64_t waiting_queue_length() const { return waiting_queue_length_; }
  void Start();
  void StartTotalTimeoutTimer();
  // Drops the network request (and the mock layer's pending answer).
  void Release();
  void NotifyCancelledByAccountChange();
  void NotifyCustomError(int32_t type, int32_t code, bool skip_service_cancel);

  // base::net::HttpClient::Delegate, IO looper.
  void OnResponseHeaders(base::net::HttpClient* client,
                         base::net::HttpResponse* response) override;
  void OnResponse(base::net::HttpClient* client,
                  base::net::HttpResponse* response) override;
  void OnComplete(base::net::HttpClient* client,
                  base::net::HttpResponse* response) override;
  void OnBadConnectionHint(const std::string& host,
                           const std::string& ip,
                           int32_t code,
                           int32_t detail_err) override;
  bool OnRedirects(base::net::HttpClient* client,
                   base::net::HttpResponse* response) override;

 private:
  using Clock = std::chrono::steady_clock;

  // The start's two progress lines.
  void LogStart() const;
  void RunCustomError(int32_t type, int32_t code, bool skip_service_cancel);
  void ReportCustomError(int32_t code);
  void CancelNotification(int32_t type);
  void StopTotalTimeout();
  void ReleaseClient();
  void DeliverMockResponse(const mock::MockerResponseData& reply);
  std::string LocationText() const;

  std::string url_;
  std::string host_;
  const std::string trace_id_;
  void* user_data_ = nullptr;
  std::string body_;
  cgi::Method method_ = cgi::Method::kGet;
  // In the order first added; one entry per name, compared without case.
  std::vector<std::pair<std::string, std::string>> headers_;
  ICGIResponseDelegate* delegate_ = nullptr;
  std::unique_ptr<base::net::HttpClient> client_;
  const std::weak_ptr<base::threading::MessageHandler> handler_;
  uint64_t timeout_ms_ = kDefaultTimeoutMs;
  uint64_t total_timeout_ms_ = kDefaultTotalTimeoutMs;
  Clock::time_point execute_start_;
  // Filled on the IO looper while the client runs.
  std::shared_ptr<std::vector<uint8_t>> body_buffer_;
  bool high_priority_ = false;
  Clock::time_point admitted_at_;
  std::shared_ptr<mock::ICgiMocker> mocker_;
  uint64_t waiting_queue_length_ = 0;
  std::string request_id_;
  int32_t cancel_when_account_changed_ = 1;
  int32_t state_ = kCGIRequestCreated;
  // Posted custom-error tasks by notification type; posted and withdrawn
  // from the main looper and (the total time-out's) from the IO looper.
  std::mutex notifications_mutex_;
  std::unordered_map<int32_t, uint64_t> notifications_;
  // Created and destroyed on the main looper only; the IO looper only stops
  // it.
  std::shared_ptr<base::threading::Timer> total_timer_;
};

}  // namespace kevda
