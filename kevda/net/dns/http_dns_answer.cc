/*
 * Builds the encrypted query URL for an HTTP DNS server and turns the encrypted reply into
 * addresses plus an outcome code pair. Both directions use the same DES key, and an empty key
 * stops both: the builder returns nothing, the parser reports an error. The parser peels the text
 * from the outside in, first "|", then "-", "," and ";", so a separator too many leaves a piece
 * that fails the IP check instead of being half read.
 */
#include "kevda/net/dns/http_dns_answer.h"

#include <cstdint>
#include <vector>

#include "base/log/log_writer.h"
#include "base/net/dns/dns_resolver.h"
#include "kevda/framework/runtime/log_mask.h"
#include "kevda/util/string_to_uint64.h"
#include "util/crypto/cipher.h"
#include "util/stringhelp/string_help.h"

namespace kevda::net {

namespace {

void SetOutcome(HttpDnsResult* result, int error, int detail) {
  result->error_code = error;
  result->detail_error_code = detail;
}

}  // namespace

std::optional<std::string> BuildHttpDnsQueryUrl(const std::string& server,
                                                const std::string& host,
                                                const std::string& client_ip,
                                                int ip_stack,
                                                const std::string& account_id,
                                                const std::string& des_key) {
  std::string url = "http://" + server + "/d?ttl=1&clientip=1";
  if (ip_stack == 2)
    url += "&type=aaaa";
  else if (ip_stack == 3)
    url += "&type=addrs";
  // Folds ASCII letters by hand, so the locale has no say and other bytes pass unchanged.
  std::string lower = host;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  std::string cipher;
  if (des_key.empty() ||
      !util::crypto::DesPkscs5Encrypt(lower, des_key, &cipher)) {
    KLOG(1) << "encrypt host fail!";
    return std::nullopt;
  }
  // The cipher text is hex: it stands in a query without escaping.
  url += "&dn=" + cipher + "&id=" + account_id;
  // Unlike the host, the client address is optional: if it cannot be encrypted, the query still
  // goes out, without "ip".
  if (!client_ip.empty()) {
    std::string ip_cipher;
    if (util::crypto::DesPkscs5Encrypt(client_ip, des_key, &ip_cipher)) {
      url += "&ip=" + ip_cipher;
    } else {
      KLOG(1) << "ip encrypt fail!";
    }
  }
  return url;
}

void ParseHttpDnsAnswer(const std::string& body,
                        const std::string& des_key,
                        int port,
                        const std::string& host,
                        HttpDnsResult* result) {
  result->addresses.clear();
  if (body.empty()) {
    KLOG(1) << "Ip not found!!";
    SetOutcome(result, kHttpDnsStatusError, kHttpDnsEmptyBody);
    return;
  }
  std::string text;
  if (des_key.empty() ||
      !util::crypto::DesPkscs5Decrypt(body, des_key, &text)) {
    KLOG(1) << "Decrypted fail result = " << body << ", host = " << host;
    SetOutcome(result, kHttpDnsAnswerError, kHttpDnsDecryptFailed);
    return;
  }
  std::string address_part = text;
  const std::vector<std::string> halves = util::stringhelp::Split(text, "|");
  if (halves.size() == 2) {
    address_part = halves[0];
    result->client_ip = halves[1];
    // After "|" stands the user's public address: the line keeps its shape
    // for reading the log, not the address.
    KLOG(6) << "Decrypted_result = " << address_part << "|"
            << MaskIdentifyingValue(halves[1]) << ", host = " << host;
  } else {
    KLOG(6) << "Decrypted_result = " << text << ", host = " << host;
  }
  const std::vector<std::string> groups =
      util::stringhelp::Split(address_part, "-");
  size_t dropped = 0;
  // For "A,300-B,120" B comes first, with 120000 ms. The order also decides who gets the limited
  // places.
  for (auto group = groups.rbegin(); group != groups.rend(); ++group) {
    std::string list = *group;
    uint64_t ttl_s = 0;
    const std::vector<std::string> pieces =
        util::stringhelp::Split(*group, ",");
    if (pieces.size() == 2) {
      list = pieces[0];
      ttl_s = StringToUInt64(pieces[1]);
    }
    // Seconds beyond this would overflow in milliseconds.
    constexpr uint64_t kMaxTtlSeconds = UINT64_MAX / 1000;
    // The cap is 18446744073709551 s, and times 1000 that still fits in 64 bits.
    if (ttl_s > kMaxTtlSeconds)
      ttl_s = kMaxTtlSeconds;
    for (const std::string& ip : util::stringhelp::Split(list, ";")) {
      if (base::net::DnsResolver::CheckIp(ip, port) != 0)
        continue;
      // Tested after the IP check, so unreadable pieces neither use up places nor count as
      // dropped. The loop runs on past the limit to get the count for the log line.
      if (result->addresses.size() >= kMaxHttpDnsAnswerAddresses) {
        ++dropped;
        continue;
      }
      base::net::InetAddress address;
      address.ip = ip;
      address.flag = 1;
      address.lifetime_ms = ttl_s * 1000;
      result->addresses.push_back(std::move(address));
    }
  }
  if (dropped > 0) {
    KLOG(4) << "http dns answer holds more than " << kMaxHttpDnsAnswerAddresses
            << " addresses, " << dropped << " dropped, host = " << host;
  }
  // An answer that gave a client address but no usable server address is still an error.
  if (result->addresses.empty())
    SetOutcome(result, kHttpDnsAnswerError, kHttpDnsNoAddress);
  else
    SetOutcome(result, 0, 0);
}

}  // namespace kevda::net
