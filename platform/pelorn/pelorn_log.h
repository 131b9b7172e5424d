// The library's own log file (SetPelornLog). Lines below the configured
// level, and every line while no file is set, cost one atomic load.
#pragma once

#include <sstream>
#include <string>

namespace pelorn::internal {

enum LogLevel : int { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3 };

bool LogEnabled(int level);
void WriteLogLine(int level, const std::string& text);

class LogLine {
 public:
  explicit LogLine(int level) : level_(level) {}
  ~LogLine() { WriteLogLine(level_, stream_.str()); }
  std::ostringstream& stream() { return stream_; }

 private:
  int level_;
  std::ostringstream stream_;
};

// Makes a whole `PLOG(n) << a << b` chain a void operand of `?:`.
struct LogVoidify {
  void operator&(std::ostream&) const {}
};

}  // namespace pelorn::internal

// An expression, not an `if`, so an unbraced if/else around it stays sound
// and warns of no dangling else.
#define PLOG(level)                        \
  !::pelorn::internal::LogEnabled(level)   \
      ? (void)0                            \
      : ::pelorn::internal::LogVoidify() & \
            ::pelorn::internal::LogLine(level).stream()
