#include "desktop/x11/cursor_image.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include "desktop/x11/error_trap.h"

namespace desktop::x11 {

std::unique_ptr<CursorImage> CursorImage::Open(const std::string& display,
                                               std::string* error) {
  Display* d = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!d) {
    *error = "cannot open display";
    return nullptr;
  }
  int event = 0, err = 0;
  if (!XFixesQueryExtension(d, &event, &err)) {
    XCloseDisplay(d);
    *error = "no XFIXES extension";
    return nullptr;
  }
  trap_errors_of(d);
  return std::unique_ptr<CursorImage>(new CursorImage(d));
}

CursorImage::~CursorImage() {
  untrap_errors_of(static_cast<Display*>(display_));
  XCloseDisplay(static_cast<Display*>(display_));
}

bool CursorImage::Current(CursorInfo* out) {
  XFixesCursorImage* image =
      XFixesGetCursorImage(static_cast<Display*>(display_));
  if (!image)
    return false;
  out->serial = image->cursor_serial;
  out->name = image->name ? image->name : "";
  XFree(image);
  return true;
}

bool is_ibeam_cursor_name(const std::string& name) {
  return name == "xterm" || name == "text";
}

}  // namespace desktop::x11
