/*
 * Keeps the server list in memory, in step with the shared store and the configuration.
 * Construction fills it from the saved list or else from the defaults; later a configuration
 * change runs through OnConfigChanged and SetIPs to Save. Callers take a server from GetBestIP and
 * report back through MarkIp, which steers the next choice. The mutex has to be recursive because
 * the methods call each other with it held, for example Fill, Load, Save and GetIPsString.
 */
#include "kevda/net/dns/http_dns_ip_manager.h"

#include <atomic>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "base/net/dns/dns_resolver.h"
#include "base/threading/looper.h"
#include "base/zkv/zkv.h"
#include "kevda/framework/interfaces/network_config.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/net/dns/http_dns_settings.h"
#include "kevda/util/kevda_utils.h"
#include "kevda/util/scope_singleton_cell.h"
#include "util/stringhelp/string_help.h"

namespace kevda::net {

namespace {

constexpr char kServersKey[] = "kevda_http_dns_server_ips";
constexpr char kSavedKey[] = "network_http_dns_ips";
// A saved list with another version is ignored, so a new number here discards the lists already
// stored.
constexpr int64_t kSavedVersion = 0;

base::ScopeSingletonContext g_cell;

bool IsIp(const std::string& text) {
  return base::net::DnsResolver::CheckIp(text, 80) == 0;
}

}  // namespace

HttpDnsIPManager* HttpDnsIPManager::Instance() {
  return ScopeSingletonOf<HttpDnsIPManager>(
      g_cell, &HttpDnsIPManager::Release,
      [] { return new HttpDnsIPManager(); });
}

void HttpDnsIPManager::Release(void* cell) {
  delete TakeScopeSingleton<HttpDnsIPManager>(
      *static_cast<base::ScopeSingletonContext*>(cell));
}

// The list is usable at once, while listening for changes starts when the posted task runs on the
// main looper.
HttpDnsIPManager::HttpDnsIPManager() {
  Fill();
  if (auto looper = base::threading::LooperThread::MainLooper()) {
    looper->PostTask(FROM_HERE, [this] {
      if (NetworkConfigReader* config = QueryNetworkConfigReader())
        config->AddConfigChangeListener(kServersKey, this);
    });
  }
}

// The configuration was given a plain pointer to this object, so the registration has to be taken
// back here.
HttpDnsIPManager::~HttpDnsIPManager() {
  if (NetworkConfigReader* config = QueryNetworkConfigReader())
    config->RemoveConfigChangeListener(kServersKey, this);
}

void HttpDnsIPManager::Fill() {
  // Held across both steps, so that no other thread sees the list between a failed Load and the
  // defaults.
  std::lock_guard lock(mutex_);
  if (Load())
    return;
  KLOG(6) << "use default";
  entries_.clear();
  for (const std::string& server : GetHttpDnsSettings().default_servers)
    entries_.emplace_back(server, 0);
}

std::string HttpDnsIPManager::GetBestIP() {
  std::lock_guard lock(mutex_);
  const std::pair<std::string, int>* best = nullptr;
  for (const auto& entry : entries_) {
    if (entry.second == 0)
      return entry.first;
    // The strict comparison keeps the earlier server on a tie: counts 2, 1, 1 give the second.
    if (!best || entry.second < best->second)
      best = &entry;
  }
  return best ? best->first : std::string();
}

void HttpDnsIPManager::MarkIp(const std::string& ip, bool success) {
  std::lock_guard lock(mutex_);
  KLOG(6) << "httpdns mark ip: " << ip << ", ret: " << (success ? "1" : "0");
  for (auto& entry : entries_) {
    if (entry.first == ip) {
      // One success wipes out any number of failures. The count stops at INT32_MAX, as going
      // further would overflow a signed int.
      if (success)
        entry.second = 0;
      else if (entry.second < INT32_MAX)
        ++entry.second;
      return;
    }
  }
  KLOG(4) << "No such IP " << ip;
}

std::string HttpDnsIPManager::GetIPsString() {
  std::lock_guard lock(mutex_);
  std::string joined;
  for (const auto& entry : entries_)
    joined += (joined.empty() ? "" : ",") + entry.first;
  return joined;
}

void HttpDnsIPManager::SetIPs(const std::vector<std::string>& ips) {
  std::lock_guard lock(mutex_);
  // All entries are checked before anything is built, so one bad address leaves both list and
  // store as they were.
  for (const std::string& ip : ips) {
    if (!IsIp(ip)) {
      KLOG(1) << "ip " << ip << " check failed";
      return;
    }
  }
  std::vector<std::pair<std::string, int>> next;
  for (const std::string& ip : ips) {
    // With B at 1 failure, a new list "C,B" gives C 0 and B 1.
    int count = 0;
    for (const auto& entry : entries_) {
      if (entry.first == ip)
        count = entry.second;
    }
    next.emplace_back(ip, count);
  }
  entries_ = std::move(next);
  Save();
}

// A false return tells Fill to use the defaults. Except for a bad address, it leaves `entries_` as
// it was.
bool HttpDnsIPManager::Load() {
  auto store = utils::GetSharedZkv();
  const std::string text =
      store ? store->GetString(kSavedKey, "") : std::string();
  KLOG(6) << "local_ips_str: " << text;
  if (text.empty()) {
    KLOG(6) << "no local cache";
    return false;
  }
  base::json::JsonValue saved;
  if (saved.ParseFromJson(text.data(), text.size()) != 0) {
    KLOG(1) << "parse json error";
    return false;
  }
  const int64_t version = saved["version"].AsInteger();
  if (version != kSavedVersion) {
    KLOG(6) << "cache version do not match, current:" << kSavedVersion
            << ",local:" << version;
    return false;
  }
  const std::string ips = saved["IPs"].AsString();
  if (ips.empty()) {
    KLOG(6) << "local ips is empty";
    return false;
  }
  std::lock_guard lock(mutex_);
  entries_.clear();
  for (const std::string& ip : util::stringhelp::Split(ips, ",")) {
    if (!IsIp(ip)) {
      KLOG(1) << "ip " << ip << " check failed, something error in local cache";
      entries_.clear();
      // Overwrites the bad list with an empty one, which the next Load treats as no list.
      Save();
      return false;
    }
    entries_.emplace_back(ip, 0);
  }
  KLOG(6) << "use local cache";
  return true;
}

void HttpDnsIPManager::Save() {
  // Held until the store is written, so two savers cannot leave the older list behind.
  std::lock_guard lock(mutex_);
  base::json::JsonValue saved(base::json::kJsonObject);
  saved.SetJsonObject("version", kSavedVersion);
  saved.SetJsonObject("IPs", GetIPsString());
  const std::string text = saved.ToStyledString();
  KLOG(6) << "httpdns saved: " << text;
  if (auto store = utils::GetSharedZkv())
    store->SetString(kSavedKey, text, 0);
}

void HttpDnsIPManager::OnConfigChanged(const std::string& key) {
  NetworkConfigReader* config = QueryNetworkConfigReader();
  if (!config)
    return;
  // Reads the fixed key; `key` serves the log line alone. An empty value keeps the current
  // servers, and an unchanged one saves a needless write.
  const std::string value = config->GetString(kServersKey, "");
  KLOG(6) << "OnConfigChanged: " << key << ", ip_str: " << value;
  if (value.empty() || value == GetIPsString())
    return;
  SetIPs(util::stringhelp::Split(value, ","));
}

}  // namespace kevda::net
