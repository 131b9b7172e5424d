// The request of one asynchronous typed-model call as the model's
// implementation receives it: the arguments moved in from the caller, the
// completion that takes the result, and the caller's cancellation token.
//
// An ordinary value: an implementation that finishes later keeps it (for
// example in a posted task). Copies share the completion, so completing
// through two copies reaches the caller twice; a caller's job takes the
// first answer and logs the second.
//
// Not to be confused with TypeModel::AsyncCall, the caller's side of the
// same call.
#pragma once

#include <functional>
#include <memory>

namespace base {
class CancellationToken;
}  // namespace base

namespace kevda {

template <typename A, typename R>
struct AsyncCall;

template <typename A, typename R>
struct AsyncCall<A, R&&> {
  A args;
  std::function<void(R&&)> callback;
  std::shared_ptr<base::CancellationToken> token;
};

}  // namespace kevda
