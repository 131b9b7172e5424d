/*
 * Routes std::terminate, shell_panic, failed tasks and five fatal signals into crash reports. The
 * first three run in normal context: their handlers work out a payload and a location, call
 * report_failure on the failing thread, set g_reported and end the process. OnSignal shares that
 * flag but formats its own report in stack buffers, because a signal can arrive while the heap or
 * a log lock is in use. install_panic_hook connects all of them and fills the report folder before
 * the signal handlers that read it go in.
 */
#include "panic_hook/panic_hook.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "bridge/mod.h"
#include "log/shell_log.h"
#include "log/shell_panic.h"
#include "util/task_runtime.h"
#include "util/thread_name.h"

namespace tavelin::panic_hook {
namespace {

constexpr char kLogFile[] = "panic_hook";
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

std::once_flag g_install_once;
std::terminate_handler g_previous_terminate = nullptr;
// Entry i is the action that kSignals[i] had before; OnSignal looks it up by the same index.
struct sigaction g_previous_actions[kSignalCount];
// Set once a failure has been reported: the abort that the previous
// terminate handler raises then only ends the process.
std::atomic<bool> g_reported{false};
// Filled at install time, read by the signal handler.
char g_report_folder[512];

// For normal context only: it builds strings and may wait for the sink's mutex.
void Log(const std::string& text) {
  log::shell_log(log::kInfo, kLogFile, text);
}

// The frames of the calling thread, as format_backtrace writes them.
std::string CaptureBacktrace() {
  void* frames[64];
  const int count = backtrace(frames, 64);
  // backtrace_symbols returns one malloc block with the pointers and their texts, so a single free
  // releases everything. It is null on failure; the frames then get empty texts and
  // format_backtrace falls back to addresses.
  std::unique_ptr<char*, decltype(&free)> symbols(
      backtrace_symbols(frames, count), &free);
  std::vector<void*> addresses(frames, frames + count);
  std::vector<std::string> texts;
  texts.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const char* symbol = symbols ? symbols.get()[i] : nullptr;
    texts.emplace_back(symbol ? symbol : "");
  }
  return format_backtrace(addresses, texts);
}

// Finds the text by throwing the current exception again and matching its type. std::terminate can
// also run without an exception, for instance when a joinable std::thread is destroyed; that case,
// a null C string and unmatched types give "Box<Any>".
std::string CurrentPayload() {
  std::exception_ptr current = std::current_exception();
  if (!current)
    return "Box<Any>";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text ? text : "Box<Any>";
  } catch (...) {
  }
  return "Box<Any>";
}

// _exit runs no atexit handlers or static destructors, so the flush has to be asked for
// explicitly.
[[noreturn]] void EndProcess() {
  // Lines still queued for the log file are written before the end.
  base::log::Flush();
  _exit(kPanicExitStatus);
}

void OnTerminate() {
  const std::string payload = CurrentPayload();
  report_failure(payload, "unknown location");
  // Set after the report, so a crash inside report_failure still gets the short report of
  // OnSignal. Set before the previous handler, whose abort raises SIGABRT: OnSignal then finds the
  // flag true and exits with 101 without reporting twice.
  g_reported.store(true);
  // The previous handler normally does not return, so the flush in EndProcess may not be reached.
  base::log::Flush();
  if (g_previous_terminate)
    g_previous_terminate();
  EndProcess();
}

// Called by shell_panic and does not return to it, so the abort there is not reached. The location
// reads file:line:column, for example a.cc:12:5.
void OnFatal(std::string_view text, const std::source_location& where) {
  const std::string location = std::string(where.file_name()) + ":" +
                               std::to_string(where.line()) + ":" +
                               std::to_string(where.column());
  // The fatal text also goes where a user starting the shell sees it.
  const std::string line = "fatal: " + std::string(text) + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
  report_failure(text, location);
  g_reported.store(true);
  EndProcess();
}

void OnTaskPanic(std::string_view thread,
                 const base::Location& from,
                 std::string_view message) {
  (void)thread;
  // report_failure asks for the name of the thread it runs on, so this must stay on the failing
  // thread. The column is written as 0 to keep the file:line:column form.
  report_failure(message, std::string(from.file()) + ":" +
                              std::to_string(from.line()) + ":0");
  g_reported.store(true);
  EndProcess();
}

// --- Signal context: fixed buffers and system calls only.

struct Buffer {
  // Text beyond 8192 bytes is dropped. No terminating zero is kept, so data must be used together
  // with size or be terminated by the user.
  char data[8192];
  size_t size = 0;
  void Add(const char* text) {
    while (*text && size < sizeof(data))
      data[size++] = *text++;
  }
  // Digits come out lowest first and are then copied in reverse: 26 in base 16 yields 'a', then
  // '1', and is added as "1a". The do loop makes 0 print as "0". A 64-bit value needs at most 20
  // digits in base 10, so 32 are enough for bases 10 and 16.
  void AddNumber(unsigned long value, int base) {
    char digits[32];
    int n = 0;
    do {
      const unsigned long digit = value % static_cast<unsigned long>(base);
      digits[n++] =
          static_cast<char>(digit < 10 ? '0' + digit : 'a' + (digit - 10));
      value /= static_cast<unsigned long>(base);
    } while (value && n < 32);
    while (n > 0 && size < sizeof(data))
      data[size++] = digits[--n];
  }
};

// Continues after a partial write and repeats one interrupted by a signal; any other error, or 0
// bytes, gives up, since there is nowhere left to report it.
void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
  }
  return "signal";
}

void OnSignal(int signal, siginfo_t* info, void* context) {
  // The first failure wins. A second thread that crashes, or another fatal signal raised while
  // this handler runs, ends the process here without a second report.
  if (g_reported.exchange(true))
    _exit(kPanicExitStatus);
  Buffer text;
  // The kernel writes at most 16 bytes, terminator included; the zeroed array also has room for
  // "<unnamed>".
  char name[17] = {};
  if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0 || name[0] == '\0')
    std::strcpy(name, "<unnamed>");
  text.Add("Thread '");
  text.Add(name);
  text.Add("' panicked at unknown location\nPayload: ");
  text.Add(SignalName(signal));
  text.Add("\nInfo: signal ");
  text.AddNumber(static_cast<unsigned long>(signal), 10);
  text.Add(" at address 0x");
  text.AddNumber(
      reinterpret_cast<unsigned long>(info ? info->si_addr : nullptr), 16);
  text.Add("\n\n");
  void* frames[64];
  // Raw addresses only, as backtrace_symbols allocates. 64 frames need at most 64 * 30 = 1920
  // bytes, which fits the buffer with the header.
  const int count = backtrace(frames, 64);
  for (int i = 0; i < count; ++i) {
    text.Add("Frame #");
    text.AddNumber(static_cast<unsigned long>(i), 10);
    text.Add(": 0x");
    text.AddNumber(reinterpret_cast<unsigned long>(frames[i]), 16);
    text.Add("\n");
  }
  // Standard error comes first, so the report is out even if the file cannot be opened.
  WriteAll(STDERR_FILENO, text.data, text.size);
  if (g_report_folder[0] != '\0') {
    Buffer path;
    path.Add(g_report_folder);
    path.Add("/");
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    // Milliseconds since the epoch name the file: 5 s and 42000000 ns give 5042, so
    // "5042_panic.log".
    path.AddNumber(static_cast<unsigned long>(now.tv_sec) * 1000 +
                       static_cast<unsigned long>(now.tv_nsec / 1000000),
                   10);
    path.Add("_panic.log");
    // open needs a C string; when the buffer is full, the last byte gives way to the zero.
    path.data[path.size < sizeof(path.data) ? path.size
                                            : sizeof(path.data) - 1] = '\0';
    // O_APPEND keeps an earlier report written in the same millisecond, O_NOFOLLOW refuses a
    // symbolic link as the file, and 0600 limits it to the user.
    const int fd =
        open(path.data, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
             0600);
    if (fd >= 0) {
      WriteAll(fd, text.data, text.size);
      close(fd);
    }
  }
  for (int i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] != signal)
      continue;
    const struct sigaction& previous = g_previous_actions[i];
    // SA_SIGINFO tells which of the two handler fields is in use, so it is tested before either is
    // called. SIG_DFL and SIG_IGN are markers, not functions, and must not be called.
    if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
      previous.sa_sigaction(signal, info, context);
    } else if (!(previous.sa_flags & SA_SIGINFO) &&
               previous.sa_handler != SIG_DFL &&
               previous.sa_handler != SIG_IGN) {
      previous.sa_handler(signal);
    }
  }
  _exit(kPanicExitStatus);
}

void InstallSignalHandlers() {
  // A stack of its own, so that an overflow of the main thread's stack still
  // reaches the handler.
  static char alt_stack[64 * 1024];
  // sigaltstack applies to the calling thread only, so installation has to run on the main thread
  // for its overflow to be covered. The array is static because the kernel keeps using it after
  // this function returns.
  stack_t stack = {};
  stack.ss_sp = alt_stack;
  stack.ss_size = sizeof(alt_stack);
  sigaltstack(&stack, nullptr);
  // backtrace loads its unwinder on first use; that must not happen in the
  // handler.
  void* warm[2];
  backtrace(warm, 2);
  for (int i = 0; i < kSignalCount; ++i) {
    struct sigaction action = {};
    action.sa_sigaction = &OnSignal;
    // SA_SIGINFO selects the three-argument handler, which gets the fault address; without
    // SA_ONSTACK the stack set above would not be used.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(kSignals[i], &action, &g_previous_actions[i]);
  }
}

}  // namespace

std::string build_panic_description(std::string_view thread,
                                    std::string_view location,
                                    std::string_view payload,
                                    std::string_view info) {
  std::string out = "Thread '";
  out += thread;
  out += "' panicked at ";
  out += location;
  out += "\nPayload: ";
  out += payload;
  out += "\nInfo: ";
  out += info;
  return out;
}

// Builds the named form first and returns it if one of the first three frames has a name;
// otherwise it starts again with addresses. `symbols` may be shorter than `frames`: the missing
// texts count as empty.
std::string format_backtrace(const std::vector<void*>& frames,
                             const std::vector<std::string>& symbols) {
  auto symbol_of = [&](size_t i) -> std::string_view {
    return i < symbols.size() ? std::string_view(symbols[i])
                              : std::string_view();
  };
  std::string resolved;
  bool named = false;
  for (size_t i = 0; i < frames.size(); ++i) {
    std::string_view symbol = symbol_of(i);
    resolved +=
        std::to_string(i) + ": " +
        (symbol.empty() ? std::string("<unknown>") : std::string(symbol)) +
        "\n";
    // backtrace_symbols writes "file(name+offset) [address]"; a frame
    // without a name has "()" or "(+offset)".
    if (i < 3 && !symbol.empty()) {
      const size_t open = symbol.find('(');
      // "app(main+0x1d) [0x4010]" counts as named because 'm' follows the bracket; "app(+0x1d)
      // [0x4010]" does not.
      named = named ||
              (open != std::string_view::npos && open + 1 < symbol.size() &&
               symbol[open + 1] != ')' && symbol[open + 1] != '+');
    }
  }
  if (named)
    return resolved;
  // Without names the addresses are what support can resolve, each with
  // the file it lies in.
  std::string raw;
  char address[32];
  for (size_t i = 0; i < frames.size(); ++i) {
    std::snprintf(address, sizeof(address), "0x%" PRIxPTR,
                  reinterpret_cast<uintptr_t>(frames[i]));
    raw += "Frame #" + std::to_string(i) + ": " + address + "\n";
    std::string_view symbol = symbol_of(i);
    // "app(+0x1d) [0x4010]" gives the file "app". A text without a bracket, such as "app
    // [0x4010]", is kept whole, and its space then rules it out.
    const std::string_view file = symbol.substr(0, symbol.find('('));
    if (!file.empty() && file.find(' ') == std::string_view::npos)
      raw += "    File: " + std::string(file) + "\n";
  }
  return raw;
}

std::string panic_report_folder() {
  std::string base;
  const char* cache = std::getenv("XDG_CACHE_HOME");
  // Only absolute paths count: with XDG_CACHE_HOME set to "cache" and HOME to "/home/u", the base
  // is "/home/u/.cache".
  if (cache && cache[0] == '/') {
    base = cache;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    base = std::string(home) + "/.cache";
  }
  if (base.empty())
    return {};
  return base + "/Halvenor/tavelin/panics";
}

// Must run on the failing thread, because the thread name and the backtrace are taken from the
// caller. The library report and the crash agent are tried independently, and a failure of either
// is only logged, so the caller can go on to end the process.
void report_failure(std::string_view payload, std::string_view location) {
  Log("Panic hook called");
  const std::string thread = util::current_thread_name();
  const std::string info =
      "panicked at " + std::string(location) + ":\n" + std::string(payload);
  const std::string description =
      build_panic_description(thread, location, payload, info);
  Log("panic msg:" + description);
  const std::string backtrace = CaptureBacktrace();
  ShellResult<void> reported =
      bridge::report_panic(description, backtrace, true);
  if (!reported.ok())
    Log("Failed to report panic: " + reported.error().Display());
  // The crash agent sees only fatal signals by itself: a panic that ends
  // the process by other means reaches it as a custom error.
  ShellResult<void> told = bridge::report_custom_error(
      std::string(payload), "panic at " + std::string(location), backtrace,
      thread);
  if (!told.ok())
    Log("panic not told to the crash agent: " + told.error().Display());
}

void install_panic_hook() {
  // A second pass would save OnTerminate as its own predecessor, and it would then call itself
  // without end.
  std::call_once(g_install_once, [] {
    const std::string folder = panic_report_folder();
    // The zero needs a byte too, so at most 511 characters fit. A longer path leaves the buffer
    // empty, and OnSignal then writes to standard error only.
    if (folder.size() < sizeof(g_report_folder)) {
      std::memcpy(g_report_folder, folder.c_str(), folder.size() + 1);
      // The library makes the folder at its first report; a signal report
      // may come first.
      for (size_t i = 1; i <= folder.size(); ++i) {
        // Creates each parent in turn: "/a/b" makes "/a" at i = 2 and "/a/b" at i = 4. Results are
        // ignored, as most parents exist already; an empty folder skips the loop.
        if (i == folder.size() || folder[i] == '/')
          mkdir(folder.substr(0, i).c_str(), 0700);
      }
    }
    g_previous_terminate = std::set_terminate(&OnTerminate);
    set_fatal_handler(&OnFatal);
    util::set_task_panic_handler(&OnTaskPanic);
    InstallSignalHandlers();
  });
  // Outside the call_once, so this line is written on later calls as well.
  Log("Panic hook has been set up");
}

}  // namespace tavelin::panic_hook
