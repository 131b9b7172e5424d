// One ranked address of a host, as the DNS ranking and the fail-over
// addresses share it.
#pragma once

#include <string>

namespace kevda::net {

// Where an address came from. Plain ints rather than an enum class: the
// values travel through reports and tables as numbers.
using IPSourceType = int;
inline constexpr IPSourceType kIPSourceNone = 0;     // an empty item
inline constexpr IPSourceType kIPSourceLocal = 1;    // the system resolver
inline constexpr IPSourceType kIPSourceHttp = 2;     // HTTP DNS
inline constexpr IPSourceType kIPSourceDynamic = 3;  // reserved
inline constexpr IPSourceType kIPSourceStatic = 4;   // anycast and fail-over

// "none", "local", "http", "dynamic" or "static"; any other value is "none"
// and is logged as an error.
std::string IPSourceTypeToStr(int type);

struct IPItem {
  std::string address;  // an IPv4 or IPv6 literal, no port
  IPSourceType source_type = kIPSourceNone;
  std::string host;  // the host the address belongs to

  bool empty() const { return address.empty(); }
  bool operator==(const IPItem&) const = default;
};

}  // namespace kevda::net
