// The analytics client's own diagnostic log, "vinsora_report.log" in the
// application's log folder, written by one background thread from a queue
// that any thread fills through ClientLogEntry. The client switches it off
// at its start, so in normal operation no logger exists and an entry costs
// only its construction; the machinery still behaves fully whenever it is
// on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace vinsora {

enum ClientLogLevel : int32_t {
  kClientLogStart = 0,
  kClientLogInfo = 1,
  kClientLogWarn = 2,
  kClientLogError = 3,
};

inline constexpr char kClientLogFileName[] = "vinsora_report.log";
// Past this size the file is renamed to "<name>.bak" and begun afresh.
inline constexpr uint64_t kClientLogRotateBytes = 8 * 1024 * 1024;

// Switches the client log off for the rest of the process.
void DisableClientLog();
bool ClientLogOff();
// The process's logger, which only the tests' peer (client_log_for_test.h)
// ends.
class ClientLogHolder {
 private:
  friend class ClientLogHolderTestPeer;
  // The log on again and the logger gone (drained), so that the next entry
  // makes it afresh from the stored configuration. Call while no entry is
  // being written.
  static void Reset();
};

struct LogTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

LogTime LocalTimeNow();
// "YYYY-MM-DD hh:mm:ss:mmm" (a colon before the milliseconds).
std::string FormatLogTime(const LogTime& time);

class Logger {
 public:
  // A logger writing to `path`; its writer thread starts at once.
  explicit Logger(std::string path);
  // Writes what is queued and the end line, closes and, past the bound,
  // rotates the file; returns once the writer has finished.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The process's logger in the configured log folder, made on first call;
  // nullptr while the log is off or stopping or no folder is configured.
  static Logger* Instance();
  // Whether the process's logger was ever made.
  static bool Created();

  void Push(int32_t level,
            std::string_view file,
            std::string_view function,
            int32_t line,
            int32_t thread_id,
            std::string message);
  const std::string& path() const { return path_; }

 private:
  struct Record {
    int32_t level;
    std::string file;
    std::string function;
    LogTime time;
    std::string message;
    int32_t line;
    int32_t thread_id;
    int32_t process_id;
  };

  void Run();

  const int32_t process_id_;
  const std::string path_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Record> queue_;
  bool stopping_ = false;
  std::thread writer_;
};

// One line of the client log, built by appends and handed to the logger when
// it goes out of scope. While the log is off or stopping it does nothing.
class ClientLogEntry {
 public:
  // `to` is the logger to write to; the process's logger when null.
  ClientLogEntry(int32_t level,
                 const char* file,
                 const char* function,
                 int32_t line,
                 Logger* to = nullptr);
  ~ClientLogEntry();
  ClientLogEntry(const ClientLogEntry&) = delete;
  ClientLogEntry& operator=(const ClientLogEntry&) = delete;

  ClientLogEntry& operator<<(std::string_view text);
  ClientLogEntry& operator<<(const char* text);
  ClientLogEntry& operator<<(int64_t value);
  ClientLogEntry& operator<<(uint64_t value);
  ClientLogEntry& operator<<(int32_t value) {
    return *this << static_cast<int64_t>(value);
  }
  ClientLogEntry& operator<<(uint32_t value) {
    return *this << static_cast<uint64_t>(value);
  }

 private:
  bool Active() const;

  int32_t level_;
  const char* file_;
  const char* function_;
  int32_t line_;
  int32_t thread_id_;
  Logger* to_;
  std::string message_;
};

}  // namespace vinsora
