#include "kevda/kelvo/upload_log_kelvo_auth_provider.h"

#include <utility>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/util/domain/static_domains.h"
#include "kevda/util/net_settings.h"

namespace kevda::kelvo {

namespace {

constexpr char kTokenPath[] = "/web-service/tavelin/client-log/get-kelvo-token";

}  // namespace

std::string LogWebServiceOrigin() {
  // From the build's settings only: these requests carry the device id, the
  // user id and a signature, and nothing a page or a stored value says may
  // send them elsewhere.
  std::string origin = utils::GetNetSettings().update.web_service_origin;
  if (origin.empty())
    origin = utils::domain::GetWebBaseUrl();
  while (!origin.empty() && origin.back() == '/')
    origin.pop_back();
  if (origin.rfind("https://", 0) != 0 || origin.size() == 8) {
    KLOG(1) << "the log web service has no https origin; nothing is sent";
    return std::string();
  }
  return origin;
}

void ParseLogKelvoTokenAnswer(const std::string& body,
                              std::string* token,
                              std::string* address) {
  base::json::JsonValue answer;
  if (answer.ParseFromJson(body, body.size()) != 0)
    return;
  const base::json::JsonValue& data = answer["data"];
  if (data["ostrel_log_kelvo_token"].IsString())
    *token = data["ostrel_log_kelvo_token"].AsString();
  if (data["ostrel_log_kelvo_url"].IsString())
    *address = data["ostrel_log_kelvo_url"].AsString();
}

UploadLogKelvoAuthProviderImpl::UploadLogKelvoAuthProviderImpl(
    std::unique_ptr<KelvoAuthConfig> config)
    : KelvoAuthProviderBaseImpl(std::move(config)) {}

UploadLogKelvoAuthProviderImpl::~UploadLogKelvoAuthProviderImpl() {
  // The client calls back on the delegate's looper; none may start once the
  // provider is going.
  if (http_client_)
    http_client_->Cancel();
}

void UploadLogKelvoAuthProviderImpl::RequestAuth(KelvoAuthType auth_type) {
  std::shared_ptr<base::threading::Looper> looper = DelegateLooper();
  if (!looper) {
    KLOG(1) << "no delegate looper, auth request dropped";
    return;
  }
  std::weak_ptr<KelvoAuthProvider> weak = weak_from_this();
  looper->PostTask(FROM_HERE, [weak, auth_type] {
    if (auto self = weak.lock())
      static_cast<UploadLogKelvoAuthProviderImpl*>(self.get())
          ->StartAuthRequest(auth_type);
  });
}

std::string UploadLogKelvoAuthProviderImpl::HttpMethodFor(
    KelvoAuthType auth_type) {
  switch (auth_type) {
    case kAuthPutObject:
    case kAuthUploadPart:
      return "put";
    case kAuthInitiateMultipartUpload:
    case kAuthCompleteMultipartUpload:
      return "post";
    case kAuthAbortMultipartUpload:
      return "delete";
    default:
      return " ";
  }
}

void UploadLogKelvoAuthProviderImpl::StartAuthRequest(KelvoAuthType auth_type) {
  // One request at a time: a second ask before the answer gets none.
  int32_t idle = kAuthNone;
  if (!auth_type_.compare_exchange_strong(idle, auth_type))
    return;
  if (!http_client_)
    http_client_ = base::net::CreateHttpClient(DelegateLooper(), this, nullptr);
  std::unique_ptr<base::net::HttpRequest> request = MakeRequest(auth_type);
  if (!http_client_ || !request || !http_client_->Execute(std::move(request))) {
    // Nothing will answer: the uploader hears a failed credential request
    // now rather than waiting for ever.
    KLOG(3) << "get-kelvo-token request not sent";
    AuthResponse response;
    response.auth_type = auth_type;
    response.object_path = config_->file;
    response.code = -1;
    NotifyResult(response);
    auth_type_ = kAuthNone;
  }
}

std::unique_ptr<base::net::HttpRequest>
UploadLogKelvoAuthProviderImpl::MakeRequest(KelvoAuthType auth_type) {
  const std::string method = HttpMethodFor(auth_type);
  if (method == " ") {
    KLOG(1) << "Not support!";
  }
  const std::string origin = LogWebServiceOrigin();
  if (origin.empty())
    return nullptr;
  auto request = base::net::CreateHttpRequest(
      origin + kTokenPath, base::net::HttpMethod::kPost, true);
  if (!request)
    return nullptr;
  // The body names the account and the answer is a credential: an answer
  // that points elsewhere is a failure, not a place to send either.
  request->SetRedirectPolicy(base::net::RedirectPolicy::kNever);
  base::json::JsonValue body;
  body.SetJsonObject("auth_type", base::json::JsonValue("token"));
  body.SetJsonObject("httpmethod", base::json::JsonValue(method));
  body.SetJsonObject("file", base::json::JsonValue(config_->file));
  body.SetJsonObject("appid", base::json::JsonValue(config_->app_id));
  body.SetJsonObject("appuid", base::json::JsonValue(config_->app_uid));
  body.SetJsonObject("district", base::json::JsonValue("0"));
  body.SetJsonObject("crop_id", base::json::JsonValue(config_->crop_id));
  body.SetJsonObject("user_type", base::json::JsonValue(config_->user_type));
  request->SetBody(body.ToStyledString());
  request->AddHeader("Content-Type", "application/json");
  return request;
}

void UploadLogKelvoAuthProviderImpl::OnComplete(
    base::net::HttpClient* client,
    base::net::HttpResponse* response) {
  (void)client;
  // The delegate may let go of the provider while it hears the answer; the
  // provider, and with it its client, must outlive this call of the client.
  std::shared_ptr<KelvoAuthProvider> keep = shared_from_this();
  std::string token;
  std::string address;
  const int32_t status = response->GetStatusCode();
  if (status == 200) {
    std::string text;
    while (base::net::ByteBuffer piece = response->TakeBody())
      text.append(piece->begin(), piece->end());
    ParseLogKelvoTokenAnswer(text, &token, &address);
  }
  AuthResponse result;
  result.auth_type = static_cast<KelvoAuthType>(auth_type_.load());
  result.token = std::move(token);
  result.bucket_uri = std::move(address);
  result.object_path = config_->file;
  result.code = status;
  NotifyResult(result);
  auth_type_ = kAuthNone;
  if (std::shared_ptr<base::threading::Looper> looper = DelegateLooper())
    looper->PostTask(FROM_HERE, [keep = std::move(keep)] {});
}

}  // namespace kevda::kelvo
