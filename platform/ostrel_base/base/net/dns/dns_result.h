// The answer of a host-name lookup, as every resolver delivers it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace base::net {

// Codes of DnsResult::error_code raised by the base library's resolvers; 0 is
// success. Resolvers of other layers bring codes of their own.
enum DnsErrorCode : int {
  kDnsOk = 0,
  kDnsErrorInvalidHost = -301,  // empty or malformed host name
  kDnsErrorNotFound = -302,     // the name has no address
  kDnsErrorFailed = -303,       // the system resolver failed; detail: EAI_*
  kDnsErrorTimeout = -304,      // no answer within the request's time-out
  kDnsErrorShutdown = -305,     // the resolver stopped its outstanding work
};

// One address of an answer.
struct InetAddress {
  std::string ip;  // numeric IPv4 or IPv6 text, no port, no brackets
  // A mark of the resolver that produced the address (1 for addresses from
  // the HTTP DNS service); the base library does not read it.
  uint8_t flag = 0;
  // How long the address may be kept, in ms; 0 when the source gave none.
  uint64_t lifetime_ms = 0;
};

struct DnsResult {
  std::vector<InetAddress> addresses;  // best first
  int error_code = kDnsOk;
  int detail_error_code = 0;
  // The address the resolver recommends; empty when it has no preference.
  std::string preferred_address;
  // Time the system resolver spent on the answer, in ms; 0 when unknown.
  uint64_t cost_ms = 0;
};

}  // namespace base::net
