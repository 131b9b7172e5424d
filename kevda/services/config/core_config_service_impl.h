// The core configuration service's implementation. Lives on the main looper;
// requests go out through the API client's slot in the runtime hooks, and
// replies and account events are handled there. Not checked: the start-up
// makes the service and sends its first request (InitConfig) on the thread
// that starts the runtime, and OnResume comes on whatever thread reports the
// life cycle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/variant/variant.h"
#include "kevda/services/account/account_service.h"
#include "kevda/services/config/core_config_service.h"
#include "util/applifecycle/app_lifecycle.h"

namespace base {
class CancellationToken;
}  // namespace base

namespace base::json {
class JsonValue;
}  // namespace base::json

namespace kevda {

class CoreConfigServiceImpl : public CoreConfigService,
                              public util::applifecycle::IAppLifecycleListener,
                              public AccountListener {
 public:
  // Requests are spaced by at least this much per kind.
  static constexpr uint64_t kMinRequestIntervalMs = 60000;
  static constexpr char kRequestPath[] = "api/v3/config/appCoreConfig";

  CoreConfigServiceImpl();
  // `tick_clock`: milliseconds of a monotonic clock (tests drive their own).
  explicit CoreConfigServiceImpl(std::function<uint64_t()> tick_clock);
  ~CoreConfigServiceImpl() override;

  void OnInit() override;
  void OnUnInit() override;

  void StartRequest() override;
  void AddCoreConfigListener(const std::string& key,
                             CoreConfigListener* listener) override;
  void RemoveCoreConfigListener(const std::string& key,
                                CoreConfigListener* listener) override;
  std::string GetStringValue(const std::string& key,
                             const std::string& default_value) override;
  bool GetBooleanValue(const std::string& key, bool default_value) override;

  // Account events: a log-in fetches the authenticated configuration; a
  // log-out forgets every value without telling the listeners.
  void OnLoginSucceeded(const AccountInfo& info) override;
  void OnLogout() override;

  void OnResume(uint64_t frozen_ms) override;

  void OnPause() override {}

 private:
  friend class CoreConfigServiceTestPeer;
  bool ParseCoreConfigResponse(int32_t http_status,
                               int64_t code,
                               const base::json::JsonValue& data);
  void UpdateKeyValue(const base::json::JsonValue& data);
  void NotifyKey(const std::string& key);

  std::unordered_map<std::string, std::unordered_set<CoreConfigListener*>>
      listeners_;
  std::unordered_map<std::string, base::variant::Variant> values_;
  bool need_auth_ = false;
  // Tick times of the last request of each kind; empty: none since start or
  // logout, so the next one is not held back.
  std::optional<uint64_t> last_request_time_;
  std::optional<uint64_t> last_auth_request_time_;
  // The token of the last unauthenticated request, cancelled by a log-in.
  std::shared_ptr<base::CancellationToken> cancel_token_;
  std::function<uint64_t()> tick_clock_;
  std::weak_ptr<Service> account_service_;
};

}  // namespace kevda
