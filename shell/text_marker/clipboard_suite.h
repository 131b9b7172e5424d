// The clipboard road of a capture: the CLIPBOARD "opened" (its owner
// answered TARGETS), every target saved, the text read by a fixed order of
// targets, the copy stroke synthesized, and the saved targets put back.
// Runs on the select-text thread, except restore_clipboard (main thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bridge/shell_error.h"
#include "records/payload_records.h"

namespace desktop::x11 {
class SelectionClient;
class XTestKeys;
}  // namespace desktop::x11

namespace tavelin::text_marker {

// One saved target; items carry their own sizes.
struct ClipboardItem {
  std::string target;
  int format = 8;  // 8, 16 or 32 (16- and 32-bit items packed natively)
  std::string bytes;
  friend bool operator==(const ClipboardItem&, const ClipboardItem&) = default;
};

// The error kinds of the road are the shell's records' ClipboardError.
using records::ClipboardError;
// What a kind says in the road's log lines ("Failed to open clipboard", ...;
// records::ToText gives the kind's name instead).
const char* clipboard_error_text(ClipboardError kind);

// Another program's clipboard is outside input: one target and one save
// are bounded.
inline constexpr size_t kMaxClipboardTargetBytes = 32u * 1024 * 1024;
inline constexpr size_t kMaxClipboardSaveBytes = 64u * 1024 * 1024;
// Each opening attempt waits this long for the owner's TARGETS.
inline constexpr int kClipboardAnswerMs = 100;
// And each target's bytes.
inline constexpr int kClipboardReadMs = 500;

struct ClipboardSaveLimits {
  size_t target = kMaxClipboardTargetBytes;
  size_t total = kMaxClipboardSaveBytes;
};

// The clipboard as seen by one opening: its targets, closed when dropped.
class ClipboardGuard {
 public:
  ClipboardGuard() = default;
  ClipboardGuard(bool opened, std::vector<std::string> targets)
      : opened_(opened), targets_(std::move(targets)) {}
  ~ClipboardGuard();
  ClipboardGuard(ClipboardGuard&& other) noexcept;
  ClipboardGuard& operator=(ClipboardGuard&&) = delete;
  ClipboardGuard(const ClipboardGuard&) = delete;

  bool opened() const { return opened_; }
  const std::vector<std::string>& targets() const { return targets_; }
  bool has(const std::string& target) const;

 private:
  bool opened_ = false;
  std::vector<std::string> targets_;
};

class ClipboardSuite {
 public:
  explicit ClipboardSuite(
      std::unique_ptr<desktop::x11::SelectionClient> client);
  ~ClipboardSuite();

  // Four attempts, 50, 100 and 150 ms apart; a clipboard without owner
  // opens with no targets.
  ClipboardGuard open_clipboard_with_retry();
  // Every target's bytes except the protocol's own; past the bounds the
  // save fails with "copy data error!" (and nothing is emptied); the log
  // names the target and why ("clipboard too large").
  ShellResult<std::vector<ClipboardItem>> backup_clipboard(
      const ClipboardGuard& guard,
      ClipboardSaveLimits limits = {});
  // UTF8_STRING / "text/plain;charset=utf-8", then STRING / TEXT, then
  // "text/html" without its markup. "clipboard not opened!" and "No text
  // found in clipboard".
  ShellResult<std::string> read_clipboard_text(const ClipboardGuard& guard);
  // Counts every owner change so far.
  uint64_t sequence_number();
  void empty_clipboard();

 private:
  std::unique_ptr<desktop::x11::SelectionClient> client_;
};

// The events the copy stroke sends: 4, or 2 while the user holds Ctrl.
int copy_stroke_events(bool ctrl_held);
// Activates `window` (when not 0, at most 100 ms) and sends the stroke:
// Ctrl+C, or Ctrl+Insert with `user_insert`; with `ctrl_held` only the key.
ShellResult<void> do_copy(desktop::x11::XTestKeys& keys,
                          uint64_t window,
                          bool user_insert,
                          bool ctrl_held);

// The text of an HTML block: every character from "<" to the next ">"
// dropped; empty (after "Failed to parse HTML") when the block is not UTF-8
// or nothing remains.
std::string html_block_text(const std::string& bytes);
// Bytes up to the first NUL, invalid UTF-8 replaced by U+FFFD.
std::string utf8_text_until_nul(const std::string& bytes);

// Owns CLIPBOARD with the saved targets until another client takes it; no
// targets leave the clipboard without owner. On the main thread (the
// toolkit's). Fails with "Failed to open clipboard" when the clipboard
// cannot be taken.
ShellResult<void> restore_clipboard(std::vector<ClipboardItem> items);
// How long another thread waits for the main thread's restore.
inline constexpr int kRestoreWaitMs = 200;
// The same from another thread: run on the main thread and waited for, so
// that a copy stroke sent after it is not overwritten by it.
ShellResult<void> restore_clipboard_on_main(std::vector<ClipboardItem> items);

}  // namespace tavelin::text_marker
