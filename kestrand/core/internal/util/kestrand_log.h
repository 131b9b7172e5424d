// The client's log: lines go to the injected ILog when one is set and its
// level lets them through; otherwise they are dropped. Logging never fails.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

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
  // Lines below this level are dropped.
  virtual int GetLevel() = 0;
  // `header` names level, thread, time and source; `message` is the line.
  virtual void Write(int level,
                     const std::string& header,
                     const std::string& message) = 0;
};

// The SDK's own log object: hands each line to the callback, drops lines
// while none is set.
class LogImpl : public ILog {
 public:
  using Callback = std::function<void(int level, const std::string& text)>;
  void SetLogCallback(Callback callback);
  void SetLevel(int level);
  int GetLevel() override;
  void Write(int level,
             const std::string& header,
             const std::string& message) override;

 private:
  std::mutex mutex_;
  Callback callback_;
  int level_ = kLogInfo;
};

// The process's log of the client; empty drops every line.
void SetKestrandLog(std::shared_ptr<ILog> log);

void KestrandLog(int level,
                 const char* file,
                 int line,
                 const char* function,
                 const char* format,
                 ...) __attribute__((format(printf, 5, 6)));

}  // namespace kestrand

#define KS_LOG(level, ...)                                            \
  ::kestrand::KestrandLog((level), __FILE_NAME__, __LINE__, __func__, \
                          __VA_ARGS__)
#define KS_DEBUG(...) KS_LOG(::kestrand::kLogDebug, __VA_ARGS__)
#define KS_INFO(...) KS_LOG(::kestrand::kLogInfo, __VA_ARGS__)
#define KS_WARN(...) KS_LOG(::kestrand::kLogWarn, __VA_ARGS__)
#define KS_ERROR(...) KS_LOG(::kestrand::kLogError, __VA_ARGS__)
