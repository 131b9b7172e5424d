#include "text_marker/clipboard_suite.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "desktop/x11/selection_client.h"
#include "desktop/x11/xtest_keys.h"
#include "log/shell_log.h"
#include "text_marker/marker_util.h"
#include "util/main_thread_work.h"

namespace tavelin::text_marker {

namespace clipboard_suite_internal {
namespace {

constexpr char kLogFile[] = "text_marker/clipboard_suite";
constexpr char kHtml[] = "text/html";

void Info(const std::string& message) {
  log::shell_log(log::kInfo, kLogFile, message);
}
void Error(const std::string& message) {
  log::shell_log(log::kError, kLogFile, message);
}

// Targets that describe the selection protocol itself rather than data.
bool IsProtocolTarget(const std::string& target) {
  return target == "TIMESTAMP" || target == "MULTIPLE" || target == "TARGETS" ||
         target == "SAVE_TARGETS" || target == "DELETE";
}

// The length of the UTF-8 sequence at `at`; 0 when it is not one.
size_t SequenceLength(const std::string& in, size_t at) {
  const auto lead = static_cast<unsigned char>(in[at]);
  if (lead < 0x80)
    return 1;
  size_t extra = 0;
  uint32_t min = 0;
  uint32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF)
    extra = 1, min = 0x80, cp = lead & 0x1Fu;
  else if (lead >= 0xE0 && lead <= 0xEF)
    extra = 2, min = 0x800, cp = lead & 0x0Fu;
  else if (lead >= 0xF0 && lead <= 0xF4)
    extra = 3, min = 0x10000, cp = lead & 0x07u;
  else
    return 0;
  if (at + extra >= in.size())
    return 0;
  for (size_t i = 1; i <= extra; ++i) {
    const auto b = static_cast<unsigned char>(in[at + i]);
    if ((b & 0xC0) != 0x80)
      return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return extra + 1;
}

bool IsUtf8(const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    const size_t n = SequenceLength(bytes, at);
    if (n == 0)
      return false;
    at += n;
  }
  return true;
}

std::string Latin1UntilNul(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    if (c == '\0')
      break;
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
  return out;
}

}  // namespace
}  // namespace clipboard_suite_internal

const char* clipboard_error_text(ClipboardError kind) {
  switch (kind) {
    case ClipboardError::kOpenClipboardError:
      return "Failed to open clipboard";
    case ClipboardError::kReadClipboardError:
      return "Failed to read clipboard";
    case ClipboardError::kEmptyClipboardError:
      return "Failed to empty clipboard";
    case ClipboardError::kCopyClipboardError:
      return "Failed to copy to clipboard";
    case ClipboardError::kCtrlAbortError:
      return "ctrl pressed, abort";
    case ClipboardError::kRetryReadError:
      return "Failed to read clipboard after max retries";
    case ClipboardError::kRetryGetDataError:
      return "Failed to retry get data";
  }
  return "";
}

std::string utf8_text_until_nul(const std::string& bytes) {
  const std::string head = bytes.substr(0, bytes.find('\0'));
  std::string out;
  for (size_t at = 0; at < head.size();) {
    const size_t n = clipboard_suite_internal::SequenceLength(head, at);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++at;
    } else {
      out.append(head, at, n);
      at += n;
    }
  }
  return out;
}

std::string html_block_text(const std::string& bytes) {
  if (bytes.empty())
    return {};
  std::string text;
  const bool valid = clipboard_suite_internal::IsUtf8(bytes);
  if (valid) {
    bool in_tag = false;
    for (char c : bytes) {
      if (in_tag)
        in_tag = c != '>';
      else if (c == '<')
        in_tag = true;
      else
        text.push_back(c);
    }
  }
  if (!valid || text.empty()) {
    clipboard_suite_internal::Info("Failed to parse HTML");
    return {};
  }
  return text;
}

ClipboardGuard::~ClipboardGuard() {
  if (opened_)
    clipboard_suite_internal::Info("ClipboardGuard close");
}

ClipboardGuard::ClipboardGuard(ClipboardGuard&& other) noexcept
    : opened_(std::exchange(other.opened_, false)),
      targets_(std::move(other.targets_)) {}

bool ClipboardGuard::has(const std::string& target) const {
  return std::find(targets_.begin(), targets_.end(), target) != targets_.end();
}

ClipboardSuite::ClipboardSuite(
    std::unique_ptr<desktop::x11::SelectionClient> client)
    : client_(std::move(client)) {}
ClipboardSuite::~ClipboardSuite() = default;

ClipboardGuard ClipboardSuite::open_clipboard_with_retry() {
  for (int attempt = 1; attempt <= 4; ++attempt) {
    if (!client_->HasOwner()) {
      clipboard_suite_internal::Info("Clipboard opened");
      return ClipboardGuard(true, {});
    }
    std::optional<std::vector<std::string>> targets =
        client_->Targets(kClipboardAnswerMs);
    if (targets) {
      clipboard_suite_internal::Info("Clipboard opened");
      return ClipboardGuard(true, std::move(*targets));
    }
    clipboard_suite_internal::Info(
        "Failed to open clipboard: no answer from the owner (attempt " +
        std::to_string(attempt) + "/4), retrying...");
    if (attempt < 4)
      std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
  }
  return ClipboardGuard(false, {});
}

ShellResult<std::vector<ClipboardItem>> ClipboardSuite::backup_clipboard(
    const ClipboardGuard& guard,
    ClipboardSaveLimits limits) {
  std::vector<ClipboardItem> items;
  if (!guard.opened())
    return ShellError::OperationFailed("clipboard not opened!");
  size_t total = 0;
  for (const std::string& target : guard.targets()) {
    if (clipboard_suite_internal::IsProtocolTarget(target))
      continue;
    // A target may not take more than its own bound nor more than the save
    // has left.
    const size_t left = limits.total - total;
    const size_t cap = std::min(limits.target, left);
    ClipboardItem item;
    item.target = target;
    const auto status =
        client_->Read(target, cap, kClipboardReadMs, &item.bytes, &item.format);
    using Status = desktop::x11::SelectionClient::ReadStatus;
    if (status == Status::kTooLarge) {
      clipboard_suite_internal::Error("Failed to process clipboard format " +
                                      target + ": clipboard too large");
      clipboard_suite_internal::Info("clipboard read failed!");
      return ShellError::OperationFailed("copy data error!");
    }
    if (status != Status::kOk) {
      clipboard_suite_internal::Info("clipboard data is null! format: " +
                                     target);
      continue;
    }
    total += item.bytes.size();
    items.push_back(std::move(item));
  }
  return items;
}

ShellResult<std::string> ClipboardSuite::read_clipboard_text(
    const ClipboardGuard& guard) {
  if (!guard.opened())
    return ShellError::OperationFailed("clipboard not opened!");
  auto read = [&](const std::string& target) -> std::optional<std::string> {
    std::string bytes;
    int format = 0;
    if (client_->Read(target, kMaxClipboardTargetBytes, kClipboardReadMs,
                      &bytes, &format) !=
        desktop::x11::SelectionClient::ReadStatus::kOk) {
      clipboard_suite_internal::Info(
          "get_clipboard_data_inner failed, data is null");
      return std::nullopt;
    }
    // Text comes in 8-bit items; 16- or 32-bit ones cannot be read as its
    // bytes.
    if (format != 8) {
      clipboard_suite_internal::Info(
          "get_clipboard_data_inner lock data error");
      return std::nullopt;
    }
    return bytes;
  };
  for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8"}) {
    if (!guard.has(target))
      continue;
    clipboard_suite_internal::Info("CF_UNICODETEXT available");
    if (std::optional<std::string> bytes = read(target))
      return utf8_text_until_nul(*bytes);
    break;
  }
  for (const char* target : {"STRING", "TEXT"}) {
    if (!guard.has(target))
      continue;
    clipboard_suite_internal::Info("CF_TEXT available");
    if (std::optional<std::string> bytes = read(target)) {
      // STRING is Latin-1 by the selection rules; TEXT is taken as UTF-8.
      std::string text = std::string(target) == "STRING"
                             ? clipboard_suite_internal::Latin1UntilNul(*bytes)
                             : utf8_text_until_nul(*bytes);
      clipboard_suite_internal::Info("found ansi text in clipboard: " +
                                     mask_text(text));
      return text;
    }
    break;
  }
  if (guard.has(clipboard_suite_internal::kHtml)) {
    clipboard_suite_internal::Info("CF_HTML available");
    if (std::optional<std::string> bytes =
            read(clipboard_suite_internal::kHtml)) {
      std::string text = html_block_text(*bytes);
      clipboard_suite_internal::Info("found html text in clipboard: " +
                                     mask_text(text));
      return text;
    }
  }
  return ShellError::OperationFailed("No text found in clipboard");
}

uint64_t ClipboardSuite::sequence_number() {
  return client_->OwnerChanges();
}

void ClipboardSuite::empty_clipboard() {
  client_->Clear();
}

int copy_stroke_events(bool ctrl_held) {
  return ctrl_held ? 2 : 4;
}

ShellResult<void> do_copy(desktop::x11::XTestKeys& keys,
                          uint64_t window,
                          bool user_insert,
                          bool ctrl_held) {
  clipboard_suite_internal::Info(std::string("do_copy, user insert: ") +
                                 (user_insert ? "true" : "false"));
  if (window != 0) {
    keys.Activate(window, 100);
    clipboard_suite_internal::Info("set foreground window:" +
                                   std::to_string(window));
  }
  if (ctrl_held)
    clipboard_suite_internal::Info("picker ctrl up filtered");
  const int expected = copy_stroke_events(ctrl_held);
  const int sent = keys.SendCopy(user_insert, ctrl_held);
  if (sent < expected)
    return ShellError::OperationFailed("SendInput failed, expected " +
                                       std::to_string(expected) +
                                       " events, sent " + std::to_string(sent));
  return {};
}

namespace clipboard_suite_internal {
namespace {

struct OwnedItems {
  std::vector<ClipboardItem> items;
};

void GetItem(GtkClipboard*,
             GtkSelectionData* data,
             guint index,
             gpointer owner) {
  const auto* owned = static_cast<OwnedItems*>(owner);
  if (index >= owned->items.size())
    return;
  const ClipboardItem& item = owned->items[index];
  const GdkAtom type = gdk_atom_intern(item.target.c_str(), FALSE);
  if (item.format == 32) {
    // The toolkit takes 32-bit items as the client's longs.
    std::vector<long> longs(item.bytes.size() / 4);
    for (size_t i = 0; i < longs.size(); ++i) {
      uint32_t v = 0;
      std::memcpy(&v, item.bytes.data() + 4 * i, 4);
      longs[i] = static_cast<long>(v);
    }
    gtk_selection_data_set(data, type, 32,
                           reinterpret_cast<const guchar*>(longs.data()),
                           static_cast<gint>(longs.size() * sizeof(long)));
    return;
  }
  gtk_selection_data_set(data, type, item.format,
                         reinterpret_cast<const guchar*>(item.bytes.data()),
                         static_cast<gint>(item.bytes.size()));
}

void ClearItems(GtkClipboard*, gpointer owner) {
  delete static_cast<OwnedItems*>(owner);
}

}  // namespace
}  // namespace clipboard_suite_internal

ShellResult<void> restore_clipboard(std::vector<ClipboardItem> items) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (items.empty()) {
    // The clipboard was empty: the application's copy must not stay in it,
    // whoever owns it now (clearing our own ownership would leave it).
    GdkDisplay* display = gdk_display_get_default();
    if (!display ||
        !gdk_selection_owner_set_for_display(
            display, nullptr, GDK_SELECTION_CLIPBOARD, GDK_CURRENT_TIME, TRUE))
      return ShellError::OperationFailed(
          clipboard_error_text(ClipboardError::kOpenClipboardError));
    return {};
  }
  auto* owned = new clipboard_suite_internal::OwnedItems{std::move(items)};
  std::vector<GtkTargetEntry> entries;
  for (size_t i = 0; i < owned->items.size(); ++i)
    entries.push_back(
        GtkTargetEntry{const_cast<gchar*>(owned->items[i].target.c_str()), 0,
                       static_cast<guint>(i)});
  if (!gtk_clipboard_set_with_data(
          clipboard, entries.data(), static_cast<guint>(entries.size()),
          clipboard_suite_internal::GetItem,
          clipboard_suite_internal::ClearItems, owned)) {
    delete owned;
    return ShellError::OperationFailed(
        clipboard_error_text(ClipboardError::kOpenClipboardError));
  }
  return {};
}

ShellResult<void> restore_clipboard_on_main(std::vector<ClipboardItem> items) {
  auto shared = std::make_shared<std::vector<ClipboardItem>>(std::move(items));
  // The restore's own error, as text ("" when it succeeded).
  ShellResult<std::string> ran = util::run_on_main_thread_and_wait<std::string>(
      [shared]() -> std::string {
        ShellResult<void> done = restore_clipboard(std::move(*shared));
        return done ? std::string() : done.error().Display();
      },
      std::chrono::milliseconds(kRestoreWaitMs));
  if (!ran)
    return ran.error();
  if (!ran.value().empty())
    return ShellError::OperationFailed(ran.value());
  return {};
}

}  // namespace tavelin::text_marker
