#include "kestrand/core/internal/util/kestrand_log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <vector>

namespace kestrand {
namespace {

std::mutex g_log_mutex;
std::shared_ptr<ILog> g_log;

std::shared_ptr<ILog> CurrentLog() {
  std::lock_guard lock(g_log_mutex);
  return g_log;
}

const char* LevelName(int level) {
  static const char* const kNames[] = {"TRACE", "DEBUG", "INFO", "WARN",
                                       "ERROR"};
  return level >= 0 && level <= kLogError ? kNames[level] : "LOG";
}

std::string FormatV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (size <= 0)
    return {};
  std::vector<char> buffer(static_cast<size_t>(size) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), format, args);
  return std::string(buffer.data(), static_cast<size_t>(size));
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  return text;
}

}  // namespace

void LogImpl::SetLogCallback(Callback callback) {
  std::lock_guard lock(mutex_);
  callback_ = std::move(callback);
}

void LogImpl::SetLevel(int level) {
  std::lock_guard lock(mutex_);
  level_ = level;
}

int LogImpl::GetLevel() {
  std::lock_guard lock(mutex_);
  return level_;
}

void LogImpl::Write(int level,
                    const std::string& header,
                    const std::string& message) {
  Callback callback;
  {
    std::lock_guard lock(mutex_);
    callback = callback_;
  }
  if (callback)
    callback(level, header + " " + message);
}

void SetKestrandLog(std::shared_ptr<ILog> log) {
  std::lock_guard lock(g_log_mutex);
  g_log = std::move(log);
}

void KestrandLog(int level,
                 const char* file,
                 int line,
                 const char* function,
                 const char* format,
                 ...) {
  try {
    std::shared_ptr<ILog> log = CurrentLog();
    if (!log || level < log->GetLevel())
      return;
    va_list args;
    va_start(args, format);
    const std::string message = FormatV(format, args);
    va_end(args);
    const std::time_t now =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    localtime_r(&now, &tm);
    char time_text[32];
    std::strftime(time_text, sizeof time_text, "%F %T", &tm);
    const std::string header =
        Format("[%s] tid:%d %s %s(%d)::%s", LevelName(level),
               static_cast<int>(syscall(SYS_gettid)), time_text,
               file ? file : "", line, function ? function : "");
    log->Write(level, header, Format("[%s]->%s", "Kestrand", message.c_str()));
  } catch (...) {
    // A log line is never worth a failure of the operation that writes it.
  }
}

}  // namespace kestrand
