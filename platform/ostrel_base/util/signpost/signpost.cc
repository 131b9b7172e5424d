#include "util/signpost/signpost.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "base/log/log_writer.h"

namespace util::signpost {
namespace {

// The trace marker: -2 until the first section asks, -1 when none opens.
std::mutex g_marker_mutex;
int g_marker_fd = -2;

int OpenMarker(const char* path) {
  return ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
}

// Sections may end on other threads and out of order, so they are the
// tracer's asynchronous kind, matched by name and code rather than nesting.
void WriteMarker(char kind,
                 const std::string& tag,
                 const std::string& category,
                 const std::string& name,
                 uint32_t code) {
  std::lock_guard<std::mutex> lock(g_marker_mutex);
  if (g_marker_fd == -2) {
    g_marker_fd = OpenMarker("/sys/kernel/tracing/trace_marker");
    if (g_marker_fd < 0)
      g_marker_fd = OpenMarker("/sys/kernel/debug/tracing/trace_marker");
  }
  if (g_marker_fd < 0)
    return;
  std::string line;
  line.reserve(tag.size() + category.size() + name.size() + 32);
  line += kind;
  line += '|';
  line += std::to_string(::getpid());
  line += '|';
  line += tag;
  line += ':';
  line += category;
  line += '/';
  line += name;
  line += '|';
  line += std::to_string(code);
  line += '\n';
  // One write per section keeps lines whole; a full or gone tracer only
  // loses the mark.
  (void)!::write(g_marker_fd, line.data(), line.size());
}

}  // namespace

// A section's names come from pages: each is cut to a bound (at a UTF-8
// character's start) and every byte that could end the marker line or a
// field of it (control characters, '|', '/', ':') or start an escape ('\\')
// is written as \xNN, so that no name forges a line or a field.
std::string TraceField(const std::string& text) {
  size_t size = std::min(text.size(), kMaxTraceFieldBytes);
  while (size > 0 && size < text.size() &&
         (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80)
    --size;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string field;
  field.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f || c == '|' || c == '/' || c == ':' ||
        c == '\\') {
      field += "\\x";
      field += kHex[c >> 4];
      field += kHex[c & 0xF];
    } else {
      field += static_cast<char>(c);
    }
  }
  return field;
}

namespace {

uint64_t Nanoseconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull +
         static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t ComputeCreateTime() {
  std::ifstream in("/proc/self/stat");
  std::string stat;
  std::getline(in, stat);
  // The command name may hold spaces and parentheses; the fields after it
  // start behind the last ')'. starttime is field 22, the 20th after it.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos)
    return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 0; i < 20 && fields >> field; ++i) {
  }
  uint64_t ticks = 0;
  auto [end, ec] =
      std::from_chars(field.data(), field.data() + field.size(), ticks);
  const long hz = sysconf(_SC_CLK_TCK);
  if (ec != std::errc() || end != field.data() + field.size() || hz <= 0)
    return 0;
  // starttime counts from boot on the boot-time clock; the wall clock's
  // distance to that clock gives the boot's wall time.
  const uint64_t since_boot_ns = ticks * (1000000000ull / hz);
  const uint64_t now_real = Nanoseconds(CLOCK_REALTIME);
  const uint64_t now_boot = Nanoseconds(CLOCK_BOOTTIME);
  if (now_boot < since_boot_ns || now_real < now_boot - since_boot_ns)
    return 0;
  return (now_real - (now_boot - since_boot_ns)) / 1000000;
}

}  // namespace

uint64_t GetProcessCreateTime() {
  // Computed once per process: the wall clock may be set later, the
  // creation stays. A forked child is a new process with its own time.
  static std::mutex mutex;
  static pid_t pid = 0;
  static uint64_t create_time = 0;
  std::lock_guard<std::mutex> lock(mutex);
  if (pid != ::getpid()) {
    create_time = ComputeCreateTime();
    pid = ::getpid();
  }
  return create_time;
}

SignpostData* SignpostData::GetInstance() {
  static SignpostData* data = new SignpostData();  // never destroyed
  return data;
}

void SignpostData::Begin(const std::string& tag,
                         const std::string& category,
                         const std::string& name,
                         uint32_t code) {
  const uint64_t now = Nanoseconds(CLOCK_MONOTONIC) / 1000000;
  std::lock_guard<std::mutex> lock(mutex_);
  open_[Key{tag, category, name, code}] = {now, next_order_++};
  if (open_.size() > kMaxOpenSections) {
    auto oldest = std::min_element(open_.begin(), open_.end(),
                                   [](const auto& a, const auto& b) {
                                     return a.second.second < b.second.second;
                                   });
    open_.erase(oldest);
  }
}

int64_t SignpostData::End(const std::string& tag,
                          const std::string& category,
                          const std::string& name,
                          uint32_t code) {
  const uint64_t now = Nanoseconds(CLOCK_MONOTONIC) / 1000000;
  uint64_t begin = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = open_.find(Key{tag, category, name, code});
    if (it == open_.end())
      return -1;
    begin = it->second.first;
    open_.erase(it);
  }
  const auto duration = static_cast<int64_t>(now - begin);
  KLOG(6) << "[signpost] " << tag << " " << category << "/" << name << " "
          << code << ": " << duration << " ms";
  return duration;
}

size_t SignpostData::OpenSections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_.size();
}

void TraceMarker::SetPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_marker_mutex);
  if (g_marker_fd >= 0)
    ::close(g_marker_fd);
  g_marker_fd = OpenMarker(path.c_str());
}

}  // namespace util::signpost

// The sections are kept, logged and marked under their bounded, escaped
// names, so that a begin and its end still match.
void ATraceBeginSection(const std::string& tag,
                        const std::string& category,
                        const std::string& name,
                        uint32_t code) {
  using util::signpost::TraceField;
  const std::string t = TraceField(tag);
  const std::string c = TraceField(category);
  const std::string n = TraceField(name);
  util::signpost::SignpostData::GetInstance()->Begin(t, c, n, code);
  util::signpost::WriteMarker('S', t, c, n, code);
}

void ATraceEndSection(const std::string& tag,
                      const std::string& category,
                      const std::string& name,
                      uint32_t code) {
  using util::signpost::TraceField;
  const std::string t = TraceField(tag);
  const std::string c = TraceField(category);
  const std::string n = TraceField(name);
  if (util::signpost::SignpostData::GetInstance()->End(t, c, n, code) >= 0)
    util::signpost::WriteMarker('F', t, c, n, code);
}
