// The name resolution the HTTP client and raw connections use: the smallest
// interface they need, so that any resolver (system, static, cached, racing)
// can be put behind it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace base::net {

class HostResolver {
 public:
  // The host's addresses as IP texts ("192.0.2.1", "2001:db8::1") in the
  // order they should be tried, or an empty list and a non-zero error.
  using Callback =
      std::function<void(std::vector<std::string> addresses, int32_t error)>;

  virtual ~HostResolver() = default;

  // Resolves `host` for `port`. Calls `callback` exactly once, on any thread,
  // possibly before returning. A caller that lost interest simply ignores the
  // answer.
  virtual void Resolve(const std::string& host,
                       int32_t port,
                       Callback callback) = 0;

  // How a connection attempt to `address`, an answer for `host`, went, and
  // how long it took; resolvers that rank addresses learn from it. The
  // default forgets it.
  virtual void MarkAddress(const std::string& host,
                           const std::string& address,
                           bool success,
                           uint64_t cost_ms) {
    (void)host, (void)address, (void)success, (void)cost_ms;
  }

  // Withdraws a lookup: its callback is not called afterwards (unless it is
  // running at that moment). Any thread; more than once is harmless.
  using Withdraw = std::function<void()>;

  // Like Resolve, but the lookup ends with an error after `timeout_ms` (0:
  // no limit of its own) and can be withdrawn: a lookup nobody waits for is
  // dropped from the resolver's queue before it runs. Lookups of the default
  // form cannot be withdrawn, only ignored.
  virtual Withdraw ResolveWithin(const std::string& host,
                                 int32_t port,
                                 uint64_t timeout_ms,
                                 Callback callback) {
    (void)timeout_ms;
    Resolve(host, port, std::move(callback));
    return [] {};
  }
};

class DnsResolver;

// The process's name resolution: the global DnsResolver (DnsResolver::
// GetGlobal, taken at every lookup, so a resolver installed later with
// SetGlobal applies at once). What connections use when given no resolver.
std::shared_ptr<HostResolver> GetDefaultHostResolver();

// `resolver` behind the HostResolver interface. Lookups must start on a
// thread that runs a looper; the answer comes back on that looper.
std::shared_ptr<HostResolver> CreateHostResolver(
    std::shared_ptr<DnsResolver> resolver);

}  // namespace base::net
