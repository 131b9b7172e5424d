#include "text_marker/picker_windows.h"

#include <optional>
#include <thread>
#include <utility>

#include "desktop/x11/ewmh_window.h"
#include "desktop/x11/xtest_keys.h"
#include "log/shell_log.h"
#include "text_marker/keyboard_listener.h"
#include "text_marker/utils_win.h"

namespace tavelin::text_marker {
namespace {

using namespace std::chrono_literals;

constexpr char kLogFile[] = "text_marker/picker_windows";

void info(const std::string& message) {
  log::shell_log(log::kInfo, kLogFile, message);
}
void error(const std::string& message) {
  log::shell_log(log::kError, kLogFile, message);
}

std::string text_of(ClipboardError e) {
  return records::ToText(e);
}

class Road {
 public:
  Road(const ClipboardRoadParts& parts, const ClipboardRoadTarget& target)
      : parts_(parts), target_(target) {}

  bool ctrl_held() {
    if (parts_.keys && parts_.keys->ControlDown())
      return true;
    return parts_.keyboard && parts_.keyboard->is_ctrl_pressed();
  }
  bool user_copied() {
    return parts_.keyboard && parts_.keyboard->ctrl_c_pressed();
  }
  uint64_t seq() { return parts_.suite->sequence_number(); }

  // Our own stroke; `window` 0 leaves it where the focus is.
  ShellResult<void> copy(uint64_t window) {
    const bool held = parts_.keys->ControlDown();
    if (parts_.keyboard)
      parts_.keyboard->set_verify_ctrl_state(4);
    info(held ? "copy start, in ctrl state" : "copy start, not in ctrl state");
    ShellResult<void> sent =
        do_copy(*parts_.keys, window, !target_.c_key, held);
    if (!sent)
      error("copy error: " + sent.error().Display());
    return sent;
  }
  void resend_user_copy() {
    if (!user_copied())
      return;
    info("re-send ctrl+c");
    (void)copy(0);
  }

  // The waits sleep on the stop signal: false once the picker stops.
  bool sleep(std::chrono::milliseconds d) {
    return parts_.waits ? parts_.waits->sleep_for(d)
                        : (std::this_thread::sleep_for(d), true);
  }

  ShellResult<std::string> copy_and_read() {
    std::optional<std::string> last_error;
    for (int attempt = 1; attempt <= kCopyAttempts; ++attempt) {
      const uint64_t before = seq();
      if (ctrl_held())
        return ShellError::OperationFailed(
            text_of(ClipboardError::kCtrlAbortError));
      if (!copy(target_.window)) {
        info("Copy operation failed (attempt " + std::to_string(attempt) +
             "), " + text_of(ClipboardError::kCopyClipboardError));
        continue;
      }
      bool changed = false;
      for (int k = 0; k < kCopyChecks; ++k) {
        if (seq() != before) {
          changed = true;
          break;
        }
        if (!sleep(std::chrono::milliseconds((k + 1) * 10)))
          return ShellError::OperationFailed("capture stopped");
      }
      if (!changed && seq() != before)
        changed = true;
      if (!changed) {
        info("Copy operation failed (attempt " + std::to_string(attempt) +
             "), clipboard copy timeout");
        continue;
      }
      info("copy finish");
      auto wait = 50ms;
      for (int read = 1; read <= 5; ++read) {
        ClipboardGuard guard = parts_.suite->open_clipboard_with_retry();
        ShellResult<std::string> text =
            guard.opened() ? parts_.suite->read_clipboard_text(guard)
                           : ShellResult<std::string>(ShellError::OperationFailed(
                                 text_of(ClipboardError::kOpenClipboardError)));
        if (text) {
          ShellResult<std::vector<ClipboardItem>> items =
              parts_.suite->backup_clipboard(guard);
          if (items)
            copy_ = std::move(items).value();
          info("save_current_selected_data: " + std::to_string(copy_.size()));
          return trim_text(text.value());
        }
        if (ctrl_held())
          return ShellError::OperationFailed(
              text_of(ClipboardError::kCtrlAbortError));
        if (read == 5)
          break;
        wait *= 2;
        info("can not get clipboard text data, wait: " +
             std::to_string(wait.count()));
        if (!sleep(wait))
          return ShellError::OperationFailed("capture stopped");
      }
      last_error = text_of(ClipboardError::kRetryGetDataError);
      info("Failed to get clipboard text (attempt " + std::to_string(attempt) +
           "): " + *last_error);
    }
    return ShellError::OperationFailed(
        text_of(ClipboardError::kRetryGetDataError));
  }

  ClipboardRoadOutcome run() {
    info("fallback to get_text_by_clipboard");
    // X window ids are reused: a window that closed since the press may
    // now belong to another program, which must not get our keystroke.
    if (target_.window != 0 && parts_.windows &&
        parts_.windows->WindowPid(target_.window) != target_.pid) {
      info("press window gone or reused, no copy");
      return finish({});
    }
    info("start sequence number: " + std::to_string(seq()));
    if (ctrl_held()) {
      info("Failed to read clipboard: " +
           text_of(ClipboardError::kCtrlAbortError));
      return finish({});
    }
    std::optional<std::vector<ClipboardItem>> backup;
    uint64_t backup_seq = 0;
    for (int attempt = 0; attempt < 2 && !backup; ++attempt) {
      backup_seq = seq();
      ClipboardGuard guard = parts_.suite->open_clipboard_with_retry();
      ShellResult<std::vector<ClipboardItem>> read =
          guard.opened()
              ? parts_.suite->backup_clipboard(guard)
              : ShellResult<std::vector<ClipboardItem>>(
                    ShellError::OperationFailed(
                        text_of(ClipboardError::kOpenClipboardError)));
      if (read) {
        backup = std::move(read).value();
        break;
      }
      info("Failed to read clipboard: " + read.error().Display());
      if (guard.opened() && ctrl_held()) {
        resend_user_copy();
        return finish({});
      }
    }
    if (!backup) {
      info("Failed to read clipboard: " +
           text_of(ClipboardError::kRetryReadError));
      return finish({});
    }
    if (ctrl_held()) {
      resend_user_copy();
      return finish({});
    }
    const uint64_t after_read = seq();
    info("backup clipboard succ, read sequence number: " +
         std::to_string(backup_seq));
    info("after read, sequence number: " + std::to_string(after_read));
    if (after_read != backup_seq) {
      info("clipboard data changed, abort");
      return finish({});
    }
    if (seq() != backup_seq) {
      info("before empty clipboard, seq changed: " + std::to_string(seq()));
      info("empty clipboard failed: " +
           text_of(ClipboardError::kEmptyClipboardError));
      if (ctrl_held()) {
        info("Ctrl key is pressed, abort");
        resend_user_copy();
      }
      return finish({});
    }
    parts_.suite->empty_clipboard();
    info("after empty, sequence number: " + std::to_string(seq()));

    std::string text;
    ShellResult<std::string> copied = copy_and_read();
    if (copied)
      text = std::move(copied).value();
    else
      info("copy into clipboard failed: " + copied.error().Display());

    info("after copy, sequence number: " + std::to_string(seq()));
    const bool seen = user_copied();
    if (seen) {
      info("ctrl+c pressed, do not restore");
    } else {
      info("restore clipboard param: true, true");
      if (parts_.restore)
        parts_.restore(*backup);
      info("after restore, sequence number: " + std::to_string(seq()));
      resend_user_copy();
    }
    return finish(std::move(text));
  }

 private:
  ClipboardRoadOutcome finish(std::string text) {
    if (text.empty()) {
      info("get_text_by_clipboard is empty");
      return {};
    }
    info("get_text_by_clipboard:" + mask_text(text));
    return {std::move(text), std::move(copy_)};
  }

  const ClipboardRoadParts& parts_;
  const ClipboardRoadTarget& target_;
  std::vector<ClipboardItem> copy_;
};

}  // namespace

bool CaptureWaits::sleep_for(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !wake_.wait_for(lock, duration, [this] { return stopped_; });
}

void CaptureWaits::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
}

void CaptureWaits::resume() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = false;
}

bool CaptureWaits::stopped() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

std::string trim_text(const std::string& text) {
  const char* space = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(space);
  if (first == std::string::npos)
    return {};
  const size_t last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

ClipboardRoadOutcome clipboard_road(const ClipboardRoadParts& parts,
                                    const ClipboardRoadTarget& target) {
  return Road(parts, target).run();
}

}  // namespace tavelin::text_marker
