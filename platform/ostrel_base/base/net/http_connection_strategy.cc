#include "base/net/http_connection_strategy.h"

#include <utility>

namespace base::net {

std::shared_ptr<HttpConnectionStrategy> HttpConnectionStrategy::GetInstance() {
  // Lives until the process ends: network threads may consult it up to then.
  static auto* instance = new std::shared_ptr<HttpConnectionStrategy>(
      std::make_shared<HttpConnectionStrategy>());
  return *instance;
}

HttpConnectionStrategy::HttpConnectionStrategy() = default;
HttpConnectionStrategy::~HttpConnectionStrategy() = default;

void HttpConnectionStrategy::InitImpl(
    std::shared_ptr<HttpConnectionStrategy> impl) {
  if (impl.get() == this)
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  impl_ = std::move(impl);
}

std::shared_ptr<HttpConnectionStrategy> HttpConnectionStrategy::Impl() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return impl_;
}

void HttpConnectionStrategy::AltService(const std::string& host,
                                        const std::string& protocol_id,
                                        int32_t port,
                                        int64_t max_age) {
  if (auto impl = Impl())
    impl->AltService(host, protocol_id, port, max_age);
}

bool HttpConnectionStrategy::ShouldUseQuic(const std::string& host,
                                           const std::string& path) {
  auto impl = Impl();
  return impl && impl->ShouldUseQuic(host, path);
}

void HttpConnectionStrategy::OnRequestResult(const std::string& host,
                                             bool used_quic,
                                             int32_t status) {
  if (auto impl = Impl())
    impl->OnRequestResult(host, used_quic, status);
}

void HttpConnectionStrategy::MarkHttpXResult(const std::string& host,
                                             bool degraded) {
  if (auto impl = Impl())
    impl->MarkHttpXResult(host, degraded);
}

void HttpConnectionStrategy::SetProxyEnable(bool enable) {
  if (auto impl = Impl())
    impl->SetProxyEnable(enable);
}

}  // namespace base::net
