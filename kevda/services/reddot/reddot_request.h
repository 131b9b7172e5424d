// The three API requests of the red-dot service (pull the items of a list of
// paths, pull the sub items of one path, reset one path's dot) and the
// readers of the items their replies carry. Each object sends once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "kevda/cgi/http_request.h"
#include "kevda/services/reddot/reddot_biz_service.h"

namespace kevda {

inline constexpr char kReddotPullListPath[] = "api/msg/reddot/pull-list";
inline constexpr char kReddotPullSubPath[] =
    "api/msg/reddot/pull-sub-dynamic-items";
inline constexpr char kReddotResetPath[] = "api/msg/reddot/reset";

struct ReddotListResponseParam {
  std::vector<ReddotItem> items;  // empty unless success
  int32_t code = 0;               // HTTP status
  int64_t biz_code = 0;
  std::string message;
  bool success = false;
};

struct ReddotResetResponseParam {
  bool success = false;
  int32_t code = 0;
  int64_t biz_code = 0;
  std::string message;
};

// Fills only the fields whose member has the right JSON type; the others keep
// what they held. Always true.
bool ParseReddotItem(const base::json::JsonValue& object, ReddotItem& item);
// False, `items` untouched, unless `array` is an array; otherwise `items`
// becomes its object elements read as fresh items (others skipped).
bool ParseReddotItemList(const base::json::JsonValue& array,
                         std::vector<ReddotItem>& items);

class ReddotPullListRequest
    : public std::enable_shared_from_this<ReddotPullListRequest> {
 public:
  using Callback = std::function<void(int, const ReddotListResponseParam&)>;
  explicit ReddotPullListRequest(Callback callback)
      : callback_(std::move(callback)) {}
  virtual ~ReddotPullListRequest() = default;

  void Request(std::shared_ptr<cgi::HttpRequestScope> scope,
               const std::vector<std::string>& paths);
  static void HandleBizResponse(const cgi::HttpResponse& response,
                                const Callback& callback);

 private:
  Callback callback_;
};

class ReddotPullSubDynamicItemsRequest
    : public std::enable_shared_from_this<ReddotPullSubDynamicItemsRequest> {
 public:
  using Callback = std::function<void(int, const ReddotListResponseParam&)>;
  explicit ReddotPullSubDynamicItemsRequest(Callback callback)
      : callback_(std::move(callback)) {}
  virtual ~ReddotPullSubDynamicItemsRequest();

  void Request(std::shared_ptr<cgi::HttpRequestScope> scope,
               const std::string& path);
  static void HandleBizResponse(const cgi::HttpResponse& response,
                                const Callback& callback,
                                const std::string& path);

 private:
  Callback callback_;
};

class ReddotResetRequest
    : public std::enable_shared_from_this<ReddotResetRequest> {
 public:
  using Callback = std::function<void(int, const ReddotResetResponseParam&)>;
  explicit ReddotResetRequest(Callback callback)
      : callback_(std::move(callback)) {}
  virtual ~ReddotResetRequest() = default;

  void Request(std::shared_ptr<cgi::HttpRequestScope> scope,
               const std::string& path);
  static void HandleBizResponse(const cgi::HttpResponse& response,
                                const Callback& callback);

 private:
  Callback callback_;
};

}  // namespace kevda
