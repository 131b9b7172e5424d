// A picture of the whole X screen (DISPLAY), kept apart so that Xlib's
// macros never meet GoogleTest's names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace first_run {

struct ScreenPicture {
  int width = 0;
  int height = 0;
  // `height` rows of `width` RGB pixels.
  std::vector<uint8_t> rgb;
};

// None, with `error` set, without a display or a picture of it.
std::optional<ScreenPicture> CaptureScreen(std::string* error);

}  // namespace first_run
