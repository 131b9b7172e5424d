#include "base/net/internal/response_reader.h"

#include <cctype>
#include <string_view>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/optional.hpp>

#include "base/log/log_writer.h"
#include "base/net/net_types.h"

namespace base::net::internal {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

class ResponseReader::Parser final : public http::basic_parser<false> {
 public:
  Parser(Sink* sink, uint64_t max_body, bool head_request) : sink_(sink) {
    header_limit(kMaxHeaderBytes);
    body_limit(max_body ? boost::optional<std::uint64_t>(max_body)
                        : boost::optional<std::uint64_t>());
    // One element (header, chunk line, chunk data) per call, so that Pump
    // sees every chunk line before the parser does, whether or not it came
    // in the same read as the header.
    eager(false);
    skip(head_request);
  }

  int32_t status() const { return status_; }
  // Whether the next bytes of the body are a chunk-size line (after the
  // CRLF that ends the previous chunk, when there was one).
  bool AtChunkLine() const {
    return is_header_done() && chunked() && !in_chunk_ && !last_chunk_;
  }
  bool AfterChunk() const { return chunks_ > 0; }
  void SawLastChunkLine() { last_chunk_ = true; }
  bool interim() const {
    return status_ >= 100 && status_ < 200 && status_ != 101;
  }

 private:
  void on_request_impl(http::verb,
                       string_view,
                       string_view,
                       int,
                       error_code& ec) override {
    ec = http::error::bad_method;
  }

  void on_response_impl(int code, string_view, int, error_code&) override {
    status_ = code;
  }

  // The parser reads fields ahead of the header's end only when they came in
  // the same read as the status line, so too many fields are judged once
  // the header is complete: a header cut short then fails the same way
  // however it arrived. Until then the header byte limit bounds what is kept.
  void on_field_impl(http::field,
                     string_view name,
                     string_view value,
                     error_code&) override {
    if (fields_.size() < static_cast<size_t>(kMaxFields))
      fields_.emplace_back(std::string(name), std::string(value));
    ++field_count_;
  }

  void on_header_impl(error_code& ec) override {
    if (field_count_ > kMaxFields) {
      ec = http::error::header_limit;
      return;
    }
    if (!interim())
      sink_->OnResponseHeader(status_, std::move(fields_));
  }

  void on_body_init_impl(boost::optional<std::uint64_t> const&,
                         error_code&) override {}

  std::size_t on_body_impl(string_view body, error_code&) override {
    sink_->OnResponseBody(body.data(), body.size());
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t size,
                            string_view extensions,
                            error_code& ec) override {
    // Extensions are not used; a long run of them only costs memory.
    if (extensions.size() > 1024) {
      ec = http::error::bad_chunk_extension;
      return;
    }
    if (size != 0) {
      in_chunk_ = true;
      ++chunks_;
    }
  }

  std::size_t on_chunk_body_impl(std::uint64_t remain,
                                 string_view body,
                                 error_code&) override {
    if (remain == body.size())
      in_chunk_ = false;
    sink_->OnResponseBody(body.data(), body.size());
    return body.size();
  }

  void on_finish_impl(error_code&) override {}

  Sink* const sink_;
  int32_t status_ = 0;
  int field_count_ = 0;
  bool in_chunk_ = false;
  bool last_chunk_ = false;
  uint64_t chunks_ = 0;
  std::vector<std::pair<std::string, std::string>> fields_;
};

namespace {

// Whether `bytes` (what the parser has not taken, in a chunked body) start
// with a last-chunk line that is not followed by enough for the smallest
// end of the body. The parser, once it has seen such a line, must not be
// called again until at least the five bytes of "0\r\n\r\n" are there:
// its own check of that fires in builds with assertions. The body cannot
// end with fewer, so waiting for them changes no outcome.
bool IsShortLastChunk(std::string_view bytes) {
  constexpr size_t kSmallestEnd = 5;
  if (bytes.size() >= kSmallestEnd)
    return false;
  const size_t zeros = bytes.find_first_not_of('0');
  return zeros != 0 && zeros != std::string_view::npos &&
         bytes.substr(zeros).starts_with("\r\n");
}

enum class ChunkLine { kNeedMore, kData, kLast, kBad };

// Looks at the chunk-size line at the start of `bytes` before the parser
// does. The parser scans a quoted string of a chunk extension past the end
// of its line, and when the bytes run out there it asks for more after it
// has already counted the chunk against the body limit: fed again, it counts
// the chunk again, and the verdict comes to depend on how the bytes were
// cut. A quoted string still open at the end of the line is refused here.
// Chunk lines are short; a longer one than this is refused too, which also
// bounds the rescanning of a line that arrives byte by byte.
ChunkLine CheckChunkLine(std::string_view bytes, bool after_chunk) {
  constexpr size_t kMaxChunkLine = 4096;
  size_t i = 0;
  if (after_chunk) {
    if (bytes.size() < 2)
      return ChunkLine::kNeedMore;
    i = 2;  // the CRLF that ends the previous chunk; the parser checks it
  }
  bool last = true;
  for (;
       i < bytes.size() && std::isxdigit(static_cast<unsigned char>(bytes[i]));
       ++i) {
    last = last && bytes[i] == '0';
  }
  bool quoted = false;
  for (; i < bytes.size() && i < kMaxChunkLine; ++i) {
    const char c = bytes[i];
    if (c == '\r' || c == '\n') {
      if (quoted)
        return ChunkLine::kBad;
      return last ? ChunkLine::kLast : ChunkLine::kData;
    }
    if (quoted && c == '\\') {
      if (i + 1 < bytes.size() &&
          (bytes[i + 1] == '\r' || bytes[i + 1] == '\n'))
        return ChunkLine::kBad;
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    }
  }
  return i >= kMaxChunkLine ? ChunkLine::kBad : ChunkLine::kNeedMore;
}

int32_t ParseErrorDetail(const error_code& ec) {
  if (ec == http::error::header_limit)
    return kDetailHeaderTooLarge;
  if (ec == http::error::body_limit)
    return kDetailBodyTooLarge;
  return kDetailMalformedResponse;
}

}  // namespace

ResponseReader::ResponseReader(Sink* sink, uint64_t max_body, bool head_request)
    : sink_(sink),
      max_body_(max_body),
      head_request_(head_request),
      parser_(std::make_unique<Parser>(sink, max_body, head_request)) {}

ResponseReader::~ResponseReader() = default;

int32_t ResponseReader::Feed(const char* data, size_t length) {
  if (failed_)
    return kDetailMalformedResponse;
  if (length == 0)
    return 0;
  bytes_received_ += length;
  pending_.append(data, length);
  return Pump();
}

int32_t ResponseReader::Pump() {
  size_t offset = 0;
  while (offset < pending_.size()) {
    if (parser_->is_done()) {
      if (!parser_->interim())
        break;  // bytes beyond the response; see CanReuseConnection
      parser_ = std::make_unique<Parser>(sink_, max_body_, head_request_);
    }
    if (parser_->AtChunkLine()) {
      const ChunkLine line = CheckChunkLine(
          std::string_view(pending_).substr(offset), parser_->AfterChunk());
      if (line == ChunkLine::kBad) {
        KLOG(4) << "bad response: chunk line";
        failed_ = true;
        return kDetailMalformedResponse;
      }
      if (line == ChunkLine::kLast)
        parser_->SawLastChunkLine();
    }
    if (parser_->is_header_done() && parser_->chunked() &&
        IsShortLastChunk(std::string_view(pending_).substr(offset)))
      break;
    error_code ec;
    const size_t used =
        parser_->put(boost::asio::const_buffer(pending_.data() + offset,
                                               pending_.size() - offset),
                     ec);
    offset += used;
    if (ec == http::error::need_more) {
      // Body bytes are taken as they come, so what waits here is an
      // unfinished header, chunk line or trailer: cap it.
      if (pending_.size() - offset > kMaxHeaderBytes) {
        failed_ = true;
        return parser_->is_header_done() ? kDetailMalformedResponse
                                         : kDetailHeaderTooLarge;
      }
      break;
    }
    if (ec) {
      KLOG(4) << "bad response: " << ec.message();
      failed_ = true;
      return ParseErrorDetail(ec);
    }
    if (used == 0 && !parser_->is_done())
      break;
  }
  pending_.erase(0, offset);
  if (parser_->is_done() && parser_->interim() && pending_.empty())
    parser_ = std::make_unique<Parser>(sink_, max_body_, head_request_);
  return 0;
}

int32_t ResponseReader::FeedEnd() {
  if (failed_)
    return kDetailMalformedResponse;
  if (parser_->is_done())
    return 0;
  if (!parser_->is_header_done() || !parser_->need_eof())
    return kDetailMalformedResponse;
  error_code ec;
  parser_->put_eof(ec);
  if (ec) {
    failed_ = true;
    return ParseErrorDetail(ec);
  }
  return 0;
}

bool ResponseReader::IsHeaderDone() const {
  return parser_->is_header_done() && !parser_->interim();
}

bool ResponseReader::IsDone() const {
  return parser_->is_done() && !parser_->interim();
}

bool ResponseReader::CanReuseConnection(bool framed_by_stream) const {
  if (!IsDone() || !pending_.empty() || failed_)
    return false;
  return framed_by_stream || (parser_->keep_alive() && !parser_->upgrade());
}

}  // namespace base::net::internal
