// The network detector's implementation. The detector is the delegate of its
// own HTTP client, whose events arrive on the client's looper.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/net/http_client.h"
#include "kevda/net/detector/network_detector.h"

namespace kevda::net {

class NetworkDetectorImpl : public NetworkDetector,
                            public base::net::HttpClient::Delegate {
 public:
  struct Options {
    // The default probe page; empty: the network settings' probe address.
    std::string probe_address;
    // Where the HTTP client runs; null: the IO looper.
    std::shared_ptr<base::threading::Looper> looper;
    // Milliseconds of the monotonic clock (frequency control) and of the
    // wall clock (the task's start time); empty: the system's.
    std::function<int64_t()> monotonic_ms;
    std::function<int64_t()> wall_ms;
  };

  explicit NetworkDetectorImpl(Options options = {});
  ~NetworkDetectorImpl() override;

  void Detect(std::weak_ptr<INetworkDetectCallback> callback) override;
  void StartDetectTask(NetworkDetectTask task,
                       std::weak_ptr<INetworkDetectCallback> callback) override;
  void RemoveCallback(INetworkDetectCallback* callback) override;
  void markHostFailed(const std::string& host) override;
  bool MultipleHostDisableRecent() override;

  // HttpClient::Delegate, on the client's looper.
  void OnResponseHeaders(base::net::HttpClient* client,
                         base::net::HttpResponse* response) override;
  void OnComplete(base::net::HttpClient* client,
                  base::net::HttpResponse* response) override;

 private:
  enum State { kIdle = 1, kDetecting = 2 };

  void DoDetect(std::weak_ptr<INetworkDetectCallback> callback);
  void SaveCallback(std::weak_ptr<INetworkDetectCallback> callback);
  // Tells `callbacks` `status` on their loopers.
  static void Tell(std::vector<std::weak_ptr<INetworkDetectCallback>> callbacks,
                   int status,
                   const NetworkDetectTask& task);
  std::string ProbeUrl(const std::string& address);

  const std::string default_probe_address_;
  const std::shared_ptr<base::threading::Looper> looper_;
  const std::function<int64_t()> monotonic_ms_;
  const std::function<int64_t()> wall_ms_;

  std::recursive_mutex probe_mutex_;  // guards the members down to task_
  State state_ = kIdle;
  int last_status_ = kNetworkDetectReachable;
  bool probed_ = false;
  int64_t start_monotonic_ms_ = 0;
  int64_t start_wall_ms_ = 0;
  std::vector<std::weak_ptr<INetworkDetectCallback>> callbacks_;
  std::shared_ptr<base::net::HttpClient> client_;
  NetworkDetectTask task_;
  uint64_t probe_count_ = 0;

  // The client's looper only: -1 until the current probe's headers came.
  int64_t header_time_ms_ = -1;

  std::recursive_mutex host_mutex_;
  std::map<std::string, int64_t> failed_hosts_;  // host -> wall clock, s
};

}  // namespace kevda::net
