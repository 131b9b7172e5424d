#include "kevda/net/dns/http_dns_request.h"

#include <utility>

#include "base/log/log_writer.h"
#include "base/net/dns/local_ip_stack.h"
#include "base/net/url/url.h"
#include "kevda/net/dns/http_dns_ip_manager.h"
#include "kevda/net/dns/http_dns_settings.h"

namespace kevda::net {

namespace {

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

HttpDnsRequest::HttpDnsRequest(const std::string& host,
                               int port,
                               const std::string& client_ip)
    : HttpDnsRequest(host,
                     port,
                     client_ip,
                     HttpDnsIPManager::Instance()->GetBestIP()) {}

HttpDnsRequest::HttpDnsRequest(const std::string& host,
                               int port,
                               const std::string& client_ip,
                               const std::string& server)
    : host_(Lower(host)),
      port_(port),
      client_ip_(client_ip),
      server_(server),
      base_url_("http://" + server + "/d"),
      des_key_(GetHttpDnsSettings().des_key) {}

HttpDnsRequest::~HttpDnsRequest() {
  if (client_)
    client_->Cancel();
  client_.reset();
}

void HttpDnsRequest::Start(std::shared_ptr<base::threading::Looper> looper,
                           Callback callback,
                           uint64_t timeout_ms) {
  callback_ = std::move(callback);
  const int stack = base::net::GetLocalIPStack();
  KLOG(6) << "ip_stack = " << stack;
  const HttpDnsSettings settings = GetHttpDnsSettings();
  std::optional<std::string> url =
      server_.empty() ? std::nullopt
                      : BuildHttpDnsQueryUrl(server_, host_, client_ip_, stack,
                                             settings.account_id, des_key_);
  if (!url) {
    HttpDnsResult result;
    result.error_code = kHttpDnsLocalError;
    result.detail_error_code = kHttpDnsEncryptFailed;
    NotifyResponse(&result, looper);
    return;
  }
  // The query carries the host only encrypted; the line names it for
  // reading the log, as the answer's line does.
  KLOG(6) << "request url:" << *url << ", host = " << host_;
  auto request =
      base::net::CreateHttpRequest(*url, base::net::HttpMethod::kGet, true);
  if (request) {
    request->SetHttpsOnly(false);
    // Redirects stay within the server's origin and reach OnRedirects,
    // which follows none of them.
    request->SetRedirectPolicy(base::net::RedirectPolicy::kSameOrigin);
    // Anyone on the path can answer plain HTTP; a body beyond any real
    // answer fails the query like any other failure.
    request->SetMaxBodySize(kMaxHttpDnsBodyBytes);
    if (timeout_ms != 0) {
      request->SetConnectTimeout(timeout_ms);
      request->SetReadTimeout(timeout_ms);
    }
    client_ = base::net::CreateHttpClient(looper, this, nullptr);
  }
  if (!request || !client_ || !client_->Execute(std::move(request))) {
    KLOG(1) << "url[" << *url << "] execute failed!";
    HttpDnsResult result;
    result.error_code = kHttpDnsLocalError;
    result.detail_error_code = kHttpDnsStartFailed;
    NotifyResponse(&result, looper);
  }
}

void HttpDnsRequest::OnComplete(base::net::HttpClient* /*client*/,
                                base::net::HttpResponse* response) {
  HttpDnsResult result;
  const int32_t status = response->GetStatusCode();
  if (status == 200 || status == 206) {
    base::net::ByteBuffer bytes = response->TakeBody();
    const std::string body =
        bytes ? std::string(reinterpret_cast<const char*>(bytes->data()),
                            bytes->size())
              : std::string();
    const auto base = base::net::URL::From(base_url_);
    if (body.empty()) {
      KLOG(3) << "Ip not found, body is null!!, host = " << host_;
      result.error_code = kHttpDnsStatusError;
      result.detail_error_code = kHttpDnsEmptyBody;
    } else if (!base || base->host() != response->GetHost()) {
      KLOG(3) << "Host has changed by 302 redirect, host = "
              << response->GetHost();
      result.error_code = kHttpDnsRedirected;
      result.detail_error_code = kHttpDnsHostChanged;
    } else {
      ParseHttpDnsAnswer(body, des_key_, port_, host_, &result);
    }
  } else {
    const bool client_failure =
        status == -404 || status == -403 || status == -402 || status == -401;
    result.error_code =
        client_failure ? kHttpDnsClientError : kHttpDnsStatusError;
    result.detail_error_code = status;
  }
  NotifyResponse(&result, nullptr);
}

bool HttpDnsRequest::OnRedirects(base::net::HttpClient* /*client*/,
                                 base::net::HttpResponse* /*response*/) {
  KLOG(6) << "http dns can not be redirected";
  return false;
}

void HttpDnsRequest::NotifyResponse(
    HttpDnsResult* result,
    std::shared_ptr<base::threading::Looper> looper) {
  HttpDnsIPManager::Instance()->MarkIp(server_, result->detail_error_code == 0);
  if (!callback_)
    return;
  if (!looper) {
    callback_(result);
    return;
  }
  KLOG(6) << "NotifyResponse in looper.";
  std::weak_ptr<HttpDnsRequest> weak = weak_from_this();
  looper->PostTask(FROM_HERE, [weak, copy = *result]() mutable {
    if (auto self = weak.lock()) {
      if (self->callback_)
        self->callback_(&copy);
    }
  });
}

}  // namespace kevda::net
