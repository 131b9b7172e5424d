/*
 * Adapts DnsResolver to the HostResolver interface. A lookup becomes a DnsRequest bound to the
 * calling thread's looper; its result is reduced to IP texts and one error code before the
 * caller's callback runs. Connection outcomes go the other way, into the same resolver's address
 * ranking. The default instance holds no resolver and takes the global one at each call, while
 * CreateHostResolver pins the one it is given.
 */
#include "base/net/resolver.h"

#include <string>
#include <utility>

#include "base/net/dns/dns_request.h"
#include "base/net/dns/dns_resolver.h"
#include "base/threading/looper.h"

namespace base::net {
namespace {

class DnsHostResolver final : public HostResolver {
 public:
  // A null `resolver` means the global one at each lookup.
  explicit DnsHostResolver(std::shared_ptr<DnsResolver> resolver)
      : resolver_(std::move(resolver)) {}

  void Resolve(const std::string& host,
               int32_t port,
               Callback callback) override {
    // A time-out of 0 sets no limit, and the returned Withdraw is dropped, so this lookup can only
    // be ignored.
    ResolveWithin(host, port, 0, std::move(callback));
  }

  Withdraw ResolveWithin(const std::string& host,
                         int32_t port,
                         uint64_t timeout_ms,
                         Callback callback) override {
    std::shared_ptr<DnsResolver> resolver =
        resolver_ ? resolver_ : DnsResolver::GetGlobal();
    auto request = CreateDnsRequest(
        host, port, timeout_ms, threading::LooperThread::CurrentLooper(),
        "http", /*use_cache=*/true, /*update_cache=*/true,
        /*allow_report=*/true);
    // Shared because two paths may need the callback: the request's own answer and the refusal
    // below, after the request has already captured it.
    auto answer = std::make_shared<Callback>(std::move(callback));
    request->SetCallback([answer](DnsResult& result) {
      std::vector<std::string> addresses;
      addresses.reserve(result.addresses.size());
      for (const InetAddress& address : result.addresses)
        addresses.push_back(address.ip);
      int32_t error = result.error_code;
      // Keeps the callback's contract that an empty list comes with a non-zero error: success with
      // no addresses is reported as not found.
      if (error == kDnsOk && addresses.empty())
        error = kDnsErrorNotFound;
      (*answer)(std::move(addresses), error);
    });
    // With no resolver, or a refused lookup, the caller is answered here, before this method
    // returns, and has nothing left to withdraw.
    if (!resolver || !resolver->Lookup(request)) {
      (*answer)({}, kDnsErrorFailed);
      return [] {};
    }
    // Weak references, so a Withdraw kept for long prolongs neither the request nor the resolver;
    // once the request is gone it does nothing.
    return [weak = std::weak_ptr<DnsRequest>(request),
            weak_resolver = std::weak_ptr<DnsResolver>(resolver)] {
      auto request = weak.lock();
      if (!request)
        return;
      if (auto resolver = weak_resolver.lock())
        resolver->Cancel(request);
      else
        request->Cancel();
    };
  }

  // The DnsResolver's table has no place for the time taken; ranking goes by
  // outcome.
  void MarkAddress(const std::string& host,
                   const std::string& address,
                   bool success,
                   uint64_t cost_ms) override {
    (void)cost_ms;
    std::shared_ptr<DnsResolver> resolver =
        resolver_ ? resolver_ : DnsResolver::GetGlobal();
    if (resolver)
      resolver->MarkAddress(host, address, success);
  }

 private:
  const std::shared_ptr<DnsResolver> resolver_;
};

}  // namespace

std::shared_ptr<HostResolver> GetDefaultHostResolver() {
  // Allocated once and never deleted, so it stays usable while other statics are destroyed at
  // exit.
  static auto* resolver = new std::shared_ptr<HostResolver>(
      std::make_shared<DnsHostResolver>(nullptr));
  return *resolver;
}

std::shared_ptr<HostResolver> CreateHostResolver(
    std::shared_ptr<DnsResolver> resolver) {
  return std::make_shared<DnsHostResolver>(std::move(resolver));
}

}  // namespace base::net
