#include "base/net/dns/dns_resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "base/log/log_writer.h"
#include "base/net/dns/system_dns_resolver.h"
#include "util/convert/convert.h"

namespace base::net {

namespace {

std::mutex& GlobalMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// Set by SetGlobal; null means the local resolver.
std::shared_ptr<DnsResolver>& GlobalSlot() {
  static auto* slot = new std::shared_ptr<DnsResolver>;
  return *slot;
}

}  // namespace

DnsResolver::~DnsResolver() = default;

void DnsResolver::MarkAddress(const std::string&, const std::string&, bool) {}

void DnsResolver::Cancel(std::shared_ptr<DnsRequest> request) {
  if (request)
    request->Cancel();
}

void DnsResolver::Uninit() {}

void DnsResolver::NotifyResponse(std::shared_ptr<threading::Looper> looper,
                                 std::shared_ptr<DnsRequest> request,
                                 DnsResult& result) {
  if (!request)
    return;
  if (!looper)
    looper = request->looper();
  if (!looper) {
    request->Complete(result);
    return;
  }
  looper->PostTask(FROM_HERE,
                   [request = std::move(request), result = result]() mutable {
                     request->Complete(result);
                   });
}

void DnsResolver::OnTimeOut(std::shared_ptr<DnsRequest> request) {
  if (!request)
    return;
  KLOG(4) << "dns lookup timed out, host = " << request->host()
          << ", timeout = " << request->timeout_ms() << " [" << request->tag()
          << "]";
  DnsResult result;
  result.error_code = kDnsErrorTimeout;
  request->Complete(result);
}

bool DnsResolver::Lookup(std::shared_ptr<DnsRequest> request) {
  if (!request || request->IsDone())
    return false;
  request->SetLooperIfEmpty(threading::LooperThread::CurrentLooper());
  std::shared_ptr<threading::Looper> looper = request->looper();
  if (!looper) {
    KLOG(1) << "dns lookup without a looper to answer on, host = "
            << request->host();
    return false;
  }
  if (request->timeout_ms() > 0) {
    std::weak_ptr<DnsResolver> weak_self = weak_from_this();
    auto id = looper->PostTask(
        FROM_HERE,
        [weak_self, request] {
          if (request->IsDone())
            return;
          if (auto self = weak_self.lock()) {
            self->OnTimeOut(request);
          } else {
            DnsResult result;
            result.error_code = kDnsErrorTimeout;
            request->Complete(result);
          }
        },
        request->timeout_ms());
    request->SetTimeoutTask(id);
  }
  const std::string& host = request->host();
  if (host.empty() || CheckIp(host, 0) == 0) {
    DnsResult result;
    if (host.empty())
      result.error_code = kDnsErrorInvalidHost;
    else
      result.addresses.push_back(InetAddress{host, 0, 0});
    NotifyResponse(looper, std::move(request), result);
    return true;
  }
  DoLookup(std::move(looper), std::move(request));
  return true;
}

std::shared_ptr<DnsResolver> DnsResolver::GetGlobal() {
  {
    std::lock_guard<std::mutex> lock(GlobalMutex());
    if (GlobalSlot())
      return GlobalSlot();
  }
  return GetLocal();
}

void DnsResolver::SetGlobal(std::shared_ptr<DnsResolver> resolver) {
  std::shared_ptr<DnsResolver> previous;
  {
    std::lock_guard<std::mutex> lock(GlobalMutex());
    previous = std::exchange(GlobalSlot(), std::move(resolver));
  }
  // `previous` goes here, unlocked: its destructor may take locks of its own.
}

std::shared_ptr<DnsResolver> DnsResolver::GetLocal() {
  // Never destroyed: lookups may still finish while the process exits.
  static auto* local =
      new std::shared_ptr<DnsResolver>(std::make_shared<SystemDnsResolver>());
  return *local;
}

int DnsResolver::CheckIp(const std::string& ip, int port) {
  if (port < 0 || port > 65535)
    return -2;
  // inet_pton reads a C string: a NUL inside the text would end the check
  // early and let "192.0.2.1\0anything" pass, while the socket code connects
  // the part before it. The whole text has to be the address. IPv6 zones
  // are refused too: no address of ours is link-local, and a zone carried
  // bytes no address check looked at.
  if (ip.empty() || ip.find('\0') != std::string::npos)
    return -1;
  in_addr v4;
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1)
    return 0;
  in6_addr v6;
  if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1)
    return 0;
  return -1;
}

std::shared_ptr<DnsRequest> DnsResolver::MakeSubRequest(
    const DnsRequest& request,
    std::shared_ptr<threading::Looper> looper,
    bool use_cache,
    bool update_cache,
    DnsRequest::Callback callback) {
  auto sub = CreateDnsRequest(
      request.host(), request.port(), request.timeout_ms(), std::move(looper),
      request.tag(), use_cache, update_cache, request.allow_report());
  sub->SetCallback(std::move(callback));
  sub->SetParent(request.weak_from_this());
  return sub;
}

// ---------------------------------------------------------------------------
// Static addresses.

namespace {

struct StaticTable {
  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> hosts;
};

StaticTable& GetStaticTable() {
  static auto* table = new StaticTable;
  return *table;
}

// The inner answer followed by the fixed addresses it lacks; the fixed
// addresses alone when the inner answer has none.
DnsResult MergeStatic(DnsResult inner, const std::vector<std::string>& fixed) {
  if (fixed.empty())
    return inner;
  if (inner.addresses.empty()) {
    DnsResult result;
    for (const std::string& ip : fixed)
      result.addresses.push_back(InetAddress{ip, 0, 0});
    return result;
  }
  for (const std::string& ip : fixed) {
    bool present = std::any_of(
        inner.addresses.begin(), inner.addresses.end(),
        [&](const InetAddress& address) { return address.ip == ip; });
    if (!present)
      inner.addresses.push_back(InetAddress{ip, 0, 0});
  }
  return inner;
}

}  // namespace

StaticDnsResolver::StaticDnsResolver(std::shared_ptr<DnsResolver> inner)
    : inner_(std::move(inner)) {}

StaticDnsResolver::~StaticDnsResolver() = default;

void StaticDnsResolver::SetStaticAddressList(
    const std::string& host,
    const std::vector<std::string>& addresses) {
  std::vector<std::string> valid;
  for (const std::string& ip : addresses) {
    if (CheckIp(ip, 0) != 0) {
      KLOG(1) << "static dns address is not an ip: " << ip
              << ", host: " << host;
      continue;
    }
    if (std::find(valid.begin(), valid.end(), ip) == valid.end())
      valid.push_back(ip);
  }
  std::string key = util::convert::ToLower(host);
  StaticTable& table = GetStaticTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  if (valid.empty())
    table.hosts.erase(key);
  else
    table.hosts[key] = std::move(valid);
}

std::vector<std::string> StaticDnsResolver::GetStaticAddressList(
    const std::string& host) {
  std::string key = util::convert::ToLower(host);
  StaticTable& table = GetStaticTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.hosts.find(key);
  return it == table.hosts.end() ? std::vector<std::string>() : it->second;
}

void StaticDnsResolver::DoLookup(std::shared_ptr<threading::Looper> looper,
                                 std::shared_ptr<DnsRequest> request) {
  if (!request)
    return;
  if (!inner_) {
    DnsResult result;
    result.error_code = kDnsErrorNotFound;
    result =
        MergeStatic(std::move(result), GetStaticAddressList(request->host()));
    NotifyResponse(std::move(looper), std::move(request), result);
    return;
  }
  auto weak_self = std::weak_ptr<StaticDnsResolver>(
      std::static_pointer_cast<StaticDnsResolver>(weak_from_this().lock()));
  auto sub = MakeSubRequest(
      *request, looper, request->use_cache(), request->update_cache(),
      [weak_self, looper, request](DnsResult& answer) {
        auto self = weak_self.lock();
        if (!self)
          return;
        DnsResult result =
            MergeStatic(answer, GetStaticAddressList(request->host()));
        self->NotifyResponse(looper, request, result);
      });
  inner_->Lookup(std::move(sub));
}

void StaticDnsResolver::OnTimeOut(std::shared_ptr<DnsRequest> request) {
  if (!request)
    return;
  std::vector<std::string> fixed = GetStaticAddressList(request->host());
  if (fixed.empty()) {
    DnsResolver::OnTimeOut(std::move(request));
    return;
  }
  KLOG(4) << "dns lookup timed out, answering fixed addresses, host = "
          << request->host() << " [" << request->tag() << "]";
  DnsResult result = MergeStatic(DnsResult(), fixed);
  NotifyResponse(nullptr, std::move(request), result);
}

void StaticDnsResolver::MarkAddress(const std::string& host,
                                    const std::string& address,
                                    bool success) {
  if (inner_)
    inner_->MarkAddress(host, address, success);
}

void StaticDnsResolver::Uninit() {
  if (inner_)
    inner_->Uninit();
}

std::shared_ptr<DnsResolver> CreateStaticDnsResolver(
    std::shared_ptr<DnsResolver> inner) {
  return std::make_shared<StaticDnsResolver>(std::move(inner));
}

}  // namespace base::net
