// One host-name lookup: what is asked, where the answer goes, and whether it
// was answered. A request is answered at most once: by its resolver, by its
// time-out, or never when it is cancelled.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/net/dns/dns_result.h"
#include "base/threading/looper.h"

namespace base::net {

class DnsResolver;

class DnsRequest : public std::enable_shared_from_this<DnsRequest> {
 public:
  // Receives the answer on the request's looper. Released right after it ran,
  // or when the request is cancelled, so a callback may hold its own request.
  using Callback = std::function<void(DnsResult& result)>;

  DnsRequest(const std::string& host,
             int port,
             uint64_t timeout_ms,
             std::shared_ptr<threading::Looper> looper,
             const std::string& tag,
             bool use_cache,
             bool update_cache,
             bool allow_report);
  DnsRequest(const DnsRequest&) = delete;
  DnsRequest& operator=(const DnsRequest&) = delete;
  ~DnsRequest();

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // 0: the base library arms no time-out.
  uint64_t timeout_ms() const { return timeout_ms_; }
  // Where the answer is delivered; may be null until Lookup fills it in.
  std::shared_ptr<threading::Looper> looper() const;
  // The caller's label of the lookup, for log lines.
  const std::string& tag() const { return tag_; }
  // The answer may come from the address cache (InetAddressCache).
  bool use_cache() const { return use_cache_; }
  // A fresh answer is stored in the address cache.
  bool update_cache() const { return update_cache_; }
  // Resolvers that report the quality of their lookups may report this one.
  bool allow_report() const { return allow_report_; }

  void SetCallback(Callback callback);

  // Withdraws the request from any thread: the callback never runs and is
  // released on the request's looper.
  void Cancel();
  bool IsCancelled() const;
  // Answered, timed out or cancelled.
  bool IsDone() const;
  // Nobody waits for the answer any more: this request is done, or it was
  // made on behalf of another request (MakeSubRequest) that is.
  bool IsAbandoned() const;

 private:
  friend class DnsResolver;

  // Fills in the looper of a request made without one.
  void SetLooperIfEmpty(std::shared_ptr<threading::Looper> looper);
  void SetTimeoutTask(threading::Looper::TaskId id);
  void SetParent(std::weak_ptr<const DnsRequest> parent);
  // Runs the callback with `result` unless the request is done already.
  bool Complete(DnsResult& result);

  const std::string host_;
  const int port_;
  const uint64_t timeout_ms_;
  const std::string tag_;
  const bool use_cache_;
  const bool update_cache_;
  const bool allow_report_;

  mutable std::mutex mutex_;
  std::shared_ptr<threading::Looper> looper_;
  Callback callback_;
  threading::Looper::TaskId timeout_task_ = 0;
  bool done_ = false;
  bool cancelled_ = false;
  std::weak_ptr<const DnsRequest> parent_;
  bool has_parent_ = false;
};

// Arguments in the order callers pass them: host, port (0 when unknown),
// time-out in ms, the looper that receives the answer, a tag for log lines,
// use_cache, update_cache, allow_report.
std::shared_ptr<DnsRequest> CreateDnsRequest(
    const std::string& host,
    int port,
    uint64_t timeout_ms,
    std::shared_ptr<threading::Looper> looper,
    const std::string& tag,
    bool use_cache,
    bool update_cache,
    bool allow_report);

}  // namespace base::net
