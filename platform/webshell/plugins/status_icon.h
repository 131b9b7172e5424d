// A status icon of the application's own: a StatusNotifierItem exported on
// the session bus and registered with the session's watcher, which reports
// where the user clicked (the indicator library gives no positions).
// Activate(x, y) is the left click and ContextMenu(x, y) the right one, in
// the screen's physical pixels. Main thread; clicks arrive there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace webshell {

enum class StatusIconClick {
  kActivate,           // left button
  kContextMenu,        // right button
  kSecondaryActivate,  // middle button
};

struct StatusIconOptions {
  // Names the item on the bus and for the desktop.
  std::string id;
  std::string title;
  std::string tooltip;
  // The picture: width x height pixels, 8-bit RGBA rows.
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

class StatusIcon {
 public:
  using ClickHandler =
      std::function<void(StatusIconClick click, int32_t x, int32_t y)>;

  // Exports the item and registers it with the watcher (waiting up to
  // `timeout_ms` for its answer). Null, with `error` set, without a session
  // bus, without a watcher, or when the watcher refuses the item.
  static std::unique_ptr<StatusIcon> Create(const StatusIconOptions& options,
                                            ClickHandler on_click,
                                            std::string* error,
                                            int timeout_ms = 5000);
  // Takes the item off the bus.
  ~StatusIcon();
  StatusIcon(const StatusIcon&) = delete;
  StatusIcon& operator=(const StatusIcon&) = delete;

  void SetTooltip(const std::string& tooltip);

  // The item's object path on the bus.
  static constexpr char kObjectPath[] = "/StatusNotifierItem";

  struct Impl;

 private:
  explicit StatusIcon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace webshell
