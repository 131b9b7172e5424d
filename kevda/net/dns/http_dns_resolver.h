// The resolver that answers a lookup with one HTTP DNS query. It remembers
// the client address the service reports and sends it with later queries,
// keeps answers that come after the lookup's time-out in the base library's
// address cache (without delivering them), and reports every query as
// "kevda_event_dns". One per process.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/net/dns/dns_resolver.h"

namespace kevda::net {

class HttpDnsRequest;

class HttpDnsResolver : public base::net::DnsResolver {
 public:
  // Queries go to the server list's choice; with `server` ("ip:port"), to
  // that one server (a deployment's own, or a test's stand-in).
  explicit HttpDnsResolver(std::string server = {});
  ~HttpDnsResolver() override;

  void DoLookup(std::shared_ptr<base::threading::Looper> looper,
                std::shared_ptr<base::net::DnsRequest> request) override;
  // The request ends at once; a query already sent still finishes, and its
  // answer is cached and reported like a late one.
  void Cancel(std::shared_ptr<base::net::DnsRequest> request) override;
  // Ends the queries in flight without an answer, as the runtime goes: a
  // query and its answer's handler keep each other until the answer comes,
  // and an HTTP client on a looper that is shutting down reports nothing.
  // Lookups made afterwards work as before.
  void Uninit() override;

  std::string client_ip();

 private:
  // A query in flight, shared by its handler and the resolver: whoever
  // takes it out of `in_flight_` ends it.
  using Held = std::shared_ptr<std::shared_ptr<HttpDnsRequest>>;

  bool TakeInFlight(const Held& held);

  const std::string server_;
  std::mutex mutex_;  // guards what follows
  std::string client_ip_;
  std::set<Held> in_flight_;
};

// Fills the runtime's slot for the process's HTTP DNS resolver.
void RegisterHttpDnsResolver();

}  // namespace kevda::net

namespace kevda::utils::dns {
// The process-wide HTTP DNS resolver; a new shared copy on every call.
std::shared_ptr<base::net::DnsResolver> GetHttpDnsInstance();
}  // namespace kevda::utils::dns
