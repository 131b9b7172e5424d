// The local resolver: getaddrinfo on a small pool of threads of its own, so a
// slow name server never holds up a looper. Reached as DnsResolver::GetLocal.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/net/dns/dns_resolver.h"

struct addrinfo;

namespace base::net {

class SystemDnsResolver final : public DnsResolver {
 public:
  // At most this many lookups that someone waits for run at once; the rest
  // wait in order.
  static constexpr size_t kMaxThreads = 4;
  // getaddrinfo cannot be interrupted: a lookup abandoned while it runs keeps
  // its thread until the system answers, but no longer counts against
  // kMaxThreads. Threads in all stay within this.
  static constexpr size_t kMaxThreadsWithAbandoned = 16;
  // Lookups waiting for a thread; one more is answered kDnsErrorFailed at
  // once. Abandoned lookups leave the queue without running.
  static constexpr size_t kMaxQueued = 256;

  SystemDnsResolver();
  ~SystemDnsResolver() override;

  void DoLookup(std::shared_ptr<threading::Looper> looper,
                std::shared_ptr<DnsRequest> request) override;
  void MarkAddress(const std::string& host,
                   const std::string& address,
                   bool success) override;
  // Queued lookups are answered with kDnsErrorShutdown at once; lookups
  // running in getaddrinfo are answered so when it returns.
  void Uninit() override;

 private:
  struct Pool;
  struct Job;
  void Deliver(std::shared_ptr<threading::Looper> looper,
               std::shared_ptr<DnsRequest> request,
               DnsResult& result);

  std::shared_ptr<Pool> pool_;
};

namespace internal {
// Blocking getaddrinfo of `host`; addresses in the order it gives them, each
// once, with cost_ms set.
DnsResult ResolveWithSystem(const std::string& host);
// The answer for getaddrinfo's return code and list.
DnsResult MakeSystemDnsResult(int gai_error, const addrinfo* list);

// Called by each pool thread as it starts, before it takes the pool's lock,
// with the pool's Uninit count and the count it was made in.
using ResolverThreadStartHook = void (*)(const std::atomic<uint64_t>& uninits,
                                         uint64_t made_in);
// Called by a pool thread once its lookup has returned, before it hands the
// answer over, with the pool's Uninit count and the count the thread was
// made in.
using ResolverAnswerHook = void (*)(const std::atomic<uint64_t>& uninits,
                                    uint64_t made_in);
// The pool's pause points, where the tests of its shutdown hold a thread
// (system_dns_resolver_hooks_for_test.h); none is set otherwise.
class ResolverPoolHooks {
 private:
  friend class ResolverPoolHooksTestPeer;
  static void SetThreadStart(ResolverThreadStartHook hook);
  static void SetAnswer(ResolverAnswerHook hook);
};
}  // namespace internal

}  // namespace base::net
