// The client's log: lines go to the injected ILog when one is set and its
// level lets them through; otherwise they are dropped. Logging never fails.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace kestrand {

enum KestrandLogLevel : int {
  kLogTrace = 0,
  kLogDebug = 1,
  kLogInfo = 2,
  kLogWarn = 3,
  kLogError = 4,
};

class ILog {
 public:
  virtual ~ILog() = default;
  // The whole line: level, thread, time, source, message and a newline.
  virtual void LogLine(const std::string& line) = 0;
  virtual void LogLevelLine(int level, const std::string& line) = 0;
  // The parts of the line; `message` carries the client's name.
  virtual void LogDetail(int level,
                         const std::string& file,
                         int line,
                         const std::string& function,
                         const std::string& message) = 0;
  // Lines below this level are dropped.
  virtual int GetLogLevel() = 0;
};

// The process's log of the client, held weakly: it lives as long as the
// client that was given it. Empty drops every line.
void SetKestrandLog(const std::shared_ptr<ILog>& log);
std::weak_ptr<ILog> GetKestrandLog();

void KestrandLog(int level,
                 const char* file,
                 int line,
                 const char* function,
                 const char* format,
                 ...) __attribute__((format(printf, 5, 6)));

// Hands one finished message to the process's log (three calls); levels
// outside 0..4 are dropped.
void KestrandLogWrite(int level,
                      const std::string& file,
                      int line,
                      const std::string& function,
                      const std::string& message);

// "2026-12-20 09:05:07 AM": UTC on a 12-hour clock; empty when the time
// cannot be converted.
std::string KestrandTimeText(std::time_t seconds);

std::string StringFormat(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

std::string JoinWithComma(const std::vector<std::string>& items);

// "***(n)" for a value of n characters, empty for an empty one: user and
// device ids never reach a log line in the clear.
std::string MaskForLog(const std::string& value);
std::string JoinWithComma(const std::vector<int64_t>& items);

}  // namespace kestrand

#define KS_LOG(level, ...)                                            \
  ::kestrand::KestrandLog((level), __FILE_NAME__, __LINE__, __func__, \
                          __VA_ARGS__)
#define KS_DEBUG(...) KS_LOG(::kestrand::kLogDebug, __VA_ARGS__)
#define KS_INFO(...) KS_LOG(::kestrand::kLogInfo, __VA_ARGS__)
#define KS_WARN(...) KS_LOG(::kestrand::kLogWarn, __VA_ARGS__)
#define KS_ERROR(...) KS_LOG(::kestrand::kLogError, __VA_ARGS__)
