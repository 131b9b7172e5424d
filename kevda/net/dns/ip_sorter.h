// The ranked address list of one host: the only DNS cache of kevda. DNS
// answers are merged into it, connection outcomes reorder or shorten it, and
// while the host has fail-over addresses those replace whatever DNS says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "kevda/net/dns/ip_item.h"

namespace kevda::net {

class IPSorter {
 public:
  // Draws the numbers that shuffle addresses of equal standing.
  using RandomSource = std::function<uint64_t()>;
  // The anycast addresses of a host, which always rank last.
  using AnycastSource =
      std::function<std::vector<std::string>(const std::string& host)>;

  // An empty `random` draws from an engine of the sorter's own, seeded from
  // the system's cryptographic generator; an empty `anycast` reads the
  // static domains' anycast table.
  explicit IPSorter(std::string host,
                    RandomSource random = {},
                    AnycastSource anycast = {});
  IPSorter(const IPSorter&) = delete;
  IPSorter& operator=(const IPSorter&) = delete;

  const std::string& host() const { return host_; }

  // DNS addresses a host's list holds at most (its anycast and fail-over
  // addresses apart): a merge and every attempt walk the list, and no host
  // needs more.
  static constexpr size_t kMaxDnsAddresses = 64;

  // Merges a DNS answer and re-ranks: HTTP DNS before the system resolver
  // within each family, IPv6 first, anycast last. New addresses beyond
  // kMaxDnsAddresses are dropped. Ignored while the host has fail-over
  // addresses.
  void AddAddress(const std::vector<IPItem>& items);
  // The first address; when the list is empty, the host's fail-over
  // addresses fill it. An empty item when there is nothing at all.
  IPItem GetBest();
  std::vector<IPItem> GetIpList();

  // The outcome of a connection attempt to `address`.
  void Update(const std::string& address, bool success);
  // Drops the address until a DNS answer or the fail-over list brings it
  // back; there is deliberately no failure counter.
  void MarkIpFailed(const std::string& address);
  // Moves the address to the front, keeping the order of the rest.
  void MarkIpSuccess(const std::string& address);

 private:
  void Resort();
  size_t Draw(size_t count);

  const std::string host_;
  const RandomSource random_;
  const AnycastSource anycast_;
  // Held for every public operation, and taken before the fail-over
  // manager's lock, never after it.
  std::recursive_mutex mutex_;
  std::list<IPItem> list_;
};

}  // namespace kevda::net
