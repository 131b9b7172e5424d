#include "base/net/sse/sse_parser.h"

#include <cstring>
#include <limits>
#include <string_view>

namespace base::net {
namespace {

constexpr unsigned char kBom[3] = {0xEF, 0xBB, 0xBF};

class StandardSSEParser final : public SSEParser {
 public:
  explicit StandardSSEParser(const Limits& limits) : limits_(limits) {}

  int64_t Parse(const void* data,
                size_t size,
                std::vector<SSEEvent>* events) override {
    if (error_ != kOk)
      return error_;
    events_ = events;
    const char* p = static_cast<const char*>(data);
    if (!bom_checked_) {
      const size_t used = CheckBom(p, size);
      p += used;
      size -= used;
    }
    if (error_ == kOk && size > 0)
      ParseBytes(p, size);
    events_ = nullptr;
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
    // Most streams end lines with LF alone: the next CR is looked for once
    // per read, and again only after a line has used it, instead of once per
    // line.
    const char* next_cr =
        i < n ? static_cast<const char*>(std::memchr(p + i, '\r', n - i))
              : nullptr;
    while (i < n) {
      const char* start = p + i;
      const size_t rest = n - i;
      if (next_cr != nullptr && next_cr < start)
        next_cr = static_cast<const char*>(std::memchr(start, '\r', rest));
      const char* lf = static_cast<const char*>(std::memchr(start, '\n', rest));
      const char* eol =
          next_cr != nullptr && (lf == nullptr || next_cr < lf) ? next_cr : lf;
      if (eol == nullptr) {
        if (line_.size() + rest > limits_.max_line_bytes) {
          error_ = kErrorLineTooLong;
          return;
        }
        line_.append(start, rest);
        return;
      }
      const size_t len = static_cast<size_t>(eol - start);
      if (line_.size() + len > limits_.max_line_bytes) {
        error_ = kErrorLineTooLong;
        return;
      }
      if (line_.empty()) {
        ProcessLine(std::string_view(start, len));
      } else {
        line_.append(start, len);
        ProcessLine(line_);
        line_.clear();
      }
      if (error_ != kOk)
        return;
      i += len + 1;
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

  void ProcessLine(std::string_view line) {
    if (line.empty()) {
      Dispatch();
      return;
    }
    if (line.front() == ':')
      return;  // comment, often a keep-alive
    // Nearly every line of a stream is data: the general split below gives
    // the same field and value.
    if (line.size() >= 5 && std::memcmp(line.data(), "data:", 5) == 0) {
      AppendData(WithoutLeadingSpace(line.substr(5)));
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
      AppendData(value);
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

  void AppendData(std::string_view value) {
    const size_t extra = value.size() + (has_data_ ? 1 : 0);
    if (data_.size() + extra > limits_.max_event_bytes) {
      error_ = kErrorEventTooLarge;
      return;
    }
    if (has_data_)
      data_.push_back('\n');
    data_.insert(data_.end(), value.begin(), value.end());
    has_data_ = true;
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
    if (events_ != nullptr) {
      SSEEvent& out = events_->emplace_back();
      out.event = std::move(event_);
      out.data = std::move(data_);
      out.id = last_id_;
    }
    event_.clear();
    data_.clear();
    has_data_ = false;
  }

  const Limits limits_;
  std::vector<SSEEvent>* events_ = nullptr;
  int64_t error_ = kOk;
  bool bom_checked_ = false;
  size_t bom_matched_ = 0;
  bool after_cr_ = false;
  std::string line_;
  std::string event_;
  std::vector<uint8_t> data_;
  bool has_data_ = false;
  std::string last_id_;
  int64_t retry_ms_ = -1;
};

}  // namespace

std::unique_ptr<SSEParser> SSEParser::Standard() {
  return Standard(Limits());
}

std::unique_ptr<SSEParser> SSEParser::Standard(const Limits& limits) {
  return std::make_unique<StandardSSEParser>(limits);
}

}  // namespace base::net
