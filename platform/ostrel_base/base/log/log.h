// The process-wide logger. Lines are queued from any thread and written by one
// writer thread into hourly ".dwelp" files: <dir>/<prefix>_<FormatLogFileName>
// <suffix>. Levels are syslog-like: a line of level L is written when the
// current level is at least L.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "util/time/time_util.h"

namespace base::log {

namespace internal {
extern std::atomic<int> g_log_level;
}  // namespace internal

void SetLogLevel(int level);
inline int GetLogLevel() {
  return internal::g_log_level.load(std::memory_order_relaxed);
}

// Also echo every line to standard error.
void SetLogPrintf(bool enable);
// Compress and encrypt the blocks of the log files. Encryption needs a key
// (SetLogEncryptKey); without one the blocks are only compressed.
void SetEncrytCompress(bool enable);
// The key of the optional block encryption, taken from a setting. Never
// logged. An empty key switches encryption off.
void SetLogEncryptKey(const std::string& key);
void SetLogPrefix(const std::string& prefix);
void SetLogSuffix(const std::string& suffix);
void SetLogDir(const std::string& dir);

// Starts the writer thread with the settings above. Lines printed before it
// are kept in memory and written once it runs. Returns false when the log
// directory cannot be used (lines still reach standard error if enabled).
// Returns once the hour's file and the crash cache are open, so that every
// line printed after it survives a kill; the lines a dead run left in the
// crash cache are written afterwards on the writer thread, ahead of every
// line printed since.
bool InitializeLogger();
// Writes what is queued, closes the file and stops the writer thread (after
// the recovery of the crash cache, when one is under way).
void UnInitializeLogger();

// Queues one line. Callable from any thread; never blocks on disk.
void PrintLog(std::string&& tag,
              std::string&& file,
              int line,
              std::string&& function,
              int level,
              std::string&& text);

// Blocks until every line queued before the call is in the file.
void Flush();

std::string GetLogDir();
// The full path of the file the logger writes now (empty before start).
std::string GetCurrentLogFilePath();

// The time part of an hourly file name, e.g. "2026121708" (year, month, day,
// hour).
std::string FormatLogFileName(const util::time::TimeStruct& time);

// Called on the writer thread after it opened a new file (hour change or
// start), with the new file's path.
using LogFileChangedListener = std::function<void(const std::string& path)>;
int AddLogFileChangedListener(LogFileChangedListener listener);
void RemoveLogFileChangedListener(int id);

}  // namespace base::log
