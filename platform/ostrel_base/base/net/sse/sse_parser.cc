#include "base/net/sse/sse_parser.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace base::net {
namespace {

constexpr unsigned char kBom[3] = {0xEF, 0xBB, 0xBF};
constexpr size_t kKeptDataBytes = 64 << 10;

// The line ends (CR or LF) of one read, found 64 bytes at a time: a read
// holds hundreds of short lines, and one search call per line cost more
// than the lines' own handling.
class LineEnds {
 public:
  LineEnds(const char* p, size_t n) : p_(p), n_(n) {}

  // The offset of the first line end at or after `from`, or the read's size
  // when none is left. Calls come in rising order of `from`.
  size_t Next(size_t from) {
    const size_t block = from & ~size_t{63};
    if (block != block_) {
      block_ = block;
      mask_ = MaskOf(block);
    }
    uint64_t mask = mask_ & (~uint64_t{0} << (from - block));
    while (mask == 0) {
      block_ += 64;
      if (block_ >= n_)
        return n_;
      mask_ = MaskOf(block_);
      mask = mask_;
    }
    return block_ + static_cast<size_t>(__builtin_ctzll(mask));
  }

 private:
  // Bit k set: the byte at `block + k` ends a line.
  uint64_t MaskOf(size_t block) const {
    const char* p = p_ + block;
    if (n_ - block < 64)
      return MaskOfBytes(p, n_ - block);
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    uint64_t mask = 0;
    for (int k = 0; k < 4; ++k) {
      const __m128i bytes =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const __m128i hits =
          _mm_or_si128(_mm_cmpeq_epi8(bytes, lf), _mm_cmpeq_epi8(bytes, cr));
      mask |=
          static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(hits)))
          << (16 * k);
    }
    return mask;
#else
    return MaskOfBytes(p, 64);
#endif
  }

  static uint64_t MaskOfBytes(const char* p, size_t size) {
    uint64_t mask = 0;
    for (size_t k = 0; k < size; ++k) {
      if (p[k] == '\n' || p[k] == '\r')
        mask |= uint64_t{1} << k;
    }
    return mask;
  }

  const char* const p_;
  const size_t n_;
  // The block whose mask is held; none yet at first.
  size_t block_ = ~size_t{0};
  uint64_t mask_ = 0;
};

class StandardSSEParser final : public SSEParser {
 public:
  explicit StandardSSEParser(const Limits& limits) : limits_(limits) {}

  using SSEParser::Parse;

  int64_t Parse(const void* data,
                size_t size,
                SSEEventVisitor* visitor) override {
    if (error_ != kOk)
      return error_;
    visitor_ = visitor;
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
    LineEnds ends(p, n);
    while (i < n) {
      const char* start = p + i;
      const size_t rest = n - i;
      const size_t end = ends.Next(i);
      if (end == n) {
        if (line_.size() + rest > limits_.max_line_bytes) {
          error_ = kErrorLineTooLong;
          return;
        }
        line_.append(start, rest);
        return;
      }
      const char* eol = p + end;
      const size_t len = end - i;
      if (line_.size() + len > limits_.max_line_bytes) {
        error_ = kErrorLineTooLong;
        return;
      }
      if (line_.empty()) {
        // Nearly every event is one data line ended by LF and followed at
        // once by its blank line, both in this read: it is handed out
        // straight from here, without the line-by-line state.
        const size_t next = end + 1;
        if (*eol == '\n' && !has_data_ && next < n && p[next] == '\n' &&
            len >= 5 && std::memcmp(start, "data:", 5) == 0) {
          const std::string_view value =
              WithoutLeadingSpace(std::string_view(start + 5, len - 5));
          if (value.size() > limits_.max_event_bytes) {
            error_ = kErrorEventTooLarge;
            return;
          }
          if (visitor_ != nullptr)
            visitor_->OnEvent({event_, value, last_id_});
          event_.clear();
          i = next + 1;
          continue;
        }
        ProcessLine(std::string_view(start, len), /*in_read=*/true);
      } else {
        line_.append(start, len);
        ProcessLine(line_, /*in_read=*/false);
        line_.clear();
      }
      if (error_ != kOk)
        return;
      i = end + 1;
      if (*eol == '\r') {
        if (i < n) {
          if (p[i] == '\n')
            ++i;
        } else {
          after_cr_ = true;
        }
      }
    }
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
      // An id with NUL could not be sent back in a header: ignored.
      if (value.find('\0') == std::string_view::npos)
        last_id_.assign(value);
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

  void Dispatch() {
    if (!has_data_) {
      // An event without data lines is not an event.
      event_.clear();
      return;
    }
    if (visitor_ != nullptr) {
      visitor_->OnEvent({event_,
                         data_in_read_ ? data_view_ : std::string_view(data_),
                         last_id_});
    }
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

  const Limits limits_;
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
  std::string last_id_;
  int64_t retry_ms_ = -1;
};

}  // namespace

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
