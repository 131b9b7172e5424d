// The implementation of the window state service.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "base/threading/looper.h"
#include "base/threading/looper_checker.h"
#include "kevda/services/window_state/window_state_biz_service.h"

namespace kevda {

// Which window has the focus, and the listeners told when that changes.
// The focus is also the application's front and back for the life-cycle
// manager: a window taking the focus reports a resume at once; losing the
// last one reports a pause only once no window took the focus for
// kPauseSettleMs, so moving the focus between two of the application's own
// windows (one loses it just before the other gains it) is no pause.
//
// Main looper only: the window-state model reports the focus there and the
// data collector listens there; the entry points check it.
class WindowStateBizServiceImpl : public WindowStateBizService {
 public:
  WindowStateBizServiceImpl() = default;
  ~WindowStateBizServiceImpl() override;

  void OnInit() override;
  void OnUnInit() override;

  void AddListener(WindowStateBizServiceListener* listener) override;
  void RemoveListener(WindowStateBizServiceListener* listener) override;
  void WindowGainFocus(const std::string& window_name) override;
  void WindowLoseFocus(const std::string& window_name) override;
  void WindowReleaseFocus(const std::string& window_name) override;
  std::string GetFocusWindow() const override;

  static constexpr uint64_t kPauseSettleMs = 500;

 private:
  void DropFocusOf(const std::string& window_name);
  void FireFocusWindowChangeEvent();
  void ReportFrontOrBack();
  void CancelPendingPause();

  // Told in ascending pointer order.
  std::set<WindowStateBizServiceListener*> listeners_;
  std::string focus_window_;
  // The settle task of a pause (0 when none is pending), the looper it waits
  // on, and the number that only the newest one carries.
  uint64_t pending_pause_ = 0;
  std::weak_ptr<base::threading::Looper> pause_looper_;
  uint64_t pause_generation_ = 0;
  // Lets a settle task that outlived the service find it gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  const base::threading::LooperChecker checker_{"WindowStateBizService"};
};

}  // namespace kevda
