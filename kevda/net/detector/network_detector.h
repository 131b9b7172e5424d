// Whether an HTTPS request to the outside world gets through: a small probe
// page is fetched and its status told to the callers on their own loopers.
// Callers that ask while a probe runs share it; a caller that asks within
// 10 seconds after the last probe started gets that probe's outcome at once.
// The detector also remembers which hosts recently failed to connect.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/threading/looper.h"

namespace kevda::net {

// Outcomes given to INetworkDetectCallback::OnComplete.
inline constexpr int kNetworkDetectFailed = 0;
inline constexpr int kNetworkDetectReachable = 2;

struct NetworkDetectTask {
  std::string probe_address;  // an https URL
  // Set: the result fields below are filled at completion. Clear: a probe
  // that did not get 200 marks its host failed instead.
  bool report = false;
  // Carried along for the caller; the detector never reads them.
  std::string extra1;
  std::string extra2;
  std::string extra3;
  std::string extra4;

  // Results (report set only). Times in ms; -1 where unknown.
  std::vector<std::pair<std::string, std::string>> response_headers;
  std::string response_body;
  int reserved1 = 0;
  std::string remote_host;
  int reserved2 = 0;
  int http_status = 0;
  std::string remote_ip;
  int dns_cost_ms = -1;
  int header_time_ms = -1;
  int body_time_ms = -1;
  int tcp_connect_ms = -1;
  int total_time_ms = -1;
  int start_time_s = -1;  // wall clock, seconds since the epoch
};

class INetworkDetectCallback
    : public std::enable_shared_from_this<INetworkDetectCallback> {
 public:
  virtual ~INetworkDetectCallback() = default;
  // kNetworkDetectReachable when the probe page answered 200, else
  // kNetworkDetectFailed.
  virtual void OnComplete(int status, NetworkDetectTask& task) = 0;
  // Where OnComplete is called (except the frequency-controlled answer, which
  // comes on the asking thread at once).
  virtual std::shared_ptr<base::threading::Looper> GetLooper() = 0;
};

class NetworkDetector {
 public:
  // The process-wide detector, made on first use; never null. It lives until
  // the base library's singleton scope ends.
  static NetworkDetector* GetNetworkDetectorInstance();

  // Probes the default page (the network settings' probe address).
  virtual void Detect(std::weak_ptr<INetworkDetectCallback> callback) = 0;
  virtual void StartDetectTask(
      NetworkDetectTask task,
      std::weak_ptr<INetworkDetectCallback> callback) = 0;
  // Forgets one waiting registration of `callback`.
  virtual void RemoveCallback(INetworkDetectCallback* callback) = 0;
  virtual ~NetworkDetector() = default;
  virtual void markHostFailed(const std::string& host) = 0;
  // More than one host failed within the last 10 seconds.
  virtual bool MultipleHostDisableRecent() = 0;
};

}  // namespace kevda::net
