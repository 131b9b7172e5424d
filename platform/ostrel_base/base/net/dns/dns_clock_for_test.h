// Tests of the DNS cache and the cached resolver run them on a clock of
// their own.
#pragma once

#include <cstdint>

#include "base/net/dns/inet_address_cache.h"

namespace base::net::internal {

class DnsClockTestPeer {
 public:
  static void Set(int64_t (*now_ms)()) { DnsClock::Set(now_ms); }
};

// Replaces the monotonic clock (ms) that the cache and the cached resolver
// read; null restores it.
inline void SetDnsClockForTesting(int64_t (*now_ms)()) {
  DnsClockTestPeer::Set(now_ms);
}

}  // namespace base::net::internal
