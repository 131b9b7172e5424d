/*
 * Keeps the addresses of looked-up hosts for a limited time, in one table for the process. Put
 * stamps an answer with the current time and a single lifetime, Get serves it until that lifetime
 * has passed, and MarkAddress reorders or shrinks it as connections succeed or fail. Hosts are
 * keyed by their lower-case form, and one mutex guards the table. An expired entry goes when Get
 * meets it or when a full table needs room; until then size() can still count it.
 */
#include "base/net/dns/inet_address_cache.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "util/convert/convert.h"
#include "util/time/time_util.h"

namespace base::net {

namespace internal {

namespace {
// Atomic, so the clock can be swapped while another thread reads it.
std::atomic<int64_t (*)()> g_clock{&util::time::GetTickTimestampMsec};
}  // namespace

void DnsClock::Set(int64_t (*now_ms)()) {
  g_clock = now_ms ? now_ms : &util::time::GetTickTimestampMsec;
}

int64_t DnsClock::NowMs() {
  return g_clock.load()();
}

}  // namespace internal

InetAddressCache* InetAddressCache::GetInstance() {
  // Never deleted, so it stays usable while static objects are destroyed at exit.
  static auto* cache = new InetAddressCache;
  return cache;
}

void InetAddressCache::Put(const std::string& host, const DnsResult& result) {
  if (host.empty() || result.addresses.empty())
    return;
  Entry entry;
  // Error codes and cost are not copied, so a hit reports kDnsOk and a cost of 0.
  entry.result.addresses = result.addresses;
  entry.result.preferred_address = result.preferred_address;
  entry.stored_ms = internal::DnsNowMs();
  // The shortest known lifetime rules the whole entry: 60000, 0 and 30000 give 30000, as 0 means
  // that the source gave none.
  uint64_t lifetime = std::numeric_limits<uint64_t>::max();
  for (const InetAddress& address : result.addresses) {
    if (address.lifetime_ms > 0)
      lifetime = std::min(lifetime, address.lifetime_ms);
  }
  entry.lifetime_ms = lifetime == std::numeric_limits<uint64_t>::max()
                          ? kDefaultLifetimeMs
                          : lifetime;
  std::string key = util::convert::ToLower(host);
  std::lock_guard<std::mutex> lock(mutex_);
  // Replacing a host already in the table does not make it grow, so nothing is evicted for it.
  if (entries_.size() >= kMaxHosts && entries_.count(key) == 0) {
    auto first_to_end = std::min_element(
        entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
          return a.second.stored_ms +
                     static_cast<int64_t>(a.second.lifetime_ms) <
                 b.second.stored_ms +
                     static_cast<int64_t>(b.second.lifetime_ms);
        });
    entries_.erase(first_to_end);
  }
  entries_[key] = std::move(entry);
}

bool InetAddressCache::Get(const std::string& host,
                           DnsResult* result,
                           double* age_ratio) {
  std::string key = util::convert::ToLower(host);
  int64_t now = internal::DnsNowMs();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end())
    return false;
  const Entry& entry = it->second;
  // A clock that went backwards gives an age of 0 instead of a huge unsigned value.
  int64_t age = std::max<int64_t>(0, now - entry.stored_ms);
  if (static_cast<uint64_t>(age) >= entry.lifetime_ms) {
    entries_.erase(it);
    return false;
  }
  if (result)
    *result = entry.result;
  // An age of 45000 in a lifetime of 60000 gives 0.75. The divisor is not 0, because the check
  // above drops an entry with no lifetime.
  if (age_ratio)
    *age_ratio =
        static_cast<double>(age) / static_cast<double>(entry.lifetime_ms);
  return true;
}

void InetAddressCache::MarkAddress(const std::string& host,
                                   const std::string& address,
                                   bool success) {
  std::string key = util::convert::ToLower(host);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end())
    return;
  auto& addresses = it->second.result.addresses;
  auto found =
      std::find_if(addresses.begin(), addresses.end(),
                   [&](const InetAddress& a) { return a.ip == address; });
  if (found == addresses.end())
    return;
  if (success) {
    // Moves the address to the front and keeps the order of the rest: A, B, C with C marked
    // becomes C, A, B.
    std::rotate(addresses.begin(), found, found + 1);
    return;
  }
  addresses.erase(found);
  if (it->second.result.preferred_address == address)
    it->second.result.preferred_address.clear();
  // An entry left without addresses would otherwise be served as an empty hit.
  if (addresses.empty())
    entries_.erase(it);
}

void InetAddressCache::Remove(const std::string& host) {
  std::string key = util::convert::ToLower(host);
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(key);
}

void InetAddressCache::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

size_t InetAddressCache::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace base::net
