// The mocker of one API request: up to three exchanges, in order. The
// request goes to the backend; unless the backend answered with a response
// mock, the request the backend returned (or, after a failed first exchange,
// the request as prepared) goes to the real server; the real server's
// response goes to the backend once more, whose answer is the response.
#include "kevda/mock/cgi_mocker_impl.h"

#include <chrono>
#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/mock/mock_switch.h"

namespace kevda::mock {

namespace {

using base::threading::LooperThread;

constexpr int64_t kServerTimeoutMs = 30000;

MockerResponseData FromResponse(base::net::HttpResponse* response,
                                const std::string& host) {
  MockerResponseData data;
  data.status_code = response->GetStatusCode();
  data.error_code = response->GetConnectErrorCode();
  data.host = host;
  data.ip = response->GetRemoteAddress();
  data.flag_1 = response->GetRedirectCount() > 0;
  data.flag_2 = response->GetStatistics().retries > 0;
  return data;
}

}  // namespace

MockerRequestData& CgiMocker::PrepareRequest(
    const std::map<std::string, std::string>& headers,
    const std::string& body,
    const std::string& url,
    int32_t method) {
  return HttpMockerInterceptor::PrepareRequest(headers, body, url, method);
}

void CgiMocker::InterceptRequest(const MockerRequestData& data,
                                 Callback callback) {
  HttpMockerInterceptor::InterceptRequest(data, std::move(callback));
}

void CgiMocker::Cancel() {
  HttpMockerInterceptor::Cancel();
}

void CgiMocker::HandleComplete(base::net::HttpClient* client,
                               base::net::HttpResponse* response) {
  (void)client;
  // The stage moves before the handling: a handling that starts the next
  // exchange must find it set when that exchange completes.
  switch (stage_.load()) {
    case 0:
      stage_ = 1;
      HandleReqMockerResponse(response);
      break;
    case 1:
      stage_ = 2;
      HandleSeverResponse(response);
      break;
    default:
      stage_ = 0;
      HandleResMockerResponse(response);
      break;
  }
}

void CgiMocker::InternalSend(const MockerRequestData& data) {
  RebuildUrl(data);
  auto request = base::net::CreateHttpRequest(
      url_, static_cast<base::net::HttpMethod>(method_), true);
  if (!request)
    return;
  for (const auto& [name, value] : data.headers)
    request->AddHeader(name, value);
  if (!data.body.empty())
    request->SetBody(data.body);
  request->SetConnectTimeout(kServerTimeoutMs);
  request->SetReadTimeout(kServerTimeoutMs);
  request->SetHttpsOnly(https_only_);
  // It carries the API request's headers, as the road's own request does.
  request->SetRedirectPolicy(base::net::RedirectPolicy::kNever);
  start_time_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count();
  const bool accepted = ExecuteOwned(
      base::net::CreateHttpClient(LooperThread::IOLooper(), this, nullptr),
      std::move(request));
  KLOG(6) << "[Mock] "
          << "cgi_mocker InternalRequest execute_report"
          << (accepted ? "1" : "0");
}

void CgiMocker::HandleSeverResponse(base::net::HttpResponse* response) {
  if (response->GetStatusCode() != 200) {
    KLOG(3) << "[Mock] "
            << "http status not ok, server response status = "
            << response->GetStatusCode();
  }
  server_response_ = FromResponse(response, host_);
  server_response_.headers = response->GetHeaders();
  server_response_.body = response->TakeBody();
  has_server_response_ = true;
  if (mock_available_.load()) {
    MockerRequestData message;
    message.headers = server_response_.headers;
    if (server_response_.body) {
      message.body.assign(server_response_.body->begin(),
                          server_response_.body->end());
    }
    message.send_type = "0";
    InterceptRequest(message, nullptr);
    return;
  }
  Deliver(server_response_);
}

void CgiMocker::HandleResMockerResponse(base::net::HttpResponse* response) {
  if (response->GetStatusCode() != 200) {
    KLOG(3) << "[Mock] "
            << "http status not ok, mocker response status = "
            << response->GetStatusCode();
    Deliver(server_response_);
    return;
  }
  MockerResponseData reply = FromResponse(response, host_);
  auto bytes = response->TakeBody();
  auto envelope =
      bytes ? ReadBackendEnvelope(bytes->data(), bytes->size()) : std::nullopt;
  if (!envelope) {
    // Without this the request would wait for its total time-out: the real
    // server's response stands, or, for a response mock, the real server is
    // asked.
    if (has_server_response_) {
      Deliver(server_response_);
    } else {
      FallBackToServer();
    }
    return;
  }
  reply.headers = std::move(envelope->headers);
  reply.body = std::make_shared<std::vector<uint8_t>>(envelope->body.begin(),
                                                      envelope->body.end());
  Deliver(reply);
}

std::shared_ptr<ICgiMocker> MakeCgiMocker() {
  if (!IsMockEnabled())
    return nullptr;
  return std::make_shared<CgiMocker>();
}

}  // namespace kevda::mock
