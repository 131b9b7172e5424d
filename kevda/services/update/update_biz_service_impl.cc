#include "kevda/services/update/update_biz_service_impl.h"

#include <atomic>
#include <vector>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/network/network_config_service.h"
#include "kevda/services/update/update_core/update_helper/update_zkv_helper.h"
#include "kevda/services/update/update_impl.h"

namespace kevda {

namespace {

constexpr char kSwitchKey[] = "infra.upgrade.kevda_update_switch";

// The entry object ends with the base library's scope; null afterwards.
UPDATE_CORE::Update* Entry() {
  return UPDATE_CORE::Update::GetInstance();
}

}  // namespace

void RegisterUpdateBizServices() {
  RegisterService<UpdateBizService, UpdateBizServiceImpl>();
}

std::atomic<uint64_t>& UpdateBizServiceImpl::DelayCheckMs() {
  static std::atomic<uint64_t> delay_ms{5000};
  return delay_ms;
}

UpdateBizServiceImpl::~UpdateBizServiceImpl() {
  UnregisterNetworkConfigCallback();
  initialised_ = false;
  listeners_.clear();
}

bool UpdateBizServiceImpl::InitUpdate(
    const UPDATE_CORE::Update::UpdateConfig& config) {
  CHECK_ON_LOOPER(checker_, "InitUpdate");
  KLOG(6) << "[TVUD] init update";
  // The configuration names the address checked and the folders written and
  // removed under: anything but https and absolute folders is refused.
  if (!UPDATE_CORE::AcceptUpdateConfig(config))
    return false;
  if (UPDATE_CORE::Update* entry = Entry())
    entry->Init(config);
  if (initialised_) {
    KLOG(6) << "[TVUD] update has been init";
    return true;
  }
  RegisterNetworkConfigCallback();
  KLOG(6) << "[TVUD] start delay check";
  initialised_ = true;
  StartDelayCheck();
  return true;
}

bool UpdateBizServiceImpl::UninitUpdate() {
  CHECK_ON_LOOPER(checker_, "UninitUpdate");
  UnregisterNetworkConfigCallback();
  if (UPDATE_CORE::Update* entry = Entry())
    entry->Uninit();
  initialised_ = false;
  return true;
}

bool UpdateBizServiceImpl::CheckUpdate(
    UPDATE_CORE::Update::CheckUpdateFrom from) {
  CHECK_ON_LOOPER(checker_, "CheckUpdate");
  UPDATE_CORE::Update* entry = Entry();
  return entry && entry->StartCheckUpdate(from);
}

void UpdateBizServiceImpl::AddUpdateBizListener(IUpdateListener* listener) {
  CHECK_ON_LOOPER(checker_, "AddUpdateBizListener");
  if (listener)
    listeners_.insert(listener);
}

void UpdateBizServiceImpl::RemoveUpdateBizListener(IUpdateListener* listener) {
  CHECK_ON_LOOPER(checker_, "RemoveUpdateBizListener");
  KLOG(6) << "[TVUD] remove listener:" << static_cast<const void*>(listener);
  listeners_.erase(listener);
}

bool UpdateBizServiceImpl::GetUpdateAbility() {
  NetworkConfigService* config = QueryNetworkConfigService();
  return config && config->GetBool(kSwitchKey, true);
}

void UpdateBizServiceImpl::StartDelayCheck() {
  std::shared_ptr<base::threading::Looper> main =
      base::threading::LooperThread::MainLooper();
  if (!main)
    return;
  std::weak_ptr<UpdateBizServiceImpl> weak = weak_from_this();
  main->PostTask(
      FROM_HERE,
      [weak] {
        std::shared_ptr<UpdateBizServiceImpl> self = weak.lock();
        if (!self)
          return;
        self->NotifyKEVDAUpdateAbility(kSwitchKey);
        self->ProcessSwitch();
      },
      DelayCheckMs().load());
}

void UpdateBizServiceImpl::OnConfigChanged(const std::string& key) {
  CHECK_ON_LOOPER(checker_, "OnConfigChanged");
  if (key != kSwitchKey)
    return;
  const bool ability = GetUpdateAbility();
  if (switch_ && *switch_ == ability)
    return;
  switch_ = ability;
  KLOG(6) << "[TVUD] update_kevda_switch data:" << ability;
  NotifyKEVDAUpdateAbility(key);
  ProcessSwitch();
}

void UpdateBizServiceImpl::RegisterNetworkConfigCallback() {
  if (NetworkConfigService* config = QueryNetworkConfigService())
    config->AddConfigChangeListener(kSwitchKey, this);
}

void UpdateBizServiceImpl::UnregisterNetworkConfigCallback() {
  if (NetworkConfigService* config = QueryNetworkConfigService())
    config->RemoveConfigChangeListener(kSwitchKey, this);
}

void UpdateBizServiceImpl::NotifyKEVDAUpdateAbility(const std::string& key) {
  CHECK_ON_LOOPER(checker_, "NotifyKEVDAUpdateAbility");
  const bool ability = GetUpdateAbility();
  switch_ = ability;
  KLOG(6) << "[TVUD] notify kevda update ability" << ability;
  // A listener may remove itself while it is told.
  const std::vector<IUpdateListener*> copy(listeners_.begin(),
                                           listeners_.end());
  for (IUpdateListener* listener : copy) {
    if (listeners_.count(listener))
      listener->OnAbilityChange(key, ability ? 1 : 0);
  }
}

void UpdateBizServiceImpl::ProcessSwitch() {
  if (!switch_)
    return;
  KLOG(6) << "[TVUD] process switch" << *switch_;
  if (*switch_)
    CheckUpdate(UPDATE_CORE::Update::kCheckFromSwitch);
  else if (UPDATE_CORE::Update* entry = Entry())
    entry->StopUpdate();
}

}  // namespace kevda
