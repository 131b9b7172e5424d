// Host-name resolvers.
//
// A resolver answers a DnsRequest through the request's callback, on the
// request's looper, at most once. Lookup arms the request's time-out and
// hands the work to DoLookup, which every resolver implements; a resolver
// delivers its answer with NotifyResponse, which always posts, so an answer
// never arrives from inside Lookup. Resolvers are made shared and combine:
// the layers below wrap another resolver and use it through Lookup.
//
// The process has two well-known resolvers: the local one (the system
// resolver, getaddrinfo on a small pool of threads) and the global one, which
// connections use and which start-up replaces (SetGlobal); until then the
// global resolver is the local one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/net/dns/dns_request.h"
#include "base/net/dns/dns_result.h"
#include "base/threading/looper.h"

namespace base::net {

// The virtual operations are declared in the order of the class's table,
// which resolvers of other libraries rely on.
class DnsResolver : public std::enable_shared_from_this<DnsResolver> {
 public:
  DnsResolver() = default;
  DnsResolver(const DnsResolver&) = delete;
  DnsResolver& operator=(const DnsResolver&) = delete;
  virtual ~DnsResolver();

  // Does the work of a lookup; the answer goes out through NotifyResponse
  // (never from inside this call). Called by Lookup; combining resolvers call
  // it on the resolvers they combine. Callers use Lookup.
  virtual void DoLookup(std::shared_ptr<threading::Looper> looper,
                        std::shared_ptr<DnsRequest> request) = 0;

  // Tells the resolver how a connection to one of its addresses went.
  virtual void MarkAddress(const std::string& host,
                           const std::string& address,
                           bool success);

  // Withdraws a request; its callback never runs.
  virtual void Cancel(std::shared_ptr<DnsRequest> request);

  // Stops outstanding work (shut-down): answers still being worked on are
  // dropped. Later lookups are served again.
  virtual void Uninit();

 protected:
  // Delivers `result` to the request's callback: posted to `looper` (the
  // request's own when null). Dropped when the request is done already.
  virtual void NotifyResponse(std::shared_ptr<threading::Looper> looper,
                              std::shared_ptr<DnsRequest> request,
                              DnsResult& result);

  // The request's time-out passed without an answer; on the request's looper.
  // The base answers with kDnsErrorTimeout.
  virtual void OnTimeOut(std::shared_ptr<DnsRequest> request);

 public:
  // Starts a lookup. The request's looper receives the answer (the calling
  // thread's looper when the request has none). A host that is an IP literal
  // is answered with itself, an empty host with kDnsErrorInvalidHost, without
  // DoLookup. Returns false, and nothing is delivered, when the request is
  // null or done, or when there is no looper to answer on.
  bool Lookup(std::shared_ptr<DnsRequest> request);

  // The resolver connections use. Never null.
  static std::shared_ptr<DnsResolver> GetGlobal();
  // Installs the global resolver; null restores the local one.
  static void SetGlobal(std::shared_ptr<DnsResolver> resolver);
  // The system resolver; one per process.
  static std::shared_ptr<DnsResolver> GetLocal();

  // 0 when the whole of `ip` is an IPv4 or IPv6 literal as inet_pton reads
  // it (no NUL, no IPv6 zone such as "%eth0", no brackets) and `port` is
  // 0..65535; -1 when it is not an IP literal, -2 when the port is out of
  // range.
  static int CheckIp(const std::string& ip, int port);

 protected:
  // For resolvers that wrap others: a request for the same host, port,
  // time-out, tag and report flag on `looper`, answered to `callback`.
  static std::shared_ptr<DnsRequest> MakeSubRequest(
      const DnsRequest& request,
      std::shared_ptr<threading::Looper> looper,
      bool use_cache,
      bool update_cache,
      DnsRequest::Callback callback);
};

// Answers from a process-wide table of fixed addresses per host, behind
// another resolver: the addresses of the inner resolver come first and the
// host's fixed addresses follow; when the inner resolver fails or times out,
// the fixed addresses alone are the answer.
class StaticDnsResolver : public DnsResolver {
 public:
  explicit StaticDnsResolver(std::shared_ptr<DnsResolver> inner);
  ~StaticDnsResolver() override;

  void DoLookup(std::shared_ptr<threading::Looper> looper,
                std::shared_ptr<DnsRequest> request) override;
  void MarkAddress(const std::string& host,
                   const std::string& address,
                   bool success) override;
  void Uninit() override;

  // Replaces the fixed addresses of `host` (matched without regard to case);
  // entries that are not IP literals are dropped, an empty list removes the
  // host. Any thread.
  static void SetStaticAddressList(const std::string& host,
                                   const std::vector<std::string>& addresses);
  static std::vector<std::string> GetStaticAddressList(const std::string& host);

 protected:
  void OnTimeOut(std::shared_ptr<DnsRequest> request) override;

 private:
  std::shared_ptr<DnsResolver> inner_;
};

// Asks `first`; asks `second` when `first` fails, or when `first` has not
// answered within half the request's time-out. The first answer with
// addresses wins; when both fail, the later failure is the answer.
std::shared_ptr<DnsResolver> CreateDnsScheduler(
    std::shared_ptr<DnsResolver> first,
    std::shared_ptr<DnsResolver> second);

// `inner` behind a StaticDnsResolver.
std::shared_ptr<DnsResolver> CreateStaticDnsResolver(
    std::shared_ptr<DnsResolver> inner);

// `inner` behind the process's address cache (InetAddressCache). A cached
// answer is served while it lives; once `refresh_ratio` of its lifetime has
// passed (e.g. 0.75), serving it also starts a refresh from `inner` in the
// background. Requests decide with use_cache / update_cache whether the cache
// is read and written.
std::shared_ptr<DnsResolver> CreateCachedDnsResolver(
    std::shared_ptr<DnsResolver> inner,
    float refresh_ratio);

}  // namespace base::net
