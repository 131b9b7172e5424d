/*
 * Collects context about the running application and writes it with a backtrace to text files when
 * something goes wrong. Setters change maps under a mutex, and each change formats the whole
 * context into a new string published through an atomic pointer. The report writer reads only that
 * pointer, a fixed path buffer and a few atomics, so it can run in a signal handler that
 * interrupted a thread holding the mutex. The directory must have been set up by initialization
 * before a report can be written, and activation must follow initialization for fatal signals to
 * be caught.
 */
#include "quorvext/quorvin_agent.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
// Must hold the handler's whole call chain: WriteReport alone keeps a path buffer of 4192 bytes
// and 64 frame pointers on it.
constexpr size_t kAltStackBytes = 64 * 1024;
// Counts the terminator: InitializeAgent accepts a crash folder of at most 4095 characters.
constexpr size_t kPathCapacity = 4096;

// ---- Helpers that are safe inside a signal handler: no allocation, no
// locks, no stdio; only write(2), open(2) and friends.

size_t SafeLength(const char* text) {
  // `text` must not be null; callers pass literals or buffers that are already terminated.
  size_t n = 0;
  while (text[n] != '\0')
    ++n;
  return n;
}

// Decimal (or hexadecimal) digits of `value` written backwards from `end`;
// returns the first character.
char* FormatNumber(uint64_t value, char* end, unsigned base) {
  // `end` is one past the buffer, and no terminator is written, so callers take the length as end
  // minus the result. 255 in base 16 gives "ff". A 64-bit value needs at most 20 decimal digits,
  // which fits the 24-byte buffers used here; a base below 10 could need more.
  char* p = end;
  // Testing after the first digit makes the value 0 come out as "0" rather than as nothing.
  do {
    unsigned digit = static_cast<unsigned>(value % base);
    *--p = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
    value /= base;
  } while (value != 0);
  return p;
}

// Does not own the descriptor: whoever opened it closes it.
class SafeWriter {
 public:
  SafeWriter(int fd, size_t limit) : fd_(fd), limit_(limit) {}
  void Bytes(const char* data, size_t size) {
    // `written_` never passes `limit_`, so the subtraction cannot wrap; comparing against the
    // remainder also avoids overflow in a sum.
    if (size > limit_ - written_)
      size = limit_ - written_;
    while (size > 0) {
      ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR)
        continue;
      // A failed write drops the rest of this piece without telling the caller; later pieces are
      // still tried.
      if (n <= 0)
        return;
      // write(2) may take only part of the data, so the loop goes on from the first byte not
      // taken.
      data += n;
      size -= static_cast<size_t>(n);
      written_ += static_cast<size_t>(n);
    }
  }
  void Text(const char* text) { Bytes(text, SafeLength(text)); }
  void Number(uint64_t value, unsigned base = 10) {
    char buf[24];
    char* start = FormatNumber(value, buf + sizeof(buf), base);
    Bytes(start, static_cast<size_t>(buf + sizeof(buf) - start));
  }

 private:
  int fd_;
  size_t limit_;
  size_t written_ = 0;
};

// A copy of `text` with line ends replaced, so that one value stays on one
// line of the report.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r')
      c = ' ';
  }
  return text;
}

bool MakeDirs(const std::string& path) {
  if (path.empty())
    return false;
  // Starting at 1 keeps a leading slash from giving an empty first part: "/a/b" creates "/a", then
  // "/a/b".
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      std::string part = path.substr(0, pos);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    }
  }
  // EEXIST is also what mkdir gives for a plain file of that name, so the final path is checked to
  // be a directory.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const char* SignalName(int signo) {
  switch (signo) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    default:
      return "signal";
  }
}

// Extra reason for an abort, printed by WriteReport after the signal name. It must point to text
// that lives as long as the process, such as a literal, because the handler reads it later.
std::atomic<const char*> g_note{nullptr};

// State falls in two groups: the maps, keys and callback belong to `lock_`, while what WriteReport
// reads is atomic or is fixed before a flag announces it. New data for signal reports has to go
// into the second group.
class Agent final : public QuorvinAgent {
 public:
  void InitializeAgent(const char* handler_path,
                       const char* report_dir,
                       const char* work_dir,
                       const char* app_id,
                       const char* app_key,
                       const char* version,
                       const char* bundle_id,
                       const char* product,
                       const char* display_name,
                       const char* channel,
                       uint32_t upload_timeout_ms,
                       bool pop_dialog,
                       bool catch_native,
                       bool catch_runtime,
                       bool upload,
                       bool verbose,
                       void*,
                       void*) override {
    auto text = [](const char* t) {
      return std::string(t != nullptr ? t : "");
    };
    std::lock_guard<std::mutex> hold(lock_);
    std::random_device random;
    char key[48];
    // Process id, a dash and 16 random hex digits: pid 4660 gives "1234-" and the digits. A
    // non-empty key also tells the other methods that initialization has happened.
    std::snprintf(key, sizeof(key), "%x-%08x%08x",
                  static_cast<unsigned>(::getpid()), random(), random());
    instance_key_ = key;
    app_key_ = text(app_key);
    work_dir_ = text(work_dir);
    // `app_key` is left out on purpose of this map, since everything in it is printed in reports.
    // A repeated call replaces these fields but keeps the custom, version, build and user values
    // and the files.
    fixed_ = {
        {"handler", text(handler_path)},
        {"app_id", text(app_id)},
        {"version", text(version)},
        {"bundle_id", text(bundle_id)},
        {"product", text(product)},
        {"display_name", text(display_name)},
        {"channel", text(channel)},
        {"upload_timeout_ms", std::to_string(upload_timeout_ms)},
        {"pop_dialog", pop_dialog ? "true" : "false"},
        {"catch_native", catch_native ? "true" : "false"},
        {"catch_runtime", catch_runtime ? "true" : "false"},
        {"upload", upload ? "true" : "false"},
        {"verbose", verbose ? "true" : "false"},
    };
    std::string crash_dir = text(report_dir).empty()
                                ? std::string()
                                : text(report_dir) + "/crashes";
    if (!crash_dir.empty() && crash_dir.size() < kPathCapacity &&
        MakeDirs(crash_dir)) {
      // Written once before the handlers can use it; published by the flag.
      if (!crash_dir_ready_.load(std::memory_order_acquire)) {
        // Copies the terminator too. The first folder that could be created stays for the life of
        // the process, because a handler may read the buffer at any moment without a lock; a later
        // call with another folder does not change it.
        std::memcpy(crash_dir_, crash_dir.c_str(), crash_dir.size() + 1);
        crash_dir_ready_.store(true, std::memory_order_release);
      }
    }
    PublishLocked();
  }

  void GetInstanceKey(char* buffer, uint32_t capacity) override {
    if (buffer == nullptr)
      return;
    std::lock_guard<std::mutex> hold(lock_);
    // `capacity` does not count the terminator, so the buffer needs capacity + 1 bytes: with
    // capacity 4, up to 5 bytes are written.
    size_t n = std::min<size_t>(instance_key_.size(), capacity);
    std::memcpy(buffer, instance_key_.data(), n);
    buffer[n] = '\0';
  }

  int AddReportFile(const char* instance_key,
                    uint32_t,
                    const char* key,
                    uint32_t key_length,
                    const char* path,
                    uint32_t path_length) override {
    if (key == nullptr || path == nullptr || key_length == 0)
      return 1;
    std::lock_guard<std::mutex> hold(lock_);
    // Before InitializeAgent no key matches, so the result is 2 then as well; missing texts give
    // 1.
    if (!KeyMatchesLocked(instance_key))
      return 2;
    // Built from pointer and length, so neither text needs a terminator.
    files_[std::string(key, key_length)] = std::string(path, path_length);
    PublishLocked();
    return 0;
  }

  int SetVersionField(const char* key, const char* value) override {
    return SetIn(version_fields_, key, value);
  }
  int SetCustomValue(const char* key, const char* value) override {
    return SetIn(custom_, key, value);
  }
  void SetBuildField(const char* key, const char* value) override {
    SetIn(build_, key, value);
  }

  int SetUserValue(const char* instance_key,
                   const char* name,
                   uint32_t name_length,
                   const char* value,
                   uint32_t value_length) override {
    if (name == nullptr || value == nullptr || name_length == 0)
      return 1;
    std::lock_guard<std::mutex> hold(lock_);
    if (!KeyMatchesLocked(instance_key))
      return 2;
    // A later value under the same name replaces the earlier one.
    user_[std::string(name, name_length)] = std::string(value, value_length);
    PublishLocked();
    return 0;
  }

  void SetReportCallback(bool (*callback)(QuorvinAgent*), void*) override {
    std::lock_guard<std::mutex> hold(lock_);
    // One callback at a time: a new one replaces the old, and null switches it off.
    callback_ = callback;
  }

  void ApplySizeOption(bool enabled, uint32_t max_bytes) override {
    // 0 stands for "no limit", and WriteReport then prints the whole section.
    max_context_bytes_.store(enabled ? max_bytes : 0,
                             std::memory_order_relaxed);
  }

  void ReportContext(const QuorvinContext* context) override {
    // Runs first so that files the callback attaches are already in the published block when the
    // report is written.
    RunCallback();
    WriteReport(0, 0, 0, context, false);
  }

  void ReportException(const QuorvinExceptionPointers* pointers) override {
    RunCallback();
    // A null `pointers` or null `record` still gives a report, with code 0 and flags 0.
    uint32_t code = 0, flags = 0;
    const QuorvinContext* context = nullptr;
    if (pointers != nullptr) {
      if (pointers->record != nullptr) {
        code = pointers->record->code;
        flags = pointers->record->flags;
      }
      context = pointers->context;
    }
    WriteReport(0, code, flags, context, true);
  }

  void ActivateAgent() override {
    std::lock_guard<std::mutex> hold(lock_);
    // `active_` is set only once the handlers are about to be installed, so a call made too early
    // or while switched off can be repeated later.
    if (active_ || instance_key_.empty() || !catch_signals_)
      return;
    active_ = true;
    // The first backtrace() loads the unwinder, which allocates; do it now
    // rather than inside a handler.
    void* frames[4];
    (void)::backtrace(frames, 4);
    // An alternate stack, so that a stack overflow of this thread can still
    // be reported.
    stack_t current;
    // Alternate stacks belong to one thread, so one that this thread already has is left in place.
    if (::sigaltstack(nullptr, &current) == 0 &&
        (current.ss_flags & SS_DISABLE) != 0) {
      // Static because the kernel keeps using the memory after this method returns.
      static char alt_stack[kAltStackBytes];
      stack_t alt = {};
      alt.ss_sp = alt_stack;
      alt.ss_size = sizeof(alt_stack);
      ::sigaltstack(&alt, nullptr);
    }
    struct sigaction action = {};
    action.sa_sigaction = &Agent::OnFatalSignal;
    // SA_ONSTACK makes the handler use the alternate stack, and SA_RESETHAND restores the default
    // action on entry, so a handler is not entered again for the same signal.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signo : kFatalSignals)
      ::sigaction(signo, &action, nullptr);
  }

  void AddRuntimeHooks(const QuorvinRuntimeHookSetters* setters) override {
    if (setters == nullptr)
      return;
    if (setters->set_purecall_handler != nullptr)
      setters->set_purecall_handler(&OnPureCall);
    if (setters->set_terminate != nullptr)
      setters->set_terminate(&OnTerminate);
  }

  void ApplySwitchOption(bool enabled) override {
    std::lock_guard<std::mutex> hold(lock_);
    // Read only by ActivateAgent: switching off afterwards does not remove installed handlers.
    catch_signals_ = enabled;
  }

  void ReportCustomError(const char* leading,
                         const char* message,
                         const char* name,
                         const char* call_stack,
                         const char* thread_name) override {
    if (!crash_dir_ready_.load(std::memory_order_acquire))
      return;
    // Line ends become spaces, so a call stack of several lines ends up on one: "a\nb" is written
    // as "call_stack=a b".
    auto text = [](const char* t) { return OneLine(t != nullptr ? t : ""); };
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    const uint64_t msec =
        static_cast<uint64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    // This path is for errors caught by the application, outside any signal handler, so it may
    // allocate strings freely.
    std::string body = "quorvin report\nreason: custom error\npid: " +
                       std::to_string(::getpid()) +
                       "\ntime_ms: " + std::to_string(msec) +
                       "\n[custom_error]\nleading=" + text(leading) +
                       "\nmessage=" + text(message) + "\nname=" + text(name) +
                       "\ncall_stack=" + text(call_stack) +
                       "\nthread_name=" + text(thread_name) + "\n";
    if (const std::string* block = block_.load(std::memory_order_acquire))
      body += *block;
    body += "[end]\n";
    const std::string prefix = std::string(crash_dir_) + "/custom_" +
                               std::to_string(::getpid()) + "_" +
                               std::to_string(msec) + "_";
    // O_EXCL refuses an existing name, so two reports in the same millisecond end in "_0.txt" and
    // "_1.txt". After 100 taken names the report is dropped.
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
      const std::string path = prefix + std::to_string(attempt) + ".txt";
      int fd =
          ::open(path.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) {
        if (errno == EEXIST)
          continue;
        return;
      }
      SafeWriter out(fd, SIZE_MAX);
      out.Bytes(body.data(), body.size());
      ::close(fd);
      return;
    }
  }

 private:
  static void OnPureCall() {
    // Stored before abort(), whose SIGABRT handler then prints the note in brackets after the
    // signal name.
    g_note.store("pure virtual call", std::memory_order_relaxed);
    ::abort();
  }
  static void OnTerminate() {
    g_note.store("terminate", std::memory_order_relaxed);
    ::abort();
  }

  static void OnFatalSignal(int signo, siginfo_t*, void*);

  // Call with `lock_` held. The test for an empty stored key keeps "" from matching before
  // initialization.
  bool KeyMatchesLocked(const char* instance_key) const {
    return instance_key != nullptr && !instance_key_.empty() &&
           instance_key_ == instance_key;
  }

  int SetIn(std::map<std::string, std::string>& map,
            const char* key,
            const char* value) {
    // An empty value is stored, but an empty key is refused.
    if (key == nullptr || value == nullptr || key[0] == '\0')
      return 1;
    std::lock_guard<std::mutex> hold(lock_);
    map[key] = value;
    PublishLocked();
    return 0;
  }

  void RunCallback() {
    bool (*callback)(QuorvinAgent*);
    {
      // The pointer is copied and the lock released before the call, because the callback uses
      // setters such as AddReportFile that take the same non-recursive mutex and would deadlock.
      std::lock_guard<std::mutex> hold(lock_);
      callback = callback_;
    }
    if (callback != nullptr)
      callback(this);
  }

  // Formats the context section once, outside any handler. Earlier texts stay
  // alive because a handler on another thread may be reading one.
  void PublishLocked() {
    // Call with `lock_` held, after every change to a map; until then reports show the old text.
    // Each call keeps one more full copy in memory, so setters suit values that change seldom.
    auto block = std::make_unique<std::string>("[context]\n");
    auto add = [&](const std::string& prefix,
                   const std::map<std::string, std::string>& map) {
      for (const auto& [key, value] : map) {
        *block += prefix + OneLine(key) + "=" + OneLine(value) + "\n";
      }
    };
    // Prefixes keep equal keys of different maps apart: custom key "level" with value "3" becomes
    // "custom.level=3".
    add("", fixed_);
    add("custom.", custom_);
    add("version.", version_fields_);
    add("build.", build_);
    add("user.", user_);
    *block += "[attachments]\n";
    add("", files_);
    // Release pairs with the acquire load in the writers, so they see the finished text. Moving
    // the unique_ptr afterwards does not move the string, so the published pointer stays valid.
    block_.store(block.get(), std::memory_order_release);
    blocks_.push_back(std::move(block));
  }

  // Safe inside a signal handler. `signo` 0 reports the given frames (with
  // the exception record when `exception`); otherwise the frames are taken
  // here.
  void WriteReport(int signo,
                   uint32_t code,
                   uint32_t flags,
                   const QuorvinContext* context,
                   bool exception) {
    if (!crash_dir_ready_.load(std::memory_order_acquire))
      return;
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    uint64_t msec =
        static_cast<uint64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    // The 96 spare bytes cover the longest file name: 8 for the prefix, 20 each for pid and time,
    // 2 underscores, 2 digits of attempt and 5 for the ending make 57.
    char path[kPathCapacity + 96];
    int fd = -1;
    for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      char* p = path;
      auto put = [&](const char* text, size_t n) {
        std::memcpy(p, text, n);
        p += n;
      };
      put(crash_dir_, SafeLength(crash_dir_));
      // The lengths are written by hand and must match the literals: 7 and 8 characters.
      put(signo != 0 ? "/crash_" : "/report_", signo != 0 ? 7 : 8);
      char num[24];
      char* s = FormatNumber(static_cast<uint64_t>(::getpid()),
                             num + sizeof(num), 10);
      put(s, static_cast<size_t>(num + sizeof(num) - s));
      put("_", 1);
      s = FormatNumber(msec, num + sizeof(num), 10);
      put(s, static_cast<size_t>(num + sizeof(num) - s));
      put("_", 1);
      s = FormatNumber(attempt, num + sizeof(num), 10);
      put(s, static_cast<size_t>(num + sizeof(num) - s));
      put(".txt", 5);  // with the terminator
      fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  0600);
      // Only a name already taken is worth another attempt; any other error would repeat.
      if (fd < 0 && errno != EEXIST)
        return;
    }
    if (fd < 0)
      return;

    SafeWriter out(fd, SIZE_MAX);
    out.Text("quorvin report\nreason: ");
    if (signo != 0) {
      out.Text("signal ");
      out.Number(static_cast<uint64_t>(signo));
      out.Text(" ");
      out.Text(SignalName(signo));
      if (const char* note = g_note.load(std::memory_order_relaxed)) {
        out.Text(" (");
        out.Text(note);
        out.Text(")");
      }
    } else if (!exception) {
      out.Text("context");
    } else {
      out.Text("exception 0x");
      // Code 255 with flags 1 reads "exception 0xff flags 1".
      out.Number(code, 16);
      out.Text(" flags ");
      out.Number(flags);
    }
    out.Text("\npid: ");
    out.Number(static_cast<uint64_t>(::getpid()));
    out.Text("\ntime_ms: ");
    out.Number(msec);
    out.Text("\n");
    if (const std::string* block = block_.load(std::memory_order_acquire)) {
      uint32_t cap = max_context_bytes_.load(std::memory_order_relaxed);
      size_t size = block->size();
      // With a cap of 100 and a block of 250 bytes, the first 100 are written, followed by the cut
      // mark; the cut may fall inside a line.
      if (cap != 0 && size > cap)
        size = cap;
      out.Bytes(block->data(), size);
      if (size < block->size())
        out.Text("\n[context cut]\n");
    }
    out.Text("[backtrace]\n");
    void* frames[QuorvinContext::kMaxFrames];
    int count = 0;
    if (signo != 0) {
      // Taken inside the handler, so its own frames come before those of the interrupted code.
      count = ::backtrace(frames, QuorvinContext::kMaxFrames);
    } else if (context != nullptr) {
      // Clamped to the local array, so a larger count cannot make the copy run past it.
      count = static_cast<int>(
          std::min(context->frame_count, QuorvinContext::kMaxFrames));
      std::memcpy(frames, context->frames,
                  sizeof(void*) * static_cast<size_t>(count));
    }
    ::backtrace_symbols_fd(frames, count, fd);
    out.Text("[end]\n");
    ::close(fd);

    SafeWriter err(STDERR_FILENO, SIZE_MAX);
    err.Text("quorvin: report written to ");
    err.Text(path);
    err.Text("\n");
  }

  std::mutex lock_;
  std::string instance_key_;
  std::string app_key_;
  std::string work_dir_;
  std::map<std::string, std::string> fixed_, custom_, version_fields_, build_,
      user_, files_;
  bool (*callback_)(QuorvinAgent*) = nullptr;
  bool catch_signals_ = true;
  bool active_ = false;
  std::atomic<uint32_t> max_context_bytes_{0};
  // Owns every text ever published; `block_` points to the newest. Removing entries would leave a
  // handler reading freed memory.
  std::vector<std::unique_ptr<std::string>> blocks_;
  std::atomic<const std::string*> block_{nullptr};
  char crash_dir_[kPathCapacity] = {};
  std::atomic<bool> crash_dir_ready_{false};
};

Agent* g_agent = nullptr;
// Never cleared: the first fatal signal gets the report, and later ones only wait for it.
std::atomic<bool> g_crashing{false};
std::atomic<bool> g_crash_written{false};

void Agent::OnFatalSignal(int signo, siginfo_t*, void*) {
  if (!g_crashing.exchange(true)) {
    if (g_agent != nullptr)
      g_agent->WriteReport(signo, 0, 0, nullptr, false);
    // Set even when WriteReport returned early, so that waiting threads do not sit out the full
    // time.
    g_crash_written.store(true);
  } else {
    // Another thread is writing its report: give it time to finish before
    // this signal ends the process.
    for (int i = 0; i < 100 && !g_crash_written.load(); ++i) {
      // 100 pauses of 50 ms limit the wait to about 5 seconds, in case the writing thread hangs.
      struct timespec pause = {0, 50 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
  }
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signo, &fallback, nullptr);
  // Pending until the handler returns, then the default action ends the
  // process; a fault re-executed on return ends it the same way.
  ::raise(signo);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) QuorvinAgent*
CreateQuorvinAgent() {
  // Never destroyed: handlers may run while the process ends.
  static Agent* agent = [] {
    // `g_agent` is set before any caller holds the object, so it is in place before ActivateAgent
    // can install the handler that reads it. The static initializer runs once even when threads
    // race.
    g_agent = new Agent();
    return g_agent;
  }();
  return agent;
}

extern "C" __attribute__((visibility("default"))) void QuorvinCaptureContext(
    QuorvinContext* out) {
  if (out == nullptr)
    return;
  // Entries past `frame_count` are left unset, and the innermost frame lies in this function
  // itself.
  int count = ::backtrace(out->frames, QuorvinContext::kMaxFrames);
  out->frame_count = count > 0 ? static_cast<uint32_t>(count) : 0;
}
