// HTTP/1.1 responses from servers, in reads of whatever size the network
// gives.
//
// Input: one byte of options (bit 0: a HEAD request, bits 1-2: the body
// limit), one byte n, n bytes of read sizes, then the response. Contract: the
// response read whole and read in those pieces gives the same verdict, and
// when it is accepted the same header, body and reuse answer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/net/internal/response_reader.h"
#include "fuzz_check.h"
#include "fuzz_input.h"

using base::net::internal::ResponseReader;

namespace http_response_fuzz {

struct Outcome : ResponseReader::Sink {
  std::vector<
      std::pair<int32_t, std::vector<std::pair<std::string, std::string>>>>
      headers;
  std::string body;
  int32_t verdict = 0;
  bool header_done = false;
  bool done = false;
  bool reusable = false;

  void OnResponseHeader(
      int32_t status,
      std::vector<std::pair<std::string, std::string>> fields) override {
    headers.emplace_back(status, std::move(fields));
  }
  void OnResponseBody(const char* data, size_t length) override {
    body.append(data, length);
  }
};

void Run(std::string_view response,
         std::string_view plan,
         bool whole,
         uint64_t max_body,
         bool head_request,
         Outcome* out) {
  ResponseReader reader(out, max_body, head_request);
  auto feed = [&](std::string_view piece) {
    if (out->verdict == 0)
      out->verdict = reader.Feed(piece.data(), piece.size());
  };
  if (whole)
    feed(response);
  else
    fuzz::ForEachPiece(response, plan, feed);
  if (out->verdict == 0)
    out->verdict = reader.FeedEnd();
  out->header_done = reader.IsHeaderDone();
  out->done = reader.IsDone();
  out->reusable = reader.CanReuseConnection();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const uint8_t options = input.Byte();
  const bool head_request = options & 1;
  static constexpr uint64_t kBodyLimits[] = {0, 1, 16, 1024};
  const uint64_t max_body = kBodyLimits[(options >> 1) & 3];
  size_t plan_length = input.Byte() % 64;
  std::string plan;
  for (size_t i = 0; i < plan_length && !input.empty(); ++i)
    plan.push_back(static_cast<char>(input.Byte()));
  std::string_view response = input.Rest();

  Outcome whole;
  Run(response, plan, true, max_body, head_request, &whole);
  Outcome pieces;
  Run(response, plan, false, max_body, head_request, &pieces);

  FUZZ_CHECK(whole.verdict == pieces.verdict,
             "the verdict depends on how the response was cut");
  if (whole.verdict != 0)
    return 0;
  FUZZ_CHECK(whole.headers == pieces.headers,
             "the header depends on how the response was cut");
  FUZZ_CHECK(whole.body == pieces.body,
             "the body depends on how the response was cut");
  FUZZ_CHECK(whole.header_done == pieces.header_done &&
                 whole.done == pieces.done && whole.reusable == pieces.reusable,
             "the reader's state depends on how the response was cut");
  if (max_body != 0)
    FUZZ_CHECK(whole.body.size() <= max_body, "the body limit was passed");
  return 0;
}

}  // namespace http_response_fuzz
