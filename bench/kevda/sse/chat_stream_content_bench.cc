// A streamed answer from event bytes to message content, the two halves of
// the chat stream's work: framing with the base event-stream parser and
// ChatStreamMessage::Create (the compute looper), then the answer's
// StreamingMessageContentImpl applying the messages (the main looper),
// either in batches (the events of one 16 KiB read, as the timed delivery
// gathers them) or one by one. "main_ns_per_event" is the main looper's
// share. The peer in the same run is the compute half alone
// (BM_ChatStreamMessagesOnly) and BM_ChatStreamParseAndDecode beside it.
//
// The stream file is make_chat_stream.py's 100,000-event answer, named by
// SSE_CHAT_STREAM_FILE or written to a temporary file on first use.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/log/log.h"
#include "base/net/sse/sse_parser.h"
#include "kevda/services/chat/chat_model_types.h"
#include "kevda/services/chat/streaming_message_content.h"

namespace {

using Clock = std::chrono::steady_clock;

// Loads the stream once per process and keeps it for all benchmarks. Failure is an empty string,
// also kept: a generator that fails or a file that cannot be opened is not tried again, and
// RunStream turns the empty text into a skip.
const std::string& ContentStreamFile() {
  static const std::string text = [] {
    std::string path;
    // A path from the environment is used as it stands; the generator runs only for the temporary
    // path.
    if (const char* named = std::getenv("SSE_CHAT_STREAM_FILE")) {
      path = named;
    } else {
      path = (std::filesystem::temp_directory_path() /
              "tavelin_chat_stream_100k.txt")
                 .string();
      // A file left by an earlier run is reused, so the generator's cost is paid only when the
      // file is absent.
      if (!std::filesystem::exists(path)) {
        const std::string command =
            std::string(TAVELIN_PYTHON) + " " + TAVELIN_SOURCE_DIR +
            "/bench/kevda/sse/make_chat_stream.py " + path;
        if (std::system(command.c_str()) != 0)
          return std::string();
      }
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }();
  return text;
}

// The stream's side of the content: nothing to cancel or report to.
class IdleStream : public kevda::ChatStream {
 public:
  const kevda::ChatStreamOptions& GetOptions() const override {
    return options_;
  }
  // Constant: Cancel and Close do nothing, so the stream stays open for the content's whole life.
  bool IsOpen() const override { return true; }
  const kevda::ChatStreamHeaderInfo& GetHeaderInfo() const override {
    return info_;
  }
  // The callback is dropped because RunStream calls the content's OnOpen, OnMessage and OnMessages
  // itself.
  void SetCallback(kevda::ChatStreamCallback*) override {}
  void Cancel() override {}
  void Close() override {}
  void SetStatistics(
      const std::unordered_map<std::string, std::string>&) override {}

 private:
  // Both getters return references, so these live as members as long as the stream, which the
  // content receives through a unique_ptr.
  kevda::ChatStreamOptions options_;
  kevda::ChatStreamHeaderInfo info_;
};

// What the message does with a report: takes note that one came.
class CountingListener : public kevda::ChatMessageContentListener {
 public:
  void OnEntityInsert(kevda::ChatMessageContent*,
                      int64_t,
                      kevda::ChatMessageEntity*) override {
    ++reports;
  }
  void OnReplaceEntityInsert(kevda::ChatMessageContent*,
                             int64_t,
                             kevda::ChatMessageEntity*) override {
    ++reports;
  }
  void OnEntityUpdate(kevda::ChatMessageContent*,
                      int64_t,
                      kevda::ChatMessageEntity*,
                      int32_t) override {
    ++reports;
  }
  void OnMessageEntityTextUpdate(kevda::ChatMessageContent*,
                                 int64_t,
                                 int64_t,
                                 int64_t,
                                 const std::string&,
                                 int64_t,
                                 kevda::ChatMessageEntity*) override {
    ++reports;
  }
  void OnEntityRemove(kevda::ChatMessageContent*, int64_t, int64_t) override {
    ++reports;
  }
  void OnChatContentUpdate(kevda::ChatMessageContent*,
                           kevda::ChatContentUpdateType) override {
    ++reports;
  }
  void OnChatOpen(kevda::ChatMessageContent*,
                  const kevda::ChatMetaData&) override {
    ++reports;
  }
  void OnChatMetaDataReceived(kevda::ChatMessageContent*,
                              const kevda::ChatMetaData&) override {
    ++reports;
  }
  void OnChatMessageRemoveByStream(kevda::ChatMessageContent*,
                                   const std::vector<int64_t>&) override {
    ++reports;
  }

  // Counts calls, not entities: a removal naming five ids adds one. Each iteration has its own
  // listener, so the count starts at zero.
  int64_t reports = 0;
};

// kNone creates each message and drops it, kBatched applies one batch per piece read, kSingly
// applies each message in a call of its own.
enum class Delivery { kNone, kBatched, kSingly };

void RunStream(benchmark::State& state, Delivery delivery) {
  const std::string& stream = ContentStreamFile();
  if (stream.empty()) {
    state.SkipWithError("no chat stream file");
    return;
  }
  base::log::SetLogLevel(4);
  constexpr size_t kPiece = 16 << 10;
  // Both vectors live outside the loops so that their storage is reused from piece to piece.
  std::vector<base::net::SSEEvent> events;
  std::vector<std::unique_ptr<kevda::ChatStreamOnMessageEvent>> batch;
  size_t total = 0;
  int64_t main_ns = 0;
  std::string final_text;
  for (auto _ : state) {
    // Restarted per iteration, so after the loop it holds the events of one pass, while main_ns
    // keeps adding up over all passes.
    total = 0;
    // Declared before the content, which is given its raw address, so that it is destroyed after
    // the content.
    CountingListener listener;
    // A new content per iteration, since each pass takes one answer from open to finished. It is
    // built and opened for kNone too, so that cost is the same in all three benchmarks.
    kevda::StreamingMessageContentImpl content(std::make_unique<IdleStream>(),
                                               "conv");
    content.SetListener(&listener);
    kevda::ChatStreamHeaderInfo info{"q_1", "a_2", "trace"};
    kevda::ChatStreamOnOpenEventImpl open(200, info, {});
    content.OnOpen(nullptr, &open);
    auto parser = base::net::SSEParser::Standard();
    // The last piece may be short: 40,000 bytes go in as 16,384, 16,384 and 7,232. An event can
    // straddle two pieces, so one parser must take them all in order.
    for (size_t pos = 0; pos < stream.size(); pos += kPiece) {
      events.clear();
      parser->Parse(stream.data() + pos, std::min(kPiece, stream.size() - pos),
                    &events);
      batch.clear();
      for (base::net::SSEEvent& event : events) {
        // Events without data make no message and are left out of the total, so the per-event
        // figures cover messages only.
        if (event.data.empty())
          continue;
        ++total;
        auto message = kevda::ChatStreamMessage::Create(
            event.event, std::string(event.data.begin(), event.data.end()));
        if (delivery == Delivery::kNone) {
          // Keeps the compiler from discarding the creation, which is the work measured here.
          benchmark::DoNotOptimize(message.get());
          continue;
        }
        if (delivery == Delivery::kBatched) {
          batch.push_back(std::make_unique<kevda::ChatStreamOnMessageEventImpl>(
              std::move(message)));
          continue;
        }
        kevda::ChatStreamOnMessageEventImpl single(std::move(message));
        // The clock starts after the event object is built, so main_ns leaves out framing,
        // decoding and wrapping.
        const auto start = Clock::now();
        content.OnMessage(nullptr, &single);
        main_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(
                       Clock::now() - start)
                       .count();
      }
      // Runs once per piece, even when the piece completed no event and the batch is empty.
      if (delivery == Delivery::kBatched) {
        const auto start = Clock::now();
        content.OnMessages(nullptr, batch);
        main_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(
                       Clock::now() - start)
                       .count();
      }
    }
    // Only a content that was fed messages can finish, so kNone is exempt. For the others an
    // unfinished answer is reported as an error instead of a time.
    if (delivery != Delivery::kNone) {
      benchmark::DoNotOptimize(listener.reports);
      if (content.state() != kevda::ChatMessageState::kFinished) {
        state.SkipWithError("the answer did not finish");
        return;
      }
    }
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * stream.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * total));
  state.counters["events"] = static_cast<double>(total);
  if (delivery != Delivery::kNone) {
    // Total time over all iterations divided by all events: 500,000,000 ns over 10 iterations of
    // 100,000 events gives 500 ns per event. With kNone nothing is timed, so the counter is left
    // out.
    state.counters["main_ns_per_event"] =
        static_cast<double>(main_ns) /
        static_cast<double>(state.iterations() * total);
  }
}

// The baseline: what the other two take beyond this is the cost of wrapping, applying and timing
// the messages.
void BM_ChatStreamMessagesOnly(benchmark::State& state) {
  RunStream(state, Delivery::kNone);
}
void BM_ChatStreamContentBatched(benchmark::State& state) {
  RunStream(state, Delivery::kBatched);
}
void BM_ChatStreamContentSingly(benchmark::State& state) {
  RunStream(state, Delivery::kSingly);
}
BENCHMARK(BM_ChatStreamMessagesOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatStreamContentBatched)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatStreamContentSingly)->Unit(benchmark::kMillisecond);

}  // namespace
