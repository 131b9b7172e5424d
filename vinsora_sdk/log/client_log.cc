/*
 * Turns log entries into lines of one file without making the logging thread wait for the disk. An
 * entry gathers its text and hands it over in its destructor; Push stamps and queues a record
 * under the mutex, and Run, on the writer thread, swaps the queue out, writes it and rotates the
 * file. Process-wide atomic flags make entries drop their text once the log is off or stopping.
 * The process's own logger is made on first use under its holder's mutex and drained at exit.
 */
#include "vinsora_sdk/log/client_log.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "vinsora_sdk/client/vinsora_client.h"

namespace vinsora {

namespace {

std::atomic<bool> g_log_off{false};
std::atomic<bool> g_stopping{false};
std::atomic<bool> g_created{false};

// Indexed by level, so the order follows ClientLogLevel; the start level prints as Info too.
constexpr const char* kLevelNames[] = {"Info", "Info", "Warn", "Error"};

int32_t CurrentThreadId() {
  return static_cast<int32_t>(syscall(SYS_gettid));
}

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void Rotate(const std::string& path) {
  // One rename replaces the older backup: there is no moment without one,
  // and a rename that fails leaves it as it was.
  std::error_code ignored;
  std::filesystem::rename(path, path + ".bak", ignored);
}

// Owns the process's logger; at exit it marks the log stopping before the
// logger drains and goes.
struct ProcessLogger {
  // Members are destroyed after this body, the logger first because it is declared last, so new
  // entries are already refused while it drains.
  ~ProcessLogger() { g_stopping = true; }
  std::mutex mutex;
  // Whether the logger was made (or found no folder to make it in).
  bool made = false;
  std::unique_ptr<Logger> logger;
};

ProcessLogger& TheProcessLogger() {
  static ProcessLogger* holder = [] {
    auto* made = new ProcessLogger();
    // Destroyed at exit, after the stopping mark, so the writer drains.
    static std::unique_ptr<ProcessLogger> owner(made);
    return made;
  }();
  return *holder;
}

}  // namespace

void ClientLogHolder::Reset() {
  ProcessLogger& holder = TheProcessLogger();
  std::unique_ptr<Logger> logger;
  {
    std::lock_guard lock(holder.mutex);
    // Only the move happens under the lock; joining the writer here would hold up callers of
    // Instance.
    logger = std::move(holder.logger);
    holder.made = false;
  }
  // Drains and writes its end line before the log is on again.
  logger.reset();
  g_created = false;
  g_log_off = false;
}

void DisableClientLog() {
  // A logger that already exists keeps running and still writes what was queued.
  g_log_off = true;
}

bool ClientLogOff() {
  return g_log_off;
}

LogTime LocalTimeNow() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      now.time_since_epoch())
                      .count();
  // 1700000000123 ms gives 1700000000 seconds here and 123 as the millisecond below.
  const time_t seconds = static_cast<time_t>(ms / 1000);
  tm local{};
  localtime_r(&seconds, &local);
  LogTime t;
  t.year = local.tm_year + 1900;
  t.month = local.tm_mon + 1;
  t.day = local.tm_mday;
  t.hour = local.tm_hour;
  t.minute = local.tm_min;
  t.second = local.tm_sec;
  t.millisecond = static_cast<int>(ms % 1000);
  return t;
}

std::string FormatLogTime(const LogTime& t) {
  char text[32];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d:%03d",
                t.year, t.month, t.day, t.hour, t.minute, t.second,
                t.millisecond);
  return text;
}

Logger::Logger(std::string path)
    : process_id_(static_cast<int32_t>(getpid())), path_(std::move(path)) {
  writer_ = std::thread([this] { Run(); });
  // Queued before the constructor returns, so this record comes ahead of any caller's.
  Push(kClientLogStart, __FILE__, "Vinsora::Logger::Start", 87,
       CurrentThreadId(), "Start...");
}

Logger::~Logger() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();
}

Logger* Logger::Instance() {
  if (g_log_off || g_stopping)
    return nullptr;
  ProcessLogger& holder = TheProcessLogger();
  std::lock_guard lock(holder.mutex);
  if (!holder.made) {
    // Set even when no folder is configured, so a folder stored later goes unnoticed until Reset
    // clears this.
    holder.made = true;
    const std::string& dir = VinsoraClient::config().log_dir;
    if (!dir.empty()) {
      holder.logger =
          std::make_unique<Logger>(dir + "/" + std::string(kClientLogFileName));
      g_created = true;
    }
  }
  return holder.logger.get();
}

bool Logger::Created() {
  return g_created;
}

void Logger::Push(int32_t level,
                  std::string_view file,
                  std::string_view function,
                  int32_t line,
                  int32_t thread_id,
                  std::string message) {
  // The time is that of the push, not of the write. Both names are cut to 259 characters to fit
  // the writer's prefix buffer.
  Record record{level,
                std::string(file.substr(0, 259)),
                std::string(function.substr(0, 259)),
                LocalTimeNow(),
                std::move(message),
                line,
                thread_id,
                process_id_};
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(record));
  }
  wake_.notify_one();
}

void Logger::Run() {
  std::ofstream out(path_, std::ios::binary | std::ios::app);
  for (;;) {
    std::deque<Record> batch;
    bool stopping = false;
    {
      std::unique_lock lock(mutex_);
      // A notify sent while the writer was busy is not remembered, so the state is checked before
      // waiting. A timeout or spurious wake merely yields an empty batch.
      if (!stopping_ && queue_.empty())
        wake_.wait_for(lock, std::chrono::seconds(1));
      batch.swap(queue_);
      // Read under the same lock as the swap: when it is true, the batch holds everything queued
      // before the stop.
      stopping = stopping_;
    }
    for (const Record& r : batch) {
      const int level =
          r.level >= 0 && r.level <= kClientLogError ? r.level : 0;
      // The longest prefix fits: 518 for the names, 33 for three numbers, 5 for the level and 21
      // fixed characters make 577. The message is streamed separately and may have any length.
      char prefix[640];
      std::snprintf(prefix, sizeof(prefix), " [pid=%d][tid=%d][%s][%s:%s@:%d] ",
                    r.process_id, r.thread_id, kLevelNames[level],
                    std::string(BaseName(r.file)).c_str(), r.function.c_str(),
                    r.line);
      out << FormatLogTime(r.time) << prefix << r.message << '\n';
      out.flush();
    }
    if (stopping) {
      out << FormatLogTime(LocalTimeNow()) << " End...\n";
      out.close();
      std::error_code error;
      const auto size = std::filesystem::file_size(path_, error);
      if (!error && size > kClientLogRotateBytes)
        Rotate(path_);
      return;
    }
    // tellp gives -1 on a failed stream; clamping to 0 keeps the unsigned cast from turning that
    // into a huge size.
    if (out.is_open() && static_cast<uint64_t>(std::max<std::streamoff>(
                             out.tellp(), 0)) > kClientLogRotateBytes) {
      out.close();
      Rotate(path_);
      out.open(path_, std::ios::binary | std::ios::trunc);
    }
  }
}

ClientLogEntry::ClientLogEntry(int32_t level,
                               const char* file,
                               const char* function,
                               int32_t line,
                               Logger* to)
    : level_(level),
      file_(file),
      function_(function),
      line_(line),
      thread_id_(CurrentThreadId()),
      to_(to) {
  if (Active())
    message_.reserve(512);
}

bool ClientLogEntry::Active() const {
  return !g_log_off && !g_stopping;
}

ClientLogEntry::~ClientLogEntry() {
  // Checked again because the log may have gone off since construction; this also holds for an
  // entry with its own logger.
  if (!Active())
    return;
  Logger* logger = to_ ? to_ : Logger::Instance();
  if (logger)
    logger->Push(level_, file_, function_, line_, thread_id_,
                 std::move(message_));
}

ClientLogEntry& ClientLogEntry::operator<<(std::string_view text) {
  if (Active())
    message_.append(text);
  return *this;
}

ClientLogEntry& ClientLogEntry::operator<<(const char* text) {
  // A null pointer appends nothing, since a string_view must not be built from one.
  return *this << std::string_view(text ? text : "");
}

ClientLogEntry& ClientLogEntry::operator<<(int64_t value) {
  if (Active())
    message_.append(std::to_string(value));
  return *this;
}

ClientLogEntry& ClientLogEntry::operator<<(uint64_t value) {
  if (Active())
    message_.append(std::to_string(value));
  return *this;
}

}  // namespace vinsora
