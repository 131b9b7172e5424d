// Framing plus per-event decode of a streamed chat answer, the work the
// chat stream does on the compute looper: the stream file
// (make_chat_stream.py, path in SSE_CHAT_STREAM_FILE) is fed to the base
// event-stream parser in 16 KiB pieces, and every event whose data begins
// with "{" is read into the record of its "type" by the chat stream's own
// reading, its ChatStreamRecordPool, and the record is given back as the
// stream's content object gives it back once used. The counters "n_<type>" are
// the events per type, for comparison with another parser on the same file
// (sse_parser_compare.py).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/net/sse/sse_parser.h"
#include "kevda/services/chat/protocols/chat_stream_message.h"

namespace {

const std::string& StreamFile() {
  static const std::string text = [] {
    const char* path = std::getenv("SSE_CHAT_STREAM_FILE");
    if (!path)
      return std::string();
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }();
  return text;
}

void BM_ChatStreamParseAndDecode(benchmark::State& state) {
  const std::string& stream = StreamFile();
  if (stream.empty()) {
    state.SkipWithError("SSE_CHAT_STREAM_FILE names no stream file");
    return;
  }
  constexpr size_t kPiece = 16 << 10;
  // Counts events and decodes each object as the parser hands it out.
  class Reader final : public base::net::SSEEventVisitor {
   public:
    void OnEvent(const base::net::SSEEventView& event) override {
      ++total;
      if (event.data.empty() || event.data[0] != '{')
        return;
      std::unique_ptr<kevda::BaseEntityObject> record =
          records.Read(event.data);
      const std::string& type = record->type;
      CountType(type);
      records.GiveBack(std::move(record));
    }

    void CountType(const std::string& type) {
      // A dozen types, nearly all "text": the last one counted is tried
      // first, then a short list, which beats a tree.
      if (last_count < counts.size() &&
          SameText(counts[last_count].first, type)) {
        ++counts[last_count].second;
        return;
      }
      auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) {
        return SameText(c.first, type);
      });
      if (it == counts.end()) {
        counts.emplace_back(type, 1);
        it = counts.end() - 1;
      } else {
        ++it->second;
      }
      last_count = static_cast<size_t>(it - counts.begin());
    }

    // Type names are a few bytes long: compared in place, which costs less
    // than the library call the string comparison makes.
    static bool SameText(const std::string& a, const std::string& b) {
      if (a.size() != b.size())
        return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i])
          return false;
      }
      return true;
    }

    kevda::ChatStreamRecordPool records;
    std::vector<std::pair<std::string, int64_t>> counts;
    size_t last_count = 0;
    size_t total = 0;
  };
  Reader reader;
  for (auto _ : state) {
    reader.counts.clear();
    reader.last_count = 0;
    reader.total = 0;
    auto parser = base::net::SSEParser::Standard();
    for (size_t pos = 0; pos < stream.size(); pos += kPiece) {
      const size_t size = std::min(kPiece, stream.size() - pos);
      parser->Parse(stream.data() + pos, size, &reader);
    }
    benchmark::DoNotOptimize(reader.counts.data());
  }
  const size_t total = reader.total;
  const auto& counts = reader.counts;
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * stream.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * total));
  state.counters["events"] = static_cast<double>(total);
  for (const auto& [type, count] : counts)
    state.counters["n_" + type] = static_cast<double>(count);
}
BENCHMARK(BM_ChatStreamParseAndDecode)->Unit(benchmark::kMillisecond);

}  // namespace
