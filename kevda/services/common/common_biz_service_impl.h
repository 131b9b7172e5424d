// The implementation of the common business service.
//
// Any thread: it keeps no state of its own and hands every call to the
// common configuration, which guards its values with its lock; the log
// controller, the device identity and the storage sign-in read the folders
// from their own threads. So it has no looper check.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kevda/services/common/common_biz_service.h"

namespace kevda {

class CommonBizServiceImpl
    : public CommonBizService,
      public std::enable_shared_from_this<CommonBizServiceImpl> {
 public:
  void OnInit() override;
  void OnUnInit() override;

  void InitCommonService() override;
  void UnInitCommonService() override;
  void SetDataString(std::string_view key, std::string_view value) override;
  std::string GetRootDataDir() override;
  std::string GetLogDir() override;
  std::string GetDatabaseDir() override;
  std::string GetCacheDir() override;
  std::string GetDataString(std::string_view key) override;
  std::string GetTempDir() override;
  void OnUserLogin(const char* user_json) override;
  void OnUserLogout() override;
  std::string GetPackageType() override;
  std::string GetBaseline() override;
  std::string GetAppFullVersion() override;
  std::string GetChannelId() override;
};

}  // namespace kevda
