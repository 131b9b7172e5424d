#include "kevda/net/dns/http_dns_settings.h"

#include <mutex>
#include <optional>

#include "base/log/log_writer.h"
#include "base/net/dns/dns_resolver.h"
#include "util/stringhelp/string_help.h"

#ifndef TAVELIN_HTTP_DNS_SERVERS
#define TAVELIN_HTTP_DNS_SERVERS ""
#endif
#ifndef TAVELIN_HTTP_DNS_ACCOUNT_ID
#define TAVELIN_HTTP_DNS_ACCOUNT_ID ""
#endif
#ifndef TAVELIN_HTTP_DNS_KEY
#define TAVELIN_HTTP_DNS_KEY ""
#endif

namespace kevda::net {

namespace {

std::mutex g_mutex;
std::optional<HttpDnsSettings> g_override;

HttpDnsSettings FromBuild() {
  HttpDnsSettings settings;
  const std::string servers = TAVELIN_HTTP_DNS_SERVERS;
  if (!servers.empty()) {
    for (const std::string& server : util::stringhelp::Split(servers, ",")) {
      if (base::net::DnsResolver::CheckIp(server, 80) == 0) {
        settings.default_servers.push_back(server);
      } else {
        KLOG(1) << "http dns: default server is not an IP address: " << server;
      }
    }
  }
  settings.account_id = TAVELIN_HTTP_DNS_ACCOUNT_ID;
  const std::string key = TAVELIN_HTTP_DNS_KEY;
  if (key.size() == 8) {
    settings.des_key = key;
  } else if (!key.empty()) {
    KLOG(1) << "http dns: the build's key is not 8 bytes, none is used";
  }
  return settings;
}

}  // namespace

HttpDnsSettings GetHttpDnsSettings() {
  std::lock_guard lock(g_mutex);
  if (g_override)
    return *g_override;
  static const HttpDnsSettings build = FromBuild();
  return build;
}

void SetHttpDnsSettingsForTest(const HttpDnsSettings& settings) {
  std::lock_guard lock(g_mutex);
  if (settings.default_servers.empty() && settings.account_id.empty() &&
      settings.des_key.empty())
    g_override.reset();
  else
    g_override = settings;
}

}  // namespace kevda::net
