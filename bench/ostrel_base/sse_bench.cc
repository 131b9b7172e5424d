// Event-stream parsing speed on a streamed chat answer: 10,000 events of
// JSON text pieces in several scripts, fed whole and in network-sized reads.
// Reports bytes per second (parse throughput) and events per second (the
// inverse is the cost of one event).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/net/sse/sse_parser.h"

namespace {

constexpr int kEvents = 10000;

// A recorded-looking chat answer: mostly nameless events whose data is a
// JSON text piece of a few tokens, a few named events, a keep-alive comment
// now and then, and the end marker.
const std::string& ChatStream() {
  static const std::string stream = [] {
    const char* tokens[] = {"The",
                            " answer",
                            " is",
                            " simple",
                            ":",
                            " w\u00e4hle",
                            " die",
                            " Gr\u00f6\u00dfe",
                            " \u4f60\u597d",
                            "\u4e16\u754c",
                            "\u3002",
                            " \U0001F642",
                            " \u0441\u043f\u0430\u0441\u0438\u0431\u043e",
                            " caf\u00e9",
                            ",",
                            " and",
                            " then",
                            "\\n\\n",
                            " **bold**",
                            " `code`"};
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> pick(0, std::size(tokens) - 1);
    std::uniform_int_distribution<int> count(1, 6);
    std::string out = ": connected\n\n";
    out += "event: speech_type\ndata: text\n\n";
    for (int i = 1; i < kEvents - 1; ++i) {
      if (i % 500 == 0)
        out += ": keep-alive\n\n";
      std::string text;
      for (int n = count(rng); n > 0; --n)
        text += tokens[pick(rng)];
      out +=
          "data: {\"type\":\"text\",\"msg_id\":\"7f3c2a9e-5b1d-4e8a-9c0f-"
          "1a2b3c4d5e6f\",\"index\":" +
          std::to_string(i) + ",\"text\":\"" + text + "\"}\n\n";
    }
    out += "data: [DONE]\n\n";
    return out;
  }();
  return stream;
}

void Parse(benchmark::State& state, size_t piece) {
  const std::string& stream = ChatStream();
  std::vector<base::net::SSEEvent> events;
  events.reserve(kEvents);
  size_t delivered = 0;
  for (auto _ : state) {
    auto parser = base::net::SSEParser::Standard();
    events.clear();
    for (size_t pos = 0; pos < stream.size(); pos += piece) {
      const size_t n = std::min(piece, stream.size() - pos);
      parser->Parse(stream.data() + pos, n, &events);
    }
    delivered = events.size();
    benchmark::DoNotOptimize(events.data());
  }
  if (delivered != static_cast<size_t>(kEvents))
    state.SkipWithError("wrong number of events");
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * stream.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEvents));
  state.counters["stream_bytes"] = static_cast<double>(stream.size());
}

void BM_SSEParseWhole(benchmark::State& state) {
  Parse(state, ChatStream().size());
}
BENCHMARK(BM_SSEParseWhole);

// Reads as a socket hands them out.
void BM_SSEParseReads(benchmark::State& state) {
  Parse(state, static_cast<size_t>(state.range(0)));
}
BENCHMARK(BM_SSEParseReads)->Arg(1)->Arg(64)->Arg(1460)->Arg(16384);

}  // namespace
