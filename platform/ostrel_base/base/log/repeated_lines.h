// Log lines that an outside caller can make as often as it likes (a page
// whose calls are refused, over and over): each distinct line is written
// the first time it comes in a period, its repeats are counted, and the
// counts are written, one line per distinct line, with the first line that
// comes after the period (nothing runs on a timer: a flood that stops keeps
// its count until the next line).
// Lines beyond the period's budget of distinct lines are only counted. So a
// flood of calls writes a bounded number of lines however long it goes on,
// and none of it is lost from sight.
//
// Any thread: calls are serialised by the object's own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace base::log {

// How long a period lasts. Long enough that a page retrying in a loop is
// told once a minute, short enough that a reader sees the count while the
// problem is still going on.
inline constexpr int64_t kRepeatPeriodMs = 60 * 1000;
// The most distinct lines written in a period. Real refusals are a handful
// of kinds; a caller that varies its text to get past the counting is
// stopped here (with its lines at most a few hundred bytes, a period writes
// a few tens of KiB at worst).
inline constexpr size_t kDistinctLinesPerPeriod = 32;

class RepeatedLines {
 public:
  // `what` names the lines in the count of those not written ("page call
  // refusals").
  explicit RepeatedLines(std::string what);
  RepeatedLines(const RepeatedLines&) = delete;
  RepeatedLines& operator=(const RepeatedLines&) = delete;

  // The lines to write now for `line`, seen at `now_ms` on the monotonic
  // clock (util::time::GetTickTimestampMsec). When the period that began with
  // an earlier line is over, first the counts of that period: "<line>
  // (repeated <n> times)" for each line that came again, then "<what>: <n>
  // more not written" when the budget was spent; then `line` itself, which
  // begins the next period. Within a period: `line` when it is new and the
  // budget holds, nothing otherwise.
  std::vector<std::string> Take(std::string line, int64_t now_ms);

 private:
  const std::string what_;
  std::mutex mutex_;
  bool started_ = false;
  int64_t period_start_ms_ = 0;
  // The lines written in this period and how often each came again.
  std::vector<std::pair<std::string, uint64_t>> written_;
  uint64_t not_written_ = 0;
};

}  // namespace base::log
