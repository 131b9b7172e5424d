// How long the session has had no keyboard or pointer input, as the X
// server's screen-saver extension counts it (any device, any client), over
// a connection of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace desktop::x11 {

class ScreenSaverIdle {
 public:
  // `display` empty: the one DISPLAY names. Null with `error` set when the
  // display or its screen-saver extension is missing.
  static std::unique_ptr<ScreenSaverIdle> Open(const std::string& display,
                                               std::string* error);
  ~ScreenSaverIdle();
  ScreenSaverIdle(const ScreenSaverIdle&) = delete;
  ScreenSaverIdle& operator=(const ScreenSaverIdle&) = delete;

  // Milliseconds since the last input; nullopt when the server does not
  // answer. Not thread-safe: one caller at a time.
  std::optional<uint64_t> IdleMs();

 private:
  explicit ScreenSaverIdle(void* display) : display_(display) {}
  void* display_;
};

}  // namespace desktop::x11
