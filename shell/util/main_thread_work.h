// Running window and web-view work on the main thread from other threads,
// through the utility slot (util/app_handle.h), and small helpers several
// shell modules share.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/callback.h"
#include "base/json/json_value.h"
#include "bridge/shell_error.h"

namespace tavelin::util {

// How long a waiting call waits; none: until the work ends.
using WaitLimit = std::optional<std::chrono::nanoseconds>;

namespace internal {
// Runs `work` on the main thread and waits for it within `limit`; true in
// *ran when it ended normally. On the main thread itself the work runs at
// once: waiting there for a task of the same thread would never end.
ShellResult<void> run_and_wait(base::OnceClosure work, WaitLimit limit);
}  // namespace internal

// Runs `work` on the main thread and answers its result. InitFailed "get
// app handle" while the utility slot is empty; OperationFailed when the
// main loop takes no more work; without a limit OperationFailed, with a
// limit Timeout, when the limit passes or the work ends without a result
// (it threw, or the loop dropped it). On the main thread the work runs at
// once. After a time-out the work may still run later: it must own what it
// touches.
template <typename T>
ShellResult<T> run_on_main_thread_and_wait(std::function<T()> work,
                                           WaitLimit limit = std::nullopt) {
  auto result = std::make_shared<std::optional<T>>();
  ShellResult<void> ran = internal::run_and_wait(
      [work = std::move(work), result] { result->emplace(work()); }, limit);
  if (!ran)
    return ran.error();
  return std::move(**result);
}

template <>
inline ShellResult<void> run_on_main_thread_and_wait<void>(
    std::function<void()> work,
    WaitLimit limit) {
  return internal::run_and_wait([work = std::move(work)] { work(); }, limit);
}

// Posts `work` to the main thread and returns; errors as above.
ShellResult<void> run_on_main_thread(base::OnceClosure work);

// "bridge_api://window_show" / "bridge_api://window_hide" to the window
// "sysmenu", sent from a main-thread task.
ShellResult<void> post_sysmenu_show_event();
ShellResult<void> post_sysmenu_hide_event();

// A version text of dot-separated numbers. A part that is empty, signed
// (other than a leading "+"), not decimal or beyond 32 bits counts as 0.
class AppVersion {
 public:
  explicit AppVersion(std::string text);

  const std::string& text() const { return text_; }
  const std::vector<uint32_t>& parts() const { return parts_; }
  // "version=" + the text.
  std::string ToString() const;

 private:
  std::string text_;
  std::vector<uint32_t> parts_;
};

// Part by part from the first; a prefix is less than the longer list.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// Whole milliseconds since the Unix epoch, in decimal; "0" before it.
std::string current_unix_millis_text();
std::string unix_millis_text(std::chrono::system_clock::time_point now);

struct Point {
  int32_t x = 0;
  int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// {"x": int, "y": int} or [x, y], both within 32 bits and whole; none for
// anything else.
std::optional<Point> read_point(const base::json::JsonValue& value);

}  // namespace tavelin::util
