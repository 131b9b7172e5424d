// The data router: carries named requests from their senders to handlers that
// run on one looper, and each handler's answer back to the sender.
//
// A database manager makes a router on the looper its database lives on,
// registers a service that owns its handler factory and starts it:
//
//   router_ = CreateDataRouter(LooperThread::WorkerLooper(), FROM_HERE);
//   router_->RegisterService(
//       std::make_unique<DataRouteService>(std::make_unique<MyFactory>(dir)));
//   router_->Start(FROM_HERE);
//
// A request carries a route name and a payload the request owns:
//
//   std::shared_ptr<DataRouter::Request> request = CreateDataRouterRequest(
//       router_, "route:name", std::move(payload));
//   request->Send([weak, request](DataRouter::Request*,
//                                 std::shared_ptr<DataRouter::RspPacket> rsp) {
//     ... rsp->GetCode(), rsp->GetData() ...
//   }, FROM_HERE);
//
// Every sent request gets exactly one completion, on the looper of the thread
// that sent it (on the router's looper when that thread has none): the
// handler's first answer, or one of the router's own error answers (codes
// below) when no factory knows the route, the handler throws or answers
// nothing, or the router ends before the handler answered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/location.h"

namespace base::threading {
class Looper;
}  // namespace base::threading

namespace base::datarouter {

namespace internal {
class RouterCore;
struct Call;
}  // namespace internal

// Codes of the answers the router makes itself; handlers answer with codes of
// their own, 0 and up.
inline constexpr int32_t kErrorNoHandler = -1;  // no factory knows the route
inline constexpr int32_t kErrorShutDown = -2;   // the router ended first
inline constexpr int32_t kErrorHandlerFailed = -3;  // threw, or answered null
inline constexpr int32_t kErrorNoRouter = -4;       // sent without a router
inline constexpr int32_t kErrorAlreadySent = -5;  // the request was sent before

class DataRouteService;

class DataRouter {
 public:
  class Request;

  // What a request carries to its handler: the route name and the payload,
  // an untyped record that the sender allocated and the packet frees with the
  // deleter given along.
  class ReqPacket {
   public:
    using Payload = std::unique_ptr<void, void (*)(void*)>;

    explicit ReqPacket(std::string name,
                       Payload payload = Payload(nullptr, nullptr));
    ~ReqPacket();
    ReqPacket(const ReqPacket&) = delete;
    ReqPacket& operator=(const ReqPacket&) = delete;

    const std::string& GetName() const { return name_; }
    // The payload; null when there is none. Owned by the packet.
    void* GetData() const { return payload_.get(); }

   private:
    friend class Request;
    friend class DataRouteService;

    std::string name_;
    Payload payload_;
    uint64_t call_id_ = 0;  // set when the request is sent
  };

  // A handler's answer: a code (0 for success by convention), a message and
  // an untyped payload that the sender casts back to what the route answers.
  class RspPacket {
   public:
    RspPacket(int32_t code, std::string message, std::shared_ptr<void> data);

    int32_t GetCode() const { return code_; }
    const std::string& GetMessage() const { return message_; }
    const std::shared_ptr<void>& GetData() const { return data_; }

   private:
    int32_t code_;
    std::string message_;
    std::shared_ptr<void> data_;
  };

  // Answers the request; the location names the answering source position.
  using Responder = std::function<
      void(std::shared_ptr<ReqPacket>, std::shared_ptr<RspPacket>, Location)>;

  // Does the work of one request. The router runs Handle once on its looper
  // and keeps the handler until its first answer (or until the router ends).
  // The responder may be called later and from any thread; answers after the
  // first are ignored.
  class Handler {
   public:
    Handler();
    virtual ~Handler();
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    virtual void Handle(Responder responder) = 0;
  };

  // Makes the handlers of one service. Every operation runs on the router's
  // looper: Init once before the first request reaches CreateHandler, Uninit
  // once when the router ends, before the factory is destroyed.
  class HandlerFactory {
   public:
    HandlerFactory();
    virtual ~HandlerFactory();
    HandlerFactory(const HandlerFactory&) = delete;
    HandlerFactory& operator=(const HandlerFactory&) = delete;

    virtual void Init();
    virtual void Uninit();
    // The handler for `request`, or null when the factory does not serve its
    // route.
    virtual std::shared_ptr<Handler> CreateHandler(
        std::shared_ptr<ReqPacket> request) = 0;
    // Answers go straight back to their senders: this router never asks for
    // a response handler, and the base gives none.
    virtual std::shared_ptr<Handler> CreateResponseHandler(
        std::shared_ptr<ReqPacket> request,
        std::shared_ptr<RspPacket> response);
  };

  using Completion = std::function<void(Request* request,
                                        std::shared_ptr<RspPacket> response)>;

  // One named request. Sent once; see the file comment for its completion.
  // Destroying a request withdraws a completion that has not started; destroy
  // it on the thread that sent it (in practice: capture it in the completion,
  // so that it lives until its answer).
  class Request {
   public:
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    // A second Send is answered kErrorAlreadySent.
    void Send(Completion completion, const Location& from);

   private:
    friend std::unique_ptr<Request> CreateDataRouterRequest(
        const std::shared_ptr<DataRouter>& router,
        const std::string& name,
        ReqPacket::Payload payload);

    Request(std::weak_ptr<internal::RouterCore> router,
            std::shared_ptr<ReqPacket> packet);

    std::weak_ptr<internal::RouterCore> router_;
    std::shared_ptr<ReqPacket> packet_;
    std::vector<std::shared_ptr<internal::Call>> calls_;  // one per Send
  };

  // Ends the router: requests not yet answered are answered kErrorShutDown,
  // then each factory's Uninit runs and the services go, all on the router's
  // looper after the tasks already queued there.
  ~DataRouter();
  DataRouter(const DataRouter&) = delete;
  DataRouter& operator=(const DataRouter&) = delete;

  // Takes the service over; requests whose route its factory serves reach it
  // from then on (services are asked in registration order).
  void RegisterService(std::unique_ptr<DataRouteService> service);
  // Runs the factories' Init, then lets requests reach the handlers; requests
  // sent earlier wait until then.
  void Start(const Location& from);

  // Made by CreateDataRouter.
  explicit DataRouter(std::shared_ptr<internal::RouterCore> core);

 private:
  friend std::unique_ptr<Request> CreateDataRouterRequest(
      const std::shared_ptr<DataRouter>& router,
      const std::string& name,
      ReqPacket::Payload payload);

  std::shared_ptr<internal::RouterCore> core_;
};

// Owns one handler factory and connects it to the router it is registered
// with.
class DataRouteService {
 public:
  explicit DataRouteService(
      std::unique_ptr<DataRouter::HandlerFactory> factory);
  virtual ~DataRouteService();
  DataRouteService(const DataRouteService&) = delete;
  DataRouteService& operator=(const DataRouteService&) = delete;

  // On the router's looper: asks the factory for the request's handler and
  // runs it. False when the factory has none.
  virtual bool HandleRequest(std::shared_ptr<DataRouter::ReqPacket> request);
  // Hands an answer to the request back to the router; any thread.
  virtual void HandleResponse(std::shared_ptr<DataRouter::ReqPacket> request,
                              std::shared_ptr<DataRouter::RspPacket> response,
                              const Location& from);

  DataRouter::HandlerFactory* factory() const { return factory_.get(); }

 private:
  friend class internal::RouterCore;

  std::unique_ptr<DataRouter::HandlerFactory> factory_;
  std::weak_ptr<internal::RouterCore> router_;
};

// A router whose handlers run on `looper`; null without a looper.
std::shared_ptr<DataRouter> CreateDataRouter(
    std::shared_ptr<threading::Looper> looper,
    const Location& from);

// A request for `name` that owns `payload`. A null router gives a request
// that is answered kErrorNoRouter.
std::unique_ptr<DataRouter::Request> CreateDataRouterRequest(
    const std::shared_ptr<DataRouter>& router,
    const std::string& name,
    DataRouter::ReqPacket::Payload payload);

std::shared_ptr<DataRouter::RspPacket> CreateDataRouteResponsePacket(
    int32_t code,
    std::string message,
    std::shared_ptr<void> data);

}  // namespace base::datarouter
