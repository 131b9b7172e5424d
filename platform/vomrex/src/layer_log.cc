// Lines are written as they come, one uncompressed block each, under one
// lock: the library writes few lines, a reader of the file sees a line the
// moment it was written (a crash loses nothing already logged), and the
// order of lines is the order the lock was taken in. Blocks are not
// compressed so that a line is a line in the raw file too.
#include "layer_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "base/log/dwelp_format.h"

namespace vomrex::internal {
namespace {

namespace dwelp = base::log::dwelp;

constexpr int kMinLevel = 1;
constexpr int kMaxLevel = 6;

std::atomic<int> g_level{kMaxLevel};

struct LogFile {
  std::mutex mu;
  int fd = -1;          // -1: standard error
  std::string path;     // of fd
  uint64_t length = 0;  // bytes of whole blocks in the file
};

LogFile& State() {
  // Never destroyed: threads of the library may log while the process
  // ends.
  static LogFile* state = new LogFile;
  return *state;
}

// The letters of the base layer's log files, so that both read alike.
char LevelLetter(int level) {
  if (level <= 3) {
    return 'E';
  }
  switch (level) {
    case 4:
      return 'W';
    case 5:
      return 'N';
    default:
      return 'I';
  }
}

bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// "[W][2026-01-31 14:05:09.123][pid, tid] text\n"; a line break inside the
// text would make one line look like two, so it becomes a space.
std::string FormatLine(int level, std::string_view text) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char head[96];
  std::snprintf(
      head, sizeof(head), "[%c][%04d-%02d-%02d %02d:%02d:%02d.%03ld][%d, %d] ",
      LevelLetter(level), local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
      local.tm_hour, local.tm_min, local.tm_sec, now.tv_nsec / 1000000,
      static_cast<int>(getpid()), static_cast<int>(gettid()));
  std::string line(head);
  line.reserve(line.size() + text.size() + 1);
  for (char c : text) {
    line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  }
  line.push_back('\n');
  return line;
}

void WriteStandardError(const std::string& line) {
  std::string out = "vomrex " + line;
  WriteAll(STDERR_FILENO, out.data(), out.size());
}

void CloseLocked(LogFile& state) {
  if (state.fd >= 0) {
    close(state.fd);
  }
  state.fd = -1;
  state.path.clear();
  state.length = 0;
}

// Appends one line to the file, or to standard error when there is none.
// A block that could not be written whole is cut off again; when even that
// fails the file is given up, since every later block would sit behind a
// torn one.
void WriteLocked(LogFile& state, const std::string& line) {
  if (state.fd < 0) {
    WriteStandardError(line);
    return;
  }
  std::string block;
  if (!dwelp::EncodeBlock(line, /*compress=*/false, /*key=*/nullptr, &block)) {
    WriteStandardError(line);
    return;
  }
  if (WriteAll(state.fd, block.data(), block.size())) {
    state.length += block.size();
    return;
  }
  const int error = errno;
  if (ftruncate(state.fd, static_cast<off_t>(state.length)) != 0) {
    const std::string path = state.path;
    CloseLocked(state);
    WriteStandardError(FormatLine(1, "[vomrex log] cannot write " + path +
                                         " (" + std::strerror(error) +
                                         "), the log goes to standard error"));
  }
  WriteStandardError(line);
}

}  // namespace

void SetLayerLogLevel(int level) {
  g_level.store(level < kMinLevel   ? kMinLevel
                : level > kMaxLevel ? kMaxLevel
                                    : level,
                std::memory_order_relaxed);
}

int LayerLogLevel() {
  return g_level.load(std::memory_order_relaxed);
}

bool LayerLogEnabled(int level) {
  return level <= LayerLogLevel();
}

void LayerLog(int level, std::string_view line) {
  if (!LayerLogEnabled(level)) {
    return;
  }
  // Formatted outside the lock; the time is then a moment before the line
  // took its place, which keeps the stamps of a busy log close to in order.
  const std::string formatted = FormatLine(level, line);
  LogFile& state = State();
  std::lock_guard<std::mutex> lock(state.mu);
  WriteLocked(state, formatted);
}

bool SetLayerLogPath(const std::string& path) {
  LogFile& state = State();
  std::lock_guard<std::mutex> lock(state.mu);
  if (path == state.path && (state.fd >= 0 || path.empty())) {
    return true;
  }
  if (path.empty()) {
    WriteLocked(state, FormatLine(5,
                                  "[vomrex log] continues on standard "
                                  "error"));
    CloseLocked(state);
    return true;
  }
  std::error_code ec;
  const std::filesystem::path parent =
      std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
  }
  // Read access too: the block headers are checked before appending.
  const int fd =
      open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    WriteLocked(state, FormatLine(2, "[vomrex log] cannot open " + path + " (" +
                                         std::strerror(error) + ")"));
    return false;
  }
  struct stat st {};
  uint64_t whole = 0;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return false;
  }
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  // A block torn by a crash of an earlier run would hide every block
  // appended after it; it is cut off. Unreadable headers say nothing about
  // damage: the file is then kept as it is.
  if (!dwelp::WholeBlocksLength(fd, length, &whole)) {
    whole = length;
  }
  if (whole < length && ftruncate(fd, static_cast<off_t>(whole)) != 0) {
    const int error = errno;
    close(fd);
    WriteLocked(state, FormatLine(2, "[vomrex log] cannot repair " + path +
                                         " (" + std::strerror(error) + ")"));
    return false;
  }
  WriteLocked(state, FormatLine(5, "[vomrex log] continues in " + path));
  CloseLocked(state);
  state.fd = fd;
  state.path = path;
  state.length = whole;
  return true;
}

std::string LayerLogPath() {
  LogFile& state = State();
  std::lock_guard<std::mutex> lock(state.mu);
  return state.path;
}

}  // namespace vomrex::internal
