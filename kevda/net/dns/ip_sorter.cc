#include "kevda/net/dns/ip_sorter.h"

#include <iterator>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/log/log_writer.h"
#include "kevda/net/fail_over/fail_over_ip_manager.h"
#include "kevda/util/domain/static_domains.h"
#include "util/crypto/crypto.h"
#include "util/networkinfo/network_info.h"

namespace kevda::net {
namespace {

using Group = std::list<IPItem>;

// The shuffle spreads load and guards no secret, so the system's generator
// only seeds it: a draw from it costs about as much as ranking a whole list.
IPSorter::RandomSource SeededFromSystem() {
  std::mt19937_64 engine(
      (static_cast<uint64_t>(util::crypto::RandomNumber()) << 32) |
      util::crypto::RandomNumber());
  return [engine]() mutable { return engine(); };
}

// Items that come from a DNS answer (and that Resort keeps).
bool IsDnsItem(const IPItem& item) {
  return item.source_type == kIPSourceLocal ||
         item.source_type == kIPSourceHttp;
}

// The anycast table, not the base library's static DNS table: a new anycast
// configuration drops a host from the first and leaves its old list in the
// second.
std::vector<std::string> AnycastAddresses(const std::string& host) {
  return utils::domain::GetAnycastIpList(host);
}

}  // namespace

std::string IPSourceTypeToStr(int type) {
  switch (type) {
    case kIPSourceNone:
      return "none";
    case kIPSourceLocal:
      return "local";
    case kIPSourceHttp:
      return "http";
    case kIPSourceDynamic:
      return "dynamic";
    case kIPSourceStatic:
      return "static";
  }
  KLOG(1) << "invalid ip source type: " << type;
  return "none";
}

IPSorter::IPSorter(std::string host, RandomSource random, AnycastSource anycast)
    : host_(std::move(host)),
      random_(random ? std::move(random) : SeededFromSystem()),
      anycast_(anycast ? std::move(anycast)
                       : AnycastSource(&AnycastAddresses)) {}

void IPSorter::AddAddress(const std::vector<IPItem>& items) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!fail_over::FailOverIpManager::GetInstance()
           ->GetFailOverIp(host_)
           .empty()) {
    KLOG(4) << "fail over ip list is not empty, host: " << host_;
    return;
  }
  // The DNS items by address, so that a merge costs one look-up per new
  // item instead of a walk of the list; anycast and fail-over items are
  // rebuilt or dropped by Resort and neither match nor count here.
  std::unordered_map<std::string, IPItem*> known;
  for (IPItem& item : list_) {
    if (IsDnsItem(item))
      known.emplace(item.address, &item);
  }
  size_t dropped = 0;
  for (const IPItem& item : items) {
    auto it = known.find(item.address);
    if (it != known.end()) {
      if (item.source_type == kIPSourceHttp)
        it->second->source_type = kIPSourceHttp;
      continue;
    }
    if (!IsDnsItem(item))
      continue;  // Resort would drop it
    if (known.size() >= kMaxDnsAddresses) {
      ++dropped;
      continue;
    }
    list_.push_back(item);
    known.emplace(item.address, &list_.back());
  }
  if (dropped > 0) {
    KLOG(4) << "ip list of " << host_ << " is full (" << kMaxDnsAddresses
            << " dns addresses), " << dropped << " dropped";
  }
  Resort();
}

IPItem IPSorter::GetBest() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (list_.empty()) {
    std::vector<IPItem> fail_over =
        fail_over::FailOverIpManager::GetInstance()->GetFailOverIp(host_);
    list_.assign(std::make_move_iterator(fail_over.begin()),
                 std::make_move_iterator(fail_over.end()));
  }
  return list_.empty() ? IPItem() : list_.front();
}

std::vector<IPItem> IPSorter::GetIpList() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return std::vector<IPItem>(list_.begin(), list_.end());
}

void IPSorter::Update(const std::string& address, bool success) {
  KLOG(6) << "mark ip :" << address << " success:" << (success ? "1" : "0")
          << ", host: " << host_;
  if (success)
    MarkIpSuccess(address);
  else
    MarkIpFailed(address);
}

void IPSorter::MarkIpFailed(const std::string& address) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (auto it = list_.begin(); it != list_.end(); ++it) {
    if (it->address == address) {
      list_.erase(it);
      KLOG(6) << "mark ip failed :" << address << ", host: " << host_;
      return;
    }
  }
}

void IPSorter::MarkIpSuccess(const std::string& address) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (auto it = list_.begin(); it != list_.end(); ++it) {
    if (it->address == address) {
      list_.splice(list_.begin(), list_, it);
      return;
    }
  }
}

size_t IPSorter::Draw(size_t count) {
  return static_cast<size_t>(random_() % count);
}

void IPSorter::Resort() {
  Group http6, http4, local6, local4;
  while (!list_.empty()) {
    auto it = list_.begin();
    Group* group = nullptr;
    const bool v6 = util::networkinfo::IsIPv6(it->address);
    if (it->source_type == kIPSourceHttp)
      group = v6 ? &http6 : &http4;
    else if (it->source_type == kIPSourceLocal)
      group = v6 ? &local6 : &local4;
    // Anycast and fail-over items of the last ranking go; the anycast ones
    // are made afresh below.
    if (group)
      group->splice(group->end(), list_, it);
    else
      list_.erase(it);
  }

  Group anycast;
  for (std::string& address : anycast_(host_))
    anycast.push_back(IPItem{std::move(address), kIPSourceStatic, host_});

  Group ranked;
  auto take_random = [&](Group& group) {
    auto it = std::next(group.begin(), static_cast<long>(Draw(group.size())));
    ranked.splice(ranked.end(), group, it);
  };
  auto interleave = [&](Group& v6, Group& v4, Group* tail) {
    bool v6_turn = true;
    while (!v6.empty() || !v4.empty()) {
      Group& side = v6_turn ? v6 : v4;
      if (!side.empty())
        take_random(side);
      v6_turn = !v6_turn;
    }
    while (tail && !tail->empty())
      take_random(*tail);
  };
  interleave(http6.empty() ? local6 : http6, http4.empty() ? local4 : http4,
             nullptr);
  interleave(local6, local4, &anycast);
  list_.swap(ranked);
}

}  // namespace kevda::net
