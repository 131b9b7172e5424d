// Start-up and timing measurement: when this process was created, and named
// trace sections whose durations go to the log and, where tracing is mounted
// and writable, to the kernel's trace marker as asynchronous sections
// ("S|pid|tag:category/name|code", "F|..."), which a tracer shows beside the
// scheduler's events.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

namespace util::signpost {

// When this process was created, in milliseconds since the Unix epoch (the
// kernel counts in clock ticks, so the value is good to about 10 ms). The
// same value on every call; 0 when /proc cannot tell.
uint64_t GetProcessCreateTime();

// The process-wide signpost data: the sections begun and not yet ended.
class SignpostData {
 public:
  static SignpostData* GetInstance();

  // Starts a section; a section with the same tag, category, name and code
  // that is already open starts again.
  void Begin(const std::string& tag,
             const std::string& category,
             const std::string& name,
             uint32_t code);
  // Ends a section and logs its duration; returns it in milliseconds, or -1
  // when no such section was open.
  int64_t End(const std::string& tag,
              const std::string& category,
              const std::string& name,
              uint32_t code);
  size_t OpenSections() const;

  // Sections that are never ended are dropped, oldest first, beyond this.
  static constexpr size_t kMaxOpenSections = 256;

 private:
  SignpostData() = default;
  using Key = std::tuple<std::string, std::string, std::string, uint32_t>;
  mutable std::mutex mutex_;
  // Section -> (begin time in monotonic ms, order of beginning).
  std::map<Key, std::pair<uint64_t, uint64_t>> open_;
  uint64_t next_order_ = 0;
};

// Where trace sections are also written for the kernel's tracer: the first
// of /sys/kernel/tracing/trace_marker and /sys/kernel/debug/tracing/
// trace_marker that opens for writing, else nowhere. Only the tests' peer
// (trace_marker_for_test.h) points it at a file of their own.
class TraceMarker {
 private:
  friend class TraceMarkerTestPeer;
  static void SetPath(const std::string& path);
};

// The bound, in bytes of the caller's text, of a section's tag, category and
// name; the entry points below cut longer ones and escape every control
// character, '|', '/', ':' and '\\' as \xNN before they are kept, logged or
// marked.
inline constexpr size_t kMaxTraceFieldBytes = 128;
std::string TraceField(const std::string& text);

}  // namespace util::signpost

// The trace facility's entry points, called with the application's tag.
void ATraceBeginSection(const std::string& tag,
                        const std::string& category,
                        const std::string& name,
                        uint32_t code);
void ATraceEndSection(const std::string& tag,
                      const std::string& category,
                      const std::string& name,
                      uint32_t code);
