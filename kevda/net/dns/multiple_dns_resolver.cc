/*
 * Answers host lookups from a ranked per-host address list and turns to its resolvers when that
 * list is empty. On a miss each resolver gets a sub-request; answers are merged into the host's
 * IPSorter, and the caller receives the sorter's ranking instead of the raw answer. pending_,
 * guarded by mutex_, maps a caller's request to the source types still awaited, and whoever
 * removes the entry first (an answer, a cancel or the time-out) settles the request. MarkAddress
 * feeds connection outcomes back into the ranking.
 */
#include "kevda/net/dns/multiple_dns_resolver.h"

#include <cstdint>
#include <utility>

#include "base/log/log_writer.h"
#include "base/net/dns/dns_request.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/net/dns/ip_sort_manager.h"
#include "kevda/net/dns/ip_sorter.h"
#include "kevda/util/domain/static_domains.h"

namespace kevda::net {

namespace {

std::string RequestId(const base::net::DnsRequest* request) {
  return std::to_string(reinterpret_cast<uintptr_t>(request));
}

}  // namespace

base::net::DnsResult BuildRankedResult(IPSorter& sorter, const IPItem& best) {
  base::net::DnsResult result;
  const std::vector<IPItem> list = sorter.GetIpList();
  if (list.empty()) {
    result.addresses.push_back({best.address, 0, 0});
    return result;
  }
  for (const IPItem& item : list)
    result.addresses.push_back({item.address, 0, 0});
  result.preferred_address = best.address;
  return result;
}

// Stamps the answering resolver's source type on each address, because the sorter ranks by it. An
// empty answer gives an empty vector.
std::vector<IPItem> AddressToIPItem(const base::net::DnsResult& result,
                                    const std::string& host,
                                    int source_type) {
  std::vector<IPItem> items;
  if (result.addresses.empty()) {
    KLOG(3) << "address empty";
    return items;
  }
  items.reserve(result.addresses.size());
  for (const base::net::InetAddress& address : result.addresses)
    items.push_back({address.ip, source_type, host});
  return items;
}

MultipleDnsResolverImpl::MultipleDnsResolverImpl(Resolvers resolvers)
    : resolvers_(std::move(resolvers)) {}

MultipleDnsResolverImpl::~MultipleDnsResolverImpl() = default;

void MultipleDnsResolverImpl::DoLookup(
    std::shared_ptr<base::threading::Looper> looper,
    std::shared_ptr<base::net::DnsRequest> request) {
  const std::string& host = request->host();
  std::shared_ptr<IPSorter> sorter = IPSortManager::Instance()->GetSorter(host);
  // GetBest fills an empty list with the host's fail-over addresses, so such a host counts as a
  // hit and no resolver is asked.
  const IPItem best = sorter->GetBest();
  if (!best.empty()) {
    KLOG(6) << "multiple dns cache hit: " << host << ": " << best.address
            << ", dns_type = " << IPSourceTypeToStr(best.source_type) << " ["
            << request->tag() << "]";
    base::net::DnsResult result = BuildRankedResult(*sorter, best);
    NotifyResponse(std::move(looper), std::move(request), result);
    return;
  }
  KLOG(6) << "multiple dns cache miss: " << host << " [" << request->tag()
          << "]";
  LookUpByImpl(std::move(looper), std::move(request));
}

void MultipleDnsResolverImpl::LookUpByImpl(
    std::shared_ptr<base::threading::Looper> looper,
    std::shared_ptr<base::net::DnsRequest> request) {
  const std::string host = request->host();
  const std::string tag = request->tag();
  // Held weakly so that an outstanding sub-request does not keep this resolver alive; an answer
  // arriving after its destruction is discarded.
  std::weak_ptr<base::net::DnsResolver> weak = weak_from_this();
  // Every type is pending before any resolver starts, so that an answer can
  // never find the set empty while others are still to be asked.
  {
    // Released before the resolvers start, because an answer delivered from inside DoLookup takes
    // this lock again in HandleResponse.
    std::lock_guard lock(mutex_);
    for (const auto& [type, resolver] : resolvers_)
      pending_[request].insert(type);
  }
  for (const auto& [type, resolver] : resolvers_) {
    KLOG(6) << "multiple dns resolver request:" << RequestId(request.get())
            << "(" << IPSourceTypeToStr(type) << ")"
            << ",host = " << host << ", tag = "
            << " [" << tag << "]";
    const int source_type = type;
    // The sub-request is made on behalf of the caller: once the caller is
    // done, the system resolver may drop it (DnsRequest::IsAbandoned).
    auto sub = MakeSubRequest(
        *request, looper, request->use_cache(), false,
        [weak, request, host, tag, source_type,
         looper](base::net::DnsResult& result) {
          KLOG(6) << "multiple dns response, host = " << host << ", tag = "
                  << " [" << tag << "]"
                  << " request:" << RequestId(request.get());
          auto self =
              std::static_pointer_cast<MultipleDnsResolverImpl>(weak.lock());
          if (!self)
            return;
          // Only logged: HandleResponse must still strike the type off the pending set, and
          // AddAddress adds no new item of this type.
          if (source_type == kIPSourceNone) {
            KLOG(1) << "dns_type is illegal! host:" << host << ", tag:" << tag;
          }
          self->HandleResponse(result, request, host, source_type, looper);
        });
    resolver->DoLookup(looper, std::move(sub));
  }
}

void MultipleDnsResolverImpl::HandleResponse(
    base::net::DnsResult& result,
    const std::shared_ptr<base::net::DnsRequest>& request,
    const std::string& host,
    int source_type,
    const std::shared_ptr<base::threading::Looper>& looper) {
  std::shared_ptr<IPSorter> sorter = IPSortManager::Instance()->GetSorter(host);
  const std::string type_text = IPSourceTypeToStr(source_type);
  if (result.addresses.empty()) {
    KLOG(6) << "dns subrequest(" << type_text << ") failed, host: " << host
            << " error: " << result.error_code
            << ", detail error: " << result.detail_error_code;
  } else {
    KLOG(6) << "dns subrequest(" << type_text << ") success, host: " << host;
    // Merged before the pending check, so an answer that comes after the caller was served,
    // cancelled or timed out still feeds later lookups.
    sorter->AddAddress(AddressToIPItem(result, host, source_type));
  }

  bool others_pending = false;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(request);
    if (it == pending_.end() || it->second.empty()) {
      KLOG(6) << "already returned dns result before\xEF\xBC\x8C host: "
              << host;
      return;
    }
    it->second.erase(source_type);
    others_pending = !it->second.empty();
  }

  const IPItem best = sorter->GetBest();
  // One usable address is enough to answer without waiting for the other types.
  if (!best.empty()) {
    result = BuildRankedResult(*sorter, best);
  } else if (others_pending) {
    KLOG(6) << "still have pending DNS request, do not notify this time, "
               "host: "
            << host;
    return;
  } else {
    // The host's anycast list as the static domains hold it now; the base
    // library's static table may still hold a list a new configuration
    // dropped.
    const std::vector<std::string> anycast =
        utils::domain::GetAnycastIpList(host);
    // Reached when no type is awaited and the sorter is still empty. With local and HTTP pending,
    // a failed local answer leaves HTTP in the set and returns above; a failed HTTP answer then
    // empties the set and comes here. The backup address is not stored in the sorter.
    if (!anycast.empty()) {
      result.addresses.clear();
      result.addresses.push_back({anycast.front(), 0, 0});
      result.preferred_address = anycast.front();
      KLOG(6) << "return backup ip : " << anycast.front()
              << ", host = " << host;
    } else {
      // The result stays as the last resolver left it, and the caller is still notified of the
      // failure.
      KLOG(3) << "backup ip is empty, no ip returned, host = " << host;
    }
  }
  // A cancel or the time-out may have ended the caller meanwhile.
  if (!DropPending(request))
    return;
  NotifyResponse(looper, request, result);
}

// Decides who may notify. If two answers both find a best address, both get here, but the erase
// counts 1 for the first and 0 for the second, so the caller hears once.
bool MultipleDnsResolverImpl::DropPending(
    const std::shared_ptr<base::net::DnsRequest>& request) {
  std::lock_guard lock(mutex_);
  return pending_.erase(request) > 0;
}

void MultipleDnsResolverImpl::MarkAddress(const std::string& host,
                                          const std::string& address,
                                          bool success) {
  if (address.empty()) {
    KLOG(1) << "invalid ip: " << address;
    return;
  }
  KLOG(6) << "begin mark address: " << address << ", host: " << host;
  // A success moves the address to the front for the next lookup; a failure removes it, and an
  // emptied list sends the next lookup to the resolvers unless fail-over addresses fill it.
  IPSortManager::Instance()->GetSorter(host)->Update(address, success);
}

void MultipleDnsResolverImpl::Cancel(
    std::shared_ptr<base::net::DnsRequest> request) {
  if (!request)
    return;
  // Goes first, so that an answer arriving while the resolvers are being cancelled finds no entry
  // and is not delivered.
  DropPending(request);
  for (const auto& [type, resolver] : resolvers_)
    resolver->Cancel(request);
  request->Cancel();
}

void MultipleDnsResolverImpl::OnTimeOut(
    std::shared_ptr<base::net::DnsRequest> request) {
  DropPending(request);
  DnsResolver::OnTimeOut(std::move(request));
}

void MultipleDnsResolverImpl::Uninit() {
  for (const auto& [type, resolver] : resolvers_)
    resolver->Uninit();
}

void RegisterMultipleDnsResolver() {
  MutableRuntimeHooks().create_multiple_dns_resolver =
      &utils::dns::CreateMultipleDnsResolver;
}

}  // namespace kevda::net

namespace kevda::utils::dns {

std::shared_ptr<base::net::DnsResolver> CreateMultipleDnsResolver(
    std::map<int32_t, std::shared_ptr<base::net::DnsResolver>> resolvers) {
  net::IPSortManager::Instance()->Preload();
  net::MultipleDnsResolverImpl::Resolvers own;
  for (auto& [type, resolver] : resolvers) {
    // Null resolvers are left out: the lookup loop calls each entry unchecked, and a type without
    // a resolver would stay pending.
    if (resolver)
      own.emplace(type, std::move(resolver));
  }
  // Shared ownership is required, since weak_from_this would otherwise yield an empty pointer and
  // each answer would be discarded.
  return std::make_shared<net::MultipleDnsResolverImpl>(std::move(own));
}

void EnableMultiDns(bool /*enable*/) {}

}  // namespace kevda::utils::dns
