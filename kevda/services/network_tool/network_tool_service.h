// The network tool service (core service 16): when API requests fail with
// network errors, it fetches a small probe page once and writes the outcome
// to the log, so that a log shows whether the machine could reach the
// content network at that moment. Probes are throttled to one a minute.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/net/http_client.h"
#include "kevda/framework/interfaces/network_tool.h"
#include "kevda/framework/runtime/service.h"

namespace kevda {

class NetworkToolService : public CoreService, public NetworkProbe {};

class NetworkToolServiceImpl
    : public NetworkToolService,
      public base::net::HttpClient::Delegate,
      public std::enable_shared_from_this<NetworkToolServiceImpl> {
 public:
  struct Options {
    // The probe page; each probe adds a cache-busting "r" query parameter.
    std::string probe_url;
    // Milliseconds of a monotonic clock, for the throttle.
    std::function<int64_t()> tick_ms;
  };
  // The outcome of the last finished probe; -1 until one finished.
  struct DetectResult {
    int32_t status_code = -1;
    int32_t connect_code = -1;
  };

  static constexpr int64_t kDetectIntervalMs = 60000;
  // Bytes of the probe's body that reach the log.
  static constexpr size_t kBodyExcerptBytes = 128;

  NetworkToolServiceImpl();
  explicit NetworkToolServiceImpl(Options options);
  ~NetworkToolServiceImpl() override;

  void OnInit() override;
  // Cancels a probe in flight.
  void OnUnInit() override;
  void DetectNetwork() override;

  // base::net::HttpClient::Delegate, on the IO looper.
  void OnResponse(base::net::HttpClient* client,
                  base::net::HttpResponse* response) override;
  void OnComplete(base::net::HttpClient* client,
                  base::net::HttpResponse* response) override;

  // Main looper.
  bool IsProbing() const { return static_cast<bool>(http_client_); }
  DetectResult last_detect_result() const;

 private:
  void ReleaseClient(base::net::HttpClient* client);

  Options options_;
  // Main looper only.
  std::unique_ptr<base::net::HttpClient> http_client_;
  bool has_detected_ = false;
  int64_t last_detect_time_ = 0;  // monotonic ms of the last started probe
  // Written on the IO looper, read on the main looper for the log.
  std::atomic<int32_t> last_status_code_{-1};
  std::atomic<int32_t> last_connect_code_{-1};
  // The start of the body of the probe in flight; the rest of the body is
  // dropped as it arrives. IO looper (main looper once the client was
  // cancelled).
  std::string body_excerpt_;
};

// Registers the implementation with the service registry.
void RegisterNetworkToolServices();

}  // namespace kevda
