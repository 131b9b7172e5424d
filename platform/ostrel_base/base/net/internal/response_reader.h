// Reads one HTTP/1.1 response from the bytes of a connection, as they come,
// within bounds: the header block and the number of fields are capped, the
// body is capped by the request's limit, and malformed framing (status line,
// fields, chunk sizes) is an error rather than a guess. Interim (1xx)
// responses are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace base::net::internal {

class ResponseReader {
 public:
  static constexpr uint32_t kMaxHeaderBytes = 64 * 1024;
  static constexpr int kMaxFields = 256;

  class Sink {
   public:
    virtual ~Sink() = default;
    virtual void OnResponseHeader(
        int32_t status,
        std::vector<std::pair<std::string, std::string>> fields) = 0;
    virtual void OnResponseBody(const char* data, size_t length) = 0;
  };

  // `max_body` 0: no limit. `head_request`: the response has no body.
  ResponseReader(Sink* sink, uint64_t max_body, bool head_request);
  ~ResponseReader();

  // Feeds received bytes. Returns 0, or the HttpFailureDetail the response
  // failed with (nothing more may be fed then).
  int32_t Feed(const char* data, size_t length);
  // The connection ended. Returns 0 when that ended the response properly
  // (its body runs until the end), kDetailMalformedResponse when the
  // response was cut short.
  int32_t FeedEnd();

  bool IsHeaderDone() const;
  bool IsDone() const;
  // Whether the connection can carry another request after this response:
  // done, no bytes beyond it, and persistent by version and fields unless
  // `framed_by_stream` (HTTP/3, where each response has a stream of its own
  // and HTTP/1.1's persistence does not apply).
  bool CanReuseConnection(bool framed_by_stream = false) const;
  // Bytes of this response received so far, header included.
  uint64_t bytes_received() const { return bytes_received_; }

 private:
  class Parser;

  int32_t Pump();

  Sink* const sink_;
  const uint64_t max_body_;
  const bool head_request_;
  std::unique_ptr<Parser> parser_;
  std::string pending_;  // bytes the parser has not taken yet
  uint64_t bytes_received_ = 0;
  bool failed_ = false;
};

}  // namespace base::net::internal
