// The process's host-name resolver once start-up installs it as the base
// library's global one: a lookup is answered at once from the host's ranking
// (IPSorter) when it holds an address; otherwise every underlying resolver is
// asked at the same time, each answer (late ones too) is merged into the
// ranking, and the caller gets the ranked list as soon as one answer has left
// the ranking with an address. When every resolver failed the host's first
// anycast address is the answer, or the last failure when it has none.
//
// The key of an underlying resolver is its start order and the source type
// its addresses carry in the ranking (kIPSourceLocal, kIPSourceHttp).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/net/dns/dns_resolver.h"
#include "kevda/net/dns/ip_item.h"

namespace kevda::net {

class IPSorter;

class MultipleDnsResolver : public base::net::DnsResolver {};

class MultipleDnsResolverImpl : public MultipleDnsResolver {
 public:
  using Resolvers = std::map<int, std::shared_ptr<base::net::DnsResolver>>;

  explicit MultipleDnsResolverImpl(Resolvers resolvers);
  ~MultipleDnsResolverImpl() override;

  void DoLookup(std::shared_ptr<base::threading::Looper> looper,
                std::shared_ptr<base::net::DnsRequest> request) override;
  // Reorders (success) or shortens (failure) the host's ranking.
  void MarkAddress(const std::string& host,
                   const std::string& address,
                   bool success) override;
  // The caller is no longer waited for; the underlying resolvers hear of it,
  // and answers still on their way only improve the ranking.
  void Cancel(std::shared_ptr<base::net::DnsRequest> request) override;
  // Passed on to the underlying resolvers: at shut-down the system
  // resolver's threads stop with the runtime (their dropped answers never
  // reach the ranking).
  void Uninit() override;

 protected:
  void OnTimeOut(std::shared_ptr<base::net::DnsRequest> request) override;

 private:
  friend class MultipleDnsResolverTestPeer;
  void LookUpByImpl(std::shared_ptr<base::threading::Looper> looper,
                    std::shared_ptr<base::net::DnsRequest> request);
  void HandleResponse(base::net::DnsResult& result,
                      const std::shared_ptr<base::net::DnsRequest>& request,
                      const std::string& host,
                      int source_type,
                      const std::shared_ptr<base::threading::Looper>& looper);
  // Forgets a caller; true when it was still waiting for its race.
  bool DropPending(const std::shared_ptr<base::net::DnsRequest>& request);

  const Resolvers resolvers_;
  std::recursive_mutex mutex_;  // guards pending_
  // Per caller still racing: the source types that have not answered.
  std::map<std::shared_ptr<base::net::DnsRequest>, std::set<int>> pending_;
};

// The answer built from a host's ranking: every ranked address, best first,
// with the best one as the preferred address; `best` alone when the list has
// been emptied since it was taken.
base::net::DnsResult BuildRankedResult(IPSorter& sorter, const IPItem& best);

// One ranking item per address of `result`, all of `source_type`.
std::vector<IPItem> AddressToIPItem(const base::net::DnsResult& result,
                                    const std::string& host,
                                    int source_type);

// Fills the runtime's slot that combines the start-up's resolvers.
void RegisterMultipleDnsResolver();

}  // namespace kevda::net

namespace kevda::utils::dns {
// Starts the preload of the IP sort manager and returns the racing resolver
// over `resolvers`.
std::shared_ptr<base::net::DnsResolver> CreateMultipleDnsResolver(
    std::map<int32_t, std::shared_ptr<base::net::DnsResolver>> resolvers);

// Kept for callers that still switch the race on or off: lookups race
// system and HTTP DNS whatever the flag says.
void EnableMultiDns(bool enable);
}  // namespace kevda::utils::dns
