#include "kevda/services/data_collection/data_collection_biz_service_impl.h"

#include <optional>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/service_factory.h"
#include "util/system/system.h"

#define DC_LOG(level) KLOG(level) << "[data_collection] "

namespace kevda {

void RegisterDataCollectionServices() {
  RegisterService<DataCollectionBizService, DataCollectionBizServiceImpl>();
}

DataCollectionBizServiceImpl::~DataCollectionBizServiceImpl() {
  // A service released without UnInitDataCollector must not stay a
  // listener of anyone.
  if (util::system::SystemMessageWindow* window =
          util::system::GetSystemMessageWindow())
    window->RemoveObservers(this);
  util::applifecycle::RemoveAppLifecycleListener(this);
}

template <typename F>
void DataCollectionBizServiceImpl::OnMain(F task) {
  // The flags and the manager belong to the main looper, where the timer
  // runs; a notification from another thread travels there.
  std::shared_ptr<base::threading::Looper> main =
      base::threading::LooperThread::MainLooper();
  if (!main || main->IsCurrent()) {
    task();
    return;
  }
  std::weak_ptr<DataCollectionBizServiceImpl> weak = weak_from_this();
  main->PostTask(FROM_HERE, [weak, task = std::move(task)] {
    if (std::shared_ptr<DataCollectionBizServiceImpl> self = weak.lock())
      task();
  });
}

void DataCollectionBizServiceImpl::OnInit() {
  DC_LOG(6) << "OnInit";
}

void DataCollectionBizServiceImpl::OnUnInit() {
  DC_LOG(6) << "OnUnInit";
}

void DataCollectionBizServiceImpl::InitDataCollector() {
  OnMain([this] { StartCollecting(); });
}

void DataCollectionBizServiceImpl::UnInitDataCollector() {
  OnMain([this] { StopCollecting(); });
}

void DataCollectionBizServiceImpl::StartCollecting() {
  CHECK_ON_LOOPER(checker_, "StartCollecting");
  DC_LOG(6) << "InitDataCollector " << static_cast<const void*>(this);
  RegisterScreenLock();
  if (WindowStateBizService* windows = QueryWindowStateBizService()) {
    windows->AddListener(this);
    // A window focused before now would otherwise count only from the next
    // focus change.
    is_focus_ = !windows->GetFocusWindow().empty();
    DC_LOG(6) << "is_focus_ -> " << (is_focus_ ? "1" : "0");
  }
  if (AccountService* account = QueryAccountService()) {
    account->AddAccountListener(this);
    // Likewise for an account signed in before now.
    if (std::optional<AccountInfo> info = account->GetAccountInfo())
      SetLogin(*info);
  }
  util::applifecycle::AddAppLifecycleListener(this);
  UpdateWorkingState();
}

void DataCollectionBizServiceImpl::StopCollecting() {
  CHECK_ON_LOOPER(checker_, "StopCollecting");
  DC_LOG(6) << "UnInitDataCollector.";
  UnRegisterScreenLock();
  if (WindowStateBizService* windows = QueryWindowStateBizService())
    windows->RemoveListener(this);
  if (AccountService* account = QueryAccountService())
    account->RemoveAccountListener(this);
  util::applifecycle::RemoveAppLifecycleListener(this);
  app_duration_manager_.Stop();
}

void DataCollectionBizServiceImpl::RegisterScreenLock() {
  KLOG(6) << "RegisterScreenLock";
  util::system::SystemMessageWindow* window =
      util::system::GetSystemMessageWindow();
  if (!window)
    return;
  std::weak_ptr<DataCollectionBizServiceImpl> weak = weak_from_this();
  window->AddObserver(
      this, util::system::kScreenLocked, [weak](uint64_t, int64_t) {
        std::shared_ptr<DataCollectionBizServiceImpl> self = weak.lock();
        if (!self)
          return;
        KLOG(6) << "window sys locked.";
        self->is_lock_ = true;
        self->UpdateWorkingState();
      });
  window->AddObserver(
      this, util::system::kScreenUnlocked, [weak](uint64_t, int64_t) {
        std::shared_ptr<DataCollectionBizServiceImpl> self = weak.lock();
        if (!self)
          return;
        KLOG(6) << "window sys unlocked.";
        self->is_lock_ = false;
        self->UpdateWorkingState();
      });
}

void DataCollectionBizServiceImpl::UnRegisterScreenLock() {
  KLOG(6) << "UnRegisterScreenLock";
  if (util::system::SystemMessageWindow* window =
          util::system::GetSystemMessageWindow()) {
    window->RemoveObserver(this, util::system::kScreenLocked);
    window->RemoveObserver(this, util::system::kScreenUnlocked);
  }
}

void DataCollectionBizServiceImpl::SetLogin(const AccountInfo& info) {
  if (is_login_)
    return;
  is_login_ = true;
  DC_LOG(6) << "update login status to 1";
  app_duration_manager_.SetUid(info.user_id());
}

void DataCollectionBizServiceImpl::OnLoginSucceeded(const AccountInfo& info) {
  OnMain([this, info] {
    if (is_login_)
      return;
    SetLogin(info);
    UpdateWorkingState();
  });
}

void DataCollectionBizServiceImpl::OnLogout() {
  OnMain([this] {
    if (!is_login_)
      return;
    is_login_ = false;
    app_duration_manager_.SetUid("");
    UpdateWorkingState();
  });
}

void DataCollectionBizServiceImpl::OnFocusWindowUpdate(
    const std::string& focus_window) {
  CHECK_ON_LOOPER(checker_, "OnFocusWindowUpdate");
  is_focus_ = !focus_window.empty();
  DC_LOG(6) << "is_focus_ -> " << (is_focus_ ? "1" : "0");
  UpdateWorkingState();
}

void DataCollectionBizServiceImpl::OnResume(uint64_t /*frozen_ms*/) {
  OnMain([this] {
    DC_LOG(6) << "app resumed.";
    is_pause_ = false;
    UpdateWorkingState();
  });
}

void DataCollectionBizServiceImpl::OnPause() {
  OnMain([this] {
    DC_LOG(6) << "app paused.";
    is_pause_ = true;
    UpdateWorkingState();
  });
}

void DataCollectionBizServiceImpl::UpdateWorkingState() {
  CHECK_ON_LOOPER(checker_, "UpdateWorkingState");
  const bool working = is_login_ && is_focus_ && !is_lock_ && !is_pause_;
  if (working == app_duration_manager_.IsStarted())
    return;
  if (working)
    app_duration_manager_.Start();
  else
    app_duration_manager_.Stop();
}

}  // namespace kevda
