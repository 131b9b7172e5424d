#include "kevda/mock/mock_service_impl.h"

#include <utility>

#include "base/threading/looper.h"
#include "kevda/mock/mock_backend.h"
#include "kevda/mock/mock_switch.h"
#include "util/deviceinfo/device_info.h"

namespace kevda::mock {

namespace {

using base::threading::LooperThread;

// The delegate side of the service, held weakly by the server's posted
// steps.
struct DelegateAlias {
  static std::shared_ptr<MockServerDelegate> Of(MockServiceImpl* service) {
    auto self = service->weak_from_this().lock();
    if (!self)
      return nullptr;
    return std::shared_ptr<MockServerDelegate>(self, service);
  }
};

}  // namespace

MockServiceImpl::MockServiceImpl(uint64_t reconnect_interval_ms)
    : reconnect_interval_ms_(reconnect_interval_ms) {}

void MockServiceImpl::OnInit() {
  Start();
}

void MockServiceImpl::OnUnInit() {
  Stop();
}

void MockServiceImpl::Start() {
  if (started_)
    return;
  const std::optional<MockBackend> backend = GetMockBackend();
  if (!backend)
    return;
  started_ = true;
  enabled_ = true;
  server_ = std::make_shared<MockServer>(reconnect_interval_ms_);
  server_->SetDelegate(DelegateAlias::Of(this));
  LooperThread::IOLooper()->PostTask(
      FROM_HERE,
      [weak = std::weak_ptr<MockServer>(server_),
       name = util::deviceinfo::GetDeviceName(), host = backend->host,
       port = backend->port, secure = backend->secure, enabled = enabled_] {
        if (auto server = weak.lock()) {
          server->SetClientInfo(name, host, port, secure);
          server->SetEnable(enabled);
        }
      });
}

void MockServiceImpl::Stop() {
  started_ = false;
  if (!server_)
    return;
  // The last owner lets go on the IO looper, where the connection lives.
  LooperThread::IOLooper()->PostTask(FROM_HERE,
                                     [server = std::move(server_)]() mutable {
                                       server->SetEnable(false);
                                       server.reset();
                                     });
}

void MockServiceImpl::OnReceiveMessage(uint32_t type, const std::string& body) {
  (void)type, (void)body;
}

MockService* QueryMockService() {
  if (!IsMockEnabled())
    return nullptr;
  return QueryCoreServiceAs<MockService>(12);
}

}  // namespace kevda::mock
