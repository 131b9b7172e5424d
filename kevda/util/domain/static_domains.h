// The server hosts of the environment chosen at start-up, and the fixed
// (anycast) addresses of hosts. The hosts come from the network settings
// (kevda/util/net_settings.h) and are written once, at start-up, before any
// request is made; the anycast lists change with the remote configuration
// and are read by the name resolution threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kevda::utils::domain {

enum DomainType : int {
  kApi = 0,
  kWeb = 1,
  kLongConnection = 2,
  kQuic = 3,
  kBackend = 7,
};

class IDomainInterceptor {
 public:
  virtual ~IDomainInterceptor() = default;
  virtual std::string GetDomain(const DomainType& type) {
    (void)type;
    return "";
  }
  virtual void SetDomain(const DomainType& type, const std::string& value) {
    (void)type, (void)value;
  }
  virtual void SetPath(const DomainType& type, const std::string& value) {
    (void)type, (void)value;
  }
  virtual std::string GetPath(const DomainType& type) {
    (void)type;
    return "";
  }
  virtual void SetScheme(const DomainType& type, const std::string& value) {
    (void)type, (void)value;
  }
  virtual std::string GetScheme(const DomainType& type) {
    (void)type;
    return "";
  }
};

// The process-wide static domains. Any thread.
class StaticDomainsInterceptorImpl : public IDomainInterceptor {
 public:
  // Made on first use; destroyed with the base library's scope singletons.
  static StaticDomainsInterceptorImpl* GetInstance();

  std::string GetDomain(const DomainType& type) override;
  void SetDomain(const DomainType& type, const std::string& value) override;
  void SetPath(const DomainType& type, const std::string& value) override;
  std::string GetPath(const DomainType& type) override;
  void SetScheme(const DomainType& type, const std::string& value) override;
  std::string GetScheme(const DomainType& type) override;

  // The start-up fill of the anycast lists: the configuration's, else (in
  // production only) the built-in ones of the network settings.
  void InitAnycastAddress();
  // Replaces every list with those of `config` (a JSON array of
  // {"host": ["ip", ...]}); a text that is not an array changes nothing.
  void UpdateAnycastByConfig(const std::string& config);
  void SetAnycastIpList(const std::string& host,
                        const std::vector<std::string>& ips);
  void ClearAnycastIpList();
  std::vector<std::string> GetAnycastIpList(const std::string& host);

 private:
  friend class StaticDomainsTestPeer;
  // Forgets every domain, scheme and path (each test starts from none).
  void ForgetAll();
};

// Start-up, once per process, in this order: the anycast configuration
// listener, the environment's hosts, the anycast lists.
void InitDomainInterceptors(int32_t server_env);
void InitStaticDomains(int32_t server_env);

std::string GetApiHost();
std::string GetLongConnectionDomain();
std::string GetLongConnectionQuicDomain();
std::string GetBackendHost();
// "https://<host>/"; empty when the host is not known.
std::string GetApiBaseUrl();
std::string GetWebBaseUrl();
std::vector<std::string> GetAnycastIpList(const std::string& host);

// Fills the runtime's slot for the static domains.
void RegisterDomainInterceptors();

}  // namespace kevda::utils::domain

namespace kevda {
// The full URL of an API path ("api/..."); other paths are logged and built
// on the web host.
std::string MakeCgiCommonUrlPath(const std::string& path);
}  // namespace kevda
