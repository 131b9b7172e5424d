#include "kevda/net/dns/http_dns_resolver.h"

#include <atomic>
#include <chrono>
#include <utility>

#include "base/log/log_writer.h"
#include "base/net/dns/inet_address_cache.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/net/dns/http_dns_request.h"
#include "kevda/util/report_util.h"
#include "util/stringhelp/string_help.h"

namespace kevda::net {

namespace {

constexpr int kLateAnswerError = -103;

void Report(const std::string& host,
            uint64_t elapsed_ms,
            int error,
            int detail,
            const std::string& server) {
  auto looper = base::threading::LooperThread::MainLooper();
  if (!looper)
    return;
  looper->PostTask(FROM_HERE, [=] {
    utils::ReportParams params;
    params["MV501"] = std::to_string(elapsed_ms);
    params["MV502"] = std::to_string(error);
    params["MV503"] = std::to_string(detail);
    params["MV504"] = host;
    params["MV505"] = "http_dns";
    params["MV506"] = server;
    utils::ReportQualityEvent("kevda_event_dns", std::move(params));
  });
}

// The process-wide instance, made on first use (a shared pointer cannot be
// made before the library's statics are), read and written under a flag.
std::atomic_flag g_flag = ATOMIC_FLAG_INIT;
std::shared_ptr<HttpDnsResolver>* g_instance = nullptr;

}  // namespace

HttpDnsResolver::HttpDnsResolver(std::string server)
    : server_(std::move(server)) {}
HttpDnsResolver::~HttpDnsResolver() = default;

std::string HttpDnsResolver::client_ip() {
  std::lock_guard lock(mutex_);
  return client_ip_;
}

void HttpDnsResolver::DoLookup(std::shared_ptr<base::threading::Looper> looper,
                               std::shared_ptr<base::net::DnsRequest> request) {
  const std::string& host = request->host();
  if (host.empty() || util::stringhelp::Split(host, ".").empty()) {
    KLOG(1) << host << " is not a valid host";
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  std::string client_ip;
  {
    std::lock_guard lock(mutex_);
    client_ip = client_ip_;
  }
  auto query = server_.empty() ? std::make_shared<HttpDnsRequest>(
                                     host, request->port(), client_ip)
                               : std::make_shared<HttpDnsRequest>(
                                     host, request->port(), client_ip, server_);
  std::weak_ptr<DnsResolver> weak = weak_from_this();
  // The handler holds the query and the query holds the handler: the pair
  // lives until the answer came, and the handler ends it, unless Uninit
  // ended it first.
  auto holder = std::make_shared<std::shared_ptr<HttpDnsRequest>>(query);
  {
    std::lock_guard lock(mutex_);
    in_flight_.insert(holder);
  }
  query->Start(
      looper,
      [weak, holder, request, looper, start](HttpDnsResult* result) {
        auto self = std::static_pointer_cast<HttpDnsResolver>(weak.lock());
        if (self && !self->TakeInFlight(holder))
          return;
        std::shared_ptr<HttpDnsRequest> query = std::move(*holder);
        if (!self || !query)
          return;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
        const uint64_t elapsed_ms =
            elapsed.count() > 0 ? static_cast<uint64_t>(elapsed.count()) : 0;
        const char* report_flag = request->allow_report() ? "1" : "0";
        KLOG(6) << "HttpDns Get the result , error_code = "
                << result->error_code
                << ", detail_error = " << result->detail_error_code
                << ", cost_time = " << elapsed_ms
                << ", host = " << request->host()
                << " connection = " << request->tag()
                << ", allow_report = " << report_flag;
        if (!result->client_ip.empty()) {
          std::lock_guard lock(self->mutex_);
          self->client_ip_ = result->client_ip;
        }
        // A time-out of 0 is no limit: the caller arms its own.
        const uint64_t timeout_ms = request->timeout_ms();
        if (timeout_ms == 0 || elapsed_ms < timeout_ms) {
          self->NotifyResponse(looper, request, *result);
          if (request->allow_report()) {
            Report(request->host(), elapsed_ms, result->error_code,
                   result->detail_error_code, query->server());
          }
          return;
        }
        if (!result->addresses.empty())
          base::net::InetAddressCache::GetInstance()->Put(request->host(),
                                                          *result);
        KLOG(6) << "HttpDns timeout, host = " << request->host()
                << " connection = " << request->tag()
                << ", allow_report = " << report_flag;
        if (request->allow_report()) {
          Report(request->host(), elapsed_ms, kLateAnswerError,
                 result->detail_error_code, query->server());
        }
      },
      0);
}

void HttpDnsResolver::Cancel(std::shared_ptr<base::net::DnsRequest> request) {
  if (!request)
    return;
  KLOG(6) << "Http dns  cancel"
          << " connection = " << request->tag();
  request->Cancel();
}

bool HttpDnsResolver::TakeInFlight(const Held& held) {
  std::lock_guard lock(mutex_);
  return in_flight_.erase(held) == 1;
}

void HttpDnsResolver::Uninit() {
  std::set<Held> ending;
  {
    std::lock_guard lock(mutex_);
    ending.swap(in_flight_);
  }
  // Destroying a query cancels its exchange (waiting for a delegate call
  // running on its looper); its handler, no longer in flight, does nothing
  // if an answer still reaches it.
  for (const Held& held : ending)
    held->reset();
}

void RegisterHttpDnsResolver() {
  MutableRuntimeHooks().http_dns_resolver = &utils::dns::GetHttpDnsInstance;
}

}  // namespace kevda::net

namespace kevda::utils::dns {

std::shared_ptr<base::net::DnsResolver> GetHttpDnsInstance() {
  while (net::g_flag.test_and_set(std::memory_order_acquire)) {
  }
  if (!net::g_instance) {
    net::g_instance = new std::shared_ptr<net::HttpDnsResolver>(
        std::make_shared<net::HttpDnsResolver>());
  }
  std::shared_ptr<base::net::DnsResolver> copy = *net::g_instance;
  net::g_flag.clear(std::memory_order_release);
  return copy;
}

}  // namespace kevda::utils::dns
