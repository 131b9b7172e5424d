// The common base of the handlers behind every local database's data-route
// service. A database's handler factory builds one handler per named request
// ("dataroute:<table>:<operation>"), binds it to the request and the database
// with SetRequest, and the data router then calls Handle on its looper. The
// concrete handler only implements Run: it reads src_req_packet_, works on the
// database and answers once with SendResponse.
//
//   class InsertThing : public DefaultMARDBRequestHandler {
//    protected:
//     void Run() override {
//       auto* args = static_cast<const ThingArgs*>(src_req_packet_->GetData());
//       if (!args) {
//         SendResponse(CreateDataRouteResponsePacket(1, "invalid args",
//         nullptr),
//                      FROM_HERE);
//         return;
//       }
//       ...
//     }
//   };
//
//   HandlerBuilderMap builders = {
//       {"dataroute:thing:insert", DataRouterHandlerBuilder<InsertThing>()}};
//   // in the factory's CreateHandler:
//   return BuildBoundHandler(builders, std::move(request), database_);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/datarouter/data_router.h"
#include "base/location.h"

namespace MARDB {
class Database;
}  // namespace MARDB

namespace kevda::data::route {

class AbstractDataRouteHandler : public base::datarouter::DataRouter::Handler {
 public:
  ~AbstractDataRouteHandler() override = default;
};

class RequestDataRouteHandler : public AbstractDataRouteHandler {
 public:
  ~RequestDataRouteHandler() override = default;
};

class DefaultMARDBRequestHandler : public RequestDataRouteHandler {
 public:
  using ReqPacket = base::datarouter::DataRouter::ReqPacket;
  using RspPacket = base::datarouter::DataRouter::RspPacket;
  using Responder = base::datarouter::DataRouter::Responder;

  DefaultMARDBRequestHandler();
  ~DefaultMARDBRequestHandler() override;

  // Binds the handler to its request and database, replacing earlier ones.
  // Called by the factory right after it built the handler.
  void SetRequest(std::shared_ptr<ReqPacket> request,
                  std::weak_ptr<MARDB::Database> database);

  // Keeps the router's answering function for this request, then runs Run.
  // The function stays with the handler, so Run may answer later from
  // another thread.
  void Handle(Responder responder) final;

 protected:
  // The handler's work; answers through SendResponse exactly once, also when
  // the request cannot be served (an error packet of the handler's own).
  virtual void Run() = 0;

  // Answers the bound request. Before Handle there is nobody to answer: the
  // response is dropped and the mistake logged.
  void SendResponse(std::shared_ptr<RspPacket> response,
                    base::Location location);

  std::shared_ptr<ReqPacket> src_req_packet_;
  // Locked for each use; a handler that runs after its database was closed
  // finds it expired rather than keeping it open.
  std::weak_ptr<MARDB::Database> database_;

 private:
  Responder responder_;
};

// Makes a new, value-initialised handler of one concrete class.
template <typename Handler, typename BaseHandler = DefaultMARDBRequestHandler>
struct DataRouterHandlerBuilder {
  std::unique_ptr<BaseHandler> operator()() const {
    return std::make_unique<Handler>();
  }
};

using HandlerBuilder =
    std::function<std::unique_ptr<DefaultMARDBRequestHandler>()>;
// Route name -> builder of the handler that serves it.
using HandlerBuilderMap = std::map<std::string, HandlerBuilder>;

// The factory side shared by the database services: builds the handler of the
// request's route and binds it. Null for a null request or a route without a
// builder, which the router answers with kErrorNoHandler.
std::shared_ptr<base::datarouter::DataRouter::Handler> BuildBoundHandler(
    const HandlerBuilderMap& builders,
    std::shared_ptr<base::datarouter::DataRouter::ReqPacket> request,
    std::weak_ptr<MARDB::Database> database);

}  // namespace kevda::data::route
