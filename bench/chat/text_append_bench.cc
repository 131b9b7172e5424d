// Streaming text into one text entity: each piece of an answer is appended
// with UpdateMessageEntityText and reported to the message's listener. The
// cost of one append must not grow with the text already held. The peer is
// the same appends on a bare std::string.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "kevda/services/chat/chat_model_types.h"
#include "kevda/services/chat/mutable_message_content.h"
#include "kevda/services/chat/text_message_entities.h"

namespace {

// A piece of streamed answer text, as the stream delivers it.
const std::string kPiece = "word \xe2\x80\x94 ";

// Keeps what a view model keeps of each report: where, how much, which
// version.
class RecordingListener : public kevda::ChatMessageContentListener {
 public:
  // Sizes and positions only: the text of a report is not copied, so the listener adds a small
  // fixed cost per append however long the answer gets.
  struct Report {
    int64_t start;
    int64_t inserted;
    int64_t version;
  };

  // The listener's other events have empty bodies, since this run checks text updates alone.
  void OnEntityInsert(kevda::ChatMessageContent*,
                      int64_t,
                      kevda::ChatMessageEntity*) override {}
  void OnReplaceEntityInsert(kevda::ChatMessageContent*,
                             int64_t,
                             kevda::ChatMessageEntity*) override {}
  void OnEntityUpdate(kevda::ChatMessageContent*,
                      int64_t,
                      kevda::ChatMessageEntity*,
                      int32_t) override {}
  void OnMessageEntityTextUpdate(kevda::ChatMessageContent*,
                                 int64_t,
                                 int64_t start,
                                 int64_t,
                                 const std::string& text,
                                 int64_t version,
                                 kevda::ChatMessageEntity*) override {
    reports.push_back({start, static_cast<int64_t>(text.size()), version});
  }
  void OnEntityRemove(kevda::ChatMessageContent*, int64_t, int64_t) override {}
  void OnChatContentUpdate(kevda::ChatMessageContent*,
                           kevda::ChatContentUpdateType) override {}
  void OnChatOpen(kevda::ChatMessageContent*,
                  const kevda::ChatMetaData&) override {}
  void OnChatMetaDataReceived(kevda::ChatMessageContent*,
                              const kevda::ChatMetaData&) override {}
  void OnChatMessageRemoveByStream(kevda::ChatMessageContent*,
                                   const std::vector<int64_t>&) override {}

  std::vector<Report> reports;
};

void BM_UpdateMessageEntityTextAppend(benchmark::State& state) {
  base::log::SetLogLevel(4);
  const int64_t appends = state.range(0);
  for (auto _ : state) {
    // Creating the content, its single empty entity and the listener is kept out of the measured
    // time.
    state.PauseTiming();
    std::unique_ptr<kevda::MutableMessageContent> content =
        kevda::MutableMessageContent::Create("bench");
    content->Append(kevda::TextMessageEntityImpl::Create("", 0));
    RecordingListener listener;
    // Room for every report is set aside up front, so the vector does not reallocate while appends
    // are being timed.
    listener.reports.reserve(static_cast<size_t>(appends));
    content->SetListener(&listener);
    int64_t length = 0;
    state.ResumeTiming();
    for (int64_t i = 0; i < appends; ++i) {
      // The position passed is the number of bytes appended so far, which makes each call an
      // append. A piece is nine bytes, so the calls pass 0, 9, 18 and so on, and the larger run
      // ends with 900,000 bytes.
      content->UpdateMessageEntityText(0, length, 0, kPiece);
      length += static_cast<int64_t>(kPiece.size());
    }
    benchmark::DoNotOptimize(listener.reports.data());
    state.PauseTiming();
    // The version is expected to rise by one with each accepted append, so after 10,000 appends
    // the last report must say 10000. A lower number means that some were turned down and the time
    // is not valid.
    if (listener.reports.back().version != appends)
      state.SkipWithError("an append was refused");
    // Freed here while the listener it points to still exists, because the listener was declared
    // later and would otherwise be destroyed first. The clock is stopped, so releasing the text is
    // not counted.
    content.reset();
    state.ResumeTiming();
  }
  // The two flags turn the count into seconds per append: 10,000 appends in 2 ms show as 200 ns.
  state.counters["per_append"] =
      benchmark::Counter(static_cast<double>(appends),
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
}
// The sizes are ten times apart, so a per_append that stays level between them shows a cost
// independent of the length held.
BENCHMARK(BM_UpdateMessageEntityTextAppend)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

void BM_PlainStringAppend(benchmark::State& state) {
  const int64_t appends = state.range(0);
  for (auto _ : state) {
    // A fresh string without reserved space, so its regrowth is part of the time, and so is its
    // release at the end of the iteration.
    std::string text;
    for (int64_t i = 0; i < appends; ++i)
      text.append(kPiece);
    benchmark::DoNotOptimize(text.data());
  }
  // Computed as in the benchmark above, so the two per_append figures can be compared directly.
  state.counters["per_append"] =
      benchmark::Counter(static_cast<double>(appends),
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
}
BENCHMARK(BM_PlainStringAppend)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
