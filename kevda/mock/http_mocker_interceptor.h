// The common base of the request mockers: one mocker serves one request. It
// sends the request, wrapped as JSON, to the mock backend's
// "/mock-tools-be/client-cgi", reads whether a mock rule was hit
// ("hit_mock_rule"), and either takes the backend's answer as the response or
// sends the request the backend returned to the real server. A backend that
// fails its first exchange is not asked again for that request: the request
// goes to the real server as prepared.
//
// Threads: the backend clients call the mocker on the IO looper; the owning
// request prepares, intercepts and cancels on its own looper. The client
// lists and the callback are guarded by one mutex, and the callback is never
// called once Cancel has returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/net/http_client.h"
#include "kevda/cgi/cgi_mocker.h"

namespace kevda::mock {

// The most body bytes a mock backend answer may have.
constexpr uint64_t kMockBackendMaxBody = 16ull << 20;

// The "headers" and "body" of a backend answer, as the mocker reads them.
struct BackendEnvelope {
  MockerHeaders headers;
  // The styled JSON text of "body", empty when that is the string "{}".
  std::string body;
};

// Reads a backend answer's body; empty when it is not a JSON object. Logs a
// body that is not JSON by its size only, never whole.
std::optional<BackendEnvelope> ReadBackendEnvelope(const uint8_t* data,
                                                   size_t size);

// The JSON text sent to the backend for `message`: its headers (a later one
// of a name replacing an earlier one) and its body parsed as JSON ("{}" as a
// string when it is empty or not JSON).
std::string BuildBackendJson(const MockerRequestData& message);

// The path of `url`; empty when it does not parse.
std::string GetUrlPath(const std::string& url);

class HttpMockerInterceptor
    : public base::net::HttpClient::Delegate,
      public std::enable_shared_from_this<HttpMockerInterceptor> {
 public:
  using Callback = ICgiMocker::Callback;

  HttpMockerInterceptor();
  ~HttpMockerInterceptor() override;
  HttpMockerInterceptor(const HttpMockerInterceptor&) = delete;
  HttpMockerInterceptor& operator=(const HttpMockerInterceptor&) = delete;

  MockerRequestData& PrepareRequest(
      const std::map<std::string, std::string>& headers,
      const std::string& body,
      const std::string& url,
      int32_t method);
  virtual void InterceptRequest(const MockerRequestData& data,
                                Callback callback);
  // Cancels and drops every client; the callback is not called afterwards.
  virtual void Cancel();
  virtual std::string GetRouter(const std::string& url) const;

  // Final: keeps the mocker alive through the call, hands the exchange to
  // HandleComplete, then retires the client on the next turn of the IO
  // looper (a client is never destroyed inside its own completion).
  void OnComplete(base::net::HttpClient* client,
                  base::net::HttpResponse* response) final;

  static std::string ToHttpMethod(int32_t method);

 protected:
  virtual void HandleComplete(base::net::HttpClient* client,
                              base::net::HttpResponse* response) = 0;
  virtual void InternalSend(const MockerRequestData& data) = 0;
  virtual void HandleResMockerResponse(base::net::HttpResponse* response) = 0;

  void InterceptSendJsonStr(const std::string& json,
                            const std::string& send_type);
  // The backend's answer to the first message of the request.
  void HandleReqMockerResponse(base::net::HttpResponse* response);
  // Drops the query of the stored URL when `data` came back changed.
  void RebuildUrl(const MockerRequestData& data);
  // Hands `reply` to the callback, once, unless cancelled.
  void Deliver(const MockerResponseData& reply);
  // The request goes to the real server as PrepareRequest prepared it, and
  // the backend is not asked again for it.
  void FallBackToServer();
  // Keeps `client` with the others (cancelled with them, retired after its
  // completion) and starts `request` on it; false when cancelled or refused.
  bool ExecuteOwned(std::unique_ptr<base::net::HttpClient> client,
                    std::unique_ptr<base::net::HttpRequest> request);
  bool cancelled() const;

  MockerRequestData request_data_;
  std::string url_;
  std::string host_;
  int32_t method_ = 1;
  std::string router_;
  std::string method_name_;
  std::string user_id_;
  std::string app_id_;
  std::string device_id_;
  std::string app_version_;
  std::string backend_base_;
  bool backend_secure_ = true;
  std::atomic<bool> mock_available_{true};
  std::atomic<int32_t> stage_{0};
  bool https_only_ = true;
  int64_t start_time_ns_ = 0;

 private:
  std::unique_ptr<base::net::HttpClient> TakeClient(
      base::net::HttpClient* client);
  // Marks the mocker cancelled and hands back every client it held.
  std::vector<std::unique_ptr<base::net::HttpClient>> StopAll();

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<base::net::HttpClient>> clients_;
  Callback callback_;
  bool cancelled_ = false;
  bool delivered_ = false;
  // This request's value of the session counter (its first message).
  int64_t session_number_ = 0;
};

}  // namespace kevda::mock
