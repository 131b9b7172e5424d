// The request object behind every API request the request builder makes: it
// collects what the builder sets, owns one request of the API request
// service, sends it with itself as response delegate and turns the service's
// callbacks into one Response for its completion function. Main looper only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "kevda/cgi/cgi_request_impl.h"
#include "kevda/cgi/method.h"

namespace kevda::cgi {

struct Response;

class CGISignalRequestBase
    : public ICGIResponseDelegate,
      public std::enable_shared_from_this<CGISignalRequestBase> {
 public:
  using Completion = std::function<int64_t(const Response& response)>;

  // The longest request body logged whole.
  static constexpr uint32_t kMaxLogContent = 1024;

  CGISignalRequestBase();
  ~CGISignalRequestBase() override;

  void OnResponseHeader(CGIRequestImpl* request,
                        ICGIResponseHeader* header) override;
  int64_t OnResponse(CGIRequestImpl* request,
                     int32_t status,
                     const char* data,
                     int32_t length) override;
  void OnBadConnectionHint(const std::string& host,
                           const std::string& ip,
                           int32_t code,
                           int32_t detail_err) override;

  virtual void SetUrl(const std::string& url);
  virtual void SetMethod(Method method);
  virtual void AddParams(const char* key, const char* value);
  virtual void SetBody(const char* data, size_t length);
  virtual void SetBody(const char* text);
  virtual void AddHeader(const char* name, const char* value);
  virtual void SetTimeout(int64_t ms);
  virtual void SetHighPriority();
  virtual CGISignalRequestBase* Self() { return this; }
  virtual void SetCancelWhenAccountChanged(int32_t flag);
  virtual void OnResponseHeader(ICGIResponseHeader* header);
  virtual int64_t InvokeCallback(const Response& response);
  virtual void PrintRequestBody(const char* data, uint32_t length);

  // Replaces the completion function and sends; false when not sent.
  bool Request(Completion completion);
  bool DoRequest();
  // Withdraws the request: no callback reaches this object afterwards.
  void Cancel();
  int32_t GetRequestState() const;
  std::string GetUrl() const { return url_; }

 private:
  void LogSend() const;

  Completion completion_;
  std::unique_ptr<CGIRequestImpl> request_;
  std::map<std::string, std::string> params_;
  std::string url_;
  Method method_ = Method::kGet;
  int64_t timeout_ = 30000;
  std::string request_url_;
  std::string c_nonce_;
  std::string content_type_ = "application/json";
  std::string response_trace_id_;
  int32_t cancel_when_account_changed_ = 1;
};

}  // namespace kevda::cgi
