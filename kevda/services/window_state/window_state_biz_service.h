// The window state service (business service 45): which window of the
// application has the input focus, by window name, and who is told when that
// changes. The window-state business model feeds it from the pages; the
// data-collection service listens. Nothing is stored.
//
// All operations run on the main looper. Listeners are not owned; a listener
// removes itself before it is destroyed.
#pragma once

#include <string>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

class WindowStateBizServiceListener {
 public:
  WindowStateBizServiceListener() = default;
  WindowStateBizServiceListener(const WindowStateBizServiceListener&) = default;
  WindowStateBizServiceListener(WindowStateBizServiceListener&&) = default;
  WindowStateBizServiceListener& operator=(
      const WindowStateBizServiceListener&) = default;
  WindowStateBizServiceListener& operator=(WindowStateBizServiceListener&&) =
      default;

  // `focus_window` is the focused window's name, empty when no window of the
  // application has the focus.
  virtual void OnFocusWindowUpdate(const std::string& focus_window) = 0;

 protected:
  // Listeners are never destroyed through this interface.
  ~WindowStateBizServiceListener() = default;
};

class WindowStateBizService : public BizService {
 public:
  WindowStateBizService() = default;
  WindowStateBizService(const WindowStateBizService&) = default;
  WindowStateBizService& operator=(const WindowStateBizService&) = default;
  ~WindowStateBizService() override = default;

  // Adding a listener twice keeps one registration.
  virtual void AddListener(WindowStateBizServiceListener* listener) = 0;
  virtual void RemoveListener(WindowStateBizServiceListener* listener) = 0;
  // `window_name` takes the focus; nothing happens when it already has it.
  virtual void WindowGainFocus(const std::string& window_name) = 0;
  // `window_name` gives the focus up. When another window already took it,
  // nothing happens.
  virtual void WindowLoseFocus(const std::string& window_name) = 0;
  virtual void WindowReleaseFocus(const std::string& window_name) = 0;
  // The name of the window that has the focus now; empty when none has.
  virtual std::string GetFocusWindow() const = 0;
};

// Puts the window state service into the registry's factory table.
void RegisterWindowStateServices();

}  // namespace kevda
