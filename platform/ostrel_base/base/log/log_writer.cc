/*
 * Builds one log line per writer object and delivers it from the destructor. The constructor finds
 * or makes the calling thread's LogLineBuffer, the << overloads turn values into bytes, and
 * LogLineBuffer::Append is where the capacity is enforced. The destructor copies the text out,
 * empties the buffer, applies the writer's own limit and calls the sink. The buffer belongs to the
 * thread, not the writer, so appends take no lock and nested writers share its contents; the set
 * of live serials is shared between threads under a mutex.
 */
#include "base/log/log_writer.h"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <sstream>
#include <unordered_set>
#include <utility>

#include "base/threading/thread_local.h"

namespace base::log {
namespace {

constexpr char kStreamSlot[] = "base.log.stream";
constexpr int32_t kMinMaxLength = 1024;

// Starts at 1, which leaves 0 free to mean that a thread has no buffer. Relaxed increments suffice
// because only uniqueness matters.
std::atomic<uint64_t> g_next_serial{1};

// The serials of the buffers that exist. Never destroyed: a thread's buffer
// is freed as the thread ends, which can be after static destruction began.
struct LiveBuffers {
  std::mutex mutex;
  std::unordered_set<uint64_t> serials;
};
LiveBuffers& Live() {
  static LiveBuffers* live = new LiveBuffers;
  return *live;
}

void DeleteLineBuffer(void* value) {
  delete static_cast<LogLineBuffer*>(value);
}

// The calling thread's buffer; made on the thread's first line. Null when
// memory ran out.
LogLineBuffer* BindThreadBuffer(int32_t capacity) {
  using base::threading::ThreadLocal;
  auto* buffer =
      static_cast<LogLineBuffer*>(ThreadLocal::GetValue(kStreamSlot));
  // An existing buffer keeps the capacity it was made with; a later writer with a larger limit
  // does not grow it.
  if (buffer)
    return buffer;
  buffer = new (std::nothrow) LogLineBuffer(capacity);
  // A buffer without data must not get out: Append and Clear write through data without checking
  // it.
  if (buffer && !buffer->data) {
    delete buffer;
    buffer = nullptr;
  }
  if (!buffer)
    return nullptr;
  ThreadLocal::EnsureInitializedForCurrentThread();
  ThreadLocal::SetValue(kStreamSlot, buffer, &DeleteLineBuffer);
  return buffer;
}

template <typename T>
void AppendNumber(LogLineBuffer* buffer, T value) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters. to_chars writes
  // no NUL, so the length comes from result.ptr.
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof(digits), value);
  buffer->Append(digits, static_cast<size_t>(result.ptr - digits));
}

}  // namespace

size_t Utf8CutLength(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes)
    return text.size();
  auto is_continuation = [&](size_t i) {
    return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  // A sequence is at most four bytes, so a lead byte is at most three back.
  // More continuation bytes than that is not UTF-8: cut where asked.
  size_t n = max_bytes;
  // Looks at the first byte left out: while it continues a sequence, that sequence began earlier.
  // With 1023 letters, a two-byte character and a limit of 1024, text[1024] is a continuation and
  // text[1023] a lead, so 1023 is returned.
  for (int back = 0; back < 3 && n > 0 && is_continuation(n); ++back)
    --n;
  if (is_continuation(n))
    return max_bytes;
  return n;
}

// The initializer of capacity reads data, so data has to stay declared before it in the struct.
LogLineBuffer::LogLineBuffer(int32_t capacity_in)
    : data(new (std::nothrow) char[static_cast<size_t>(capacity_in) + 1]()),
      capacity(data ? capacity_in : 0),
      length(0),
      serial(g_next_serial.fetch_add(1, std::memory_order_relaxed)) {
  LiveBuffers& live = Live();
  std::lock_guard<std::mutex> lock(live.mutex);
  live.serials.insert(serial);
}

LogLineBuffer::~LogLineBuffer() {
  {
    LiveBuffers& live = Live();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.serials.erase(serial);
  }
  delete[] data;
}

void LogLineBuffer::Append(const char* text, size_t count) {
  if (cut || count == 0)
    return;
  // length never exceeds capacity, so this cannot go negative, and the terminator written below
  // has the extra byte to itself.
  size_t room = static_cast<size_t>(capacity - length);
  if (count > room) {
    count = Utf8CutLength(std::string_view(text, count), room);
    cut = true;
  }
  std::memcpy(data + length, text, count);
  length += static_cast<int32_t>(count);
  data[length] = '\0';
}

void LogLineBuffer::AppendText(const char* text) {
  Append(text, std::strlen(text));
}

void LogLineBuffer::AppendInt(int32_t value) {
  AppendNumber(this, value);
}
void LogLineBuffer::AppendUInt(uint32_t value) {
  AppendNumber(this, value);
}
void LogLineBuffer::AppendInt64(int64_t value) {
  AppendNumber(this, value);
}
void LogLineBuffer::AppendUInt64(uint64_t value) {
  AppendNumber(this, value);
}

void LogLineBuffer::AppendFormatted(const char* text) {
  std::ostringstream stream;
  stream << text;
  const std::string formatted = stream.str();
  Append(formatted.data(), formatted.size());
}

void LogLineBuffer::Clear() {
  length = 0;
  data[0] = '\0';
  cut = false;
}

namespace internal {
// Asks by serial and not by address, since a freed address can be reused by a later buffer.
bool IsLogLineBufferLive(uint64_t serial) {
  LiveBuffers& live = Live();
  std::lock_guard<std::mutex> lock(live.mutex);
  return live.serials.count(serial) != 0;
}

uint64_t ThreadLogLineBufferSerial() {
  auto* buffer = static_cast<LogLineBuffer*>(
      threading::ThreadLocal::GetValue(kStreamSlot));
  return buffer ? buffer->serial : 0;
}
}  // namespace internal

}  // namespace base::log

__logwriter::__logwriter(int32_t level,
                         std::string&& file,
                         int32_t line,
                         std::string&& function,
                         Sink sink,
                         int32_t max_length)
    : file_(std::move(file)),
      function_(std::move(function)),
      level_(level),
      line_(line),
      sink_(std::move(sink)),
      max_length_(max_length < base::log::kMinMaxLength
                      ? base::log::kMinMaxLength
                      : max_length) {
  // Passes the raised limit: a max_length of 10 on a thread's first writer makes a buffer of 1024.
  buffer_ = base::log::BindThreadBuffer(max_length_);
}

__logwriter::~__logwriter() {
  if (!sink_ || !buffer_)
    return;
  buffer_->data[buffer_->capacity] = '\0';
  // Reads up to the first NUL, so a NUL inside a streamed string ends the line there.
  std::string text(buffer_->data);
  // Cleared before the sink runs: a sink that logs starts a fresh line.
  buffer_->Clear();
  // Debug text is never cut here; the buffer's capacity still bounds it.
  if (level_ != 7 && text.size() > static_cast<size_t>(max_length_)) {
    // Matters when the buffer is larger than this writer's limit: capacity 2048 and limit 1024
    // bring 1500 letters down to 1024.
    text.resize(
        base::log::Utf8CutLength(text, static_cast<size_t>(max_length_)));
  }
  // The members are moved from, so this has to stay the last step. A sink must not throw: an
  // exception leaving a destructor ends the process.
  sink_(std::move(tag_), std::move(file_), line_, std::move(function_), level_,
        std::move(text));
}

__logwriter& __logwriter::operator<<(const char* text) {
  if (buffer_)
    buffer_->AppendText(text ? text : "nullptr");
  return *this;
}

__logwriter& __logwriter::operator<<(bool value) {
  if (buffer_)
    buffer_->Append(value ? "1" : "0", 1);
  return *this;
}

__logwriter& __logwriter::operator<<(const std::string& text) {
  if (buffer_)
    buffer_->Append(text.data(), text.size());
  return *this;
}

__logwriter& __logwriter::operator<<(std::string_view text) {
  if (buffer_)
    buffer_->Append(text.data(), text.size());
  return *this;
}

__logwriter& __logwriter::operator<<(int16_t value) {
  if (buffer_)
    buffer_->AppendInt(value);
  return *this;
}

// A plain char operand promotes to int and lands here, so 'a' is written as 97.
__logwriter& __logwriter::operator<<(int32_t value) {
  if (buffer_)
    buffer_->AppendInt(value);
  return *this;
}

__logwriter& __logwriter::operator<<(uint32_t value) {
  if (buffer_)
    buffer_->AppendUInt(value);
  return *this;
}

__logwriter& __logwriter::operator<<(int64_t value) {
  if (buffer_)
    buffer_->AppendInt64(value);
  return *this;
}

__logwriter& __logwriter::operator<<(uint64_t value) {
  if (buffer_)
    buffer_->AppendUInt64(value);
  return *this;
}

// The cast selects the int64_t overload; without it the call would recurse forever.
__logwriter& __logwriter::operator<<(long long value) {
  return *this << static_cast<int64_t>(value);
}

__logwriter& __logwriter::operator<<(unsigned long long value) {
  return *this << static_cast<uint64_t>(value);
}

__logwriter& __logwriter::operator<<(const void* pointer) {
  if (!buffer_)
    return *this;
  if (!pointer)
    return *this << "nullptr";
  char text[24];
  std::snprintf(text, sizeof(text), "%p", pointer);
  buffer_->AppendText(text);
  return *this;
}

__logwriter& __logwriter::operator<<(float value) {
  return *this << static_cast<double>(value);
}

__logwriter& __logwriter::operator<<(double value) {
  if (!buffer_)
    return *this;
  // Room for 20 characters and the NUL; snprintf drops the rest. Up to 17 integer digits keep both
  // decimals, while 1e20 loses them and its last digit.
  char text[21];
  std::snprintf(text, sizeof(text), "%0.2lf", value);
  buffer_->AppendFormatted(text);
  return *this;
}
