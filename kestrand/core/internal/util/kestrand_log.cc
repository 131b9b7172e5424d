#include "kestrand/core/internal/util/kestrand_log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace kestrand {
namespace {

std::mutex g_log_mutex;
std::weak_ptr<ILog> g_log;

const char* LevelName(int level) {
  static const char* const kNames[] = {"TRACE", "DEBUG", "INFO", "WARN",
                                       "ERROR"};
  return kNames[level];
}

std::string FormatV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (size <= 0 || size >= INT_MAX)
    return {};
  std::string text(static_cast<size_t>(size), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

// The part of a source path after its last separator.
std::string BaseName(const std::string& file) {
  const size_t slash = file.find_last_of("/\\");
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

}  // namespace

void SetKestrandLog(const std::shared_ptr<ILog>& log) {
  std::lock_guard lock(g_log_mutex);
  g_log = log;
}

std::weak_ptr<ILog> GetKestrandLog() {
  std::lock_guard lock(g_log_mutex);
  return g_log;
}

std::string StringFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  return text;
}

std::string JoinWithComma(const std::vector<std::string>& items) {
  std::string joined;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0)
      joined += ",";
    joined += items[i];
  }
  return joined;
}

std::string JoinWithComma(const std::vector<int64_t>& items) {
  std::string joined;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0)
      joined += ",";
    joined += std::to_string(items[i]);
  }
  return joined;
}

std::string MaskForLog(const std::string& value) {
  if (value.empty())
    return {};
  return "***(" + std::to_string(value.size()) + ")";
}

std::string KestrandTimeText(std::time_t seconds) {
  std::tm tm{};
  if (!gmtime_r(&seconds, &tm))
    return {};
  char text[64];
  const size_t length =
      std::strftime(text, sizeof text, "%Y-%m-%d %I:%M:%S %p", &tm);
  return std::string(text, length);
}

void KestrandLogWrite(int level,
                      const std::string& file,
                      int line,
                      const std::string& function,
                      const std::string& message) {
  std::shared_ptr<ILog> log = GetKestrandLog().lock();
  if (!log || level < kLogTrace || level > kLogError)
    return;
  const std::time_t now =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const std::string base = BaseName(file);
  const std::string prefix = StringFormat(
      "[%s] tid:%d %s %s(%d)::%s", LevelName(level),
      static_cast<int>(syscall(SYS_gettid)), KestrandTimeText(now).c_str(),
      base.c_str(), line, function.c_str());
  const std::string text =
      StringFormat("%s %s\n", prefix.c_str(), message.c_str());
  log->LogLine(text);
  log->LogLevelLine(level, text);
  log->LogDetail(level, base, line, function, message);
}

void KestrandLog(int level,
                 const char* file,
                 int line,
                 const char* function,
                 const char* format,
                 ...) {
  try {
    std::shared_ptr<ILog> log = GetKestrandLog().lock();
    if (!log || level < log->GetLogLevel())
      return;
    va_list args;
    va_start(args, format);
    const std::string message = FormatV(format, args);
    va_end(args);
    KestrandLogWrite(level, file ? file : "", line, function ? function : "",
                     StringFormat("[%s]->%s", "Kestrand", message.c_str()));
  } catch (...) {
    // A log line is never worth a failure of the operation that writes it.
  }
}

}  // namespace kestrand
