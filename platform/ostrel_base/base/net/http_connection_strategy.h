// Process-wide policy of the connection layer: which HTTPS connections may
// try HTTP/3, fed with what the HTTP client learns (Alt-Svc advertisements,
// request results). The base library holds one forwarding instance; a policy
// is installed into it with InitImpl, and without one every operation does
// nothing (ShouldUseQuic answers false).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace base::net {

class HttpConnectionStrategy
    : public std::enable_shared_from_this<HttpConnectionStrategy> {
 public:
  // The forwarding instance; null once the base library's singletons were
  // destroyed.
  static std::shared_ptr<HttpConnectionStrategy> GetInstance();

  HttpConnectionStrategy();
  virtual ~HttpConnectionStrategy();

  // Installs the policy the operations below forward to (null removes it).
  // Meant for the instance of GetInstance.
  void InitImpl(std::shared_ptr<HttpConnectionStrategy> impl);

  // A server of `host` advertised an alternative service (`protocol_id` such
  // as "h3", its port, valid for `max_age` seconds).
  virtual void AltService(const std::string& host,
                          const std::string& protocol_id,
                          int32_t port,
                          int64_t max_age);
  // Whether a new HTTPS connection to `host` for `path` may race HTTP/3
  // against TCP.
  virtual bool ShouldUseQuic(const std::string& host, const std::string& path);
  // An HTTPS request to `host` ended: its HTTP status, or a negative failure
  // code (HttpFailure).
  virtual void OnRequestResult(const std::string& host,
                               bool used_quic,
                               int32_t status);
  // A race's TCP side won after its HTTP/3 side failed.
  virtual void MarkHttpXResult(const std::string& host, bool degraded);
  virtual void SetProxyEnable(bool enable);

 private:
  std::shared_ptr<HttpConnectionStrategy> Impl() const;

  mutable std::mutex mutex_;
  std::shared_ptr<HttpConnectionStrategy> impl_;
};

}  // namespace base::net
