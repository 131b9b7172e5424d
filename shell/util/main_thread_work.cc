/*
 * Runs closures on the main thread, with or without waiting for them, and holds small helpers for
 * versions, time text and JSON points. A waiting caller on another thread shares a Channel with
 * the posted task, whose Sender closes it after the work or when the task is dropped. Exceptions
 * from the work stop in RunWork, which logs them, so they never reach the main loop. The sysmenu
 * events are posted twice, once here and once in emit_to_webview_event, so they go out in a later
 * task than the one queued here.
 */
#include "util/main_thread_work.h"

#include <charconv>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>

#include "log/shell_log.h"
#include "util/app_handle.h"
#include "util/emit_util.h"
#include "webshell/app.h"

namespace tavelin::util {

namespace main_thread_work_internal {
namespace {

constexpr char kLogFile[] = "util/main_thread_work";
constexpr char kPostFailed[] = "the main loop takes no more tasks";
constexpr char kNoResult[] = "the main-thread task ended without a result";
constexpr char kTimedOut[] = "timed out waiting for the main-thread task";

// The one-shot channel between the waiting thread and the main-thread task.
struct Channel {
  // Guards `done` and `ran`, which the two threads share.
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  // True only when the work returned normally; it stays false when the work threw or its task was
  // dropped. Meaningful once `done` is set.
  bool ran = false;
};

// Closes the channel when the task is destroyed, run or not: a task the
// main loop drops answers "no result" at once instead of at the limit.
class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel> channel)
      : channel_(std::move(channel)) {}
  // A moved-from Sender has a null channel, so its destructor closes nothing and the channel stays
  // open while the task is moved into the queue.
  Sender(Sender&&) = default;
  Sender& operator=(Sender&&) = default;
  ~Sender() { Close(false); }

  void Close(bool ran) {
    // Makes closing one-shot: after Close(true) the destructor's Close(false) finds no channel and
    // cannot overwrite the result.
    if (!channel_)
      return;
    {
      std::lock_guard<std::mutex> lock(channel_->mutex);
      channel_->done = true;
      channel_->ran = ran;
    }
    // Notified outside the lock, so the woken thread does not block on it at once. The reference
    // held here keeps the condition variable alive even if the waiter has already left.
    channel_->done_cv.notify_all();
    channel_.reset();
  }

 private:
  // Shared, because a waiter that timed out leaves while the task may still close the channel
  // later.
  std::shared_ptr<Channel> channel_;
};

// Runs the work; an exception ends it without a result and goes no
// further.
bool RunWork(base::OnceClosure& work) {
  try {
    work();
    return true;
  } catch (const std::exception& e) {
    log::shell_log(log::kError, kLogFile,
                   std::string("main-thread work failed: ") + e.what());
  } catch (...) {
    log::shell_log(log::kError, kLogFile, "main-thread work failed");
  }
  return false;
}

// Success means only that the first task was queued, not that a page got the event.
ShellResult<void> PostEmit(const char* event) {
  return run_on_main_thread([event = std::string(event)] {
    emit_to_webview_event("sysmenu", event);
  });
}

}  // namespace
}  // namespace main_thread_work_internal

namespace internal {

ShellResult<void> run_and_wait(base::OnceClosure work, WaitLimit limit) {
  ShellResult<webshell::App*> app = get_util_app_handle();
  if (!app)
    return app.error();
  // On the main thread the work runs in place: waiting here would block the very loop that has to
  // run the task. The limit does not interrupt such work; it only selects the kind of error when
  // the work throws.
  if (app.value()->IsMainThread()) {
    if (main_thread_work_internal::RunWork(work))
      return {};
    return limit ? ShellError::Timeout(main_thread_work_internal::kNoResult)
                 : ShellError::OperationFailed(
                       main_thread_work_internal::kNoResult);
  }
  auto channel = std::make_shared<main_thread_work_internal::Channel>();
  const bool posted = app.value()->PostToMainThread(
      FROM_HERE,
      [work = std::move(work),
       sender = main_thread_work_internal::Sender(channel)]() mutable {
        // The waiter may continue as soon as Close() returns, while the work object and its
        // captures are destroyed later, together with the task.
        sender.Close(main_thread_work_internal::RunWork(work));
      });
  if (!posted)
    return ShellError::OperationFailed(main_thread_work_internal::kPostFailed);

  std::unique_lock<std::mutex> lock(channel->mutex);
  if (!limit) {
    // `done` is checked under the lock before sleeping, so a task that finished before this point
    // is not missed.
    channel->done_cv.wait(lock, [&] { return channel->done; });
    if (!channel->ran)
      return ShellError::OperationFailed(main_thread_work_internal::kNoResult);
    return {};
  }
  // Running out of time does not cancel the task. The work can still run afterwards, so whatever
  // it refers to has to outlive this call.
  if (!channel->done_cv.wait_for(lock, *limit, [&] { return channel->done; })) {
    return ShellError::Timeout(main_thread_work_internal::kTimedOut);
  }
  // With a limit, failed or dropped work is also a Timeout error; the text tells it from a real
  // one.
  if (!channel->ran)
    return ShellError::Timeout(main_thread_work_internal::kNoResult);
  return {};
}

}  // namespace internal

ShellResult<void> run_on_main_thread(base::OnceClosure work) {
  ShellResult<webshell::App*> app = get_util_app_handle();
  if (!app)
    return app.error();
  // Posts even when called on the main thread, so the work never runs before this returns. If it
  // throws, only the log shows it.
  if (!app.value()->PostToMainThread(FROM_HERE,
                                     [work = std::move(work)]() mutable {
                                       main_thread_work_internal::RunWork(work);
                                     })) {
    return ShellError::OperationFailed(main_thread_work_internal::kPostFailed);
  }
  return {};
}

ShellResult<void> post_sysmenu_show_event() {
  return main_thread_work_internal::PostEmit("bridge_api://window_show");
}

ShellResult<void> post_sysmenu_hide_event() {
  return main_thread_work_internal::PostEmit("bridge_api://window_hide");
}

namespace main_thread_work_internal {
namespace {

// Anything that is not a plain number fitting 32 bits counts as 0: "+7" gives 7, while "", "3x",
// "-1", "++7" and "4294967296" give 0.
uint32_t ParsePart(std::string_view part) {
  if (!part.empty() && part.front() == '+')
    part.remove_prefix(1);
  if (part.empty())
    return 0;
  uint32_t value = 0;
  auto [end, error] =
      std::from_chars(part.data(), part.data() + part.size(), value);
  // from_chars stops at the first character that is no digit, so the end is compared too;
  // otherwise "3x" would pass as 3.
  if (error != std::errc() || end != part.data() + part.size())
    return 0;
  return value;
}

std::vector<uint32_t> ParseVersion(std::string_view text) {
  std::vector<uint32_t> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    // At the last part `dot` is npos, and substr cuts the oversized length to the rest of the
    // text. Empty text gives one part, 0.
    parts.push_back(ParsePart(text.substr(start, dot - start)));
    if (dot == std::string_view::npos)
      break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace
}  // namespace main_thread_work_internal

// Parses text_, since `text` has been moved from; text_ must therefore be declared before parts_
// in the class.
AppVersion::AppVersion(std::string text)
    : text_(std::move(text)),
      parts_(main_thread_work_internal::ParseVersion(text_)) {}

std::string AppVersion::ToString() const {
  return "version=" + text_;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const std::vector<uint32_t> left = main_thread_work_internal::ParseVersion(a);
  const std::vector<uint32_t> right =
      main_thread_work_internal::ParseVersion(b);
  // Compares part by part as numbers, so "2.10" is above "2.9". When one list is the start of the
  // other, the shorter is less: "1.2" is below "1.2.0".
  return left <=> right;
}

std::string unix_millis_text(std::chrono::system_clock::time_point now) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          now.time_since_epoch())
                          .count();
  // Before the epoch duration_cast rounds toward zero; the answer is "0".
  return std::to_string(millis < 0 ? 0 : millis);
}

std::string current_unix_millis_text() {
  return unix_millis_text(std::chrono::system_clock::now());
}

std::optional<Point> read_point(const base::json::JsonValue& value) {
  auto coordinate =
      [](const base::json::JsonValue& v) -> std::optional<int32_t> {
    if (!v.IsInteger())
      return std::nullopt;
    // Large unsigned values are refused before the signed read below, where one above the int64_t
    // range could turn into a small negative number.
    if (v.GetType() == base::json::kJsonUnsigned &&
        v.AsUInt64() >
            static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
      return std::nullopt;
    const int64_t n = v.AsInteger();
    if (n < std::numeric_limits<int32_t>::min() ||
        n > std::numeric_limits<int32_t>::max())
      return std::nullopt;
    return static_cast<int32_t>(n);
  };
  std::optional<int32_t> x;
  std::optional<int32_t> y;
  if (value.IsObject()) {
    // Both keys are required; further members are ignored, whereas an array must have exactly two
    // elements.
    if (!value.Contain("x") || !value.Contain("y"))
      return std::nullopt;
    x = coordinate(value["x"]);
    y = coordinate(value["y"]);
  } else if (value.IsArray()) {
    if (value.Size() != 2)
      return std::nullopt;
    x = coordinate(value[0]);
    y = coordinate(value[1]);
  }
  // Also catches a value that is neither object nor array, for which both coordinates are still
  // empty.
  if (!x || !y)
    return std::nullopt;
  return Point{*x, *y};
}

}  // namespace tavelin::util
