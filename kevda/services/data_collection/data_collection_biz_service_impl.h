#pragma once

#include <memory>
#include <string>

#include "base/threading/looper_checker.h"
#include "kevda/services/account/account_service.h"
#include "kevda/services/data_collection/app_duration_manager.h"
#include "kevda/services/data_collection/data_collection_biz_service.h"
#include "kevda/services/window_state/window_state_biz_service.h"
#include "util/applifecycle/app_lifecycle.h"

namespace kevda {

// Counts the time the signed-in user works with the application: focused,
// screen unlocked, not paused.
//
// Lives on kevda's main looper. The flags and the duration manager are
// touched there only, where the focus, the screen lock and the timer report;
// those paths check it. The start, the stop, the account and the
// application's life cycle may call from any thread: they hand their work
// to the main looper.
class DataCollectionBizServiceImpl
    : public std::enable_shared_from_this<DataCollectionBizServiceImpl>,
      public DataCollectionBizService,
      public AccountListener,
      public WindowStateBizServiceListener,
      public util::applifecycle::IAppLifecycleListener {
 public:
  DataCollectionBizServiceImpl() = default;
  ~DataCollectionBizServiceImpl() override;

  void OnInit() override;
  void OnUnInit() override;
  void InitDataCollector() override;
  void UnInitDataCollector() override;

  // AccountListener
  void OnLoginSucceeded(const AccountInfo& info) override;
  void OnLogout() override;
  // WindowStateBizServiceListener
  void OnFocusWindowUpdate(const std::string& focus_window) override;
  // IAppLifecycleListener
  void OnResume(uint64_t frozen_ms) override;
  void OnPause() override;

 private:
  friend class DataCollectionBizServiceTestPeer;
  // InitDataCollector and UnInitDataCollector on the main looper.
  void StartCollecting();
  void StopCollecting();
  void UpdateWorkingState();
  void RegisterScreenLock();
  void UnRegisterScreenLock();
  void SetLogin(const AccountInfo& info);
  template <typename F>
  void OnMain(F task);

  bool is_login_ = false;
  bool is_lock_ = false;
  bool is_focus_ = false;
  bool is_pause_ = false;
  AppDurationManager app_duration_manager_;
  const base::threading::LooperChecker checker_{"DataCollectionBizService"};
};

}  // namespace kevda
