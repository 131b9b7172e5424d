/*
 * Turns a JSON document of server addresses and keys into a NetSettings value and keeps one for
 * the process. ParseNetSettings checks it through one reader function per part; the first broken
 * rule puts a message in `error` and the whole document is refused. Load picks the source: the
 * file named by the environment variable, else the embedded resource, else empty settings.
 * GetNetSettings and NetSettingsRefusal run Load on first use, under the holder's mutex, and
 * return copies. NetSettingsOverride::Set replaces the held value, whereas ReadNetSettings loads
 * afresh and leaves the holder alone.
 */
#include "kevda/util/net_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <sstream>
#include <string_view>
#include <utility>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "base/net/dns/dns_resolver.h"
#include "base/net/url/url.h"
#include "util/crypto/minisign.h"
#include "util/file/app_res.h"

namespace kevda::utils {

namespace {

constexpr char kResourceName[] = "network/net_settings.json";
constexpr char kOverrideVariable[] = "TAVELIN_NET_SETTINGS";
// A settings file is a few hundred bytes; anything near this is not one.
constexpr size_t kMaxFileBytes = 64 * 1024;

// A host name, with a port when a stand-in server listens on one.
bool IsHostName(const std::string& text) {
  std::string host = text;
  // The first colon splits off the port, so "a:1:2" gives the port text "1:2" and is refused for
  // its second colon, as is a bare IPv6 address. An IPv4 address passes, its numbers being labels
  // of digits.
  const size_t colon = text.find(':');
  if (colon != std::string::npos) {
    const std::string port = text.substr(colon + 1);
    // Length and digits are tested before std::stoi runs, so it gets at most 99999 and can neither
    // throw nor overflow. "a:0" and "a:65536" are refused, "a:65535" passes.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) == 0 || std::stoi(port) > 65535)
      return false;
    host = text.substr(0, colon);
  }
  if (host.empty() || host.size() > 253)
    return false;
  // Dot-separated labels of 1 to 63 letters, digits and hyphens, a hyphen
  // neither first nor last (RFC 1123): a name that breaks this reaches no
  // server, and a resolver may read it differently than a certificate does.
  size_t start = 0;
  // `<=` lets a trailing dot show up as an empty label: for "a." the second pass starts at 2, the
  // size, finds no dot and gets a label of length 0, which is refused. For "a.b" the start moves
  // from 0 to 2 to 4 and the loop ends.
  while (start <= host.size()) {
    size_t end = host.find('.', start);
    if (end == std::string::npos)
      end = host.size();
    const std::string_view label(host.data() + start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' ||
        label.back() == '-')
      return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '-';
      if (!ok)
        return false;
    }
    start = end + 1;
  }
  return true;
}

bool IsIpLiteral(const std::string& text) {
  return base::net::DnsResolver::CheckIp(text, 0) == 0;
}

// Members of `object` beyond `allowed` make the document invalid: a
// misspelt key would otherwise pass as a missing, empty value.
bool OnlyMembers(const base::json::JsonValue& object,
                 std::initializer_list<const char*> allowed,
                 const std::string& where,
                 std::string* error) {
  // Only names are checked here; a known member with a value of the wrong type is left to its
  // reader. The first unknown key ends the search, and `where` tells which object it sits in.
  for (const auto& [key, value] : object) {
    bool known = false;
    for (const char* name : allowed)
      known = known || key == name;
    if (!known) {
      *error = where + ": unknown member \"" + key + "\"";
      return false;
    }
  }
  return true;
}

// Reads one host member into `out`, which is written only on success; an absent optional member
// returns true and leaves it as it was. `ip_only` switches the check from a host name, port
// allowed, to a bare IP address.
bool ReadHost(const base::json::JsonValue& object,
              const char* name,
              bool required,
              bool ip_only,
              const std::string& where,
              std::string* out,
              std::string* error) {
  const base::json::JsonValue& value = object[name];
  // Absent and null are different cases: a member that is present but null goes on to the string
  // check and is refused, even where the member is optional.
  if (value.IsNull() && !object.Contain(name)) {
    if (!required)
      return true;
    *error = where + "." + name + ": missing";
    return false;
  }
  if (!value.IsString()) {
    *error = where + "." + name + ": not a string";
    return false;
  }
  const std::string text = value.AsString();
  if (ip_only ? !IsIpLiteral(text) : !IsHostName(text)) {
    *error = where + "." + name + ": not " +
             (ip_only ? "an IP address" : "a host name");
    return false;
  }
  *out = text;
  return true;
}

// "" or an "https://" origin: scheme and host name with an optional port,
// nothing after them.
bool ReadOrigin(const base::json::JsonValue& value,
                const std::string& where,
                std::string* out,
                std::string* error) {
  if (!value.IsString()) {
    *error = where + ": not a string";
    return false;
  }
  const std::string text = value.AsString();
  if (text.empty()) {
    out->clear();
    return true;
  }
  constexpr std::string_view kScheme = "https://";
  bool valid = text.size() > kScheme.size() &&
               text.compare(0, kScheme.size(), kScheme) == 0;
  if (valid) {
    std::string host = text.substr(kScheme.size());
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
      const std::string port = host.substr(colon + 1);
      valid = !port.empty() && port.size() <= 5 &&
              std::all_of(port.begin(), port.end(),
                          [](char c) { return c >= '0' && c <= '9'; }) &&
              std::stoi(port) > 0 && std::stoi(port) <= 65535;
      host.resize(colon);
    }
    valid = valid && (IsHostName(host) || IsIpLiteral(host));
  }
  if (!valid) {
    *error = where + ": not an https origin";
    return false;
  }
  *out = text;
  return true;
}

// "" or an "https://" URL with a host (a path may follow).
bool ReadHttpsUrl(const base::json::JsonValue& value,
                  const std::string& where,
                  std::string* out,
                  std::string* error) {
  if (!value.IsString()) {
    *error = where + ": not a string";
    return false;
  }
  if (value.AsString().empty()) {
    out->clear();
    return true;
  }
  auto url = base::net::URL::From(value.AsString());
  if (!url || url->scheme() != "https" || url->host().empty()) {
    *error = where + ": not an https URL";
    return false;
  }
  *out = value.AsString();
  return true;
}

// Appends to `out` as it goes, so a bad element leaves the earlier ones in it; ParseNetSettings
// then drops the whole settings value. An empty array is valid and adds nothing.
bool ReadIpv4List(const base::json::JsonValue& list,
                  const std::string& where,
                  std::vector<std::string>* out,
                  std::string* error) {
  if (!list.IsArray()) {
    *error = where + ": not an array";
    return false;
  }
  for (size_t i = 0; i < list.Size(); ++i) {
    const base::json::JsonValue& item = list[i];
    // The addresses travel joined by ',' and stand for a host: IPv4 only.
    if (!item.IsString() || !IsIpLiteral(item.AsString()) ||
        item.AsString().find(':') != std::string::npos) {
      *error =
          where + ": element " + std::to_string(i) + " is not an IPv4 address";
      return false;
    }
    out->push_back(item.AsString());
  }
  return true;
}

// {"url", "access_url": "" or https URLs, "anycast", "access_anycast": IPv4
// addresses}; every member may be left out.
bool ReadVoice(const base::json::JsonValue& voice,
               const std::string& where,
               VoiceEndpoints* out,
               std::string* error) {
  if (!voice.IsObject()) {
    *error = where + ": not an object";
    return false;
  }
  if (!OnlyMembers(voice, {"url", "anycast", "access_url", "access_anycast"},
                   where, error))
    return false;
  // Each term holds when the member is absent or its reader accepts it. The && chain stops at the
  // first reader that fails, so `error` keeps that reader's message and no later one writes over
  // it.
  return (!voice.Contain("url") ||
          ReadHttpsUrl(voice["url"], where + ".url", &out->url, error)) &&
         (!voice.Contain("access_url") ||
          ReadHttpsUrl(voice["access_url"], where + ".access_url",
                       &out->access_url, error)) &&
         (!voice.Contain("anycast") ||
          ReadIpv4List(voice["anycast"], where + ".anycast", &out->anycast,
                       error)) &&
         (!voice.Contain("access_anycast") ||
          ReadIpv4List(voice["access_anycast"], where + ".access_anycast",
                       &out->access_anycast, error));
}

// Fills three parts of the settings from one environment: its hosts, its remote configuration
// origin and its voice endpoints. `is_test` decides which of "web" and "backend" must be there.
bool ReadEnvironment(const base::json::JsonValue& environments,
                     const char* name,
                     bool is_test,
                     EnvironmentHosts* out,
                     std::string* remote_config,
                     VoiceEndpoints* voice,
                     std::string* error) {
  const std::string where = std::string("environments.") + name;
  const base::json::JsonValue& env = environments[name];
  if (!env.IsObject()) {
    *error = where + ": missing or not an object";
    return false;
  }
  if (!OnlyMembers(env,
                   {"api", "web", "long_connection", "quic", "backend",
                    "remote_config", "voice"},
                   where, error))
    return false;
  if (env.Contain("voice") &&
      !ReadVoice(env["voice"], where + ".voice", voice, error))
    return false;
  if (env.Contain("remote_config") &&
      !ReadOrigin(env["remote_config"], where + ".remote_config", remote_config,
                  error))
    return false;
  // The test environment serves pages from its API host and has a backend
  // address of its own; the others have a web host that doubles as backend.
  return ReadHost(env, "api", true, false, where, &out->api, error) &&
         ReadHost(env, "web", !is_test, false, where, &out->web, error) &&
         ReadHost(env, "long_connection", true, false, where,
                  &out->long_connection, error) &&
         ReadHost(env, "quic", true, false, where, &out->quic, error) &&
         ReadHost(env, "backend", is_test, true, where, &out->backend, error);
}

// Unlike the voice lists, these take any IP literal, and the array has to be present: [] is
// accepted, a missing member is not.
bool ReadAddresses(const base::json::JsonValue& anycast,
                   const char* name,
                   std::vector<std::string>* out,
                   std::string* error) {
  const base::json::JsonValue& list = anycast[name];
  if (!list.IsArray()) {
    *error = std::string("anycast.") + name + ": missing or not an array";
    return false;
  }
  for (size_t i = 0; i < list.Size(); ++i) {
    const base::json::JsonValue& item = list[i];
    if (!item.IsString() || !IsIpLiteral(item.AsString())) {
      *error = std::string("anycast.") + name + ": element " +
               std::to_string(i) + " is not an IP address";
      return false;
    }
    out->push_back(item.AsString());
  }
  return true;
}

// "ip" or "ip:port" ("[v6]:port" when an IPv6 address has a port).
bool IsServerAddress(const std::string& text) {
  // Tried before any splitting, because the last colon of a bare IPv6 address such as "::1" would
  // otherwise be taken for the start of a port.
  if (IsIpLiteral(text))
    return true;
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size() ||
      colon + 6 < text.size())
    return false;
  std::string ip = text.substr(0, colon);
  // Brackets are taken off so that IsIpLiteral sees the plain address. A colon in an unbracketed
  // address is refused, because the end of the address and the port could not be told apart.
  if (ip.size() > 2 && ip.front() == '[' && ip.back() == ']')
    ip = ip.substr(1, ip.size() - 2);
  else if (ip.find(':') != std::string::npos)
    return false;
  int port = 0;
  // At most five digits are left here, so the sum stays at or below 99999 and fits an int.
  for (char c : text.substr(colon + 1)) {
    if (c < '0' || c > '9')
      return false;
    port = port * 10 + (c - '0');
  }
  return port > 0 && port <= 65535 && IsIpLiteral(ip);
}

bool ReadServerAddresses(const base::json::JsonValue& list,
                         const char* name,
                         std::vector<std::string>* out,
                         std::string* error) {
  if (!list.IsArray()) {
    *error = std::string(name) + ": not an array";
    return false;
  }
  for (size_t i = 0; i < list.Size(); ++i) {
    if (!list[i].IsString() || !IsServerAddress(list[i].AsString())) {
      *error = std::string(name) + ": element " + std::to_string(i) +
               " is not an address";
      return false;
    }
    out->push_back(list[i].AsString());
  }
  return true;
}

// {"servers": [IP literals], "account_id": letters and digits}; both
// members may be left out.
bool ReadHttpDns(const base::json::JsonValue& http_dns,
                 NetSettings* settings,
                 std::string* error) {
  if (!http_dns.IsObject()) {
    *error = "http_dns: not an object";
    return false;
  }
  if (!OnlyMembers(http_dns, {"servers", "account_id"}, "http_dns", error))
    return false;
  if (http_dns.Contain("servers")) {
    const base::json::JsonValue& servers = http_dns["servers"];
    if (!servers.IsArray()) {
      *error = "http_dns.servers: not an array";
      return false;
    }
    // These are bare addresses: the check is IsIpLiteral and not IsServerAddress, so an entry with
    // a port is refused.
    for (size_t i = 0; i < servers.Size(); ++i) {
      if (!servers[i].IsString() || !IsIpLiteral(servers[i].AsString())) {
        *error = "http_dns.servers: element " + std::to_string(i) +
                 " is not an IP address";
        return false;
      }
      settings->http_dns_servers.push_back(servers[i].AsString());
    }
  }
  if (http_dns.Contain("account_id")) {
    const base::json::JsonValue& id = http_dns["account_id"];
    // A value that is not a string turns into empty text, which would pass the character test,
    // since all_of holds for an empty range; that is why `plain` asks for IsString again. An
    // account_id of "" is accepted.
    const std::string text = id.IsString() ? id.AsString() : std::string();
    // It becomes part of every query's address.
    const bool plain = id.IsString() && text.size() <= 64 &&
                       std::all_of(text.begin(), text.end(), [](char c) {
                         return (c >= '0' && c <= '9') ||
                                (c >= 'a' && c <= 'z') ||
                                (c >= 'A' && c <= 'Z');
                       });
    if (!plain) {
      *error = "http_dns.account_id: not letters and digits";
      return false;
    }
    settings->http_dns_account_id = text;
  }
  return true;
}

// {"host": host name, "bundle_id"/"bundle_id_dev": letters, digits, '.',
// '-', '_'}; every member may be left out.
bool ReadLagReport(const base::json::JsonValue& lag,
                   NetSettings* settings,
                   std::string* error) {
  if (!lag.IsObject()) {
    *error = "lag_report: not an object";
    return false;
  }
  if (!OnlyMembers(lag, {"host", "bundle_id", "bundle_id_dev"}, "lag_report",
                   error))
    return false;
  // Shared by the two bundle names. An absent key counts as success and leaves `out` untouched; a
  // present one has to be a string of at most 128 characters from `allowed`, and "" passes.
  auto text_of = [&](const char* key, const char* allowed, std::string* out) {
    if (!lag.Contain(key))
      return true;
    const base::json::JsonValue& value = lag[key];
    const std::string text = value.IsString() ? value.AsString() : "";
    const bool ok =
        value.IsString() && text.size() <= 128 &&
        std::all_of(text.begin(), text.end(), [&](char c) {
          return std::string_view(allowed).find(c) != std::string_view::npos;
        });
    if (!ok) {
      *error = std::string("lag_report.") + key + ": not allowed characters";
      return false;
    }
    *out = text;
    return true;
  };
  constexpr char kBundle[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_";
  LagReportSettings& out = settings->lag_report;
  if (!text_of("bundle_id", kBundle, &out.bundle_id) ||
      !text_of("bundle_id_dev", kBundle, &out.bundle_id_dev))
    return false;
  // This host may carry a port, as IsHostName allows one; ReadAnalytics, which has a port member,
  // refuses it.
  if (lag.Contain("host")) {
    const base::json::JsonValue& host = lag["host"];
    if (!host.IsString() ||
        (!host.AsString().empty() && !IsHostName(host.AsString()))) {
      *error = "lag_report.host: not a host name";
      return false;
    }
    out.host = host.AsString();
  }
  return true;
}

// A PEM public key block: the two marker lines around Base64 lines.
bool IsPublicKeyPem(const std::string& text) {
  constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----\n";
  constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";
  std::string_view rest(text);
  // The line break is part of kBegin, so a block with carriage returns fails here. substr with a
  // count beyond the end gives what there is, so a short text compares unequal instead of
  // throwing.
  if (rest.size() > 4096 || rest.substr(0, kBegin.size()) != kBegin)
    return false;
  rest.remove_prefix(kBegin.size());
  if (!rest.empty() && rest.back() == '\n')
    rest.remove_suffix(1);
  // The size test has to come first: with fewer characters left than kEnd has, the subtraction
  // would wrap round and substr would throw.
  if (rest.size() < kEnd.size() ||
      rest.substr(rest.size() - kEnd.size()) != kEnd)
    return false;
  rest.remove_suffix(kEnd.size());
  // What is left is the body. It needs at least one character before the line break that sets it
  // off from the end marker, so two marker lines with nothing between them are refused.
  if (rest.size() < 2 || rest.back() != '\n')
    return false;
  // Checks the alphabet only; whether the Base64 decodes to a key is not looked at here.
  return std::all_of(rest.begin(), rest.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=' ||
           c == '\n';
  });
}

// {"host": host name or "", "port": 1 to 65535, "public_key": PEM or ""};
// every member may be left out.
bool ReadAnalytics(const base::json::JsonValue& analytics,
                   NetSettings* settings,
                   std::string* error) {
  if (!analytics.IsObject()) {
    *error = "analytics: not an object";
    return false;
  }
  if (!OnlyMembers(analytics, {"host", "port", "public_key"}, "analytics",
                   error))
    return false;
  AnalyticsSettings& out = settings->analytics;
  if (analytics.Contain("host")) {
    const base::json::JsonValue& host = analytics["host"];
    // The port is a member of its own: the host carries none.
    if (!host.IsString() || (!host.AsString().empty() &&
                             (host.AsString().find(':') != std::string::npos ||
                              !IsHostName(host.AsString())))) {
      *error = "analytics.host: not a host name";
      return false;
    }
    out.host = host.AsString();
  }
  if (analytics.Contain("port")) {
    const base::json::JsonValue& port = analytics["port"];
    // The range is tested on the value as AsInteger gives it, before the cast, so a number too
    // large for an int is refused rather than cut down.
    if (!port.IsInteger() || port.AsInteger() <= 0 ||
        port.AsInteger() > 65535) {
      *error = "analytics.port: not a port";
      return false;
    }
    out.port = static_cast<int>(port.AsInteger());
  }
  if (analytics.Contain("public_key")) {
    const base::json::JsonValue& key = analytics["public_key"];
    if (!key.IsString() ||
        (!key.AsString().empty() && !IsPublicKeyPem(key.AsString()))) {
      *error = "analytics.public_key: not a PEM public key";
      return false;
    }
    out.public_key = key.AsString();
  }
  return true;
}

// {"public_key": PEM or "", "public_key_version": 1 or more, "app_id":
// text}; every member may be left out.
bool ReadRemoteConfig(const base::json::JsonValue& remote,
                      NetSettings* settings,
                      std::string* error) {
  if (!remote.IsObject()) {
    *error = "remote_config: not an object";
    return false;
  }
  if (!OnlyMembers(remote, {"public_key", "public_key_version", "app_id"},
                   "remote_config", error))
    return false;
  // `out` already holds the hosts when ParseNetSettings gets here, taken from the environments;
  // this function adds members to the same struct and must not replace it as a whole.
  RemoteConfigSettings& out = settings->remote_config;
  if (remote.Contain("public_key")) {
    const base::json::JsonValue& key = remote["public_key"];
    if (!key.IsString() ||
        (!key.AsString().empty() && !IsPublicKeyPem(key.AsString()))) {
      *error = "remote_config.public_key: not a PEM public key";
      return false;
    }
    out.public_key = key.AsString();
  }
  if (remote.Contain("public_key_version")) {
    const base::json::JsonValue& version = remote["public_key_version"];
    // Bounded on both sides, 1 to 1000000, so the cast below cannot change the value.
    if (!version.IsInteger() || version.AsInteger() < 1 ||
        version.AsInteger() > 1000000) {
      *error = "remote_config.public_key_version: not a version";
      return false;
    }
    out.public_key_version = static_cast<int>(version.AsInteger());
  }
  if (remote.Contain("app_id")) {
    const base::json::JsonValue& app_id = remote["app_id"];
    if (!app_id.IsString() || app_id.AsString().size() > 256) {
      *error = "remote_config.app_id: not a text";
      return false;
    }
    out.app_id = app_id.AsString();
  }
  return true;
}

// {"public_key": Base64 of a minisign public-key file or "",
// "web_service_origin": "" or an https origin}; both may be left out.
bool ReadUpdate(const base::json::JsonValue& update,
                NetSettings* settings,
                std::string* error) {
  if (!update.IsObject()) {
    *error = "update: not an object";
    return false;
  }
  if (!OnlyMembers(update, {"public_key", "web_service_origin"}, "update",
                   error))
    return false;
  UpdateSettings& out = settings->update;
  if (update.Contain("public_key")) {
    const base::json::JsonValue& key = update["public_key"];
    // The key is decoded only to see whether it can be; what the decoder writes here is dropped,
    // and the text is stored in its encoded form.
    std::string ignored;
    if (!key.IsString() ||
        (!key.AsString().empty() &&
         !util::crypto::DecodeMinisignPublicKey(key.AsString(), &ignored))) {
      *error = "update.public_key: not a minisign public key";
      return false;
    }
    out.public_key = key.AsString();
  }
  if (update.Contain("web_service_origin") &&
      !ReadOrigin(update["web_service_origin"], "update.web_service_origin",
                  &out.web_service_origin, error))
    return false;
  return true;
}

// {"origin": "" or an "https://" origin, "app_secret": "" or 8 lower-case
// hexadecimal characters}; both may be left out.
bool ReadQualityReport(const base::json::JsonValue& report,
                       NetSettings* settings,
                       std::string* error) {
  if (!report.IsObject()) {
    *error = "quality_report: not an object";
    return false;
  }
  if (!OnlyMembers(report, {"origin", "app_secret"}, "quality_report", error))
    return false;
  QualityReportSettings& out = settings->quality_report;
  if (report.Contain("origin") &&
      !ReadOrigin(report["origin"], "quality_report.origin", &out.origin,
                  error))
    return false;
  if (report.Contain("app_secret")) {
    const base::json::JsonValue& secret = report["app_secret"];
    // A wrong type gives "" here, which is also the accepted empty value; the IsString test in
    // `ok` keeps the two apart. "0000000f" passes; "0000000F" and a text of seven digits do not.
    const std::string text = secret.IsString() ? secret.AsString() : "";
    const bool ok =
        secret.IsString() &&
        (text.empty() ||
         (text.size() == 8 && std::all_of(text.begin(), text.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
          })));
    if (!ok) {
      // The value is a secret: the error names the member only.
      *error = "quality_report.app_secret: not 8 lower-case hex digits";
      return false;
    }
    out.app_secret = text;
  }
  return true;
}

// Reads the document built into the program. Both failures, no resource and a refused document,
// are logged and end in nullopt, so Load treats them alike.
std::optional<NetSettings> LoadEmbedded() {
  std::span<const uint8_t> bytes;
  if (!util::file::FindAppRes(kResourceName, bytes)) {
    KLOG(1) << "net settings: no embedded document";
    return std::nullopt;
  }
  std::string error;
  auto settings = ParseNetSettings(
      std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
      &error);
  if (!settings) {
    KLOG(1) << "net settings: embedded document refused: " << error;
  }
  return settings;
}

// The document named by TAVELIN_NET_SETTINGS, or nothing when none is named
// or it is refused (`refusal` then says why). The user named it on purpose
// (a test deployment, a stand-in): a refused one is never replaced by the
// built-in servers. The file is opened without blocking and read only when
// it is a regular file, so a FIFO or a device given by mistake cannot hang
// the start.
std::optional<NetSettings> LoadOverride(std::string* refusal) {
  // An unset and an empty variable count the same: nothing is named, `refusal` stays empty and
  // Load goes on to the embedded document.
  const char* path = std::getenv(kOverrideVariable);
  if (!path || !*path)
    return std::nullopt;
  const std::string where = std::string(path) + ": ";
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *refusal = where + "cannot be opened (" + std::strerror(errno) + ")";
    return std::nullopt;
  }
  std::string text;
  struct stat st {};
  // The type is asked of the open descriptor, not of the path, so the answer belongs to the very
  // file that is read afterwards.
  if (fstat(fd, &st) != 0) {
    *refusal = where + "cannot be read (" + std::strerror(errno) + ")";
  } else if (!S_ISREG(st.st_mode)) {
    *refusal = where + "not a regular file";
  } else {
    char buffer[8192];
    // A file of exactly 65536 bytes still gets one more read, which returns 0 and ends the loop; a
    // longer one adds up to 8192 bytes more, stops the loop and is refused below. So `text` never
    // grows past 73728 bytes.
    while (text.size() <= kMaxFileBytes) {
      const ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0) {
        *refusal = where + "cannot be read (" + std::strerror(errno) + ")";
        break;
      }
      if (n == 0)
        break;
      text.append(buffer, static_cast<size_t>(n));
    }
    if (refusal->empty() && text.size() > kMaxFileBytes)
      *refusal =
          where + "larger than " + std::to_string(kMaxFileBytes) + " bytes";
  }
  // Every branch above reaches this line, so the descriptor is closed whether or not the file was
  // read.
  close(fd);
  if (!refusal->empty())
    return std::nullopt;
  std::string error;
  auto settings = ParseNetSettings(text, &error);
  if (!settings) {
    *refusal = where + error;
    return std::nullopt;
  }
  KLOG(5) << "net settings: read from " << path;
  return settings;
}

// The process-wide state. `mutex` guards the other three members; `loaded` tells that `settings`
// and `refusal` hold a result, which may be empty settings.
struct Holder {
  std::mutex mutex;
  bool loaded = false;
  NetSettings settings;
  std::string refusal;
};

// The settings in effect, and in `refusal` why the named document was
// refused (empty when none was named or it was used).
NetSettings Load(std::string* refusal) {
  // Expects `*refusal` to be empty on entry, since LoadOverride takes any text in it for a failure
  // of its own. When no value comes back, the text tells the two cases apart: filled means
  // refused, empty means that no file was named.
  if (auto settings = LoadOverride(refusal))
    return std::move(*settings);
  if (!refusal->empty()) {
    // No servers at all rather than servers the user did not name; the
    // start ends on the refusal before anything connects.
    KLOG(1) << "net settings: " << kOverrideVariable
            << " refused: " << *refusal;
    return NetSettings();
  }
  if (auto embedded = LoadEmbedded())
    return std::move(*embedded);
  return NetSettings();
}

Holder& GetHolder() {
  // Made on first use and not deleted, so code that runs during exit still finds it. The static is
  // initialised once even when several threads arrive together.
  static Holder* holder = new Holder();
  return *holder;
}

}  // namespace

// Builds the result in a local value, so a failure halfway gives nullopt and not a partly filled
// result. The order is fixed: member names, then environments and anycast, which are required,
// then the optional parts.
std::optional<NetSettings> ParseNetSettings(const std::string& text,
                                            std::string* error) {
  // A caller may pass null for `error`; the readers write through it without a test, so it is
  // pointed at a local string.
  std::string ignored;
  if (!error)
    error = &ignored;
  base::json::JsonValue root;
  if (root.ParseFromJson(text.data(), text.size()) != 0 || !root.IsObject()) {
    *error = "not a JSON object";
    return std::nullopt;
  }
  if (!OnlyMembers(root,
                   {"environments", "anycast", "probe_url", "fail_over_servers",
                    "http_dns", "lag_report", "analytics", "remote_config",
                    "update", "quality_report"},
                   "document", error))
    return std::nullopt;
  const base::json::JsonValue& environments = root["environments"];
  const base::json::JsonValue& anycast = root["anycast"];
  if (!environments.IsObject() || !anycast.IsObject()) {
    *error = "\"environments\" and \"anycast\" must be objects";
    return std::nullopt;
  }
  if (!OnlyMembers(environments, {"production", "test", "pre_release"},
                   "environments", error) ||
      !OnlyMembers(anycast, {"long_connection", "quic", "api"}, "anycast",
                   error))
    return std::nullopt;
  NetSettings settings;
  // The environments share one reader; "test" alone passes true, and so needs a backend address
  // and may lack "web". Each call also fills that environment's members in remote_config and
  // voice.
  if (!ReadEnvironment(environments, "production", false, &settings.production,
                       &settings.remote_config.production_host,
                       &settings.voice.production, error) ||
      !ReadEnvironment(environments, "test", true, &settings.test,
                       &settings.remote_config.test_host, &settings.voice.test,
                       error) ||
      !ReadEnvironment(environments, "pre_release", false,
                       &settings.pre_release,
                       &settings.remote_config.pre_release_host,
                       &settings.voice.pre_release, error) ||
      !ReadAddresses(anycast, "long_connection",
                     &settings.anycast_long_connection, error) ||
      !ReadAddresses(anycast, "quic", &settings.anycast_quic, error) ||
      !ReadAddresses(anycast, "api", &settings.anycast_api, error))
    return std::nullopt;
  if (root.Contain("probe_url")) {
    const base::json::JsonValue& probe = root["probe_url"];
    // Unlike the voice URLs, an empty probe_url is refused: to have none, leave the member out.
    auto url =
        probe.IsString() ? base::net::URL::From(probe.AsString()) : nullptr;
    if (!url || url->scheme() != "https" || url->host().empty()) {
      *error = "probe_url: not an https URL";
      return std::nullopt;
    }
    settings.probe_url = probe.AsString();
  }
  if (root.Contain("fail_over_servers") &&
      !ReadServerAddresses(root["fail_over_servers"], "fail_over_servers",
                           &settings.fail_over_servers, error))
    return std::nullopt;
  if (root.Contain("http_dns") &&
      !ReadHttpDns(root["http_dns"], &settings, error))
    return std::nullopt;
  if (root.Contain("lag_report") &&
      !ReadLagReport(root["lag_report"], &settings, error))
    return std::nullopt;
  if (root.Contain("analytics") &&
      !ReadAnalytics(root["analytics"], &settings, error))
    return std::nullopt;
  if (root.Contain("remote_config") &&
      !ReadRemoteConfig(root["remote_config"], &settings, error))
    return std::nullopt;
  if (root.Contain("update") && !ReadUpdate(root["update"], &settings, error))
    return std::nullopt;
  if (root.Contain("quality_report") &&
      !ReadQualityReport(root["quality_report"], &settings, error))
    return std::nullopt;
  return settings;
}

// Runs the whole load again on each call and takes no lock, because the holder is not touched; a
// value put in by NetSettingsOverride::Set is not seen here. The refusal text is dropped, though
// Load logs it.
NetSettings ReadNetSettings() {
  std::string refusal;
  return Load(&refusal);
}

namespace {

// The caller must hold the holder's mutex: `loaded` is tested and set here, and this function
// cannot lock it itself, since one thread may not lock a std::mutex twice.
Holder& LoadedHolder() {
  Holder& holder = GetHolder();
  if (!holder.loaded) {
    // A refused or missing document counts as loaded too, so it is not tried again on the next
    // call.
    holder.loaded = true;
    holder.settings = Load(&holder.refusal);
  }
  return holder;
}

}  // namespace

NetSettings GetNetSettings() {
  Holder& holder = GetHolder();
  // The returned copy is made before the lock is released, so a later Set does not change what the
  // caller holds. The first call may also read the file under this lock, and other callers wait
  // for it.
  std::lock_guard lock(holder.mutex);
  return LoadedHolder().settings;
}

// Loads like GetNetSettings when nothing is loaded yet, so either may be called first. Empty means
// that no named file was refused; it says nothing about the embedded document.
std::string NetSettingsRefusal() {
  Holder& holder = GetHolder();
  std::lock_guard lock(holder.mutex);
  return LoadedHolder().refusal;
}

void NetSettingsOverride::Set(const NetSettings& settings) {
  Holder& holder = GetHolder();
  std::lock_guard lock(holder.mutex);
  // When Set comes before any load, this flag keeps LoadedHolder from reading a document and
  // writing over the given settings. The old refusal goes with the old settings.
  holder.loaded = true;
  holder.settings = settings;
  holder.refusal.clear();
}

}  // namespace kevda::utils
