// The server host names and fixed addresses of the deployment. They are
// settings, not code: a JSON document (idl/network/net_settings.json, or the
// file a build names in TAVELIN_NET_SETTINGS) is embedded in the library, and
// a file named by the environment variable TAVELIN_NET_SETTINGS replaces it
// when the process reads the settings for the first time. A document is taken
// whole or not at all.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kevda::utils {

// Where the audio/video channel of a call connects in one environment
// ("voice"): the voice service's own endpoint and the shared access
// endpoint (both "https://" URLs, empty where none is set), each with the
// IPv4 addresses tried for its host before the host's own DNS answer (may be
// empty). Which pair a join uses is a switch of the remote configuration.
struct VoiceEndpoints {
  std::string url;
  std::vector<std::string> anycast;
  std::string access_url;
  std::vector<std::string> access_anycast;
};

// The hosts of one server environment.
struct EnvironmentHosts {
  std::string api;
  // Empty where the environment serves its pages from the API host.
  std::string web;
  std::string long_connection;
  std::string quic;
  // Empty where the speech backend is the web host; otherwise an IP literal.
  std::string backend;
};

// The voice endpoints of each environment (its "voice" member).
struct VoiceSettings {
  VoiceEndpoints production;
  VoiceEndpoints test;
  VoiceEndpoints pre_release;
};

// Where the pages' lag totals go ("lag_report"): the lag-monitoring host and
// the bundle identifiers of release and development builds (the app ids are
// the product's own, not settings). An empty host sends nothing.
struct LagReportSettings {
  std::string host;
  std::string bundle_id;
  std::string bundle_id_dev;
};

// Where the analytics events go ("analytics"): the collection server's host
// (a host name or IPv4 literal), its TCP port and its RSA public key (a PEM
// SubjectPublicKeyInfo block). An empty host or key sends nothing.
struct AnalyticsSettings {
  std::string host;
  int port = 8081;
  std::string public_key;
};

// The remote-configuration service ("remote_config"): its RSA public key (a
// PEM SubjectPublicKeyInfo block) with the key's version, and the id it
// knows this application by. An empty key or app id sends no pull.
struct RemoteConfigSettings {
  // The service of each environment (its "remote_config" member): an
  // "https://" origin (scheme, host and an optional port, no path); empty
  // where none is set.
  std::string production_host;
  std::string test_host;
  std::string pre_release_host;
  std::string public_key;
  int public_key_version = 1;
  // Empty: the product's own id.
  std::string app_id;
};

// Application updates ("update"): the minisign public key that update and
// content packages must be signed with (the standard Base64 of the two-line
// public-key file) and the web service's "https://" origin that upgrade
// information is asked from. Empty where none is set: nothing then verifies,
// so nothing is installed.
struct UpdateSettings {
  std::string public_key;
  std::string web_service_origin;
};

// Where the read-aloud quality reports go ("quality_report"): the monitoring
// platform's "https://" origin and the app secret it issued with the app id
// (8 lower-case hexadecimal characters; it only ever goes into the request's
// signature). Empty where none is set: without both no report is sent.
struct QualityReportSettings {
  std::string origin;
  std::string app_secret;
};

struct NetSettings {
  EnvironmentHosts production;
  EnvironmentHosts test;
  EnvironmentHosts pre_release;
  // Fixed addresses of the production hosts, used when the remote
  // configuration names none. May be empty.
  std::vector<std::string> anycast_long_connection;
  std::vector<std::string> anycast_quic;
  std::vector<std::string> anycast_api;
  // The page fetched to see whether the network reaches the content network
  // ("probe_url", an https URL); empty when the document names none.
  std::string probe_url;
  // The fail-over server's addresses ("ip" or "ip:port", IPv6 in brackets
  // when a port follows); may be empty.
  std::vector<std::string> fail_over_servers;
  // The HTTP DNS service's default servers (IP literals) and account id
  // ("http_dns"); empty when the document names none. Its key is never a
  // setting of the document: a build brings its own.
  std::vector<std::string> http_dns_servers;
  std::string http_dns_account_id;
  LagReportSettings lag_report;
  AnalyticsSettings analytics;
  RemoteConfigSettings remote_config;
  UpdateSettings update;
  VoiceSettings voice;
  QualityReportSettings quality_report;
};

// The settings in effect; read once, then the same for the whole process.
NetSettings GetNetSettings();

// Reads the settings afresh, as GetNetSettings does the first time: the file
// named by TAVELIN_NET_SETTINGS when it is valid, else the embedded document
// (empty settings, logged, when even that is missing or refused). A named
// file that is refused gives empty settings, never the embedded ones.
NetSettings ReadNetSettings();

// Why the file named by TAVELIN_NET_SETTINGS was refused ("<path>: <reason>"),
// or empty when none is named or it is in effect. Read with the settings the
// first time either is asked for; the start ends on a refusal.
std::string NetSettingsRefusal();

// The settings of `text`, or nothing (and `error` says why) when the
// document is not valid: unknown or missing members, host names that are not
// host names, addresses that are not IP literals.
std::optional<NetSettings> ParseNetSettings(const std::string& text,
                                            std::string* error);

// The settings GetNetSettings answers from now on, in place of the
// embedded document: only the tests' peer (net_settings_for_test.h) gives
// some, for their stand-in servers.
class NetSettingsOverride {
 private:
  friend class NetSettingsTestPeer;
  static void Set(const NetSettings& settings);
};

}  // namespace kevda::utils
