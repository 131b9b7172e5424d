#include "kevda/util/dr_request_handler.h"

#include <utility>

#include "base/log/log_writer.h"

namespace kevda::data::route {

DefaultMARDBRequestHandler::DefaultMARDBRequestHandler() = default;
DefaultMARDBRequestHandler::~DefaultMARDBRequestHandler() = default;

void DefaultMARDBRequestHandler::SetRequest(
    std::shared_ptr<ReqPacket> request,
    std::weak_ptr<MARDB::Database> database) {
  src_req_packet_ = std::move(request);
  database_ = std::move(database);
}

void DefaultMARDBRequestHandler::Handle(Responder responder) {
  responder_ = std::move(responder);
  Run();
}

void DefaultMARDBRequestHandler::SendResponse(
    std::shared_ptr<RspPacket> response,
    base::Location location) {
  if (!responder_) {
    KLOG(1) << "no responder, handle not called yet; response dropped, from "
            << location.file() << ":" << location.line();
    return;
  }
  responder_(src_req_packet_, std::move(response), location);
}

std::shared_ptr<base::datarouter::DataRouter::Handler> BuildBoundHandler(
    const HandlerBuilderMap& builders,
    std::shared_ptr<base::datarouter::DataRouter::ReqPacket> request,
    std::weak_ptr<MARDB::Database> database) {
  if (!request)
    return nullptr;
  auto it = builders.find(request->GetName());
  if (it == builders.end() || !it->second) {
    KLOG(4) << "no handler for route " << request->GetName();
    return nullptr;
  }
  std::shared_ptr<DefaultMARDBRequestHandler> handler = it->second();
  if (!handler)
    return nullptr;
  handler->SetRequest(std::move(request), std::move(database));
  return handler;
}

}  // namespace kevda::data::route
