// The update business service's implementation (see update_biz_service.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/threading/looper_checker.h"
#include "kevda/framework/interfaces/network_config.h"
#include "kevda/services/update/update_biz_service.h"

namespace kevda {

void RegisterUpdateBizServices();

// Main looper only: the update model calls it there, and the configuration
// and the delayed first check answer there; the entry points check it.
// GetUpdateAbility only reads the configuration and serves any thread.
class UpdateBizServiceImpl
    : public UpdateBizService,
      public OnConfigChangeListener,
      public std::enable_shared_from_this<UpdateBizServiceImpl> {
 public:
  UpdateBizServiceImpl() = default;
  ~UpdateBizServiceImpl() override;

  void OnInit() override {}
  void OnUnInit() override {}

  bool InitUpdate(const UPDATE_CORE::Update::UpdateConfig& config) override;
  bool UninitUpdate() override;
  bool CheckUpdate(UPDATE_CORE::Update::CheckUpdateFrom from) override;
  void AddUpdateBizListener(IUpdateListener* listener) override;
  void RemoveUpdateBizListener(IUpdateListener* listener) override;
  bool GetUpdateAbility() override;
  void StartDelayCheck() override;

  void OnConfigChanged(const std::string& key) override;

 private:
  friend class UpdateBizServiceTestPeer;
  // The delay between the first InitUpdate and the first ability
  // notification: 5000 ms.
  static std::atomic<uint64_t>& DelayCheckMs();

  void RegisterNetworkConfigCallback();
  void UnregisterNetworkConfigCallback();
  void NotifyKEVDAUpdateAbility(const std::string& key);
  void ProcessSwitch();

  bool initialised_ = false;
  std::set<IUpdateListener*> listeners_;
  std::optional<bool> switch_;
  const base::threading::LooperChecker checker_{"UpdateBizService"};
};

}  // namespace kevda
