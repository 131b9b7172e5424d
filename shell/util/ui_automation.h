// The accessibility client the text marker reads selections with, one per
// thread that uses it. On this desktop it is an AT-SPI client; the library
// ends the process when it finds no bus, so the bus is looked for first.
#pragma once

#include <memory>

#include "bridge/shell_error.h"

namespace tavelin::util {

class UiAutomation {
 public:
  ~UiAutomation();
  UiAutomation(const UiAutomation&) = delete;
  UiAutomation& operator=(const UiAutomation&) = delete;

  // How many desktops the accessibility registry shows (one on a desktop
  // with a registry, 0 without).
  int DesktopCount() const;

 private:
  friend ShellResult<std::unique_ptr<UiAutomation>> create_ui_automation();
  UiAutomation() = default;
};

// Unsupport "no accessibility bus" when neither AT_SPI_BUS_ADDRESS nor the
// session bus's accessibility bus service (started on demand) answers;
// InitFailed "atspi_init" when the library refuses to start.
ShellResult<std::unique_ptr<UiAutomation>> create_ui_automation();

}  // namespace tavelin::util
