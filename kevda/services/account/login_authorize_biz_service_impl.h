#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "base/threading/looper_checker.h"
#include "kevda/cgi/http_request.h"
#include "kevda/services/account/login_authorize_biz_service.h"
#include "kevda/services/sse/sse_request.h"

namespace kevda {

// The parsed reply of "checkBindVelmo".
struct CheckBindVelmoResultInfo {
  bool success = true;
  int32_t status_code = 200;
  int32_t biz_code = 0;
  std::string msg;
  uint32_t bind_velmo_status = 0;
  uint32_t status = 0;
  bool is_corbelin_equal_velmo = false;
  uint32_t corbelin_link_status = 0;
};

// Reads a reply of "checkBindVelmo" (public for its fuzz target).
CheckBindVelmoResultInfo ParseCheckBindVelmoReply(
    const cgi::HttpResponse& reply);

// The requests of this API; keeps no state between them.
class LoginAuthorizeCGIManager
    : public std::enable_shared_from_this<LoginAuthorizeCGIManager> {
 public:
  using Callback = std::function<void(const CheckBindVelmoResultInfo*)>;

  // The process-wide instance, made on first use; ends with the runtime's
  // scope.
  static LoginAuthorizeCGIManager* GetInstance();

  void CheckBindVelmo(cgi::HttpRequestScope& scope,
                      int64_t scene,
                      Callback callback);
};

// Tells its listeners when the server refused the signed-in user's
// credentials, and asks whether the account is bound.
//
// Main looper only, apart from Intercept: the sign-in model calls it there
// and streams complete there; the entry points check it. Intercept hears
// API replies on whatever thread completed them and hands a copy of a
// refusal to the main looper.
class LoginAuthorizeBizServiceImpl
    : public std::enable_shared_from_this<LoginAuthorizeBizServiceImpl>,
      public LoginAuthorizeBizService,
      public cgi::HttpResponseInterceptor,
      public sse::SSEResponseInterceptor {
 public:
  LoginAuthorizeBizServiceImpl();
  ~LoginAuthorizeBizServiceImpl() override;

  void OnInit() override;
  void OnUnInit() override;

  void AddLoginAuthorizeBizListener(
      LoginAuthorizeBizListener* listener) override;
  void RemoveLoginAuthorizeBizListener(
      LoginAuthorizeBizListener* listener) override;
  void CheckBindVelmo(const CheckBindVelmoScene& scene,
                      CheckBindVelmoCallback callback) override;

  void Intercept(const cgi::HttpResponse& response) override;
  void OnComplete(const sse::SSERequest* request,
                  std::pair<int32_t, int32_t> codes) override;

 private:
  // What a refused request carried, copied so that it can travel to the
  // main looper.
  struct Refusal {
    int64_t status = 0;
    int64_t biz_code = 0;
    std::string message;
    bool need_auth = false;
    std::string url;
    std::string user_id;
    std::string token;
  };
  void LoginAuthorizeFail(const Refusal& refusal);

  std::set<LoginAuthorizeBizListener*> listeners_;
  std::shared_ptr<cgi::HttpRequestScope> request_scope_;
  const base::threading::LooperChecker checker_{"LoginAuthorizeBizService"};
};

}  // namespace kevda

namespace kevda {
void RegisterLoginAuthorizeServices();
}  // namespace kevda
