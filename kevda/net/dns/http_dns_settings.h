// What a build supplies for the HTTP DNS service: the default server
// addresses, the account id and the DES key of the account. None of them is
// kept in the repository; a build without a key sends no HTTP DNS query at
// all and the system resolver serves alone.
#pragma once

#include <string>
#include <vector>

namespace kevda::net {

struct HttpDnsSettings {
  // IP literals; may be empty.
  std::vector<std::string> default_servers;
  std::string account_id;
  // 8 bytes, or empty when the build has none.
  std::string des_key;
};

// The build's settings (TAVELIN_HTTP_DNS_SERVERS, TAVELIN_HTTP_DNS_ACCOUNT_ID,
// TAVELIN_HTTP_DNS_KEY); entries that are not IP literals, and a key that is
// not 8 bytes, are left out (logged).
HttpDnsSettings GetHttpDnsSettings();

// Tests only: the settings GetHttpDnsSettings answers from now on; an empty
// record restores the build's.
void SetHttpDnsSettingsForTest(const HttpDnsSettings& settings);

}  // namespace kevda::net
