/*
 * Answers a request for the HTTP DNS settings with the override while one is held, otherwise with
 * a record built afresh on that call; one mutex guards the override for readers and setter.
 */
#include "kevda/net/dns/http_dns_settings.h"

#include <mutex>
#include <optional>

#include "base/log/log_writer.h"
#include "kevda/util/net_settings.h"

#ifndef TAVELIN_HTTP_DNS_KEY
#define TAVELIN_HTTP_DNS_KEY ""
#endif

namespace kevda::net {

namespace {

std::mutex g_mutex;
std::optional<HttpDnsSettings> g_override;

HttpDnsSettings FromBuild() {
  HttpDnsSettings settings;
  // The document's servers are IP literals already (ParseNetSettings).
  const utils::NetSettings net = utils::GetNetSettings();
  settings.default_servers = net.http_dns_servers;
  settings.account_id = net.http_dns_account_id;
  const std::string key = TAVELIN_HTTP_DNS_KEY;
  // Counts raw bytes: a key written as 16 hex digits fails here and des_key stays empty.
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
  // Read each time: the network settings may be replaced (tests).
  return FromBuild();
}

void HttpDnsSettingsOverride::Set(const HttpDnsSettings& settings) {
  std::lock_guard lock(g_mutex);
  // One filled field replaces the whole record: with only account_id given, servers and key read
  // back empty, not the build's.
  if (settings.default_servers.empty() && settings.account_id.empty() &&
      settings.des_key.empty())
    g_override.reset();
  else
    g_override = settings;
}

}  // namespace kevda::net
