// The implementation of the memory service.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/services/account/account_service.h"
#include "kevda/services/localization/localization_service.h"
#include "kevda/services/memory/memory_biz_service.h"
#include "kevda/services/memory/memory_cgi_manager.h"
#include "kevda/services/server_push/server_push_service.h"

namespace kevda {

// The directed push that carries the memory configuration.
inline constexpr uint32_t kMemoryConfigPushType = 14;

// code/message of a result from a reply: the body's when the HTTP status was
// 200, else -1 and "network error".
template <typename Result>
void FillMemoryResult(const MemoryBaseCgiResult& reply, Result& result) {
  if (reply.status_code == 200) {
    result.code = reply.biz_code;
    result.message = reply.message;
  } else {
    result.code = -1;
    result.message = "network error";
  }
}

// A memory configuration push's content: false/empty for what it lacks,
// the description taken from `cached`. Empty when the content is not JSON.
std::optional<GetMemoryConfigResult> ReadMemoryConfigPush(
    const std::string& content,
    const GetMemoryConfigResult& cached);

class MemoryBizServiceImpl
    : public std::enable_shared_from_this<MemoryBizServiceImpl>,
      public MemoryBizService,
      public server_push::RawDataPushDelegate,
      public LongConnectionStateListener,
      public AccountListener,
      public LocalizationChangeListener {
 public:
  MemoryBizServiceImpl();
  ~MemoryBizServiceImpl() override;

  void OnInit() override;
  void OnUnInit() override;

  void RegisterMemoryConfigChangeNotify(ConfigChangeNotify notify) override;
  void GetMemoryList(int page_size,
                     const std::string& last_update_id,
                     ListCallback callback) override;
  void DeleteMemory(int delete_op,
                    const std::vector<std::string>& memory_ids,
                    DeleteCallback callback) override;
  void SearchMemory(const std::string& keyword,
                    int page_size,
                    const std::string& last_update_id,
                    SearchCallback callback) override;
  void GetMemoryConfig(ConfigCallback callback) override;
  void UpdateMemoryConfig(bool enable, UpdateCallback callback) override;
  GetMemoryConfigResult GetMemoryConfigDirect() override;

  void OnPushResult(uint32_t type, const std::string& content) override;
  void OnLongConnectionStateChanged(int32_t new_state,
                                    int32_t last_state,
                                    int32_t error) override;
  void OnLoginSucceeded(const AccountInfo& info) override;
  void OnLogout() override;
  void OnLanguageChanged(const std::string& language_tag) override;

 private:
  // Posts `task` to the main looper (holding the service weakly) when called
  // off it; false when already there.
  bool MovedToMainLooper(std::function<void(MemoryBizServiceImpl&)> task);
  void NotifyMemoryConfigChange(const GetMemoryConfigResult& config,
                                bool force);
  void GetMemoryConfigFromCgi();
  void StopFollowingConnection();

  ConfigChangeNotify config_change_notify_;
  GetMemoryConfigResult memory_config_;
  bool following_connection_ = false;
};

}  // namespace kevda
