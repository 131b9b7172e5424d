// The answer's road as the application runs it: a chat stream
// (ChatStreamImpl) reads a recorded answer from the event-stream peer on
// 127.0.0.1 (a process of its own, writing 16 KiB pieces), so that the bytes
// come in the pieces a socket gives; the base client frames them, the
// stream's parser reads every event into its message on the compute looper,
// and the messages reach the stream's callback on the main looper, which
// runs on its own thread. The callback takes each message's data out, as the
// answer's content does, and counts the entity types.
//
// The figure is the process's CPU time (every thread: network, compute and
// main loopers, logger) from the request until the stream's end, per event
// handed to the callback: counter "cpu_ns_per_event". Each iteration streams
// the answer once untimed, to warm the caches and the allocator, and then
// once timed. The counters "n_<type>" and "events" let sse_parser_compare.py
// check that the peer in the same run saw the same events.
//
// The stream file is named by SSE_CHAT_STREAM_FILE.
#include <benchmark/benchmark.h>

#include <time.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/location.h"
#include "base/threading/looper.h"
#include "bench/kevda/sse/bench_runtime.h"
#include "kevda/services/chat/protocols/chat_stream_impl.h"

namespace {

int64_t ProcessCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Runs `task` on the main looper and waits for it.
void OnMain(const std::function<void()>& task) {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  base::threading::LooperThread::MainLooper()->PostTask(FROM_HERE, [&] {
    task();
    std::lock_guard lock(mutex);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return done; });
}

// The stream's owner, on the main looper: takes the data out of every
// message and counts what it got.
class CountingCallback : public kevda::ChatStreamCallback {
 public:
  void OnOpen(kevda::ChatStream*, kevda::ChatStreamOnOpenEvent*) override {}
  void OnMessage(kevda::ChatStream*,
                 kevda::ChatStreamOnMessageEvent* event) override {
    Take(event->GetMessage());
  }
  void OnMessages(
      kevda::ChatStream*,
      const std::vector<std::unique_ptr<kevda::ChatStreamOnMessageEvent>>&
          events) override {
    for (const auto& event : events)
      Take(event->GetMessage());
  }
  void OnClose(kevda::ChatStream*, kevda::ChatStreamOnCloseEvent*) override {}
  void OnParseError(kevda::ChatStream*,
                    kevda::ChatStreamOnParseErrorEvent*) override {
    ++parse_errors;
  }
  void OnError(kevda::ChatStream*, kevda::ChatStreamOnErrorEvent*) override {
    failed = true;
  }
  void OnStateChange(kevda::ChatStream*,
                     kevda::ChatStreamState state) override {
    if (state != kevda::ChatStreamState::kClosed &&
        state != kevda::ChatStreamState::kError) {
      return;
    }
    std::lock_guard lock(mutex);
    ended = true;
    cv.notify_all();
  }

  void Take(kevda::ChatStreamMessage* message) {
    ++events;
    std::unique_ptr<kevda::ChatStreamMessageData> data = message->ReleaseData();
    if (!data || data->kind != kevda::ChatStreamMessageDataType::kContentObject)
      return;
    auto* object =
        static_cast<kevda::ChatStreamContentObjectMessage*>(data.get());
    // A dozen types, nearly all "text": the last one is tried first.
    if (last_ && *last_type_ == object->entity->type) {
      ++*last_;
      return;
    }
    auto [it, added] = counts.try_emplace(object->entity->type, 0);
    (void)added;
    ++it->second;
    last_type_ = &it->first;
    last_ = &it->second;
  }

  void WaitForEnd() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return ended; });
  }

  int64_t events = 0;
  int64_t parse_errors = 0;
  bool failed = false;
  std::map<std::string, int64_t> counts;
  std::mutex mutex;
  std::condition_variable cv;
  bool ended = false;

 private:
  const std::string* last_type_ = nullptr;
  int64_t* last_ = nullptr;
};

// Streams the file once; false when the stream failed.
bool StreamOnce(const std::string& url, CountingCallback& callback) {
  std::unique_ptr<kevda::ChatStreamImpl> stream;
  OnMain([&] {
    kevda::ChatStreamOptions options;
    options.url = url;
    options.conversation_id = "bench";
    options.body = R"({"agentId":"bench"})";
    stream = kevda::ChatStreamImpl::Create(std::move(options));
    stream->SetCallback(&callback);
  });
  callback.WaitForEnd();
  // Destroyed on the main looper, after the call that ended it.
  OnMain([&] { stream.reset(); });
  return !callback.failed && callback.parse_errors == 0;
}

void BM_ChatStreamRoad(benchmark::State& state) {
  const char* file = std::getenv("SSE_CHAT_STREAM_FILE");
  if (!file) {
    state.SkipWithError("SSE_CHAT_STREAM_FILE names no stream file");
    return;
  }
  kevda_sse_bench::StartRuntimeOnce();
  const std::string url =
      kevda_sse_bench::Peer().Url(std::string("/sse/replay?file=") + file);
  int64_t cpu_ns = 0;
  int64_t events = 0;
  std::map<std::string, int64_t> counts;
  for (auto _ : state) {
    CountingCallback warm_up;
    if (!StreamOnce(url, warm_up)) {
      state.SkipWithError("the warm-up stream failed");
      return;
    }
    CountingCallback timed;
    const int64_t start = ProcessCpuNs();
    const bool streamed = StreamOnce(url, timed);
    cpu_ns += ProcessCpuNs() - start;
    if (!streamed || timed.events != warm_up.events) {
      state.SkipWithError("the timed stream failed");
      return;
    }
    events += timed.events;
    counts = timed.counts;
  }
  state.counters["cpu_ns_per_event"] =
      static_cast<double>(cpu_ns) / static_cast<double>(events);
  state.counters["events"] =
      static_cast<double>(events / static_cast<int64_t>(state.iterations()));
  for (const auto& [type, count] : counts)
    state.counters["n_" + type] = static_cast<double>(count);
}
BENCHMARK(BM_ChatStreamRoad)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
