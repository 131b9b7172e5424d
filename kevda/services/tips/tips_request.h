// The two API requests of the tips service: fetch the tips of a list of
// types, and close one type's tip. Each object sends once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kevda/cgi/http_request.h"
#include "kevda/services/tips/tips_biz_service.h"

namespace kevda {

inline constexpr char kTipsInfoPath[] = "api/v5/msg-service/get-tips";
inline constexpr char kTipsActionPath[] = "api/v5/msg-service/action-on-tips";

struct CGITipsInfoResult {
  bool success = false;  // HTTP status 200, whatever the body's code
  int32_t code = 0;      // HTTP status
  int32_t biz_code = 0;
  std::string message;
  std::vector<TipsInfo> tips_info_list;
};

struct CGITipsResetResult {
  bool success = false;
  int32_t code = 0;
  int32_t biz_code = 0;
  std::string message;
};

class TipsInfoRequest : public std::enable_shared_from_this<TipsInfoRequest> {
 public:
  using Callback = std::function<void(int32_t, const CGITipsInfoResult&)>;
  explicit TipsInfoRequest(Callback callback)
      : callback_(std::move(callback)) {}
  virtual ~TipsInfoRequest() = default;

  void Request(const std::shared_ptr<cgi::HttpRequestScope>& scope,
               const std::vector<std::string>& tips_types);
  // The reply reader: every element of an array of data becomes a shown
  // TipsInfo; anything else gives none.
  static void HandleBizResponse(const cgi::HttpResponse& response,
                                const Callback& callback);

 private:
  Callback callback_;
};

class TipsResetRequest : public std::enable_shared_from_this<TipsResetRequest> {
 public:
  using Callback = std::function<void(int32_t, const CGITipsResetResult&)>;
  explicit TipsResetRequest(Callback callback)
      : callback_(std::move(callback)) {}
  virtual ~TipsResetRequest() = default;

  void Request(const std::shared_ptr<cgi::HttpRequestScope>& scope,
               const std::string& tips_type);
  static void HandleBizResponse(const cgi::HttpResponse& response,
                                const Callback& callback);

 private:
  Callback callback_;
};

}  // namespace kevda
