// The pointer's current cursor image as the XFIXES extension names it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace desktop::x11 {

struct CursorInfo {
  uint64_t serial = 0;  // changes whenever the image changes
  std::string name;     // the theme's name, "" when the client gave none
};

class CursorImage {
 public:
  static std::unique_ptr<CursorImage> Open(const std::string& display,
                                           std::string* error);
  ~CursorImage();
  CursorImage(const CursorImage&) = delete;
  CursorImage& operator=(const CursorImage&) = delete;

  // False when the server gives no image.
  bool Current(CursorInfo* out);

 private:
  explicit CursorImage(void* display) : display_(display) {}
  void* display_;
};

// The text-insertion cursor of the cursor themes.
bool is_ibeam_cursor_name(const std::string& name);

}  // namespace desktop::x11
