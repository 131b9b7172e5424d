/*
 * Writes timestamped lines to one process-wide log file, with an atomic level as a lock-free gate
 * in front of a mutex that guards the file pointer.
 */
#include "pelorn_log.h"

#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "pelorn.h"

namespace pelorn {
namespace internal {
namespace {

std::mutex g_log_mutex;
FILE* g_log_file = nullptr;
// Above every level while no file is open.
std::atomic<int> g_min_level{100};

const char* LevelName(int level) {
  switch (level) {
    case kDebug:
      return "D";
    case kInfo:
      return "I";
    case kWarning:
      return "W";
    default:
      return "E";
  }
}

}  // namespace

bool LogEnabled(int level) {
  // Relaxed order is enough: a stale level costs at most one line, since WriteLogLine checks the
  // file again under the mutex.
  return level >= g_min_level.load(std::memory_order_relaxed);
}

void WriteLogLine(int level, const std::string& text) {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm parts{};
  gmtime_r(&now.tv_sec, &parts);
  char stamp[64];
  // Time is UTC, hence the Z; tv_usec of 45678 prints as .045.
  std::snprintf(stamp, sizeof(stamp), "%04d-%02d-%02d %02d:%02d:%02d.%03dZ",
                parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(now.tv_usec / 1000));
  std::lock_guard<std::mutex> lock(g_log_mutex);
  // The file may have been closed since the caller passed LogEnabled.
  if (!g_log_file)
    return;
  std::fprintf(g_log_file, "%s %s %s\n", stamp, LevelName(level), text.c_str());
  std::fflush(g_log_file);
}

}  // namespace internal

void SetPelornLog(const std::string& utf8_path, int min_level, int append) {
  FILE* file = nullptr;
  if (!utf8_path.empty())
    file = std::fopen(utf8_path.c_str(), append ? "a" : "w");
  std::lock_guard<std::mutex> lock(internal::g_log_mutex);
  if (internal::g_log_file)
    std::fclose(internal::g_log_file);
  internal::g_log_file = file;
  // An empty path or failed open leaves null, and 100 then turns away even kError (3).
  internal::g_min_level.store(file ? min_level : 100);
}

}  // namespace pelorn
