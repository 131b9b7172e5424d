// The remote-configuration client's HTTPS transport on the base library's
// HTTP client. One call at a time: a request that comes while one is in
// flight is refused alone. Answers are delivered on the IO looper.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/net/http_client.h"
#include "kestrand/core/internal/net/interfaces.h"

namespace kevda::dynamic_resource {

// "https://" origins of the configuration service per host environment.
struct ConfigHosts {
  std::string release;
  std::string develop;
  std::string pre_release;
};

// The hosts of the network settings.
ConfigHosts ConfigHostsFromSettings();

class QuarneNetworkImpl : public kestrand::INetwork,
                          public base::net::HttpClient::Delegate {
 public:
  QuarneNetworkImpl();
  explicit QuarneNetworkImpl(ConfigHosts hosts);
  ~QuarneNetworkImpl() override;

  void Request(int32_t host_environment,
               int32_t method,
               const std::map<std::string, std::string>& headers,
               const std::map<std::string, std::string>& params,
               const std::string& body,
               const std::string& key,
               std::weak_ptr<kestrand::INetworkCallback> callback) override;
  void ReportRequest(
      int32_t host_environment,
      int32_t method,
      const std::map<std::string, std::string>& headers,
      const std::map<std::string, std::string>& params,
      const std::string& body,
      std::weak_ptr<kestrand::INetworkCallback> callback) override;
  std::string GetHost(int32_t host_environment) override;
  void CancelRequest() override;

  void OnComplete(base::net::HttpClient* client,
                  base::net::HttpResponse* response) override;

  static int32_t NetworkCodeToKestrandCode(int32_t status);

 private:
  void Start(int32_t host_environment,
             const std::string& path,
             const std::string& body,
             const std::string& key,
             std::weak_ptr<kestrand::INetworkCallback> callback);
  bool SendRequest(const std::string& host,
                   const std::string& path,
                   const std::string& body);
  void Reply(int32_t code, std::string body);

  const ConfigHosts hosts_;
  std::mutex mutex_;
  std::weak_ptr<kestrand::INetworkCallback> pending_;
  std::string pending_key_;
  bool in_flight_ = false;
  std::shared_ptr<base::net::HttpClient> client_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace kevda::dynamic_resource
