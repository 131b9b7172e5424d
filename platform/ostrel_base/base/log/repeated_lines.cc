/*
 * Decides on each call which lines are due. Take first closes an expired period, turning its
 * counts into summary lines, then matches the new line against those already written.
 */
#include "base/log/repeated_lines.h"

namespace base::log {

RepeatedLines::RepeatedLines(std::string what) : what_(std::move(what)) {}

std::vector<std::string> RepeatedLines::Take(std::string line, int64_t now_ms) {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lock(mutex_);
  // A clock reading earlier than the period's start also ends the period.
  if (!started_ || now_ms - period_start_ms_ >= kRepeatPeriodMs ||
      now_ms < period_start_ms_) {
    for (const auto& [text, repeats] : written_) {
      if (repeats > 0)
        out.push_back(text + " (repeated " + std::to_string(repeats) +
                      " times)");
    }
    if (not_written_ > 0)
      out.push_back(what_ + ": " + std::to_string(not_written_) +
                    " more not written");
    written_.clear();
    not_written_ = 0;
    started_ = true;
    period_start_ms_ = now_ms;
  }
  for (auto& [text, repeats] : written_) {
    if (text == line) {
      ++repeats;
      return out;
    }
  }
  if (written_.size() < kDistinctLinesPerPeriod) {
    // Copied here because the next statement moves line into written_.
    out.push_back(line);
    written_.emplace_back(std::move(line), 0);
  } else {
    ++not_written_;
  }
  return out;
}

}  // namespace base::log
