// The HTTP DNS query address and the reading of its answer.
//
// The queried host (and the client's own address, when known) travel
// DES-encrypted in the query string; the answer body is DES-encrypted text:
//
//   groups "-" ... "-" group ["|" client address]
//   group = address ";" ... ";" address ["," time to live in seconds]
//
// Groups are read last first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/net/dns/dns_result.h"

namespace kevda::net {

struct HttpDnsResult : base::net::DnsResult {
  // The client's own address as the service saw it; empty when not given.
  std::string client_ip;
};

// Outcome codes (error code, detail code) of an HTTP DNS query.
inline constexpr int kHttpDnsLocalError = -100;
inline constexpr int kHttpDnsAnswerError = -101;
inline constexpr int kHttpDnsClientError = -103;
inline constexpr int kHttpDnsStatusError = -119;
inline constexpr int kHttpDnsRedirected = -120;
inline constexpr int kHttpDnsEmptyBody = -1001;
inline constexpr int kHttpDnsEncryptFailed = -1002;
inline constexpr int kHttpDnsDecryptFailed = -1003;
inline constexpr int kHttpDnsStartFailed = -1004;
inline constexpr int kHttpDnsNoAddress = -1005;
inline constexpr int kHttpDnsHostChanged = -1006;

// A real answer is well under 1 KiB; a body beyond this is no answer, and
// reading it would only cost memory.
inline constexpr uint64_t kMaxHttpDnsBodyBytes = 16 * 1024;
// Addresses one answer may add to a host's ranking; the rest are dropped
// (one warning line), so that a forged or broken answer cannot make every
// merge and connection attempt walk thousands of them.
inline constexpr size_t kMaxHttpDnsAnswerAddresses = 32;

// "http://<server>/d?ttl=1&clientip=1[&type=aaaa|addrs]&dn=..&id=..[&ip=..]"
// for the local IP stack `ip_stack` (1 IPv4, 2 IPv6, 3 both), the host in
// lower case; nothing when there is no key or the host cannot be encrypted.
std::optional<std::string> BuildHttpDnsQueryUrl(const std::string& server,
                                                const std::string& host,
                                                const std::string& client_ip,
                                                int ip_stack,
                                                const std::string& account_id,
                                                const std::string& des_key);

// Decrypts and reads `body` into `result`: its addresses (flag 1, lifetime
// from the group's time to live), the client address, and the outcome
// (0, 0), (-119, -1001) empty, (-101, -1003) not decryptable or
// (-101, -1005) no address. Addresses are checked as IP literals with `port`;
// at most kMaxHttpDnsAnswerAddresses are kept, in answer order.
void ParseHttpDnsAnswer(const std::string& body,
                        const std::string& des_key,
                        int port,
                        const std::string& host,
                        HttpDnsResult* result);

}  // namespace kevda::net
