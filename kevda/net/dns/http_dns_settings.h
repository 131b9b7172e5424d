// What the HTTP DNS service needs: the default server addresses and the
// account id, from the network settings document, and the DES key of the
// account, which a build supplies and the repository never holds. A build
// without a key sends no HTTP DNS query at all and the system resolver
// serves alone.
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

// The network settings' servers and account id with the build's key
// (TAVELIN_HTTP_DNS_KEY); a key that is not 8 bytes is left out (logged).
HttpDnsSettings GetHttpDnsSettings();

// The settings GetHttpDnsSettings answers in place of the build's. Only the
// tests' peer (dns_test_peers_for_test.h) gives some: a stand-in server's
// key and account.
class HttpDnsSettingsOverride {
 private:
  friend class HttpDnsSettingsTestPeer;
  // An empty record restores the build's.
  static void Set(const HttpDnsSettings& settings);
};

}  // namespace kevda::net
