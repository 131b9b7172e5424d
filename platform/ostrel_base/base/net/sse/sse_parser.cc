#include "base/net/sse/sse_parser.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// 32-byte compares where the processor has them, chosen at run time: the
// build itself targets processors without.
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define EVENT_STREAM_WIDE_LINE_SEARCH 1
#endif

namespace base::net {
namespace {

constexpr unsigned char kBom[3] = {0xEF, 0xBB, 0xBF};
constexpr size_t kKeptDataBytes = 64 << 10;

#if defined(EVENT_STREAM_WIDE_LINE_SEARCH)
// Bit k set: the byte at `p + k` is a CR or LF.
__attribute__((target("avx2"))) inline uint64_t WideMaskOf64(const char* p) {
  // Needles read from memory on every call, see LineEnds::MaskOf64.
  alignas(32) static constexpr char kNeedles[64] = {
      '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n',
      '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n',
      '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\r',
      '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r',
      '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r',
      '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r'};
  const auto* needles = reinterpret_cast<const volatile __m256i*>(kNeedles);
  const __m256i lf = needles[0];
  const __m256i cr = needles[1];
  const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i high =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const uint32_t low_mask = static_cast<uint32_t>(_mm256_movemask_epi8(
      _mm256_or_si256(_mm256_cmpeq_epi8(low, lf), _mm256_cmpeq_epi8(low, cr))));
  const uint32_t high_mask =
      static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(
          _mm256_cmpeq_epi8(high, lf), _mm256_cmpeq_epi8(high, cr))));
  return uint64_t{low_mask} | uint64_t{high_mask} << 32;
}

// The wide search and the loop around it also use the bit instructions that
// came with the 32-byte compares; asked for as well, to be sure.
bool HasWideLineSearch() {
  static const bool has =
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi");
  return has;
}
#else
bool HasWideLineSearch() {
  return false;
}
#endif

std::atomic<bool> g_wide_line_search_allowed{true};

bool UseWideLineSearch() {
  return g_wide_line_search_allowed.load(std::memory_order_relaxed) &&
         HasWideLineSearch();
}

// The line ends (CR or LF) of one read, found 64 bytes at a time: a read
// holds hundreds of short lines, and one search call per line cost more
// than the lines' own handling. A cursor: it holds the line ends of one
// 64-byte window of the read that lie at or after the reader's place.
// `kWide`: with 32-byte compares, which only code built for them may use.
template <bool kWide>
class LineEnds {
 public:
  LineEnds(const char* p, size_t n, size_t from)
      : end_(p + n), window_(p + from), bits_(MaskAt(window_)) {}

  // Starts at, or moves on to, the place of another cursor on the same read.
  template <bool kOtherWide>
  explicit LineEnds(const LineEnds<kOtherWide>& other)
      : end_(other.end_), window_(other.window_), bits_(other.bits_) {}
  template <bool kOtherWide>
  void MoveTo(const LineEnds<kOtherWide>& other) {
    window_ = other.window_;
    bits_ = other.bits_;
  }

  // The read's end.
  const char* end() const { return end_; }

  // The first line end at or after `from`, or the read's end when none is
  // left. `from` lies past every line end passed so far.
  const char* Next(const char* from) {
    while (bits_ == 0) {
      // A window is only ever moved past line ends already passed; `from`
      // may be one byte into the next window, after a pair that straddled,
      // so a whole next window is sure with 129 bytes left.
      if (end_ - window_ >= 129) [[likely]] {
        window_ = std::max(window_ + 64, from);
        bits_ = MaskOf64(window_);
        continue;
      }
      if (end_ - window_ <= 64)
        return end_;  // the window reached the read's end
      window_ = std::max(window_ + 64, from);
      bits_ = MaskAt(window_);
    }
    return window_ + static_cast<unsigned>(__builtin_ctzll(bits_));
  }

  // Passes the line end that Next() gave last.
  void Pop() { bits_ &= bits_ - 1; }

  // Passes every line end before `from`, which lies past the line end that
  // Next() gave last.
  void SkipTo(const char* from) {
    const size_t offset = static_cast<size_t>(from - window_);
    if (offset < 64) {
      bits_ &= ~uint64_t{0} << offset;
    } else {
      window_ = from;
      bits_ = MaskAt(from);
    }
  }

 private:
  // Bit k set: the byte at `at + k` ends a line; bytes past the read's end
  // end none.
  uint64_t MaskAt(const char* at) const {
    if (end_ - at >= 64)
      return MaskOf64(at);
    return TailMask(at, end_);
  }

  // The read's last, partial window: read through a padded copy, as the
  // bytes past the read are not ours to load. Out of line, rare as it is,
  // so that its buffer does not weigh on the loops.
  __attribute__((noinline)) static uint64_t TailMask(const char* at,
                                                     const char* end) {
    char tail[64] = {};
    std::memcpy(tail, at, static_cast<size_t>(end - at));
    return MaskOf64(tail);
  }

  static uint64_t MaskOf64(const char* p) {
#if defined(EVENT_STREAM_WIDE_LINE_SEARCH)
    if constexpr (kWide)
      return WideMaskOf64(p);
#endif
#if defined(__SSE2__)
    // The needles are read from memory on every call: held in registers
    // they would be saved and restored around every visitor call instead.
    alignas(16) static constexpr char kNeedles[32] = {
        '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n',
        '\n', '\n', '\n', '\n', '\n', '\r', '\r', '\r', '\r', '\r', '\r',
        '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r'};
    const auto* needles = reinterpret_cast<const volatile __m128i*>(kNeedles);
    const __m128i lf = needles[0];
    const __m128i cr = needles[1];
    uint64_t mask = 0;
    for (int k = 0; k < 4; ++k) {
      const __m128i bytes =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const __m128i hits =
          _mm_or_si128(_mm_cmpeq_epi8(bytes, lf), _mm_cmpeq_epi8(bytes, cr));
      // The movemask is 16 bits wide already.
      mask |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(hits))}
              << (16 * k);
    }
    return mask;
#else
    uint64_t mask = 0;
    for (size_t k = 0; k < 64; ++k) {
      if (p[k] == '\n' || p[k] == '\r')
        mask |= uint64_t{1} << k;
    }
    return mask;
#endif
  }

  template <bool>
  friend class LineEnds;

  const char* const end_;
  // The window's first byte and its line ends not yet passed.
  const char* window_;
  uint64_t bits_;
};

// Stands in for a missing visitor, so that no event needs a test for it.
class DroppingVisitor final : public SSEEventVisitor {
 public:
  void OnEvent(const SSEEventView&) override {}
};
constinit DroppingVisitor g_dropping_visitor;

class StandardSSEParser final : public SSEParser {
 public:
  explicit StandardSSEParser(const Limits& limits)
      : limits_(limits),
        single_line_span_(SingleLineSpan(limits)),
        wide_(UseWideLineSearch()) {}

  using SSEParser::Parse;

  int64_t Parse(const void* data,
                size_t size,
                SSEEventVisitor* visitor) override {
    if (error_ != kOk)
      return error_;
    visitor_ = visitor != nullptr ? visitor : &g_dropping_visitor;
    const char* p = static_cast<const char*>(data);
    if (!bom_checked_) {
      const size_t used = CheckBom(p, size);
      p += used;
      size -= used;
    }
    if (error_ == kOk && size > 0)
      ParseBytes(p, size);
    // The read buffer is the caller's: data still pending must outlive it.
    if (data_in_read_) {
      data_.assign(data_view_);
      data_in_read_ = false;
    }
    visitor_ = nullptr;
    return error_;
  }

  int64_t retry_ms() const override { return retry_ms_; }
  const std::string& last_event_id() const override { return last_id_; }

 private:
  // Matches the stream's first bytes against the byte-order mark, also when
  // they come one read at a time. Returns how many bytes of `p` it consumed.
  size_t CheckBom(const char* p, size_t size) {
    size_t i = 0;
    while (i < size && bom_matched_ < 3) {
      if (static_cast<unsigned char>(p[i]) != kBom[bom_matched_]) {
        // Not a mark after all: what matched so far is ordinary text.
        bom_checked_ = true;
        const size_t matched = bom_matched_;
        bom_matched_ = 0;
        if (matched > 0)
          ParseBytes(reinterpret_cast<const char*>(kBom), matched);
        return i;
      }
      ++bom_matched_;
      ++i;
    }
    if (bom_matched_ == 3)
      bom_checked_ = true;
    return i;
  }

  void ParseBytes(const char* p, size_t n) {
    size_t i = 0;
    if (after_cr_) {
      // The CR that ended the previous read was half of a CR LF pair.
      after_cr_ = false;
      if (p[0] == '\n')
        i = 1;
    }
    LineEnds<false> ends(p, n, i);
    while (i < n) {
      if (line_.empty() && !has_data_ && limits_.max_line_bytes >= 5) {
        const char* stop = wide_ ? DispatchSingleLineEventsWide(p + i, ends)
                                 : DispatchSingleLineEventsNarrow(p + i, ends);
        i = static_cast<size_t>(stop - p);
        if (i == n)
          return;
      }
      const char* start = p + i;
      const size_t end = static_cast<size_t>(ends.Next(start) - p);
      if (end == n) {
        const size_t rest = n - i;
        if (line_.size() + rest > limits_.max_line_bytes) {
          error_ = kErrorLineTooLong;
          return;
        }
        line_.append(start, rest);
        return;
      }
      const size_t len = end - i;
      if (line_.size() + len > limits_.max_line_bytes) {
        error_ = kErrorLineTooLong;
        return;
      }
      if (line_.empty()) {
        ProcessLine(std::string_view(start, len), /*in_read=*/true);
      } else {
        line_.append(start, len);
        ProcessLine(line_, /*in_read=*/false);
        line_.clear();
      }
      if (error_ != kOk)
        return;
      i = end + 1;
      if (p[end] == '\r') {
        if (i < n) {
          if (p[i] == '\n')
            ++i;
        } else {
          after_cr_ = true;
        }
      }
      ends.SkipTo(p + i);
    }
  }

  // The loop below, built out of line with all that it calls, so that it has
  // the registers to itself: with the 32-byte compares where the processor
  // has them, with 16-byte ones otherwise.
#if defined(EVENT_STREAM_WIDE_LINE_SEARCH)
  __attribute__((target("avx2,bmi"), flatten, noinline)) const char*
  DispatchSingleLineEventsWide(const char* line, LineEnds<false>& narrow) {
    LineEnds<true> ends(narrow);
    line = DispatchSingleLineEvents(line, ends);
    narrow.MoveTo(ends);
    return line;
  }
#else
  const char* DispatchSingleLineEventsWide(const char* line,
                                           LineEnds<false>& narrow) {
    return DispatchSingleLineEventsNarrow(line, narrow);
  }
#endif

  __attribute__((flatten, noinline)) const char* DispatchSingleLineEventsNarrow(
      const char* line,
      LineEnds<false>& narrow) {
    LineEnds<false> ends(narrow);
    line = DispatchSingleLineEvents(line, ends);
    narrow.MoveTo(ends);
    return line;
  }

  // Nearly every event is one data line ended by LF and followed at once by
  // its blank line, both in this read: such events are handed out straight
  // from the read, without the line-by-line state, while they last. Called
  // at the start of a line with no line carried over and no data pending;
  // returns the start of the first line that it leaves to the general path.
  template <bool kWide>
  const char* DispatchSingleLineEvents(const char* line,
                                       LineEnds<kWide>& ends) {
    std::string_view data;
    if (!TakeSingleLineEvent(ends, line, data))
      return line;
    // An event is being dispatched: the id that came before it takes
    // effect now.
    CommitLastEventId();
    // The name applies to the first event only. The visitor may not call
    // back, so the id stays put meanwhile. The visitor and the limit are
    // read anew for each event rather than held, which leaves the registers
    // to the window.
    visitor_->OnEvent({event_, data, last_id_});
    event_.clear();
    SSEEventView view{{}, {}, last_id_};
    while (TakeSingleLineEvent(ends, line, view.data))
      visitor_->OnEvent(view);
    return line;
  }

  // The data of the one-line event at `line`, with `line` and `ends` moved
  // past it; false, with nothing moved, when the line is not one.
  template <bool kWide>
  bool TakeSingleLineEvent(LineEnds<kWide>& ends,
                           const char*& line,
                           std::string_view& data) const {
    const char* const eol = ends.Next(line);
    // The line's LF and the blank line's LF, both in this read.
    if (ends.end() - eol < 2 || std::memcmp(eol, "\n\n", 2) != 0)
      return false;
    // "data:" and at most single_line_span_ bytes more (a shorter line
    // wraps round).
    if (static_cast<size_t>(eol - line) - 5 > single_line_span_ ||
        std::memcmp(line, "data:", 5) != 0)
      return false;
    // The byte after the colon is in the read: at worst the line's LF.
    const char* value = line + 5;
    if (*value == ' ')
      ++value;
    data = std::string_view(value, static_cast<size_t>(eol - value));
    // Past the line's LF and, when it lies in the same window, the blank
    // line's.
    ends.Pop();
    ends.Pop();
    line = eol + 2;
    return true;
  }

  // `in_read`: `line` lies in the caller's read buffer, which lasts until
  // Parse returns, rather than in the carry-over that is reused next.
  void ProcessLine(std::string_view line, bool in_read) {
    if (line.empty()) {
      Dispatch();
      return;
    }
    if (line.front() == ':')
      return;  // comment, often a keep-alive
    // Nearly every line of a stream is data: the general split below gives
    // the same field and value.
    if (line.size() >= 5 && std::memcmp(line.data(), "data:", 5) == 0) {
      AppendData(WithoutLeadingSpace(line.substr(5)), in_read);
      return;
    }
    std::string_view field = line;
    std::string_view value;
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      field = line.substr(0, colon);
      value = WithoutLeadingSpace(line.substr(colon + 1));
    }
    if (field == "data") {
      AppendData(value, in_read);
    } else if (field == "event") {
      event_.assign(value);
    } else if (field == "id") {
      // An id with NUL could not be sent back in a header: ignored. It
      // becomes the stream's last event id only once an event is
      // dispatched, so an event cut off by the stream's end leaves the
      // last id as it was.
      if (value.find('\0') == std::string_view::npos) {
        id_buffer_.assign(value);
        id_pending_ = true;
      }
    } else if (field == "retry") {
      SetRetry(value);
    }
  }

  static std::string_view WithoutLeadingSpace(std::string_view value) {
    if (!value.empty() && value.front() == ' ')
      value.remove_prefix(1);
    return value;
  }

  void AppendData(std::string_view value, bool in_read) {
    const size_t held = data_in_read_ ? data_view_.size() : data_.size();
    const size_t extra = value.size() + (has_data_ ? 1 : 0);
    if (held + extra > limits_.max_event_bytes) {
      error_ = kErrorEventTooLarge;
      return;
    }
    if (!has_data_) {
      has_data_ = true;
      // Nearly every event is one data line that came in one read: it is
      // handed out where it lies, without a copy.
      if (in_read) {
        data_view_ = value;
        data_in_read_ = true;
      } else {
        data_.assign(value);
      }
      return;
    }
    if (data_in_read_) {
      data_.assign(data_view_);
      data_in_read_ = false;
    }
    data_.push_back('\n');
    data_.append(value);
  }

  void SetRetry(std::string_view value) {
    if (value.empty())
      return;
    int64_t ms = 0;
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    for (char c : value) {
      if (c < '0' || c > '9')
        return;
      const int digit = c - '0';
      ms = ms > (kMax - digit) / 10 ? kMax : ms * 10 + digit;
    }
    retry_ms_ = ms;
  }

  void CommitLastEventId() {
    if (!id_pending_)
      return;
    last_id_.assign(id_buffer_);
    id_pending_ = false;
  }

  void Dispatch() {
    // Every blank line commits the id, also one that ends no event: a
    // stream may move its last id on without sending data.
    CommitLastEventId();
    if (!has_data_) {
      // An event without data lines is not an event.
      event_.clear();
      return;
    }
    visitor_->OnEvent({event_,
                       data_in_read_ ? data_view_ : std::string_view(data_),
                       last_id_});
    // Cleared, not released, so that the next event reuses the storage;
    // unless one large event grew it, which an idle stream should not hold
    // on to.
    event_.clear();
    if (data_.capacity() > kKeptDataBytes)
      std::string().swap(data_);
    else
      data_.clear();
    data_in_read_ = false;
    has_data_ = false;
  }

  // The most bytes after "data:" of a line that the single-line path takes:
  // the line within its limit, and the value within the event limit even
  // with no space to drop. Used only while the line limit has room for
  // "data:" at all.
  static size_t SingleLineSpan(const Limits& limits) {
    return std::min(limits.max_line_bytes - 5, limits.max_event_bytes);
  }

  const Limits limits_;
  const size_t single_line_span_;
  // Line ends are looked for with the 32-byte compares: the processor has
  // them, and no test has ruled them out.
  const bool wide_;
  // Never null during a Parse call.
  SSEEventVisitor* visitor_ = nullptr;
  int64_t error_ = kOk;
  bool bom_checked_ = false;
  size_t bom_matched_ = 0;
  bool after_cr_ = false;
  std::string line_;
  std::string event_;
  // The event's data: `data_view_` while it is a single line in the current
  // read (`data_in_read_`), `data_` otherwise.
  std::string data_;
  std::string_view data_view_;
  bool data_in_read_ = false;
  bool has_data_ = false;
  // The "id" field as it last came, and whether it has come since the last
  // dispatch; `last_id_` is the id in force, set at each dispatch.
  std::string id_buffer_;
  bool id_pending_ = false;
  std::string last_id_;
  int64_t retry_ms_ = -1;
};

}  // namespace

namespace internal {

bool SSELineSearch::AllowWide(bool allow) {
  return g_wide_line_search_allowed.exchange(allow);
}

}  // namespace internal

int64_t SSEParser::Parse(const void* data,
                         size_t size,
                         std::vector<SSEEvent>* events) {
  class Collector final : public SSEEventVisitor {
   public:
    explicit Collector(std::vector<SSEEvent>* events) : events_(events) {}
    void OnEvent(const SSEEventView& view) override {
      SSEEvent& out = events_->emplace_back();
      out.event.assign(view.event);
      out.data.assign(view.data.begin(), view.data.end());
      out.id.assign(view.id);
    }

   private:
    std::vector<SSEEvent>* const events_;
  };
  if (events == nullptr)
    return Parse(data, size, static_cast<SSEEventVisitor*>(nullptr));
  Collector collector(events);
  return Parse(data, size, &collector);
}

std::unique_ptr<SSEParser> SSEParser::Standard() {
  return Standard(Limits());
}

std::unique_ptr<SSEParser> SSEParser::Standard(const Limits& limits) {
  return std::make_unique<StandardSSEParser>(limits);
}

}  // namespace base::net
