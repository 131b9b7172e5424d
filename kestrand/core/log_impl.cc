/*
 * Keeps three output callables and a level behind one mutex. Each log call copies its callable
 * under the lock and runs the copy, so a setter acts from the next call on, while a call already
 * past the copy finishes with the old callable. Setting an empty function turns that output off.
 */
#include "kestrand/core/log_impl.h"

#include <utility>

namespace kestrand {

void LogImpl::SetLineFunc(LineFunc func) {
  std::lock_guard lock(mutex_);
  line_func_ = std::move(func);
}

void LogImpl::SetLevelLogFunc(LevelLineFunc func) {
  std::lock_guard lock(mutex_);
  level_line_func_ = std::move(func);
}

void LogImpl::SetDetailFunc(DetailFunc func) {
  std::lock_guard lock(mutex_);
  detail_func_ = std::move(func);
}

// The level is only stored for GetLogLevel to return; the Log methods here pass on every line
// whatever its level.
void LogImpl::SetLogLevel(int level) {
  std::lock_guard lock(mutex_);
  level_ = level;
}

// The callables run outside the lock: they may log themselves, and several
// threads log at once.
void LogImpl::LogLine(const std::string& line) {
  LineFunc func;
  {
    std::lock_guard lock(mutex_);
    func = line_func_;
  }
  if (func)
    func(line);
}

void LogImpl::LogLevelLine(int level, const std::string& line) {
  LevelLineFunc func;
  {
    std::lock_guard lock(mutex_);
    func = level_line_func_;
  }
  if (func)
    func(level, line);
}

void LogImpl::LogDetail(int level,
                        const std::string& file,
                        int line,
                        const std::string& function,
                        const std::string& message) {
  DetailFunc func;
  {
    std::lock_guard lock(mutex_);
    func = detail_func_;
  }
  if (func)
    func(level, file, line, function, message);
}

int LogImpl::GetLogLevel() {
  std::lock_guard lock(mutex_);
  return level_;
}

}  // namespace kestrand
