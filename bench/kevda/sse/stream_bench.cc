// What an open event stream costs, through the request layer (per-host
// queue, parse on the compute looper, delivery on the main looper) and
// through the bare base client beside it, in the same run:
//
// - BM_IdleStreams*: heap bytes held per open idle stream, a few hundred
//   streams to the event-stream peer (tests/peers/sse, a separate process,
//   so that only the client's side is counted), each after its first event.
//   Counter "bytes_per_stream".
// - BM_StalledStreamPeak: the most event bytes one stream held while its
//   listener's looper stood still under a flood (counter "peak_held_bytes",
//   beside the stated bound "bound_bytes").
// - BM_LoopbackEvents*: events per second from a local server to the
//   listener ("items_per_second"), with the request layer at event
//   frequency 0 (every event alone) and 60 (batched), and the bare client.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/location.h"
#include "base/net/sse/sse_client.h"
#include "base/threading/looper.h"
#include "bench/kevda/sse/bench_runtime.h"
#include "kevda/services/sse/sse_request.h"
#include "kevda/services/sse/sse_request_impl.h"
#include "kevda/services/sse/sse_request_scope.h"

namespace {

using kevda_sse_bench::Peer;
using kevda_sse_bench::StartRuntimeOnce;
using Clock = std::chrono::steady_clock;

// A GET to the peer on a connection of its own (the peer closes every
// connection after its answer); the body, or "" after 10 seconds.
std::string PeerGet(const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return "";
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(Peer().port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) ==
      0) {
    const std::string head =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, head.data(), head.size()) ==
        static_cast<ssize_t>(head.size())) {
      char buffer[4096];
      for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;)
        reply.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  const size_t body = reply.find("\r\n\r\n");
  return body == std::string::npos ? "" : reply.substr(body + 4);
}

std::string NewKey() {
  static std::atomic<int> next{0};
  return "bench" + std::to_string(getpid()) + "_" + std::to_string(++next);
}

// Bytes the allocator has handed out and not taken back, every arena.
size_t HeapInUse() {
  return mallinfo2().uordblks;
}

// Polls `done` every millisecond; false after `ms`.
bool WaitFor(const std::function<bool()>& done, int ms = 30000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (Clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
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

// ---- the bare base client

class CountingDelegate : public base::net::SSEClientDelegate {
 public:
  void OnEvent(base::net::SSEClient*,
               int64_t,
               const std::string&,
               std::vector<uint8_t> data) override {
    benchmark::DoNotOptimize(data.data());
    events.fetch_add(1, std::memory_order_relaxed);
  }
  void OnComplete(base::net::SSEClient*,
                  int32_t status_code,
                  int32_t) override {
    status = status_code;
    complete.store(true);
  }

  std::atomic<int64_t> events{0};
  std::atomic<bool> complete{false};
  std::atomic<int32_t> status{0};
};

std::unique_ptr<base::net::SSEClient> StartBare(
    const std::shared_ptr<CountingDelegate>& delegate,
    const std::string& url) {
  auto client =
      base::net::CreateSSEClient(delegate, base::net::SSEParser::Standard());
  auto request = base::net::CreateSSERequest(url, base::net::SSEMethod::kGet);
  if (!client || !request)
    return nullptr;
  request->SetHttpsOnly(false);
  return client->Start(std::move(request)) ? std::move(client) : nullptr;
}

// ---- the request layer

// Counts on the main looper; the parser hands over the data's size only, so
// that what is measured is the layer and not an owner's decoding.
class CountingListener : public kevda::sse::SSEEventListener {
 public:
  void OnEvent(kevda::sse::SSERequest*,
               int64_t,
               const std::string&,
               kevda::sse::SSEData&) override {
    events.fetch_add(1, std::memory_order_relaxed);
  }
  void OnEvents(kevda::sse::SSERequest*,
                std::vector<kevda::sse::SSEParsedEvent>& batch) override {
    events.fetch_add(static_cast<int64_t>(batch.size()),
                     std::memory_order_relaxed);
  }
  void OnComplete(kevda::sse::SSERequest*,
                  std::unique_ptr<kevda::sse::SSEResponse> response) override {
    status = response->GetStatusCode();
    complete.store(true);
  }

  std::atomic<int64_t> events{0};
  std::atomic<bool> complete{false};
  std::atomic<int32_t> status{0};
};

kevda::sse::SSEMessageParser SizeParser() {
  return [](int64_t, const std::string&, const std::vector<uint8_t>& data) {
    return std::static_pointer_cast<void>(
        std::make_shared<size_t>(data.size()));
  };
}

std::unique_ptr<kevda::sse::SSERequest> BuildRequest(const std::string& url,
                                                     uint8_t frequency) {
  return kevda::sse::SSERequestBuilder(url, kevda::sse::SSERequest::kGet)
      .SetHttpsOnly(false)
      .SetEventFrequency(frequency)
      .Build();
}

// ---- idle streams

constexpr int kPerHost = 12;  // the default per-host limit of running streams

void BM_IdleStreams_BareClient(benchmark::State& state) {
  StartRuntimeOnce();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const std::string key = NewKey();
    const size_t before = HeapInUse();
    std::vector<std::shared_ptr<CountingDelegate>> delegates;
    std::vector<std::unique_ptr<base::net::SSEClient>> clients;
    for (int i = 0; i < n; ++i) {
      delegates.push_back(std::make_shared<CountingDelegate>());
      clients.push_back(
          StartBare(delegates.back(), Peer().Url("/sse/hold?key=" + key)));
    }
    const bool opened = WaitFor([&] {
      for (const auto& delegate : delegates) {
        if (delegate->events.load() < 1)
          return false;
      }
      return true;
    });
    // Longer than the logger gathers lines for, so that the progress lines
    // of the opening are written out and not counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const size_t after = HeapInUse();
    PeerGet("/release?key=" + key);
    WaitFor([&] {
      for (const auto& delegate : delegates) {
        if (!delegate->complete.load())
          return false;
      }
      return true;
    });
    clients.clear();
    if (!opened) {
      state.SkipWithError("streams did not open");
      break;
    }
    state.counters["bytes_per_stream"] =
        static_cast<double>(after - before) / n;
  }
}

void BM_IdleStreams_RequestLayer(benchmark::State& state) {
  StartRuntimeOnce();
  const int n = static_cast<int>(state.range(0));
  const std::string port = std::to_string(Peer().port());
  for (auto _ : state) {
    const std::string key = NewKey();
    const size_t before = HeapInUse();
    std::vector<std::unique_ptr<CountingListener>> listeners;
    std::unique_ptr<kevda::sse::SSERequestScope> scope;
    for (int i = 0; i < n; ++i)
      listeners.push_back(std::make_unique<CountingListener>());
    OnMain([&] {
      scope = std::make_unique<kevda::sse::SSERequestScope>();
      for (int i = 0; i < n; ++i) {
        const std::string url = "http://h" + std::to_string(i / kPerHost) +
                                ".bench:" + port + "/sse/hold?key=" + key;
        scope->SendRequest(BuildRequest(url, 0), listeners[i].get(),
                           SizeParser(), nullptr);
      }
    });
    const bool opened = WaitFor([&] {
      for (const auto& listener : listeners) {
        if (listener->events.load() < 1)
          return false;
      }
      return true;
    });
    // Longer than the logger gathers lines for, so that the progress lines
    // of the opening are written out and not counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const size_t after = HeapInUse();
    PeerGet("/release?key=" + key);
    WaitFor([&] {
      for (const auto& listener : listeners) {
        if (!listener->complete.load())
          return false;
      }
      return true;
    });
    OnMain([&] { scope.reset(); });
    if (!opened) {
      state.SkipWithError("streams did not open");
      break;
    }
    state.counters["bytes_per_stream"] =
        static_cast<double>(after - before) / n;
  }
}

BENCHMARK(BM_IdleStreams_BareClient)
    ->Arg(300)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_IdleStreams_RequestLayer)
    ->Arg(300)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- one stream under a stalled listener looper

void BM_StalledStreamPeak(benchmark::State& state) {
  StartRuntimeOnce();
  constexpr int kEventBytes = 1024;
  for (auto _ : state) {
    const std::string key = NewKey();
    kevda::sse::ResetSSEPeakHeldBytes();
    CountingListener listener;
    std::unique_ptr<kevda::sse::SSERequestScope> scope;
    OnMain([&] {
      scope = std::make_unique<kevda::sse::SSERequestScope>();
      scope->SendRequest(
          BuildRequest(Peer().Url("/sse/flood?key=" + key +
                                  "&size=" + std::to_string(kEventBytes)),
                       0),
          &listener, SizeParser(), nullptr);
    });
    WaitFor([&] { return listener.events.load() > 0; });
    // The main looper stands still until the peer's writes have stalled for
    // a while.
    std::mutex mutex;
    std::condition_variable cv;
    bool go = false;
    base::threading::LooperThread::MainLooper()->PostTask(FROM_HERE, [&] {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return go; });
    });
    std::string last;
    int same = 0;
    const bool stalled = WaitFor(
        [&] {
          const std::string stats = PeerGet("/flood_stats?key=" + key);
          same = (stats == last &&
                  stats.find("\"stalled\": true") != std::string::npos)
                     ? same + 1
                     : 0;
          last = stats;
          return same >= 100;
        },
        60000);
    const size_t peak = kevda::sse::GetSSEPeakHeldBytes();
    {
      std::lock_guard lock(mutex);
      go = true;
      cv.notify_all();
    }
    PeerGet("/release?key=" + key);
    WaitFor([&] { return listener.complete.load(); });
    // Destroyed on the main looper, after the call that completed it.
    OnMain([&] { scope.reset(); });
    if (!stalled) {
      state.SkipWithError("the flood did not stall");
      break;
    }
    state.counters["peak_held_bytes"] = static_cast<double>(peak);
    state.counters["high_mark_bytes"] =
        static_cast<double>(kevda::sse::GetSSEHeldBytesHighMark());
    state.counters["bound_bytes"] = static_cast<double>(
        kevda::sse::GetSSEHeldBytesHighMark() + kEventBytes + 64 +
        kevda::sse::kSSEBaseLayerPipelineBytes);
  }
}

BENCHMARK(BM_StalledStreamPeak)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- loopback events per second

constexpr int kLoopbackEvents = 200000;

// A chat-like stream of kLoopbackEvents short events and the end marker,
// written once to a temporary file that the peer replays in 16 KiB pieces.
const std::string& LoopbackStreamFile() {
  static const std::string path = [] {
    char name[] = "/tmp/kevda_sse_loopback_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0)
      return std::string();
    close(fd);
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    for (int i = 0; i < kLoopbackEvents; ++i) {
      out << "data: {\"type\":\"text\",\"msg\":\"token " << i
          << "\",\"index\":" << i << "}\n\n";
    }
    out << "data: [DONE]\n\n";
    return std::string(name);
  }();
  return path;
}

std::string LoopbackPath() {
  return "/sse/replay?file=" + LoopbackStreamFile();
}

void BM_LoopbackEvents_BareClient(benchmark::State& state) {
  StartRuntimeOnce();
  int64_t events = 0;
  for (auto _ : state) {
    auto delegate = std::make_shared<CountingDelegate>();
    auto client = StartBare(delegate, Peer().Url(LoopbackPath()));
    if (!client || !WaitFor([&] { return delegate->complete.load(); }) ||
        delegate->events.load() != kLoopbackEvents + 1) {
      state.SkipWithError("stream failed");
      break;
    }
    events += delegate->events.load();
  }
  state.SetItemsProcessed(events);
}

void BM_LoopbackEvents_RequestLayer(benchmark::State& state) {
  StartRuntimeOnce();
  const auto frequency = static_cast<uint8_t>(state.range(0));
  std::unique_ptr<kevda::sse::SSERequestScope> scope;
  OnMain([&] { scope = std::make_unique<kevda::sse::SSERequestScope>(); });
  int64_t events = 0;
  for (auto _ : state) {
    CountingListener listener;
    OnMain([&] {
      scope->SendRequest(BuildRequest(Peer().Url(LoopbackPath()), frequency),
                         &listener, SizeParser(), nullptr);
    });
    if (!WaitFor([&] { return listener.complete.load(); }) ||
        listener.events.load() != kLoopbackEvents + 1) {
      OnMain([&] { scope.reset(); });
      state.SkipWithError("stream failed");
      break;
    }
    // The listener goes once the call that completed it has returned.
    OnMain([] {});
    events += listener.events.load();
  }
  if (scope)
    OnMain([&] { scope.reset(); });
  state.SetItemsProcessed(events);
}

BENCHMARK(BM_LoopbackEvents_BareClient)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_LoopbackEvents_RequestLayer)
    ->Arg(0)
    ->Arg(60)
    ->ArgName("frequency")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
