// The login-authorization service (business service 6): tells its listeners
// when the server refuses the signed-in account's authorization, and asks
// the server whether the account is bound to the velmo messenger. The
// service itself is registered by its own subsystem; until it is,
// LoginAuthorizeBizServiceInstance answers null and callers answer their
// failure.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "base/variant/variant.h"
#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

// A reply refused with HTTP status 401 for the account signed in now.
struct LoginAuthorizeErrorInfo {
  LoginAuthorizeErrorInfo() = default;
  LoginAuthorizeErrorInfo(int64_t status_code,
                          int64_t biz_code,
                          std::string error_message,
                          std::string path,
                          bool is_need_auth_info,
                          std::string user_id,
                          std::string token)
      : status_code(status_code),
        biz_code(biz_code),
        error_message(std::move(error_message)),
        path(std::move(path)),
        is_need_auth_info(is_need_auth_info),
        user_id(std::move(user_id)),
        token(std::move(token)) {}

  // Always 401 here.
  int64_t status_code = 0;
  // The reply body's code, or a stream's connect error code.
  int64_t biz_code = 0;
  // The reply body's message; empty for a stream.
  std::string error_message;
  // The path of the refused request's address.
  std::string path;
  // The request was built as needing the login token.
  bool is_need_auth_info = false;
  std::string user_id;
  std::string token;
};

class LoginAuthorizeBizListener {
 public:
  virtual void OnLoginAuthorizeFail(const LoginAuthorizeErrorInfo& info) = 0;

 protected:
  ~LoginAuthorizeBizListener() = default;
};

class LoginAuthorizeBizService : public BizService {
 public:
  // Why the binding is checked: chosen by the pages and sent as its number.
  enum class CheckBindVelmoScene : uint32_t {};

  struct CommonRequestResult {
    int32_t code = 0;
    std::string message;
    base::variant::Variant data;
  };

  using CheckBindVelmoCallback =
      std::function<void(bool success, const CommonRequestResult& result)>;

  LoginAuthorizeBizService() = default;
  LoginAuthorizeBizService(const LoginAuthorizeBizService&) = default;
  LoginAuthorizeBizService& operator=(const LoginAuthorizeBizService&) =
      default;
  ~LoginAuthorizeBizService() override = default;

  virtual void AddLoginAuthorizeBizListener(
      LoginAuthorizeBizListener* listener) = 0;
  virtual void RemoveLoginAuthorizeBizListener(
      LoginAuthorizeBizListener* listener) = 0;
  // Calls `callback` once, on the thread that delivers the reply. On success
  // the result's data is {"status", "bind_velmo_status",
  // "is_corbelin_equal_velmo", "corbelin_link_status"}.
  virtual void CheckBindVelmo(const CheckBindVelmoScene& scene,
                              CheckBindVelmoCallback callback) = 0;
};

}  // namespace kevda
