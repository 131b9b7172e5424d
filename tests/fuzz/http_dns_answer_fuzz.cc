// An HTTP DNS answer as it arrives over plain HTTP: anyone on the path can
// write it. The first byte picks the port the addresses are checked with and
// whether the rest is the body as sent (mostly not decryptable) or the
// answer's text, which is then encrypted with the key as the service would.
//
// Contract: the outcome is (0, 0) exactly when an address was kept; at most
// kMaxHttpDnsAnswerAddresses are kept, each the whole of one ";" piece of
// the text, an IP literal as inet_pton reads it (no NUL, no zone), with flag
// 1 and a lifetime in whole seconds; the client address is what follows a
// single "|"; reading is deterministic; merged into a host's ranking the
// addresses never make it hold more than IPSorter::kMaxDnsAddresses DNS
// addresses.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "kevda/net/dns/http_dns_answer.h"
#include "kevda/net/dns/ip_item.h"
#include "kevda/net/dns/ip_sorter.h"
#include "util/crypto/cipher.h"

namespace {

constexpr char kKey[] = "fuzzK3y!";

bool IsWholeIpLiteral(const std::string& text) {
  if (text.empty() || text.find('\0') != std::string::npos)
    return false;
  in_addr v4;
  in6_addr v6;
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 ||
         inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

// Whether `piece` is one whole ";" piece of `text`.
bool IsPieceOf(const std::string& piece, const std::string& text) {
  const std::string separators = ";,-|";
  for (size_t at = text.find(piece); at != std::string::npos;
       at = text.find(piece, at + 1)) {
    const bool starts =
        at == 0 || separators.find(text[at - 1]) != std::string::npos;
    const size_t end = at + piece.size();
    const bool ends =
        end == text.size() || separators.find(text[end]) != std::string::npos;
    if (starts && ends)
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every answer is logged; with no log thread the lines would pile up.
  static const bool quiet = (base::log::SetLogLevel(-1), true);
  (void)quiet;
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  const int port = (mode & 0x0f) == 0x0f ? 70000 : 443;
  const bool raw = (mode & 0x10) != 0;
  const std::string input(in.Rest());

  std::string body = input;
  std::string text;
  if (!raw) {
    if (!util::crypto::DesPkscs5Encrypt(input, kKey, &body))
      return 0;
    text = input;
  } else if (!util::crypto::DesPkscs5Decrypt(body, kKey, &text)) {
    text.clear();
  }

  kevda::net::HttpDnsResult result;
  kevda::net::ParseHttpDnsAnswer(body, kKey, port, "fuzz.test", &result);

  kevda::net::HttpDnsResult again;
  kevda::net::ParseHttpDnsAnswer(body, kKey, port, "fuzz.test", &again);
  FUZZ_CHECK(again.addresses.size() == result.addresses.size() &&
                 again.error_code == result.error_code &&
                 again.detail_error_code == result.detail_error_code &&
                 again.client_ip == result.client_ip,
             "reading is deterministic");

  FUZZ_CHECK(result.addresses.size() <= kevda::net::kMaxHttpDnsAnswerAddresses,
             "an answer adds a bounded number of addresses");
  FUZZ_CHECK((result.error_code == 0) == !result.addresses.empty(),
             "success exactly when an address was kept");
  FUZZ_CHECK((result.error_code == 0) == (result.detail_error_code == 0),
             "both codes agree");
  if (port > 65535)
    FUZZ_CHECK(result.addresses.empty(), "a bad port accepts nothing");
  for (size_t i = 0; i < result.addresses.size(); ++i) {
    const auto& address = result.addresses[i];
    FUZZ_CHECK(IsWholeIpLiteral(address.ip), "every address is an IP literal");
    FUZZ_CHECK(address.ip.find('%') == std::string::npos, "no zone");
    FUZZ_CHECK(IsPieceOf(address.ip, text), "an address is a whole piece");
    FUZZ_CHECK(address.flag == 1, "flag 1");
    FUZZ_CHECK(address.lifetime_ms % 1000 == 0, "lifetime in whole seconds");
    FUZZ_CHECK(again.addresses[i].ip == address.ip, "same addresses again");
  }
  if (!result.client_ip.empty()) {
    const size_t bar = text.find('|');
    FUZZ_CHECK(bar != std::string::npos &&
                   text.find('|', bar + 1) == std::string::npos &&
                   text.substr(bar + 1) == result.client_ip,
               "the client address follows the one \"|\"");
  }

  // Merged twice, as a late and a repeated answer would be.
  kevda::net::IPSorter sorter(
      "fuzz.test", [] { return uint64_t{7}; },
      [](const std::string&) { return std::vector<std::string>{"192.0.2.1"}; });
  std::vector<kevda::net::IPItem> items;
  for (const auto& address : result.addresses)
    items.push_back({address.ip, kevda::net::kIPSourceHttp, "fuzz.test"});
  sorter.AddAddress(items);
  for (auto& item : items)
    item.source_type = kevda::net::kIPSourceLocal;
  sorter.AddAddress(items);
  size_t dns = 0;
  for (const auto& item : sorter.GetIpList()) {
    if (item.source_type != kevda::net::kIPSourceStatic) {
      ++dns;
      FUZZ_CHECK(item.source_type == kevda::net::kIPSourceHttp,
                 "a repeated system answer does not downgrade");
    }
  }
  FUZZ_CHECK(dns <= kevda::net::IPSorter::kMaxDnsAddresses,
             "a host holds a bounded number of DNS addresses");
  FUZZ_CHECK(!result.addresses.empty() || dns == 0,
             "nothing merged from an empty answer");
  return 0;
}
