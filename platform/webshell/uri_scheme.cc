/*
 * Delivers a response at most once through a stored callback, and falls back to status 500 when a
 * responder still pending is overwritten or destroyed.
 */
#include "webshell/uri_scheme.h"

namespace webshell {

SchemeResponder::SchemeResponder(
    base::OnceCallback<void(SchemeResponse)> deliver)
    : deliver_(std::move(deliver)) {}

SchemeResponder& SchemeResponder::operator=(SchemeResponder&& other) noexcept {
  if (this != &other) {
    if (deliver_)
      Respond(SchemeResponse::Status(500));
    deliver_ = std::move(other.deliver_);
  }
  return *this;
}

SchemeResponder::~SchemeResponder() {
  if (deliver_)
    Respond(SchemeResponse::Status(500));
}

void SchemeResponder::Respond(SchemeResponse response) {
  if (!deliver_)
    return;
  auto deliver = std::move(deliver_);
  // Emptied before the call, so a nested Respond finds nothing pending.
  deliver_ = nullptr;
  deliver(std::move(response));
}

}  // namespace webshell
