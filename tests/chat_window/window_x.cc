/*
 * Each public function here opens its own X connection, makes its requests, and closes the
 * connection before returning, so nothing but values passes to the caller. Connection installs
 * NoteError for that time, and a failed request shows up as a nonzero g_error, which the readers
 * check next to Xlib's own return values. Pictures go from ReadWindow, which clips to the screen,
 * through Rgb to the PNG encoder or MeanLuma. The error state is shared by the whole process, so
 * only one Connection may be alive at a time.
 */
#include "window_x.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <vector>

#include "screen_capture/png_encoder.h"

namespace chat_window {
namespace {

// The error the X server gave the last request of `display` (0: none).
// Xlib's own handler ends the process on any error, and a window that is
// unmapped between the look-up and the read gives one.
Display* g_watched = nullptr;
int g_error = 0;
// The handler that was in place before the current Connection, put back by its destructor.
XErrorHandler g_previous = nullptr;

int NoteError(Display* display, XErrorEvent* event) {
  // Errors of another connection in the process go on to the earlier handler, so watching this one
  // does not swallow them.
  if (display == g_watched) {
    g_error = event->error_code;
    return 0;
  }
  return g_previous ? g_previous(display, event) : 0;
}

// The shift that brings a TrueColor mask's lowest bit to bit 0.
int ShiftOf(unsigned long mask) {
  int shift = 0;
  // 0xff00 gives 8. The test for zero ends the loop for an empty mask, which has no lowest bit to
  // find.
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

// `image` as rows of RGB pixels.
std::vector<uint8_t> Rgb(XImage* image) {
  const int width = image->width;
  const int height = image->height;
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  const unsigned long masks[] = {image->red_mask, image->green_mask,
                                 image->blue_mask};
  int shifts[3];
  for (int c = 0; c < 3; ++c)
    shifts[c] = ShiftOf(masks[c]);
  // The X server's usual form (32 bits a pixel, 8 bits a colour, in this
  // machine's order) read directly: XGetPixel per pixel is a call each.
  const bool direct = image->bits_per_pixel == 32 &&
                      image->byte_order == LSBFirst && masks[0] == 0xff0000 &&
                      masks[1] == 0xff00 && masks[2] == 0xff;
  for (int y = 0; y < height; ++y) {
    uint8_t* out = &rgb[static_cast<size_t>(y) * width * 3];
    if (direct) {
      const auto* row = reinterpret_cast<const uint8_t*>(image->data) +
                        static_cast<size_t>(y) * image->bytes_per_line;
      // A pixel 0x336699 lies in memory as 99 66 33 and a fourth byte that is not used, so red is
      // row[2]. Each row starts from bytes_per_line, since rows may be padded.
      for (int x = 0; x < width; ++x, row += 4, out += 3) {
        out[0] = row[2];
        out[1] = row[1];
        out[2] = row[0];
      }
      continue;
    }
    for (int x = 0; x < width; ++x, out += 3) {
      const unsigned long pixel = XGetPixel(image, x, y);
      for (int c = 0; c < 3; ++c)
        out[c] = static_cast<uint8_t>((pixel & masks[c]) >> shifts[c]);
    }
  }
  return rgb;
}

// The mean of the pixels' luma, 0 to 1.
double MeanLuma(const std::vector<uint8_t>& rgb) {
  if (rgb.size() < 3)
    return 0;
  double sum = 0;
  for (size_t at = 0; at + 2 < rgb.size(); at += 3)
    sum += 0.2126 * rgb[at] + 0.7152 * rgb[at + 1] + 0.0722 * rgb[at + 2];
  // The weights add up to 1, so an all-white picture sums to 255 for each pixel and gives 1.
  return sum / (255.0 * static_cast<double>(rgb.size() / 3));
}

// The picture of the part of `window` on the screen, or null with `error`
// set.
XImage* ReadWindow(Display* display, Window window, std::string* error) {
  XWindowAttributes attributes;
  // g_error is not cleared here: the function counts on a fresh Connection having set it to 0, and
  // any error since then counts as a failure.
  if (!XGetWindowAttributes(display, window, &attributes) || g_error) {
    *error = "no such window";
    return nullptr;
  }
  if (attributes.map_state != IsViewable) {
    *error = "the window is not shown";
    return nullptr;
  }
  // The X server only gives the part of a window inside the screen.
  int left = 0, top = 0;
  Window child = 0;
  const Window root = attributes.root;
  if (window != root && !XTranslateCoordinates(display, window, root, 0, 0,
                                               &left, &top, &child)) {
    *error = "the window is on another screen";
    return nullptr;
  }
  XWindowAttributes screen;
  XGetWindowAttributes(display, root, &screen);
  // The bounds are in the window's own coordinates. On a 1280x1024 screen, a 400x300 window at
  // 1100,900 gives x 0 to 180 and y 0 to 124; a 200 wide window at -50 gives x 50 to 200, so 150
  // columns.
  const int x0 = std::max(0, -left);
  const int y0 = std::max(0, -top);
  const int x1 = std::min(attributes.width, screen.width - left);
  const int y1 = std::min(attributes.height, screen.height - top);
  if (x1 <= x0 || y1 <= y0) {
    *error = "the window is off the screen";
    return nullptr;
  }
  XImage* image =
      XGetImage(display, window, x0, y0, x1 - x0, y1 - y0, AllPlanes, ZPixmap);
  // Errors arrive asynchronously; the round trip makes sure that any from the requests above has
  // reached NoteError before g_error is read.
  XSync(display, False);
  if (!image || g_error) {
    if (image)
      XDestroyImage(image);
    *error = "the X server gave no picture of the window (error " +
             std::to_string(g_error) + ")";
    return nullptr;
  }
  // The caller owns the image and frees it with XDestroyImage.
  return image;
}

// A connection of its own for one look, with the errors of its requests
// noted instead of ending the process.
class Connection {
 public:
  Connection() : display_(XOpenDisplay(nullptr)) {
    // Without a display the globals and the handler stay untouched, and the destructor returns
    // early to match.
    if (!display_)
      return;
    g_watched = display_;
    g_error = 0;
    g_previous = XSetErrorHandler(NoteError);
  }
  ~Connection() {
    if (!display_)
      return;
    XSetErrorHandler(g_previous);
    g_watched = nullptr;
    XCloseDisplay(display_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* display() const { return display_; }

 private:
  Display* display_;
};

void CollectShown(Display* display,
                  Window window,
                  Atom pid_atom,
                  pid_t pid,
                  int depth,
                  std::vector<unsigned long>* out) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // The depth limit bounds the recursion. A window that went away since its parent was listed
  // fails the query and adds nothing.
  if (depth > 32 ||
      !XQueryTree(display, window, &root, &parent, &children, &count))
    return;
  // Copied so that Xlib's list is freed before the recursion; a window without children gives an
  // empty list.
  const std::vector<Window> list(children, children + count);
  if (children)
    XFree(children);
  for (Window child : list) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // Cleared for each child, so that one window vanishing during the walk does not hide those
    // after it.
    g_error = 0;
    // Xlib hands out format 32 data as an array of longs, even where a long has 64 bits, hence the
    // read through unsigned long. The property must be a single such item.
    const bool has_pid =
        XGetWindowProperty(display, child, pid_atom, 0, 1, False, XA_CARDINAL,
                           &type, &format, &items, &after, &data) == Success &&
        !g_error && data && format == 32 && items == 1 &&
        static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
    if (data)
      XFree(data);
    XWindowAttributes attributes;
    if (has_pid && XGetWindowAttributes(display, child, &attributes) &&
        !g_error && attributes.map_state == IsViewable)
      out->push_back(child);
  }
  // A level's windows before their children's, as xdotool lists them.
  for (Window child : list)
    CollectShown(display, child, pid_atom, pid, depth + 1, out);
}

}  // namespace

std::vector<unsigned long> ShownWindowsOf(pid_t pid) {
  std::vector<unsigned long> out;
  Connection connection;
  Display* display = connection.display();
  if (!display || pid <= 0)
    return out;
  CollectShown(display, DefaultRootWindow(display),
               XInternAtom(display, "_NET_WM_PID", False), pid, 0, &out);
  return out;
}

std::optional<XRect> WindowGeometry(unsigned long window) {
  Connection connection;
  Display* display = connection.display();
  XWindowAttributes attributes;
  if (!display || !window ||
      !XGetWindowAttributes(display, window, &attributes) || g_error)
    return std::nullopt;
  XRect rect;
  rect.width = attributes.width;
  rect.height = attributes.height;
  Window child = 0;
  // The attributes' own x and y are relative to the parent, so the origin is translated to the
  // root: a child at 5,6 in a borderless window at 10,20 is at 15,26.
  if (!XTranslateCoordinates(display, window, attributes.root, 0, 0, &rect.x,
                             &rect.y, &child) ||
      g_error)
    return std::nullopt;
  return rect;
}

std::optional<XRect> PointerPlace() {
  Connection connection;
  Display* display = connection.display();
  if (!display)
    return std::nullopt;
  Window root = 0, child = 0;
  int x = 0, y = 0, window_x = 0, window_y = 0;
  unsigned int buttons = 0;
  if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y,
                     &window_x, &window_y, &buttons))
    return std::nullopt;
  XRect place;
  place.x = x;
  place.y = y;
  // Width and height stay 0, as a pointer has no size.
  return place;
}

bool SaveWindowPng(unsigned long window,
                   const std::string& path,
                   std::string* error,
                   double* mean_grey) {
  // Declared outside the block so that the connection is closed and the earlier error handler is
  // back before the file is written.
  std::optional<std::vector<uint8_t>> png;
  {
    Connection connection;
    Display* display = connection.display();
    if (!display) {
      *error = "no X display";
      return false;
    }
    XImage* image = ReadWindow(
        display,
        window ? static_cast<Window>(window) : DefaultRootWindow(display),
        error);
    if (!image)
      return false;
    const std::vector<uint8_t> rgb = Rgb(image);
    png = tavelin::screen_capture::encode_png(
        rgb.data(), image->width, image->height, image->width * 3, 3, error);
    XDestroyImage(image);
    // Set before the file is written, so a failed write still leaves the mean; without a picture
    // or an encoding it keeps its old value.
    if (png && mean_grey)
      *mean_grey = MeanLuma(rgb);
  }
  if (!png)
    return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png->data()),
            static_cast<std::streamsize>(png->size()));
  // Closing flushes what is buffered, so a failure to open, write or flush is seen in the one
  // check below.
  out.close();
  if (!out) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

std::optional<double> MeanGrey(unsigned long window) {
  Connection connection;
  Display* display = connection.display();
  if (!display)
    return std::nullopt;
  std::string ignored;
  XImage* image = ReadWindow(
      display,
      window ? static_cast<Window>(window) : DefaultRootWindow(display),
      &ignored);
  if (!image)
    return std::nullopt;
  const double mean = MeanLuma(Rgb(image));
  XDestroyImage(image);
  return mean;
}

}  // namespace chat_window
