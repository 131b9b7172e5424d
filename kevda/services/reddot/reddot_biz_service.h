// Business service 10: the red dots (unread markers) the server keeps per
// path of the user interface. Keeps the listened paths and the last known
// item of every path in memory, pulls items (and their sub items, level by
// level), resets a path's dot on the server, and pulls again on red-dot
// pushes (directed push type 2).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

struct ReddotItem {
  std::string content;
  bool is_show = false;
  uint64_t num = 0;
  std::string path;
  uint64_t path_id = 0;
  int32_t type = 0;
  int32_t has_next_level = 0;
};

// The kinds of a path handed to InitReddot, ListenReddotPath and
// GetReddotInfo.
inline constexpr int32_t kReddotPathDefault = 1;
inline constexpr int32_t kReddotPathHasSub = 2;

// The request kinds of OnUpdateError.
inline constexpr int32_t kReddotRequestPullList = 0;
inline constexpr int32_t kReddotRequestPullSub = 1;
inline constexpr int32_t kReddotRequestReset = 2;

class ReddotBizListener {
 public:
  virtual void OnUpdateReddotInfos(
      const std::map<std::string, ReddotItem>& infos) = 0;
  virtual void OnUpdateError(const std::vector<std::string>& paths,
                             int32_t error_code,
                             const std::string& error_msg,
                             int32_t biz_type,
                             int64_t biz_code) = 0;
  virtual void OnResetResponse(int32_t error_code,
                               const std::string& error_msg,
                               const std::string& path,
                               int64_t biz_code) = 0;
  virtual void OnSignalStateConnected() = 0;

 protected:
  ~ReddotBizListener() = default;
};

class ReddotBizService : public BizService {
 public:
  ~ReddotBizService() override = default;

  // All on the main looper. The maps are path -> kind.
  virtual void InitReddot(const std::map<std::string, int32_t>& paths) = 0;
  virtual void ListenReddotPath(const std::map<std::string, int32_t>& paths,
                                int32_t listen_notify_type) = 0;
  virtual void ResetReddotPath(const std::string& path) = 0;
  // Not owned; held once; a null one is ignored.
  virtual void AddReddotBizListener(ReddotBizListener* listener) = 0;
  virtual void RemoveReddotBizListener(ReddotBizListener* listener) = 0;
  virtual void CleanReddotCache() = 0;
  virtual void GetReddotInfo(const std::map<std::string, int32_t>& paths) = 0;
  // Whether the long connection is in its connected state.
  virtual bool IsSignalStateConnected() = 0;
};

// Registers service 10.
void RegisterReddotServices();

}  // namespace kevda
