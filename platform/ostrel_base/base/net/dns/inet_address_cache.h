// The process's cache of DNS answers, by host name (matched without regard
// to case). An answer lives for the smallest lifetime among its addresses, or
// kDefaultLifetimeMs when they carry none. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/net/dns/dns_result.h"

namespace base::net {

class InetAddressCache {
 public:
  static constexpr uint64_t kDefaultLifetimeMs = 60000;
  static constexpr size_t kMaxHosts = 512;

  // Process-wide; never destroyed.
  static InetAddressCache* GetInstance();

  InetAddressCache() = default;
  InetAddressCache(const InetAddressCache&) = delete;
  InetAddressCache& operator=(const InetAddressCache&) = delete;

  // Keeps the addresses of `result` for `host`, replacing what was kept. An
  // answer without addresses is not kept. When the cache is full, the answer
  // closest to its end makes room.
  void Put(const std::string& host, const DnsResult& result);

  // The live answer for `host`: true with its addresses in `*result`, and in
  // `*age_ratio` (optional) the share of its lifetime that has passed.
  bool Get(const std::string& host,
           DnsResult* result,
           double* age_ratio = nullptr);

  // A failed address leaves the host's answer (the answer goes when none is
  // left); a successful one moves to the front.
  void MarkAddress(const std::string& host,
                   const std::string& address,
                   bool success);

  void Remove(const std::string& host);
  // Forgets every answer (e.g. when the network changed).
  void Clear();
  size_t size() const;

 private:
  struct Entry {
    DnsResult result;
    int64_t stored_ms = 0;
    uint64_t lifetime_ms = 0;
  };

  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

namespace internal {
// Replaces the monotonic clock (ms) that the cache and the cached resolver
// read; null restores it. For tests.
void SetDnsClockForTesting(int64_t (*now_ms)());
int64_t DnsNowMs();
}  // namespace internal

}  // namespace base::net
