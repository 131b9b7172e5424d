#include "kevda/services/account/login_authorize_biz_service_impl.h"

#include <utility>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "base/net/url/url.h"
#include "base/singleton.h"
#include "base/threading/looper.h"
#include "kevda/cgi/make_cgi_http_request.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/account/account_service.h"
#include "kevda/util/domain/static_domains.h"
#include "kevda/util/scope_singleton_cell.h"

namespace kevda {

namespace {

constexpr char kCheckBindVelmoPath[] = "api/v5/accountLogic/checkBindVelmo";
constexpr int32_t kUnauthorized = 401;

base::ScopeSingletonContext g_manager_cell;

void ReleaseManager(void* cell) {
  delete TakeScopeSingleton<std::shared_ptr<LoginAuthorizeCGIManager>>(
      *static_cast<base::ScopeSingletonContext*>(cell));
}

std::shared_ptr<LoginAuthorizeCGIManager>* MakeManager() {
  return new std::shared_ptr<LoginAuthorizeCGIManager>(
      std::make_shared<LoginAuthorizeCGIManager>());
}

// The API host may carry a port ("host:port"); the request's address is
// compared in the same form.
bool IsApiHost(const base::net::URL& url, const std::string& api_host) {
  if (url.host().empty() || api_host.empty())
    return false;
  if (api_host.find(':') == std::string::npos)
    return url.host() == api_host;
  return url.host() + ":" + std::to_string(url.port()) == api_host;
}

}  // namespace

void RegisterLoginAuthorizeServices() {
  RegisterService<LoginAuthorizeBizService, LoginAuthorizeBizServiceImpl>();
}

CheckBindVelmoResultInfo ParseCheckBindVelmoReply(
    const cgi::HttpResponse& reply) {
  CheckBindVelmoResultInfo info;
  info.status_code = reply.status_code;
  if (reply.status_code != 200) {
    info.success = false;
    info.msg = "http error";
  } else {
    info.biz_code = static_cast<int32_t>(reply.code);
    info.msg = reply.message;
    info.success = info.biz_code == 0 || info.biz_code == 200;
  }
  KLOG(6) << "Login Cgi common parse response, trace_id: " << reply.trace_id
          << ", status_code: " << info.status_code
          << ", biz_code: " << info.biz_code << ", msg: " << info.msg;
  if (info.success && reply.data.IsObject()) {
    const base::json::JsonValue& data = reply.data;
    auto read_u32 = [&data](const char* key) {
      return data[key].IsInteger()
                 ? static_cast<uint32_t>(data[key].AsInteger())
                 : 0u;
    };
    info.status = read_u32("status");
    info.bind_velmo_status = read_u32("bind_velmo_status");
    info.corbelin_link_status = read_u32("corbelin_link_status");
    info.is_corbelin_equal_velmo =
        data["is_corbelin_equal_velmo"].IsBoolean() &&
        data["is_corbelin_equal_velmo"].AsBoolean();
  }
  return info;
}

LoginAuthorizeCGIManager* LoginAuthorizeCGIManager::GetInstance() {
  return ScopeSingletonOf<std::shared_ptr<LoginAuthorizeCGIManager>>(
             g_manager_cell, &ReleaseManager, &MakeManager)
      ->get();
}

void LoginAuthorizeCGIManager::CheckBindVelmo(cgi::HttpRequestScope& scope,
                                              int64_t scene,
                                              Callback callback) {
  base::json::JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("scene",
                     base::json::JsonValue(static_cast<long long>(scene)));
  const std::string url = MakeCgiCommonUrlPath(kCheckBindVelmoPath);
  scope.SendRequest(
      MakeCgiHttpRequest(url, body.ToStyledString()).Build(),
      [callback = std::move(callback)](const cgi::HttpResponse& reply) {
        if (!callback)
          return;
        const CheckBindVelmoResultInfo info = ParseCheckBindVelmoReply(reply);
        callback(&info);
      },
      nullptr);
}

LoginAuthorizeBizServiceImpl::LoginAuthorizeBizServiceImpl()
    : request_scope_(cgi::MakeHttpRequestScope()) {
  KLOG(6) << "construct";
  cgi::AddGlobalHttpResponseInterceptor(this);
  sse::AddGlobalSSEResponseInterceptor(this);
}

LoginAuthorizeBizServiceImpl::~LoginAuthorizeBizServiceImpl() {
  KLOG(6) << "destruct";
  cgi::RemoveGlobalHttpResponseInterceptor(this);
  sse::RemoveGlobalSSEResponseInterceptor(this);
}

void LoginAuthorizeBizServiceImpl::OnInit() {}

void LoginAuthorizeBizServiceImpl::OnUnInit() {
  CHECK_ON_LOOPER(checker_, "OnUnInit");
  // A runtime that shut down must not go on hearing of replies through a
  // service it no longer answers for, even while something still holds it.
  cgi::RemoveGlobalHttpResponseInterceptor(this);
  sse::RemoveGlobalSSEResponseInterceptor(this);
}

void LoginAuthorizeBizServiceImpl::AddLoginAuthorizeBizListener(
    LoginAuthorizeBizListener* listener) {
  CHECK_ON_LOOPER(checker_, "AddLoginAuthorizeBizListener");
  KLOG(6) << "AddLoginAuthorizeBizListener";
  listeners_.insert(listener);
}

void LoginAuthorizeBizServiceImpl::RemoveLoginAuthorizeBizListener(
    LoginAuthorizeBizListener* listener) {
  CHECK_ON_LOOPER(checker_, "RemoveLoginAuthorizeBizListener");
  KLOG(6) << "RemoveLoginAuthorizeBizListener";
  listeners_.erase(listener);
}

void LoginAuthorizeBizServiceImpl::CheckBindVelmo(
    const CheckBindVelmoScene& scene,
    CheckBindVelmoCallback callback) {
  CHECK_ON_LOOPER(checker_, "CheckBindVelmo");
  std::weak_ptr<LoginAuthorizeBizServiceImpl> weak = weak_from_this();
  LoginAuthorizeCGIManager::GetInstance()->CheckBindVelmo(
      *request_scope_, static_cast<int64_t>(scene),
      [weak,
       callback = std::move(callback)](const CheckBindVelmoResultInfo* info) {
        if (!weak.lock() || !info)
          return;
        CommonRequestResult result;
        if (info->status_code == 200) {
          result.code = info->biz_code;
          result.message = info->msg;
        } else {
          result.code = -2;
        }
        if (info->success) {
          base::variant::Variant data(base::variant::kVariantTypeMap);
          data["status"] = info->status;
          data["bind_velmo_status"] = info->bind_velmo_status;
          data["is_corbelin_equal_velmo"] = info->is_corbelin_equal_velmo;
          data["corbelin_link_status"] = info->corbelin_link_status;
          result.data = std::move(data);
        }
        if (callback)
          callback(info->success, result);
      });
}

void LoginAuthorizeBizServiceImpl::Intercept(
    const cgi::HttpResponse& response) {
  if (response.status_code != kUnauthorized)
    return;
  KLOG(6) << "response code is " << response.status_code;
  Refusal refusal;
  refusal.status = response.status_code;
  refusal.biz_code = response.code;
  refusal.message = response.message;
  if (const cgi::HttpRequest* request = response.GetRequest()) {
    refusal.need_auth = request->IsNeedAuth();
    refusal.url = request->GetUrl();
    refusal.user_id = request->GetUserId();
    refusal.token = request->GetToken();
  }
  // Listeners live on the main looper; a reply completed elsewhere travels
  // there as a copy.
  std::shared_ptr<base::threading::Looper> main =
      base::threading::LooperThread::MainLooper();
  if (!main || main->IsCurrent()) {
    LoginAuthorizeFail(refusal);
    return;
  }
  std::weak_ptr<LoginAuthorizeBizServiceImpl> weak = weak_from_this();
  main->PostTask(FROM_HERE, [weak, refusal = std::move(refusal)] {
    if (std::shared_ptr<LoginAuthorizeBizServiceImpl> self = weak.lock())
      self->LoginAuthorizeFail(refusal);
  });
}

void LoginAuthorizeBizServiceImpl::OnComplete(
    const sse::SSERequest* request,
    std::pair<int32_t, int32_t> codes) {
  CHECK_ON_LOOPER(checker_, "OnComplete");
  if (codes.first != kUnauthorized || !request)
    return;
  KLOG(6) << "response code is " << codes.first;
  Refusal refusal;
  refusal.status = codes.first;
  refusal.biz_code = codes.second;
  refusal.need_auth = request->IsNeedAuth();
  refusal.url = request->GetUrl();
  refusal.user_id = request->GetAuthHeaders().first;
  refusal.token = request->GetAuthHeaders().second;
  LoginAuthorizeFail(refusal);
}

void LoginAuthorizeBizServiceImpl::LoginAuthorizeFail(const Refusal& refusal) {
  CHECK_ON_LOOPER(checker_, "LoginAuthorizeFail");
  if (refusal.need_auth && refusal.token.empty()) {
    KLOG(6) << "is need auth info : 1 token is empty.";
    return;
  }
  if (refusal.need_auth && refusal.user_id.empty()) {
    KLOG(6) << "is need auth info : 1 user_id is empty.";
    return;
  }
  std::string user_id;
  std::string token;
  if (AccountService* account = QueryAccountService()) {
    if (std::optional<AccountInfo> info = account->GetAccountInfo()) {
      user_id = info->user_id();
      token = info->token();
    }
  }
  if (token.empty() || token != refusal.token) {
    KLOG(6) << "That is not same user, token is not same";
    return;
  }
  if (user_id.empty() || user_id != refusal.user_id) {
    KLOG(6) << "That is not same user, user_id is not same";
    return;
  }
  std::shared_ptr<base::net::URL> url = base::net::URL::From(refusal.url);
  if (!url || !IsApiHost(*url, utils::domain::GetApiHost()))
    return;
  KLOG(6) << "response url : " << refusal.url;
  for (LoginAuthorizeBizListener* listener : listeners_) {
    if (!listener)
      continue;
    // The token was only needed for the comparison above: it never leaves
    // the service, so no page event can carry it.
    listener->OnLoginAuthorizeFail(LoginAuthorizeErrorInfo(
        refusal.status, refusal.biz_code, refusal.message, url->path(),
        refusal.need_auth, refusal.user_id, std::string()));
  }
}

}  // namespace kevda
