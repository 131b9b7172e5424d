// A lookup answered from the host's ranking by the racing resolver, from the
// call to the answer on the caller's looper, beside the base library's cached
// resolver answering from its address cache in the same way.
#include <future>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "base/net/dns/dns_request.h"
#include "base/net/dns/dns_resolver.h"
#include "base/threading/looper.h"
#include "kevda/net/dns/ip_sort_manager.h"
#include "kevda/net/dns/multiple_dns_resolver.h"

namespace {

// Answers every lookup with four addresses at once (never asked on a hit).
class InstantResolver : public base::net::DnsResolver {
 public:
  void DoLookup(std::shared_ptr<base::threading::Looper> looper,
                std::shared_ptr<base::net::DnsRequest> request) override {
    base::net::DnsResult result;
    for (const char* ip :
         {"192.0.2.1", "192.0.2.2", "2001:db8::1", "2001:db8::2"})
      result.addresses.push_back({ip, 0, 600000});
    NotifyResponse(std::move(looper), std::move(request), result);
  }
};

size_t LookUp(base::net::DnsResolver& resolver,
              const std::shared_ptr<base::threading::Looper>& looper,
              const std::string& host) {
  auto request = base::net::CreateDnsRequest(host, 443, 0, looper, "bench",
                                             true, true, false);
  std::promise<size_t> answered;
  std::future<size_t> count = answered.get_future();
  request->SetCallback([&answered](base::net::DnsResult& result) {
    answered.set_value(result.addresses.size());
  });
  resolver.Lookup(request);
  return count.get();
}

void BM_RacingResolverCacheHit(benchmark::State& state) {
  const std::string host = "ranked.bench.test";
  kevda::net::IPSortManager::Instance()->GetSorter(host)->AddAddress(
      {{"192.0.2.1", kevda::net::kIPSourceHttp, host},
       {"192.0.2.2", kevda::net::kIPSourceLocal, host},
       {"2001:db8::1", kevda::net::kIPSourceHttp, host},
       {"2001:db8::2", kevda::net::kIPSourceLocal, host}});
  auto resolver = std::make_shared<kevda::net::MultipleDnsResolverImpl>(
      kevda::net::MultipleDnsResolverImpl::Resolvers{
          {kevda::net::kIPSourceLocal, std::make_shared<InstantResolver>()}});
  auto looper = base::threading::LooperThread::Create("bench-dns-race");
  for (auto _ : state)
    benchmark::DoNotOptimize(LookUp(*resolver, looper, host));
}
BENCHMARK(BM_RacingResolverCacheHit)->UseRealTime();

void BM_CachedResolverHitPeer(benchmark::State& state) {
  const std::string host = "cached.bench.test";
  auto resolver = base::net::CreateCachedDnsResolver(
      std::make_shared<InstantResolver>(), 0.75f);
  auto looper = base::threading::LooperThread::Create("bench-dns-cache");
  LookUp(*resolver, looper, host);  // fills the cache
  for (auto _ : state)
    benchmark::DoNotOptimize(LookUp(*resolver, looper, host));
}
BENCHMARK(BM_CachedResolverHitPeer)->UseRealTime();

}  // namespace
