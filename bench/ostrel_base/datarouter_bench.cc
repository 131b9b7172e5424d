// Data-router costs: a request's round trip from a sender looper to a handler
// on the router's looper and back, one at a time and many in flight.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "base/datarouter/data_router.h"
#include "base/threading/looper.h"

namespace {

using base::datarouter::CreateDataRouter;
using base::datarouter::CreateDataRouteResponsePacket;
using base::datarouter::CreateDataRouterRequest;
using base::datarouter::DataRouter;
using base::datarouter::DataRouteService;
using base::threading::Looper;
using base::threading::LooperThread;

constexpr char kRoute[] = "bench:echo";

// Answers at once with the request's number, as a database handler answers
// after its work.
class EchoHandler : public DataRouter::Handler {
 public:
  explicit EchoHandler(std::shared_ptr<DataRouter::ReqPacket> request)
      : request_(std::move(request)) {}
  void Handle(DataRouter::Responder responder) override {
    const int64_t value = *static_cast<int64_t*>(request_->GetData());
    responder(
        request_,
        CreateDataRouteResponsePacket(0, "", std::make_shared<int64_t>(value)),
        FROM_HERE);
  }

 private:
  std::shared_ptr<DataRouter::ReqPacket> request_;
};

class EchoFactory : public DataRouter::HandlerFactory {
 public:
  std::shared_ptr<DataRouter::Handler> CreateHandler(
      std::shared_ptr<DataRouter::ReqPacket> request) override {
    if (request->GetName() != kRoute)
      return nullptr;
    return std::make_shared<EchoHandler>(std::move(request));
  }
};

DataRouter::ReqPacket::Payload MakePayload(int64_t value) {
  return DataRouter::ReqPacket::Payload(
      new int64_t(value), [](void* p) { delete static_cast<int64_t*>(p); });
}

struct Setup {
  Setup() {
    router_looper = LooperThread::Create("bench-router");
    sender = LooperThread::Create("bench-sender");
    router = CreateDataRouter(router_looper, FROM_HERE);
    router->RegisterService(
        std::make_unique<DataRouteService>(std::make_unique<EchoFactory>()));
    router->Start(FROM_HERE);
  }
  ~Setup() {
    router.reset();
    sender->Quit();
    router_looper->Quit();
  }

  std::shared_ptr<Looper> router_looper;
  std::shared_ptr<Looper> sender;
  std::shared_ptr<DataRouter> router;
};

// Sends request `i`; its completion sends the next one until `count` have
// been answered, so exactly one request is in flight at a time.
void SendChain(const std::shared_ptr<DataRouter>& router,
               int64_t i,
               int64_t count,
               std::atomic<int64_t>* answered) {
  std::shared_ptr<DataRouter::Request> request =
      CreateDataRouterRequest(router, kRoute, MakePayload(i));
  request->Send(
      [router, request, i, count, answered](
          DataRouter::Request*, std::shared_ptr<DataRouter::RspPacket>) {
        answered->fetch_add(1, std::memory_order_release);
        if (i + 1 < count)
          SendChain(router, i + 1, count, answered);
      },
      FROM_HERE);
}

// One request at a time: the time per item is a full round trip (create,
// send, hop to the router, handler, hop back, completion).
void BM_DataRouterRoundTrip(benchmark::State& state) {
  const int64_t chain = state.range(0);
  Setup setup;
  std::atomic<int64_t> answered{0};
  for (auto _ : state) {
    answered.store(0, std::memory_order_relaxed);
    setup.sender->PostTask(
        FROM_HERE, [&] { SendChain(setup.router, 0, chain, &answered); });
    while (answered.load(std::memory_order_acquire) != chain) {
    }
  }
  state.SetItemsProcessed(state.iterations() * chain);
}
BENCHMARK(BM_DataRouterRoundTrip)->Arg(100)->UseRealTime();

// Many requests in flight: the sender sends a batch, then waits for every
// answer.
void BM_DataRouterThroughput(benchmark::State& state) {
  const int64_t batch = state.range(0);
  Setup setup;
  std::atomic<int64_t> answered{0};
  for (auto _ : state) {
    answered.store(0, std::memory_order_relaxed);
    setup.sender->PostTask(FROM_HERE, [&] {
      for (int64_t i = 0; i < batch; ++i) {
        std::shared_ptr<DataRouter::Request> request =
            CreateDataRouterRequest(setup.router, kRoute, MakePayload(i));
        request->Send(
            [request, &answered](DataRouter::Request*,
                                 std::shared_ptr<DataRouter::RspPacket>) {
              answered.fetch_add(1, std::memory_order_release);
            },
            FROM_HERE);
      }
    });
    while (answered.load(std::memory_order_acquire) != batch)
      std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_DataRouterThroughput)->Arg(1000)->Arg(10000)->UseRealTime();

}  // namespace
