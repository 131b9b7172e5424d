// CreateCachedDnsResolver: the address cache in front of another resolver.
#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "base/log/log_writer.h"
#include "base/net/dns/dns_resolver.h"
#include "base/net/dns/inet_address_cache.h"
#include "util/convert/convert.h"

namespace base::net {

namespace {

// A refresh that runs without a caller still ends.
constexpr uint64_t kRefreshTimeoutMs = 10000;

class CachedDnsResolver final : public DnsResolver {
 public:
  CachedDnsResolver(std::shared_ptr<DnsResolver> inner, float refresh_ratio)
      : inner_(std::move(inner)),
        refresh_ratio_(refresh_ratio > 0.0f && refresh_ratio <= 1.0f
                           ? refresh_ratio
                           : 1.0f) {}

  void DoLookup(std::shared_ptr<threading::Looper> looper,
                std::shared_ptr<DnsRequest> request) override {
    if (!request)
      return;
    InetAddressCache* cache = InetAddressCache::GetInstance();
    DnsResult cached;
    double age_ratio = 0;
    if (request->use_cache() &&
        cache->Get(request->host(), &cached, &age_ratio)) {
      if (age_ratio >= refresh_ratio_)
        Refresh(*request, looper);
      NotifyResponse(std::move(looper), std::move(request), cached);
      return;
    }
    if (!inner_) {
      DnsResult failure;
      failure.error_code = kDnsErrorNotFound;
      NotifyResponse(std::move(looper), std::move(request), failure);
      return;
    }
    std::weak_ptr<CachedDnsResolver> weak_self = WeakSelf();
    // The inner resolvers neither read nor write the cache: this layer does.
    auto sub = MakeSubRequest(
        *request, looper, false, false,
        [weak_self, looper, request](DnsResult& answer) {
          auto self = weak_self.lock();
          if (!self)
            return;
          if (!answer.addresses.empty() && request->update_cache())
            InetAddressCache::GetInstance()->Put(request->host(), answer);
          self->NotifyResponse(looper, request, answer);
        });
    inner_->Lookup(std::move(sub));
  }

  void MarkAddress(const std::string& host,
                   const std::string& address,
                   bool success) override {
    InetAddressCache::GetInstance()->MarkAddress(host, address, success);
    if (inner_)
      inner_->MarkAddress(host, address, success);
  }

  void Uninit() override {
    if (inner_)
      inner_->Uninit();
  }

 private:
  std::weak_ptr<CachedDnsResolver> WeakSelf() {
    return std::static_pointer_cast<CachedDnsResolver>(weak_from_this().lock());
  }

  // Renews an ageing answer from the inner resolver, once per host at a time.
  void Refresh(const DnsRequest& request,
               std::shared_ptr<threading::Looper> looper) {
    if (!inner_ || !looper)
      return;
    std::string key = util::convert::ToLower(request.host());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!refreshing_.insert(key).second)
        return;
    }
    KLOG(7) << "dns cache refresh, host = " << request.host();
    std::weak_ptr<CachedDnsResolver> weak_self = WeakSelf();
    auto sub = CreateDnsRequest(
        request.host(), request.port(),
        request.timeout_ms() > 0 ? request.timeout_ms() : kRefreshTimeoutMs,
        std::move(looper), request.tag(), false, false, false);
    sub->SetCallback(
        [weak_self, key, host = request.host()](DnsResult& answer) {
          auto self = weak_self.lock();
          if (!self)
            return;
          if (!answer.addresses.empty())
            InetAddressCache::GetInstance()->Put(host, answer);
          std::lock_guard<std::mutex> lock(self->mutex_);
          self->refreshing_.erase(key);
        });
    if (!inner_->Lookup(std::move(sub))) {
      std::lock_guard<std::mutex> lock(mutex_);
      refreshing_.erase(key);
    }
  }

  std::shared_ptr<DnsResolver> inner_;
  const float refresh_ratio_;
  std::mutex mutex_;
  std::set<std::string> refreshing_;
};

}  // namespace

std::shared_ptr<DnsResolver> CreateCachedDnsResolver(
    std::shared_ptr<DnsResolver> inner,
    float refresh_ratio) {
  return std::make_shared<CachedDnsResolver>(std::move(inner), refresh_ratio);
}

}  // namespace base::net
