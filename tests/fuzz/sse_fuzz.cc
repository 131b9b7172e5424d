// Server-sent event streams, in reads of whatever size the network gives.
//
// Input: one byte n, then n bytes of read sizes, then the stream. Contract:
// the stream read whole and read in those pieces gives the same events, the
// same last event id and retry time, and the same verdict; so does the
// whole stream with the narrow line search, where the processor has a wider
// one. All run twice: with the default limits and with small ones, so that
// the limit errors are reached too.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/sse/sse_client.h"
#include "base/net/sse/sse_parser.h"
#include "base/net/sse/sse_parser_testing.h"
#include "fuzz_check.h"
#include "fuzz_input.h"

using base::net::SSEEvent;
using base::net::SSEParser;

namespace sse_fuzz {

struct Outcome {
  int64_t status = SSEParser::kOk;
  std::vector<SSEEvent> events;
  int64_t retry_ms = -1;
  std::string last_event_id;
};

Outcome Run(const SSEParser::Limits& limits,
            std::string_view stream,
            std::string_view plan,
            bool whole,
            bool narrow = false) {
  const bool wide_allowed =
      base::net::internal::AllowWideLineSearchForTesting(!narrow);
  std::unique_ptr<SSEParser> parser = SSEParser::Standard(limits);
  base::net::internal::AllowWideLineSearchForTesting(wide_allowed);
  Outcome out;
  auto feed = [&](std::string_view piece) {
    // Each read in a buffer of its own, freed after the call, as a network
    // read's would be: data the parser kept a view of is caught.
    const std::unique_ptr<char[]> read(new char[piece.size() + 1]);
    std::copy(piece.begin(), piece.end(), read.get());
    int64_t rc = parser->Parse(read.get(), piece.size(), &out.events);
    if (out.status == SSEParser::kOk)
      out.status = rc;
    else
      FUZZ_CHECK(rc == out.status, "a stopped parser changed its verdict");
  };
  if (whole)
    feed(stream);
  else
    fuzz::ForEachPiece(stream, plan, feed);
  out.retry_ms = parser->retry_ms();
  out.last_event_id = parser->last_event_id();
  return out;
}

bool SameEvent(const SSEEvent& a, const SSEEvent& b) {
  return a.event == b.event && a.data == b.data && a.id == b.id;
}

void Compare(const SSEParser::Limits& limits,
             std::string_view stream,
             std::string_view plan) {
  Outcome whole = Run(limits, stream, plan, true);
  Outcome narrow = Run(limits, stream, plan, true, /*narrow=*/true);
  FUZZ_CHECK(narrow.status == whole.status &&
                 narrow.events.size() == whole.events.size() &&
                 narrow.retry_ms == whole.retry_ms &&
                 narrow.last_event_id == whole.last_event_id,
             "the line search's width changed the outcome");
  for (size_t i = 0; i < whole.events.size(); ++i)
    FUZZ_CHECK(SameEvent(whole.events[i], narrow.events[i]),
               "the line search's width changed an event");
  Outcome pieces = Run(limits, stream, plan, false);
  FUZZ_CHECK(whole.status == pieces.status,
             "the verdict depends on how the stream was cut");
  if (whole.status != SSEParser::kOk) {
    // Events of the read that failed may or may not be handed out, so the
    // whole read's events need only start the pieces' events.
    FUZZ_CHECK(whole.events.size() <= pieces.events.size(),
               "a failed read handed out more events than its pieces");
    for (size_t i = 0; i < whole.events.size(); ++i)
      FUZZ_CHECK(SameEvent(whole.events[i], pieces.events[i]),
                 "events before an error depend on the cutting");
    return;
  }
  FUZZ_CHECK(whole.events.size() == pieces.events.size(),
             "the number of events depends on how the stream was cut");
  for (size_t i = 0; i < whole.events.size(); ++i)
    FUZZ_CHECK(SameEvent(whole.events[i], pieces.events[i]),
               "an event depends on how the stream was cut");
  FUZZ_CHECK(whole.retry_ms == pieces.retry_ms,
             "the retry time depends on how the stream was cut");
  FUZZ_CHECK(whole.last_event_id == pieces.last_event_id,
             "the last event id depends on how the stream was cut");
}

void CheckProgress(std::string_view stream, std::string_view plan) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(stream.data());
  base::net::internal::SSEEventProgress whole;
  whole.Feed(bytes, stream.size());
  base::net::internal::SSEEventProgress pieces;
  fuzz::ForEachPiece(stream, plan, [&](std::string_view piece) {
    pieces.Feed(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
  });
  FUZZ_CHECK(whole.pending() == pieces.pending(),
             "the pending event depends on how the stream was cut");
  if (whole.pending())
    return;
  std::unique_ptr<SSEParser> parser = SSEParser::Standard();
  std::vector<SSEEvent> events;
  if (parser->Parse(stream.data(), stream.size(), &events) != SSEParser::kOk)
    return;
  const size_t before = events.size();
  if (parser->Parse("\n\n", 2, &events) != SSEParser::kOk)
    return;
  FUZZ_CHECK(events.size() == before,
             "an event was pending that the tracker did not see");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  size_t plan_length = input.Byte() % 64;
  std::string plan;
  for (size_t i = 0; i < plan_length && !input.empty(); ++i)
    plan.push_back(static_cast<char>(input.Byte()));
  std::string_view stream = input.Rest();

  Compare(SSEParser::Limits{}, stream, plan);
  SSEParser::Limits small;
  small.max_line_bytes = 24;
  small.max_event_bytes = 48;
  Compare(small, stream, plan);
  CheckProgress(stream, plan);
  return 0;
}

}  // namespace sse_fuzz
