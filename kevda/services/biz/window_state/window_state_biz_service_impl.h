// The implementation of the window state service.
#pragma once

#include <set>
#include <string>

#include "kevda/services/biz/window_state/window_state_biz_service.h"

namespace kevda {

// Keeps the name of the focused window and a set of listeners for its changes. The listeners are
// plain pointers that the set does not own, and it holds a pointer at most once.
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
  // Returns a copy, so the caller's string stays as it was when the focus moves on.
  std::string GetFocusWindow() const override { return focus_window_; }

 private:
  void DropFocusOf(const std::string& window_name);
  void FireFocusWindowChangeEvent();

  // Told in ascending pointer order.
  std::set<WindowStateBizServiceListener*> listeners_;
  std::string focus_window_;
};

}  // namespace kevda
