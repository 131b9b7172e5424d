// The built-in domain lists of the web service: the hosts whose pages are
// trusted and those that may call the native JS-API interface when the remote
// configuration names none. They are deployment settings, not code: a JSON
// document (idl/network/web_domains.json, or the file a build names in
// TAVELIN_WEB_DOMAINS) is embedded in the library and taken whole or not at
// all:
//
//   {"trusted_domains": ["*.example.com", "host.example.org"],
//    "js_api_allowed_domains": ["app.example.com"]}
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kevda {

struct WebDomainSettings {
  std::vector<std::string> trusted_domains;
  std::vector<std::string> js_api_allowed_domains;
};

// A domain pattern: a host name, or "*." followed by one.
bool IsDomainPattern(const std::string& pattern);

// The settings of `text`, or nothing (and `error` says why) when the document
// is not valid: unknown or missing members, or entries that are not domain
// patterns.
std::optional<WebDomainSettings> ParseWebDomainSettings(const std::string& text,
                                                        std::string* error);

// The embedded settings, read afresh; empty lists (logged) when the document
// is missing or refused, so that nothing is trusted by default.
WebDomainSettings ReadWebDomainSettings();

// ReadWebDomainSettings the first time, then the same for the whole process.
WebDomainSettings GetWebDomainSettings();

// What GetWebDomainSettings answers: read once, then kept for the process.
class WebDomainSettingsHolder {
 private:
  friend WebDomainSettings GetWebDomainSettings();
  friend class WebDomainSettingsTestPeer;
  static WebDomainSettingsHolder& Get();

  std::mutex mutex;
  bool loaded = false;
  WebDomainSettings settings;
};

}  // namespace kevda
