#include "base/log/log.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/log/dwelp_format.h"
#include "base/log/line_cache.h"
#include "base/log/log_hooks.h"

namespace base::log {

namespace internal {
std::atomic<int> g_log_level{6};
}  // namespace internal

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Entry {
  int64_t time_msec;
  int32_t tid;
  int32_t level;
  int32_t line;
  std::string tag;
  std::string file;
  std::string function;
  std::string text;
  // Set on lines a crashed run left behind: the process that printed them.
  int32_t pid = 0;
};

// How a line sits in the crash cache: its fields, the texts length-prefixed.
template <typename T>
void AppendRaw(std::string* out, T value) {
  out->append(reinterpret_cast<const char*>(&value), sizeof(value));
}

std::string SerializeEntry(const Entry& e, int32_t pid) {
  std::string out;
  out.reserve(32 + e.tag.size() + e.file.size() + e.function.size() +
              e.text.size());
  AppendRaw(&out, e.time_msec);
  AppendRaw(&out, e.tid);
  AppendRaw(&out, e.level);
  AppendRaw(&out, e.line);
  AppendRaw(&out, pid);
  for (const std::string* text : {&e.tag, &e.file, &e.function, &e.text}) {
    AppendRaw(&out, static_cast<uint32_t>(text->size()));
    out.append(*text);
  }
  return out;
}

bool ParseEntry(const std::string& record, Entry* e) {
  size_t at = 0;
  auto raw = [&](auto* value) {
    if (record.size() - at < sizeof(*value))
      return false;
    std::memcpy(value, record.data() + at, sizeof(*value));
    at += sizeof(*value);
    return true;
  };
  auto text = [&](std::string* out) {
    uint32_t length = 0;
    if (!raw(&length) || record.size() - at < length)
      return false;
    out->assign(record, at, length);
    at += length;
    return true;
  };
  return raw(&e->time_msec) && raw(&e->tid) && raw(&e->level) &&
         raw(&e->line) && raw(&e->pid) && text(&e->tag) && text(&e->file) &&
         text(&e->function) && text(&e->text) && at == record.size();
}

// Queue bounds. Before the writer runs nothing drains the queue, so it is kept
// smaller there; a running writer only needs room for a burst.
constexpr size_t kIdleQueueLimit = 8u << 20;
constexpr size_t kRunningQueueLimit = 32u << 20;
constexpr size_t kEntryOverhead = sizeof(Entry);
// The writer gathers lines for a short while so that blocks compress well,
// but starts at once when this much is queued.
constexpr size_t kWakeBytes = 256u << 10;
constexpr auto kGatherTime = std::chrono::milliseconds(200);
// A block holds about this much text (one longer line makes its own block).
constexpr size_t kBlockTextBytes = 256u << 10;
// How often a file that could not be opened is tried again within its hour.
constexpr auto kReopenInterval = std::chrono::seconds(30);
constexpr int64_t kMsecPerHour = 3600 * 1000;

std::atomic<int64_t (*)()> g_clock{nullptr};
std::atomic<void (*)()> g_recovery_hook{nullptr};

int64_t NowMsec() {
  auto clock = g_clock.load(std::memory_order_acquire);
  return clock ? clock() : util::time::GetTimestampMsec();
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

int32_t CurrentTid() {
  thread_local const int32_t tid = static_cast<int32_t>(gettid());
  return tid;
}

// A warning the writer itself adds to the log, in the place of lines that
// did not get there.
Entry WriterNote(int32_t line, std::string text) {
  return Entry{NowMsec(),  CurrentTid(),    4, line, "", "log.cc",
               "PrintLog", std::move(text), 0};
}

char LevelLetter(int level) {
  if (level <= 3)
    return 'E';
  switch (level) {
    case 4:
      return 'W';
    case 5:
      return 'N';
    case 6:
      return 'I';
    default:
      return 'D';
  }
}

// The home folder names the user; the logs leave the machine, so lines say
// "~" for it. Read when the writer starts.
std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  std::string text;
  if (home && *home == '/') {
    text = home;
  } else {
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof(buffer), &found) == 0 &&
        found && found->pw_dir && found->pw_dir[0] == '/')
      text = found->pw_dir;
  }
  while (text.size() > 1 && text.back() == '/')
    text.pop_back();
  return text;
}

bool IsPathCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' ||
         c == '-' || c == '/';
}

struct Settings {
  std::string dir;
  std::string prefix = "ostrel";
  std::string suffix = ".dwelp";
  bool compress_encrypt = true;
  bool has_key = false;
  dwelp::Key key{};

  Settings() = default;
  Settings(const Settings&) = default;
  Settings& operator=(const Settings&) = default;
  ~Settings() { ForgetKey(); }

  void ForgetKey() {
    OPENSSL_cleanse(key.data(), key.size());
    has_key = false;
  }
};

// The crash cache of the lines not yet in an hourly file; the crash agent and
// the log collectors pick it up by this name.
std::string CachePath(const Settings& s) {
  if (s.dir.empty())
    return std::string();
  std::string path = s.dir;
  if (path.back() != '/')
    path += '/';
  return path + s.prefix + ".log.mmap3";
}

std::string PathForHour(const Settings& s, int64_t hour) {
  std::string path = s.dir;
  if (!path.empty() && path.back() != '/')
    path += '/';
  path += s.prefix;
  path += '_';
  path += FormatLogFileName(util::time::MakeBeijingTime(hour * 3600));
  path += s.suffix;
  return path;
}

bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

class Logger {
 public:
  // Never destroyed: lines may come from other objects' destructors at exit.
  static Logger& Get() {
    static Logger* logger = new Logger;
    return *logger;
  }

  void Print(Entry&& entry);
  // Without a writer running: forgets the lines waiting for one.
  void DropWaitingLines();
  bool Start();
  void Stop();
  void Flush();

  Settings GetSettings() {
    std::lock_guard lock(settings_mu_);
    return settings_;
  }
  std::string GetDir() {
    std::lock_guard lock(settings_mu_);
    return settings_.dir;
  }
  template <typename F>
  void UpdateSettings(F&& update) {
    std::lock_guard lock(settings_mu_);
    update(settings_);
  }

  std::string CurrentPath() {
    std::lock_guard lock(path_mu_);
    return current_path_;
  }

  int AddListener(LogFileChangedListener listener);
  void RemoveListener(int id);

  std::atomic<bool> echo{false};

  bool StopRequested() {
    std::lock_guard lock(mu_);
    return stop_;
  }

 private:
  Logger() = default;

  // Writer thread.
  void Run(std::promise<bool>* started);
  void WriteBatch(const std::vector<Entry>& batch,
                  uint64_t dropped,
                  const Settings& s);
  void SwitchToHour(int64_t hour, const Settings& s);
  void OpenFile(const std::string& path, const Settings& s);
  void CloseFile();
  void WriteBlock(std::string& text, const Settings& s);
  // Encodes and appends `text` to the open file; false when nothing of it
  // stays there.
  bool AppendBlock(const std::string& text, const Settings& s);
  void FormatLine(const Entry& e, std::string* out);
  void NotifyFileChanged(const std::string& path);
  // Takes over the crash cache a dead run left (or starts one) and caches
  // the lines queued so far in it. The dead run's records come back in
  // `records`; `records_end` is where they end in the ring. False when there
  // is no cache.
  bool OpenCache(const Settings& s,
                 std::vector<std::string>* records,
                 uint64_t* records_end);
  // Writes the lines of the records OpenCache took over (and empties
  // `records`) and releases them from the cache. True when it wrote lines.
  bool WriteRecovered(std::vector<std::string>* records,
                      uint64_t records_end,
                      const Settings& s);
  bool OnWriterThread() {
    return std::this_thread::get_id() == writer_id_.load();
  }

  std::mutex lifecycle_mu_;  // Start / Stop
  std::thread thread_;
  bool started_ok_ = false;

  std::mutex mu_;  // the queue and the writer's run state
  std::condition_variable writer_cv_;
  std::condition_variable flushed_cv_;
  std::vector<Entry> queue_;
  size_t queued_bytes_ = 0;
  SteadyClock::time_point first_queued_;
  uint64_t accepted_ = 0;  // lines queued, ever
  uint64_t written_ = 0;   // lines the writer has finished with, ever
  uint64_t dropped_ = 0;   // lines refused since the writer last looked
  int flush_waiters_ = 0;
  bool running_ = false;
  bool stop_ = false;
  std::atomic<std::thread::id> writer_id_{};
  LineCache cache_;                    // guarded by mu_
  std::atomic<bool> cache_on_{false};  // cache_ is open
  std::atomic<int32_t> cache_pid_{0};

  std::mutex settings_mu_;
  Settings settings_;

  std::mutex path_mu_;
  std::string current_path_;

  std::mutex listeners_mu_;
  std::map<int, LogFileChangedListener> listeners_;
  int next_listener_id_ = 1;
  // Held while listeners run, so that a removal can wait for a running call.
  std::mutex listener_call_mu_;

  // Writer thread only.
  int fd_ = -1;
  std::string path_;  // the file open now, or the one that failed to open
  uint64_t file_length_ = 0;
  bool sole_writer_ = false;  // this process holds the open file's lock
  SteadyClock::time_point open_failed_at_;
  // Lines meant for a log file that did not take them (a full disk, a file
  // that would not open), said once the next block is written.
  uint64_t unwritten_lines_ = 0;
  int pid_ = 0;
  std::string home_;  // the user's home folder, written as "~" in lines
  int64_t cached_second_ = INT64_MIN;
  char cached_time_[40] = {};
};

void Logger::DropWaitingLines() {
  std::lock_guard lock(mu_);
  if (running_)
    return;
  written_ += queue_.size();
  queue_.clear();
  queued_bytes_ = 0;
  flushed_cv_.notify_all();
}

void Logger::Print(Entry&& entry) {
  const size_t cost = kEntryOverhead + entry.tag.size() + entry.file.size() +
                      entry.function.size() + entry.text.size();
  std::string cached;
  if (cache_on_.load(std::memory_order_acquire))
    cached = SerializeEntry(entry, cache_pid_.load(std::memory_order_relaxed));
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    const size_t limit = running_ ? kRunningQueueLimit : kIdleQueueLimit;
    if (queued_bytes_ + cost > limit) {
      ++dropped_;
      return;
    }
    if (queue_.empty()) {
      first_queued_ = SteadyClock::now();
      wake = true;
    } else if (queued_bytes_ < kWakeBytes &&
               queued_bytes_ + cost >= kWakeBytes) {
      wake = true;
    }
    if (cache_.is_open()) {
      // Serialised outside the lock; a cache opened meanwhile gets it now.
      if (cached.empty())
        cached = SerializeEntry(entry, cache_pid_.load());
      cache_.Append(cached);
    }
    queue_.push_back(std::move(entry));
    queued_bytes_ += cost;
    ++accepted_;
    wake = wake && running_;
  }
  if (wake)
    writer_cv_.notify_one();
}

bool Logger::Start() {
  std::lock_guard life(lifecycle_mu_);
  if (thread_.joinable())
    return started_ok_;
  {
    std::lock_guard lock(mu_);
    running_ = true;
    stop_ = false;
  }
  // The promise lives with the writer: it goes on after answering.
  std::promise<bool> started;
  auto result = started.get_future();
  thread_ = std::thread(
      [this, started = std::move(started)]() mutable { Run(&started); });
  started_ok_ = result.get();
  return started_ok_;
}

void Logger::Stop() {
  std::lock_guard life(lifecycle_mu_);
  if (!thread_.joinable())
    return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  writer_cv_.notify_all();
  thread_.join();
  flushed_cv_.notify_all();
}

void Logger::Flush() {
  std::unique_lock lock(mu_);
  // The writer cannot wait for itself (a listener that flushes).
  if (!running_ || OnWriterThread())
    return;
  const uint64_t target = accepted_;
  if (written_ >= target)
    return;
  ++flush_waiters_;
  writer_cv_.notify_one();
  flushed_cv_.wait(lock, [&] { return written_ >= target || !running_; });
  --flush_waiters_;
}

void Logger::Run(std::promise<bool>* started) {
  writer_id_.store(std::this_thread::get_id());
  pthread_setname_np(pthread_self(), "ostrel.log");
  pid_ = getpid();
  home_ = HomeFolder();
  // Each run says what it lost in its own files: an earlier run's count
  // belongs to the folder it wrote to.
  unwritten_lines_ = 0;

  const int64_t start_hour = FloorDiv(NowMsec(), kMsecPerHour);
  SwitchToHour(start_hour, GetSettings());
  const bool opened = fd_ >= 0;
  // The start waits for the file and for the crash cache, so that every
  // line accepted once it returns survives a kill. Taking the cache over
  // maps it and copies out the records a dead run left; their lines are
  // written afterwards while the program goes on, and the lines it prints
  // meanwhile queue up behind them (a stop waits for this too).
  std::vector<std::string> records;
  uint64_t records_end = 0;
  const bool cached =
      opened && OpenCache(GetSettings(), &records, &records_end);
  started->set_value(opened);
  if (cached) {
    if (auto hook = g_recovery_hook.load(std::memory_order_acquire))
      hook();
  }
  // Recovered lines of earlier hours went to those hours' files; the lines
  // queued since belong to the start's hour (or later: each batch switches
  // as it needs).
  if (!records.empty() && WriteRecovered(&records, records_end, GetSettings()))
    SwitchToHour(start_hour, GetSettings());

  std::vector<Entry> batch;
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty() && dropped_ == 0) {
      if (stop_)
        break;
      writer_cv_.wait(lock);
      continue;
    }
    if (!queue_.empty() && !stop_ && flush_waiters_ == 0 &&
        queued_bytes_ < kWakeBytes) {
      const auto deadline = first_queued_ + kGatherTime;
      if (SteadyClock::now() < deadline) {
        writer_cv_.wait_until(lock, deadline);
        continue;
      }
    }
    batch.swap(queue_);
    queued_bytes_ = 0;
    const uint64_t dropped = std::exchange(dropped_, 0);
    const uint64_t cache_end = cache_.tail();
    lock.unlock();

    const uint64_t unwritten_before = unwritten_lines_;
    WriteBatch(batch, dropped, GetSettings());
    // Lines that found no file, or that the file did not take, stay cached
    // for the next start.
    const bool stored = fd_ >= 0 && unwritten_lines_ <= unwritten_before;

    lock.lock();
    if (stored)
      cache_.ReleaseUpTo(cache_end);
    written_ += batch.size();
    batch.clear();
    flushed_cv_.notify_all();
  }
  running_ = false;
  stop_ = false;
  cache_on_.store(false);
  cache_.Close();
  lock.unlock();

  CloseFile();
  path_.clear();
  writer_id_.store(std::thread::id());
}

void Logger::WriteBatch(const std::vector<Entry>& batch,
                        uint64_t dropped,
                        const Settings& s) {
  const bool echo_lines = echo.load(std::memory_order_relaxed);
  std::string text;
  std::string echoed;
  int64_t hour = INT64_MIN;
  auto add = [&](const Entry& e) {
    const int64_t entry_hour = FloorDiv(e.time_msec, kMsecPerHour);
    if (entry_hour != hour) {
      WriteBlock(text, s);
      SwitchToHour(entry_hour, s);
      hour = entry_hour;
    }
    const size_t start = text.size();
    FormatLine(e, &text);
    if (echo_lines)
      echoed.append(text, start, std::string::npos);
    if (text.size() >= kBlockTextBytes)
      WriteBlock(text, s);
  };
  for (const Entry& e : batch)
    add(e);
  if (dropped > 0) {
    // Every refused line came after the lines of this batch: the queue was
    // full, and only this batch's hand-over emptied it.
    add(WriterNote(__LINE__, std::to_string(dropped) +
                                 " log lines dropped: the queue was full"));
  }
  WriteBlock(text, s);
  if (!echoed.empty())
    WriteAll(STDERR_FILENO, echoed.data(), echoed.size());
}

bool Logger::OpenCache(const Settings& s,
                       std::vector<std::string>* records,
                       uint64_t* records_end) {
  const std::string path = CachePath(s);
  if (path.empty())
    return false;
  // The ring a dead run left is taken over as it is, and lines are cached
  // behind its records from now on, so a death before they are written
  // keeps them all. It is mapped and checked off the queue's lock: printing
  // threads do not wait for it.
  LineCache cache;
  if (!cache.Adopt(path, LineCache::kDefaultCapacity, records)) {
    if (cache.held_elsewhere()) {
      // Another process on the same log folder writes the ring; sharing it
      // would lose its lines and these. This run's lines go to the hourly
      // files alone (a crash loses what was not yet written there).
      Print(Entry{NowMsec(), CurrentTid(), 4, __LINE__, "", "log.cc",
                  "OpenCache",
                  "the log cache " + path +
                      " is held by another process; logging without it",
                  0});
    }
    return false;
  }
  *records_end = cache.tail();
  cache_pid_.store(pid_);
  {
    std::lock_guard lock(mu_);
    cache_ = std::move(cache);
    for (const Entry& e : queue_)
      cache_.Append(SerializeEntry(e, pid_));
    cache_on_.store(true, std::memory_order_release);
  }
  return true;
}

bool Logger::WriteRecovered(std::vector<std::string>* records,
                            uint64_t records_end,
                            const Settings& s) {
  // What a run that died left behind goes into the log before anything new.
  // A damaged record ends what is taken: its length and everything after it
  // cannot be trusted.
  std::vector<Entry> recovered;
  for (const std::string& record : *records) {
    Entry e;
    if (!ParseEntry(record, &e))
      break;
    recovered.push_back(std::move(e));
  }
  records->clear();
  if (recovered.empty())
    return false;
  WriteBatch(recovered, 0, s);
  std::lock_guard lock(mu_);
  if (fd_ >= 0) {
    cache_.ReleaseUpTo(records_end);
    return true;
  }
  // Not written: the ring keeps them (and what was cached behind them) for
  // a start that can write them. Releasing later batches would drop them.
  cache_on_.store(false);
  cache_.Close();
  return true;
}

void Logger::SwitchToHour(int64_t hour, const Settings& s) {
  std::string path = s.dir.empty() ? std::string() : PathForHour(s, hour);
  if (path == path_) {
    if (fd_ >= 0 || path.empty())
      return;
    if (SteadyClock::now() - open_failed_at_ < kReopenInterval)
      return;
  }
  CloseFile();
  path_ = path;
  if (path.empty())
    return;
  OpenFile(path, s);
}

void Logger::OpenFile(const std::string& path, const Settings& s) {
  std::error_code ec;
  std::filesystem::create_directories(s.dir, ec);
  // Read access too: the block headers are checked before appending.
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  struct stat st {};
  if (fd_ >= 0 && fstat(fd_, &st) != 0)
    CloseFile();
  if (fd_ < 0) {
    open_failed_at_ = SteadyClock::now();
    return;
  }
  // Another process writing this hour's file (a second instance that logs
  // a last line) may be in the middle of a block, and its blocks follow
  // ours: only the file's sole writer cuts what looks torn. The lock stays
  // while the file is open and goes with the descriptor.
  sole_writer_ = flock(fd_, LOCK_EX | LOCK_NB) == 0;
  // A block torn by a crash of an earlier run would hide every block
  // appended after it; cut it off.
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  if (!sole_writer_ || !dwelp::WholeBlocksLength(fd_, length, &file_length_)) {
    // Unreadable headers say nothing about damage: keep the file as it is.
    file_length_ = length;
  }
  if (file_length_ < length &&
      ftruncate(fd_, static_cast<off_t>(file_length_)) != 0) {
    CloseFile();
    open_failed_at_ = SteadyClock::now();
    return;
  }
  {
    std::lock_guard lock(path_mu_);
    current_path_ = path;
  }
  NotifyFileChanged(path);
}

void Logger::CloseFile() {
  if (fd_ >= 0)
    close(fd_);
  fd_ = -1;
  std::lock_guard lock(path_mu_);
  current_path_.clear();
}

void Logger::WriteBlock(std::string& text, const Settings& s) {
  if (text.empty())
    return;
  const bool written = fd_ >= 0 && AppendBlock(text, s);
  // With no folder there is no file to miss; otherwise the lines are gone.
  if (!written && !path_.empty()) {
    unwritten_lines_ +=
        static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  } else if (written && unwritten_lines_ > 0) {
    std::string line;
    FormatLine(WriterNote(__LINE__, std::to_string(unwritten_lines_) +
                                        " log lines dropped: the log file did "
                                        "not take them (is the disk full?)"),
               &line);
    if (AppendBlock(line, s))
      unwritten_lines_ = 0;
  }
  text.clear();
}

bool Logger::AppendBlock(const std::string& text, const Settings& s) {
  const dwelp::Key* key = (s.compress_encrypt && s.has_key) ? &s.key : nullptr;
  std::string block;
  if (!dwelp::EncodeBlock(text, s.compress_encrypt, key, &block))
    return false;
  if (WriteAll(fd_, block.data(), block.size())) {
    file_length_ += block.size();
    return true;
  }
  // Beside another writer the length kept here is not the file's: cutting
  // back to it would take the other's blocks.
  if (!sole_writer_ || ftruncate(fd_, static_cast<off_t>(file_length_)) != 0) {
    // Neither written nor undone: later blocks would sit behind a torn
    // one, so stop writing to this file.
    CloseFile();
    open_failed_at_ = SteadyClock::now();
  }
  return false;
}

void Logger::FormatLine(const Entry& e, std::string* out) {
  const int64_t second = FloorDiv(e.time_msec, 1000);
  if (second != cached_second_) {
    const util::time::TimeStruct t = util::time::MakeBeijingTime(second);
    std::snprintf(cached_time_, sizeof(cached_time_),
                  "%04d-%02d-%02d +8.0 %02d:%02d:%02d", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    cached_second_ = second;
  }
  char head[96];
  std::snprintf(head, sizeof(head), "[%c][%s.%03d][%d, %d]",
                LevelLetter(e.level), cached_time_,
                static_cast<int>(e.time_msec - second * 1000),
                e.pid ? e.pid : pid_, e.tid);
  out->append(head);
  if (!e.tag.empty()) {
    out->push_back('[');
    out->append(e.tag);
    out->push_back(']');
  }
  out->push_back('[');
  out->append(e.file);
  out->push_back(':');
  out->append(std::to_string(e.line));
  out->append(", ");
  out->append(e.function);
  out->append("] ");
  internal::AppendMaskingHome(e.text, home_, out);
  out->push_back('\n');
}

void Logger::NotifyFileChanged(const std::string& path) {
  std::lock_guard call(listener_call_mu_);
  std::vector<int> ids;
  {
    std::lock_guard lock(listeners_mu_);
    for (const auto& [id, listener] : listeners_)
      ids.push_back(id);
  }
  for (int id : ids) {
    LogFileChangedListener listener;
    {
      // Looked up again: an earlier listener may have removed this one.
      std::lock_guard lock(listeners_mu_);
      auto it = listeners_.find(id);
      if (it == listeners_.end())
        continue;
      listener = it->second;
    }
    listener(path);
  }
}

int Logger::AddListener(LogFileChangedListener listener) {
  std::lock_guard lock(listeners_mu_);
  const int id = next_listener_id_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void Logger::RemoveListener(int id) {
  {
    std::lock_guard lock(listeners_mu_);
    listeners_.erase(id);
  }
  // Wait out a call in progress, unless this is that call.
  if (!OnWriterThread())
    std::lock_guard call(listener_call_mu_);
}

}  // namespace

void SetLogLevel(int level) {
  internal::g_log_level.store(level, std::memory_order_relaxed);
}

void SetLogPrintf(bool enable) {
  Logger::Get().echo.store(enable, std::memory_order_relaxed);
}

void SetEncrytCompress(bool enable) {
  Logger::Get().UpdateSettings(
      [&](Settings& s) { s.compress_encrypt = enable; });
}

void SetLogEncryptKey(const std::string& key) {
  Logger::Get().UpdateSettings([&](Settings& s) {
    s.ForgetKey();
    if (key.empty())
      return;
    s.key = dwelp::DeriveKey(key);
    s.has_key = true;
  });
}

void SetLogPrefix(const std::string& prefix) {
  Logger::Get().UpdateSettings([&](Settings& s) { s.prefix = prefix; });
}

void SetLogSuffix(const std::string& suffix) {
  Logger::Get().UpdateSettings([&](Settings& s) { s.suffix = suffix; });
}

void SetLogDir(const std::string& dir) {
  Logger::Get().UpdateSettings([&](Settings& s) { s.dir = dir; });
}

bool InitializeLogger() {
  return Logger::Get().Start();
}

void UnInitializeLogger() {
  Logger::Get().Stop();
}

void PrintLog(std::string&& tag,
              std::string&& file,
              int line,
              std::string&& function,
              int level,
              std::string&& text) {
  if (level > GetLogLevel())
    return;
  Logger::Get().Print(Entry{NowMsec(), CurrentTid(), level, line,
                            std::move(tag), std::move(file),
                            std::move(function), std::move(text), 0});
}

void Flush() {
  Logger::Get().Flush();
}

std::string GetLogDir() {
  return Logger::Get().GetDir();
}

std::string GetCurrentLogFilePath() {
  return Logger::Get().CurrentPath();
}

std::string FormatLogFileName(const util::time::TimeStruct& time) {
  char text[32];
  std::snprintf(text, sizeof(text), "%04d%02d%02d%02d", time.year, time.month,
                time.day, time.hour);
  return text;
}

int AddLogFileChangedListener(LogFileChangedListener listener) {
  return Logger::Get().AddListener(std::move(listener));
}

void RemoveLogFileChangedListener(int id) {
  Logger::Get().RemoveListener(id);
}

namespace internal {
void AppendMaskingHome(std::string_view text,
                       std::string_view home,
                       std::string* out) {
  // "/" (or no home) would turn every path into a "~"; such a home names no
  // one anyway.
  if (home.size() < 2) {
    out->append(text);
    return;
  }
  size_t from = 0;
  size_t at = text.find(home);
  while (at != std::string_view::npos) {
    const size_t end = at + home.size();
    // Only the whole folder: not "/home/ann" inside "/srv/home/ann" or
    // "/home/anna".
    const bool starts = at == 0 || !IsPathCharacter(text[at - 1]);
    const bool ends =
        end == text.size() || text[end] == '/' || !IsPathCharacter(text[end]);
    if (starts && ends) {
      out->append(text.substr(from, at - from));
      out->push_back('~');
      from = end;
    }
    at = text.find(home, end);
  }
  out->append(text.substr(from));
}

void LoggerHooks::SetClock(int64_t (*now_msec)()) {
  g_clock.store(now_msec, std::memory_order_release);
}

void LoggerHooks::DropWaitingLines() {
  Logger::Get().DropWaitingLines();
}

void LoggerHooks::SetRecoveryHook(void (*hook)()) {
  g_recovery_hook.store(hook, std::memory_order_release);
}

bool LoggerHooks::StopRequested() {
  return Logger::Get().StopRequested();
}
}  // namespace internal

}  // namespace base::log
