// The two API requests of the operation banners: the banner list and the
// banner state report. Each object sends once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/variant/variant.h"
#include "kevda/cgi/http_request.h"

namespace kevda {

inline constexpr char kOperationNotificationListPath[] =
    "api/v5/msg_service/get_banner_message";
inline constexpr char kOperationNotificationReportPath[] =
    "api/v5/banner/activity_banner_mark";

// The full URL a banner list is fetched from. The path comes from a server
// push and the request carries the login token, so only an API path of the
// current environment is taken: a relative "api/..." path without "..",
// "//", "\\", "@", "?" or "#", or the same behind "https://<API host>/".
// Anything else (logged) gives the default list path.
std::string ResolveOperationNotificationUrl(const std::string& path);

struct OperationNotificationListResponseParam {
  base::variant::Variant msg_info_list;
  int32_t code = 0;
  int64_t biz_code = 0;
  std::string message;
  bool success = false;
};

struct OperationNotificationReportResponseParam {
  int32_t code = 0;
  int64_t biz_code = 0;
  std::string message;
  bool success = false;
};

class OperationNotificationRequest
    : public std::enable_shared_from_this<OperationNotificationRequest> {
 public:
  using Callback =
      std::function<void(int32_t status,
                         const OperationNotificationListResponseParam& result)>;

  explicit OperationNotificationRequest(Callback callback)
      : callback_(std::move(callback)) {}
  virtual ~OperationNotificationRequest() = default;

  void RequestWithParams(const std::shared_ptr<cgi::HttpRequestScope>& scope,
                         const std::string& path,
                         const base::variant::Variant& params);
  static void HandleBizResponse(const cgi::HttpResponse& response,
                                const Callback& callback);

 private:
  Callback callback_;
};

class OperationNotificationReportRequest
    : public std::enable_shared_from_this<OperationNotificationReportRequest> {
 public:
  using Callback = std::function<void(
      int32_t status,
      const OperationNotificationReportResponseParam& result)>;

  explicit OperationNotificationReportRequest(Callback callback)
      : callback_(std::move(callback)) {}
  virtual ~OperationNotificationReportRequest() = default;

  void PostReport(const std::shared_ptr<cgi::HttpRequestScope>& scope,
                  int32_t action,
                  std::vector<base::variant::Variant>&& task_ids,
                  std::vector<base::variant::Variant>&& banner_ids);
  static void HandleBizResponse(const cgi::HttpResponse& response,
                                const Callback& callback);

 private:
  Callback callback_;
};

}  // namespace kevda
