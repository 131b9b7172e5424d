// What an event-stream request asks of the developer mock layer: a mocker
// that runs the stream through the mock backend. The request attaches its
// dispatcher delegate, describes itself and lets the mocker start; every
// piece then reaches the delegate from the mocker, as the base client would
// have handed it over. Mockers exist only while the mock layer is on. The
// requests own this interface; the mock layer, above the services,
// implements it and installs its maker in the runtime's hooks, so that the
// requests never include the mock layer.
#pragma once

#include <memory>

namespace base::net {
class SSEClientDelegate;
}  // namespace base::net

namespace kevda::sse {
class SSERequest;
}  // namespace kevda::sse

namespace kevda::mock {

class ISSEMocker {
 public:
  virtual ~ISSEMocker() = default;
  // The request's delegate, held weakly; called on the IO looper.
  virtual void AttachRequest(
      std::weak_ptr<base::net::SSEClientDelegate> delegate) = 0;
  // Keeps the request's URL, method, headers, body and read time-out.
  virtual void SetMockerBody(const sse::SSERequest& request) = 0;
  // Starts: the backend is asked first.
  virtual void InterceptRequest() = 0;
  // Nothing reaches the delegate once this returns.
  virtual void Cancel() = 0;
};

// A mocker for one stream; empty while the mock layer is off or no mock
// layer is installed.
std::shared_ptr<ISSEMocker> CreateSSEMocker();

}  // namespace kevda::mock
