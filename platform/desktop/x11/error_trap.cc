#include "desktop/x11/error_trap.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace desktop::x11 {

namespace {

std::mutex g_mutex;
std::vector<Display*> g_ours;
XErrorHandler g_previous = nullptr;
bool g_installed = false;

int Handler(Display* display, XErrorEvent* event) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (std::find(g_ours.begin(), g_ours.end(), display) != g_ours.end())
      return 0;
    previous = g_previous;
  }
  return previous ? previous(display, event) : 0;
}

}  // namespace

void trap_errors_of(Display* display) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_ours.push_back(display);
  if (!g_installed) {
    g_installed = true;
    g_previous = XSetErrorHandler(Handler);
  }
}

void untrap_errors_of(Display* display) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::erase(g_ours, display);
}

}  // namespace desktop::x11
