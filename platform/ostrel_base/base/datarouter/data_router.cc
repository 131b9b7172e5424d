#include "base/datarouter/data_router.h"

#include <atomic>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"

namespace base::datarouter {

using threading::Looper;
using threading::LooperThread;

namespace internal {

// One Send of a request: what its completion needs, shared by the request,
// the router and the tasks that carry the request and its answer.
struct Call {
  uint64_t id = 0;
  std::shared_ptr<DataRouter::ReqPacket> packet;
  // Where the completion runs; null only when there is neither a router nor
  // a looper on the sending thread (it then runs inside Send).
  std::shared_ptr<Looper> reply_looper;
  Location from;

  std::mutex mu;
  DataRouter::Completion completion;       // taken when it runs or is withdrawn
  DataRouter::Request* request = nullptr;  // null once the request is gone
};

namespace {

std::shared_ptr<DataRouter::RspPacket> ErrorPacket(int32_t code,
                                                   const char* message) {
  return CreateDataRouteResponsePacket(code, message, nullptr);
}

void RunCompletion(const std::shared_ptr<Call>& call,
                   std::shared_ptr<DataRouter::RspPacket> response) {
  DataRouter::Completion completion;
  DataRouter::Request* request = nullptr;
  {
    std::lock_guard<std::mutex> lock(call->mu);
    completion.swap(call->completion);
    request = call->request;
  }
  if (completion)
    completion(request, std::move(response));
}

// An answer on its way to the sender's looper. Dropped unrun (that looper
// stopped first), it withdraws the completion: a completion that keeps its
// request alive until it runs (as senders do) would otherwise hold the
// request, the request its calls, and the calls the completion, for ever.
class PendingAnswer {
 public:
  PendingAnswer(std::shared_ptr<Call> call,
                std::shared_ptr<DataRouter::RspPacket> response)
      : call_(std::move(call)), response_(std::move(response)) {}
  PendingAnswer(PendingAnswer&&) = default;
  PendingAnswer& operator=(PendingAnswer&&) = delete;
  ~PendingAnswer() {
    if (!call_)
      return;
    DataRouter::Completion withdrawn;
    {
      std::lock_guard<std::mutex> lock(call_->mu);
      withdrawn.swap(call_->completion);
    }
    // Let go outside the lock: the request it held withdraws its calls.
  }

  void Run() {
    std::shared_ptr<Call> call = std::move(call_);
    RunCompletion(call, std::move(response_));
  }

 private:
  std::shared_ptr<Call> call_;
  std::shared_ptr<DataRouter::RspPacket> response_;
};

// Hands the answer to the sender's looper. Called once per call.
void Deliver(std::shared_ptr<Call> call,
             std::shared_ptr<DataRouter::RspPacket> response) {
  std::shared_ptr<Looper> looper = call->reply_looper;
  if (!looper) {
    RunCompletion(call, std::move(response));
    return;
  }
  const Location from = call->from;
  looper->PostTask(from, [answer = PendingAnswer(
                              std::move(call), std::move(response))]() mutable {
    answer.Run();
  });
}

}  // namespace

class RouterCore : public std::enable_shared_from_this<RouterCore> {
 public:
  RouterCore(std::shared_ptr<Looper> looper, const Location& from)
      : looper_(std::move(looper)), created_at_(from) {}

  // A router whose last task was dropped (its looper quit) ends here.
  ~RouterCore() { ShutDown(); }

  const std::shared_ptr<Looper>& looper() const { return looper_; }
  uint64_t NextCallId() { return next_call_id_.fetch_add(1); }

  // The rest of this block runs on the router's looper.

  void AddService(std::unique_ptr<DataRouteService> service) {
    if (shut_down_)
      return;
    service->router_ = weak_from_this();
    services_.push_back(Service{std::move(service), false});
    if (started_)
      InitFactory(services_.back());
  }

  void StartServing() {
    if (started_ || shut_down_)
      return;
    started_ = true;
    // By index: an Init may not add services, but stay safe if it posts one.
    for (size_t i = 0; i < services_.size(); ++i)
      InitFactory(services_[i]);
    std::deque<std::shared_ptr<Call>> waiting;
    waiting.swap(waiting_);
    for (auto& call : waiting)
      Dispatch(std::move(call));
  }

  void Dispatch(std::shared_ptr<Call> call) {
    if (shut_down_) {
      Deliver(std::move(call), ErrorPacket(kErrorShutDown, "router ended"));
      return;
    }
    if (!started_) {
      waiting_.push_back(std::move(call));
      return;
    }
    const uint64_t id = call->id;
    {
      std::lock_guard<std::mutex> lock(mu_);
      in_flight_[id] = InFlight{call, nullptr};
    }
    bool handled = false;
    for (size_t i = 0; i < services_.size() && !handled; ++i) {
      try {
        handled = services_[i].service->HandleRequest(call->packet);
      } catch (const std::exception& e) {
        KLOG(3) << "handler of route " << call->packet->GetName()
                << " failed: " << e.what();
        Answer(id, ErrorPacket(kErrorHandlerFailed, "handler failed"),
               FROM_HERE, /*quiet_if_answered=*/true);
        handled = true;
      } catch (...) {
        KLOG(3) << "handler of route " << call->packet->GetName() << " failed";
        Answer(id, ErrorPacket(kErrorHandlerFailed, "handler failed"),
               FROM_HERE, /*quiet_if_answered=*/true);
        handled = true;
      }
    }
    if (!handled) {
      KLOG(1) << "no handler for route " << call->packet->GetName();
      Answer(id, ErrorPacket(kErrorNoHandler, "no handler for route"),
             FROM_HERE);
    }
  }

  // Keeps the handler of a request in flight until its answer; false when
  // the request is not (any more) in flight.
  bool Attach(uint64_t id, std::shared_ptr<DataRouter::Handler> handler) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = in_flight_.find(id);
    if (it == in_flight_.end())
      return false;
    it->second.handler = std::move(handler);
    return true;
  }

  // Answers every request still open, Uninit's the factories and lets the
  // services go. Runs once.
  void ShutDown() {
    if (shut_down_)
      return;
    shut_down_ = true;
    std::map<uint64_t, InFlight> in_flight;
    {
      std::lock_guard<std::mutex> lock(mu_);
      in_flight.swap(in_flight_);
    }
    std::deque<std::shared_ptr<Call>> waiting;
    waiting.swap(waiting_);
    const size_t open = in_flight.size() + waiting.size();
    if (open > 0) {
      KLOG(5) << "data router of " << created_at_.file() << ":"
              << created_at_.line() << " ended with " << uint64_t{open}
              << " request(s) unanswered";
    }
    for (auto& [id, entry] : in_flight)
      Deliver(entry.call, ErrorPacket(kErrorShutDown, "router ended"));
    for (auto& call : waiting)
      Deliver(call, ErrorPacket(kErrorShutDown, "router ended"));
    in_flight.clear();  // the handlers go before their factories
    for (Service& service : services_) {
      if (!service.initialized)
        continue;
      try {
        service.service->factory()->Uninit();
      } catch (...) {
        KLOG(3) << "handler factory failed to end";
      }
    }
    services_.clear();
  }

  // Any thread: the first answer to request `id` goes to its sender, later
  // ones are dropped.
  void Answer(uint64_t id,
              std::shared_ptr<DataRouter::RspPacket> response,
              const Location& from,
              bool quiet_if_answered = false) {
    InFlight entry;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = in_flight_.find(id);
      if (it != in_flight_.end()) {
        entry = std::move(it->second);
        in_flight_.erase(it);
      }
    }
    if (!entry.call) {
      if (quiet_if_answered)
        return;
      KLOG(1) << "answer from " << from.file() << ":" << from.line()
              << " dropped: its request was answered before";
      return;
    }
    if (!response) {
      KLOG(1) << "handler of route " << entry.call->packet->GetName()
              << " answered without a packet at " << from.file() << ":"
              << from.line();
      response = ErrorPacket(kErrorHandlerFailed, "handler answered nothing");
    }
    Deliver(std::move(entry.call), std::move(response));
    // Handlers live on the router's looper and are released there.
    if (entry.handler && !looper_->IsCurrent()) {
      looper_->PostTask(FROM_HERE, [handler = std::move(entry.handler)] {});
    }
  }

 private:
  struct Service {
    std::unique_ptr<DataRouteService> service;
    bool initialized;
  };
  struct InFlight {
    std::shared_ptr<Call> call;
    std::shared_ptr<DataRouter::Handler> handler;
  };

  void InitFactory(Service& service) {
    service.initialized = true;
    try {
      service.service->factory()->Init();
    } catch (...) {
      KLOG(3) << "handler factory failed to start";
    }
  }

  const std::shared_ptr<Looper> looper_;
  const Location created_at_;
  std::atomic<uint64_t> next_call_id_{1};

  // Only on the looper (or in the destructor).
  std::vector<Service> services_;
  std::deque<std::shared_ptr<Call>> waiting_;  // sent before Start
  bool started_ = false;
  bool shut_down_ = false;

  std::mutex mu_;
  std::map<uint64_t, InFlight> in_flight_;  // guarded by mu_
};

namespace {

// Carries one call to the router's looper. Dropped unrun (the looper quit),
// it still answers the call.
class DispatchTask {
 public:
  DispatchTask(std::shared_ptr<RouterCore> core, std::shared_ptr<Call> call)
      : core_(std::move(core)), call_(std::move(call)) {}
  DispatchTask(DispatchTask&&) = default;
  ~DispatchTask() {
    if (call_)
      Deliver(std::move(call_), ErrorPacket(kErrorShutDown, "router ended"));
  }

  void operator()() { core_->Dispatch(std::move(call_)); }

 private:
  std::shared_ptr<RouterCore> core_;
  std::shared_ptr<Call> call_;
};

}  // namespace
}  // namespace internal

using internal::Call;
using internal::RouterCore;

DataRouter::ReqPacket::ReqPacket(std::string name, Payload payload)
    : name_(std::move(name)), payload_(std::move(payload)) {}

DataRouter::ReqPacket::~ReqPacket() = default;

DataRouter::RspPacket::RspPacket(int32_t code,
                                 std::string message,
                                 std::shared_ptr<void> data)
    : code_(code), message_(std::move(message)), data_(std::move(data)) {}

DataRouter::Handler::Handler() = default;
DataRouter::Handler::~Handler() = default;

DataRouter::HandlerFactory::HandlerFactory() = default;
DataRouter::HandlerFactory::~HandlerFactory() = default;
void DataRouter::HandlerFactory::Init() {}
void DataRouter::HandlerFactory::Uninit() {}

std::shared_ptr<DataRouter::Handler>
DataRouter::HandlerFactory::CreateResponseHandler(std::shared_ptr<ReqPacket>,
                                                  std::shared_ptr<RspPacket>) {
  return nullptr;
}

DataRouter::Request::Request(std::weak_ptr<RouterCore> router,
                             std::shared_ptr<ReqPacket> packet)
    : router_(std::move(router)), packet_(std::move(packet)) {}

DataRouter::Request::~Request() {
  for (auto& call : calls_) {
    Completion withdrawn;
    {
      std::lock_guard<std::mutex> lock(call->mu);
      call->request = nullptr;
      withdrawn.swap(call->completion);
    }
  }
}

void DataRouter::Request::Send(Completion completion, const Location& from) {
  auto call = std::make_shared<Call>();
  call->packet = packet_;
  call->reply_looper = LooperThread::CurrentLooper();
  call->from = from;
  call->completion = std::move(completion);
  call->request = this;
  calls_.push_back(call);

  if (calls_.size() > 1) {
    KLOG(1) << "request " << packet_->GetName() << " sent again from "
            << from.file() << ":" << from.line();
    internal::Deliver(std::move(call),
                      internal::ErrorPacket(kErrorAlreadySent, "sent before"));
    return;
  }
  std::shared_ptr<RouterCore> core = router_.lock();
  if (!core) {
    KLOG(1) << "request " << packet_->GetName() << " sent without a router";
    internal::Deliver(std::move(call),
                      internal::ErrorPacket(kErrorNoRouter, "no router"));
    return;
  }
  if (!call->reply_looper)
    call->reply_looper = core->looper();
  call->id = core->NextCallId();
  packet_->call_id_ = call->id;
  std::shared_ptr<Looper> looper = core->looper();
  looper->PostTask(from,
                   internal::DispatchTask(std::move(core), std::move(call)));
}

DataRouter::DataRouter(std::shared_ptr<RouterCore> core)
    : core_(std::move(core)) {}

DataRouter::~DataRouter() {
  std::shared_ptr<Looper> looper = core_->looper();
  looper->PostTask(FROM_HERE, [core = std::move(core_)] { core->ShutDown(); });
}

void DataRouter::RegisterService(std::unique_ptr<DataRouteService> service) {
  if (!service || !service->factory()) {
    KLOG(1) << "data router: service without a handler factory ignored";
    return;
  }
  core_->looper()->PostTask(
      FROM_HERE, [core = core_, service = std::move(service)]() mutable {
        core->AddService(std::move(service));
      });
}

void DataRouter::Start(const Location& from) {
  core_->looper()->PostTask(from, [core = core_] { core->StartServing(); });
}

DataRouteService::DataRouteService(
    std::unique_ptr<DataRouter::HandlerFactory> factory)
    : factory_(std::move(factory)) {}

DataRouteService::~DataRouteService() = default;

bool DataRouteService::HandleRequest(
    std::shared_ptr<DataRouter::ReqPacket> request) {
  if (!factory_ || !request)
    return false;
  std::shared_ptr<DataRouter::Handler> handler =
      factory_->CreateHandler(request);
  if (!handler)
    return false;
  const uint64_t id = request->call_id_;
  std::weak_ptr<RouterCore> router = router_;
  if (auto core = router.lock())
    core->Attach(id, handler);
  // `handler` stays alive here until Handle returns, even when it answers
  // (and is released by the router) from inside.
  handler->Handle([router, id](std::shared_ptr<DataRouter::ReqPacket>,
                               std::shared_ptr<DataRouter::RspPacket> response,
                               Location from) {
    if (auto core = router.lock()) {
      core->Answer(id, std::move(response), from);
    } else {
      KLOG(5) << "answer from " << from.file() << ":" << from.line()
              << " dropped: the data router has ended";
    }
  });
  return true;
}

void DataRouteService::HandleResponse(
    std::shared_ptr<DataRouter::ReqPacket> request,
    std::shared_ptr<DataRouter::RspPacket> response,
    const Location& from) {
  std::shared_ptr<RouterCore> core = router_.lock();
  if (!core || !request) {
    KLOG(5) << "answer from " << from.file() << ":" << from.line()
            << " dropped: no data router for it";
    return;
  }
  core->Answer(request->call_id_, std::move(response), from);
}

std::shared_ptr<DataRouter> CreateDataRouter(std::shared_ptr<Looper> looper,
                                             const Location& from) {
  if (!looper) {
    KLOG(1) << "data router without a looper refused, from " << from.file()
            << ":" << from.line();
    return nullptr;
  }
  return std::make_shared<DataRouter>(
      std::make_shared<RouterCore>(std::move(looper), from));
}

std::unique_ptr<DataRouter::Request> CreateDataRouterRequest(
    const std::shared_ptr<DataRouter>& router,
    const std::string& name,
    DataRouter::ReqPacket::Payload payload) {
  std::weak_ptr<RouterCore> core;
  if (router)
    core = router->core_;
  auto packet =
      std::make_shared<DataRouter::ReqPacket>(name, std::move(payload));
  return std::unique_ptr<DataRouter::Request>(
      new DataRouter::Request(std::move(core), std::move(packet)));
}

std::shared_ptr<DataRouter::RspPacket> CreateDataRouteResponsePacket(
    int32_t code,
    std::string message,
    std::shared_ptr<void> data) {
  return std::make_shared<DataRouter::RspPacket>(code, std::move(message),
                                                 std::move(data));
}

}  // namespace base::datarouter
