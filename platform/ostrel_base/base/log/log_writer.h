// The writer behind every log statement: the statement's values are streamed
// into a per-thread line buffer, and when the statement ends the finished text
// is handed to a sink (base::log::PrintLog at every site) with its level,
// source file, line and function. Write log sites with KLOG:
//
//   KLOG(6) << "loaded " << count << " items";
//
// A statement above the current level evaluates none of its operands.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/log/log.h"

namespace base::log {

// The text of the line being built on one thread. Owned by the thread-local
// slot "base.log.stream" and freed when its thread ends. Appends copy what
// fits in the remaining capacity and drop the rest; a cut never splits a UTF-8
// sequence, and once something was cut nothing more is appended to the line.
struct LogLineBuffer {
  explicit LogLineBuffer(int32_t capacity);
  ~LogLineBuffer();
  LogLineBuffer(const LogLineBuffer&) = delete;
  LogLineBuffer& operator=(const LogLineBuffer&) = delete;

  void AppendText(const char* text);
  void Append(const char* text, size_t length);
  void AppendInt(int32_t value);
  void AppendUInt(uint32_t value);
  void AppendInt64(int64_t value);
  void AppendUInt64(uint64_t value);
  // Appends `text` as written by a standard output string stream.
  void AppendFormatted(const char* text);
  // Empties the line for the next statement.
  void Clear();

  char* data;             // capacity + 1 bytes, always NUL-terminated
  int32_t capacity;       // the most characters a line holds
  int32_t length;         // characters held now
  bool cut = false;       // text was dropped since the last Clear
  const uint64_t serial;  // unique over the process's buffers
};

// The longest prefix of `text` of at most `max_bytes` bytes that does not end
// inside a UTF-8 sequence.
size_t Utf8CutLength(std::string_view text, size_t max_bytes);

namespace internal {
// Whether the line buffer with this serial still exists.
bool IsLogLineBufferLive(uint64_t serial);
// The calling thread's line buffer's serial; 0 before its first line.
uint64_t ThreadLogLineBufferSerial();
}  // namespace internal

}  // namespace base::log

class __logwriter {
 public:
  using Sink = std::function<void(std::string&& tag,
                                  std::string&& file,
                                  int32_t line,
                                  std::string&& function,
                                  int32_t level,
                                  std::string&& text)>;

  // `max_length` is raised to at least 1024. Lines of level 7 are never cut
  // to it; every line is bounded by the thread buffer's capacity.
  __logwriter(int32_t level,
              std::string&& file,
              int32_t line,
              std::string&& function,
              Sink sink,
              int32_t max_length);
  // Hands the line to the sink.
  virtual ~__logwriter();

  __logwriter(const __logwriter&) = delete;
  __logwriter& operator=(const __logwriter&) = delete;

  __logwriter& operator<<(const char* text);  // null writes "nullptr"
  __logwriter& operator<<(bool value);        // "1" or "0"
  __logwriter& operator<<(const std::string& text);
  __logwriter& operator<<(std::string_view text);
  __logwriter& operator<<(int16_t value);
  __logwriter& operator<<(int32_t value);
  __logwriter& operator<<(uint32_t value);
  __logwriter& operator<<(int64_t value);
  __logwriter& operator<<(uint64_t value);
  // int64_t is `long` here; `long long` operands get their own overloads.
  __logwriter& operator<<(long long value);
  __logwriter& operator<<(unsigned long long value);
  // Addresses, in hex ("0x..."); a null pointer writes "nullptr".
  __logwriter& operator<<(const void* pointer);
  __logwriter& operator<<(float value);   // two decimals
  __logwriter& operator<<(double value);  // two decimals

 private:
  base::log::LogLineBuffer* buffer_ = nullptr;
  std::string file_;
  std::string function_;
  int32_t level_;
  int32_t line_;
  std::string tag_;
  Sink sink_;
  int32_t max_length_;
};

namespace base::log::internal {
// Turns a whole `KLOG(n) << a << b` chain into a void operand of `?:`; `&`
// binds looser than `<<`, so it takes the chain once it is complete.
struct LogVoidify {
  void operator&(const __logwriter&) const {}
};
}  // namespace base::log::internal

// One expression, not an `if`: it stays one statement inside an unbraced
// if/else without a dangling-else warning, and skips building the writer and
// every operand when the level is off. `source` names the line's origin and
// `sink` prints it; the unit macros (a tagged road, a fixed source) pass
// their own.
#define KLOG_WITH(level, source, sink)        \
  (::base::log::GetLogLevel() < (level))      \
      ? (void)0                               \
      : ::base::log::internal::LogVoidify() & \
            __logwriter((level), source, __LINE__, __func__, sink, 1024)

#define KLOG(level) KLOG_WITH(level, __FILE_NAME__, ::base::log::PrintLog)
