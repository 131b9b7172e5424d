/*
 * Copies the X root window into packed RGB bytes over a connection opened and closed within each
 * call, splitting every pixel by the image's own colour masks.
 */
#include "screen_shot.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace first_run {
namespace {

// The shift that brings a TrueColor mask's lowest bit to bit 0.
int ShiftOf(unsigned long mask) {
  int shift = 0;
  // The mask 0xff0000 takes 16 steps and gives 16; an empty mask stops at once with 0, where the
  // bit test alone would loop forever.
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

}  // namespace

std::optional<ScreenPicture> CaptureScreen(std::string* error) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    *error = "no X display";
    return std::nullopt;
  }
  const Window root = DefaultRootWindow(display);
  XWindowAttributes attributes;
  XGetWindowAttributes(display, root, &attributes);
  XImage* image = XGetImage(display, root, 0, 0, attributes.width,
                            attributes.height, AllPlanes, ZPixmap);
  if (!image) {
    XCloseDisplay(display);
    *error = "the X server gave no picture of the screen";
    return std::nullopt;
  }
  ScreenPicture picture;
  picture.width = image->width;
  picture.height = image->height;
  picture.rgb.resize(static_cast<size_t>(picture.width) * picture.height * 3);
  const unsigned long masks[] = {image->red_mask, image->green_mask,
                                 image->blue_mask};
  int shifts[3];
  for (int c = 0; c < 3; ++c)
    shifts[c] = ShiftOf(masks[c]);
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      // XGetPixel allows for the image's byte order and row padding, so the masks apply directly:
      // pixel 0x123456 under mask 0xff00 leaves 0x3400, shifted by 8 to 0x34.
      const unsigned long pixel = XGetPixel(image, x, y);
      uint8_t* out =
          &picture.rgb[(static_cast<size_t>(y) * picture.width + x) * 3];
      for (int c = 0; c < 3; ++c)
        out[c] = static_cast<uint8_t>((pixel & masks[c]) >> shifts[c]);
    }
  }
  // The bytes are already copied into the picture, which outlives both.
  XDestroyImage(image);
  XCloseDisplay(display);
  return picture;
}

}  // namespace first_run
