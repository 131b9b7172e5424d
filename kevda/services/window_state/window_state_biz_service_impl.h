// The implementation of the window state service.
#pragma once

#include <set>
#include <string>

#include "base/threading/looper_checker.h"
#include "kevda/services/window_state/window_state_biz_service.h"

namespace kevda {

// Which window has the focus, and the listeners told when that changes.
//
// Main looper only: the window-state model reports the focus there and the
// data collector listens there; the entry points check it.
class WindowStateBizServiceImpl : public WindowStateBizService {
 public:
  WindowStateBizServiceImpl() = default;
  ~WindowStateBizServiceImpl() override = default;

  void OnInit() override;
  void OnUnInit() override;

  void AddListener(WindowStateBizServiceListener* listener) override;
  void RemoveListener(WindowStateBizServiceListener* listener) override;
  void WindowGainFocus(const std::string& window_name) override;
  void WindowLoseFocus(const std::string& window_name) override;
  void WindowReleaseFocus(const std::string& window_name) override;
  std::string GetFocusWindow() const override;

 private:
  void DropFocusOf(const std::string& window_name);
  void FireFocusWindowChangeEvent();

  // Told in ascending pointer order.
  std::set<WindowStateBizServiceListener*> listeners_;
  std::string focus_window_;
  const base::threading::LooperChecker checker_{"WindowStateBizService"};
};

}  // namespace kevda
