// The clipboard road of a capture: the user's clipboard saved, the copy
// stroke sent to the selection's window, the application's copy read and
// kept, and the user's clipboard put back. Runs on the select-text thread;
// its waits end early when the picker stops, so a stop never waits for a
// copy that does not come.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "text_marker/clipboard_suite.h"

namespace desktop::x11 {
class EwmhWindows;
class XTestKeys;
}  // namespace desktop::x11

namespace tavelin::text_marker {

class KeyboardListener;

// The sleeps of a capture; stop() wakes every sleeper at once and makes
// later sleeps return at once until resume().
class CaptureWaits {
 public:
  // False when stopped (before or during the sleep).
  bool sleep_for(std::chrono::milliseconds duration);
  void stop();
  void resume();
  bool stopped();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
};

struct ClipboardRoadParts {
  ClipboardSuite* suite = nullptr;
  desktop::x11::XTestKeys* keys = nullptr;
  desktop::x11::EwmhWindows* windows = nullptr;
  KeyboardListener* keyboard = nullptr;  // none: only the key state counts
  // Puts saved targets back as the clipboard's content (the main thread
  // owns the restored clipboard).
  std::function<void(std::vector<ClipboardItem>)> restore;
  CaptureWaits* waits = nullptr;
};

struct ClipboardRoadTarget {
  uint64_t window = 0;  // 0: the stroke goes where the focus is
  uint32_t pid = 0;     // the process the window belonged to at the press
  bool c_key = false;   // Ctrl+C; otherwise Ctrl+Insert
};

struct ClipboardRoadOutcome {
  std::string text;                 // trimmed; empty after any failure
  std::vector<ClipboardItem> copy;  // every target of the application's copy
};

// The copy checks: the sleep after check k (from 0) is (k + 1) × 10 ms.
inline constexpr int kCopyChecks = 12;
inline constexpr int kCopyAttempts = 2;

ClipboardRoadOutcome clipboard_road(const ClipboardRoadParts& parts,
                                    const ClipboardRoadTarget& target);

// Leading and trailing white space removed.
std::string trim_text(const std::string& text);

}  // namespace tavelin::text_marker
