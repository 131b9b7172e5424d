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
// The monotonic clock (ms) that the cache and the cached resolver read.
// Only the tests' peer (dns_clock_for_test.h) puts another in its place.
class DnsClock {
 public:
  static int64_t NowMs();

 private:
  friend class DnsClockTestPeer;
  // Null restores the monotonic clock.
  static void Set(int64_t (*now_ms)());
};
inline int64_t DnsNowMs() {
  return DnsClock::NowMs();
}
}  // namespace internal

}  // namespace base::net
