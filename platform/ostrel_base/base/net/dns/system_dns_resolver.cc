#include "base/net/dns/system_dns_resolver.h"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/log/log_writer.h"
#include "base/net/dns/inet_address_cache.h"

namespace base::net {

namespace {

// An idle pool thread ends after this long; the next lookup makes a new one.
constexpr auto kIdleThreadLifetime = std::chrono::seconds(30);

std::atomic<internal::ResolverThreadStartHook> g_thread_start_hook{nullptr};

bool IsValidHostName(const std::string& host) {
  if (host.empty() || host.size() > 253)
    return false;
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7f || c == '/')
      return false;
  }
  return true;
}

}  // namespace

struct SystemDnsResolver::Job {
  std::weak_ptr<SystemDnsResolver> resolver;
  std::shared_ptr<threading::Looper> looper;
  std::shared_ptr<DnsRequest> request;
  uint64_t generation = 0;
};

// Threads that share this state; they end on their own when idle, so
// nothing waits for a getaddrinfo that the system keeps running. Uninit
// joins the idle ones it ends (a thread still ending when the process
// exits would have its thread-locals reported as leaked) and lets the busy
// ones go; a thread that ends after its idle lifetime lets itself go.
struct SystemDnsResolver::Pool {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> jobs;
  size_t threads = 0;
  size_t idle = 0;
  // The handles of the threads nobody has let go yet, and which of them
  // run a lookup now. Under `mutex`.
  std::unordered_map<std::thread::id, std::thread> handles;
  std::unordered_set<std::thread::id> busy;
  // Requests whose getaddrinfo runs now, one per busy thread.
  std::vector<std::shared_ptr<DnsRequest>> running;
  // Raised by Uninit: a job of an older generation is not answered with its
  // lookup's outcome.
  std::atomic<uint64_t> generation{0};

  static void ThreadMain(std::shared_ptr<Pool> pool, uint64_t made_in) {
    pthread_setname_np(pthread_self(), "dns-resolver");
    if (internal::ResolverThreadStartHook hook = g_thread_start_hook.load())
      hook(pool->generation, made_in);
    std::unique_lock<std::mutex> lock(pool->mutex);
    // An Uninit came between its making and its start: that Uninit took it
    // to be joined and has woken the idle threads already, so it ends now
    // rather than wait for work its idle lifetime long while Uninit waits
    // for it. Queued work goes to a thread that is there.
    if (pool->generation.load() != made_in) {
      --pool->threads;
      if (!pool->jobs.empty())
        pool->wake.notify_one();
      return;
    }
    // The generation its last lookup was taken in.
    uint64_t served = made_in;
    while (true) {
      if (pool->jobs.empty()) {
        // Let go by an Uninit while it ran a lookup (detached then): it ends
        // now, as the idle ones did, rather than idle out its lifetime.
        if (pool->generation.load() != served) {
          --pool->threads;
          return;
        }
        ++pool->idle;
        // Uninit ends idle threads at once rather than after their lifetime.
        const uint64_t generation = pool->generation.load();
        bool woken = pool->wake.wait_for(lock, kIdleThreadLifetime, [&] {
          return !pool->jobs.empty() || pool->generation.load() != generation;
        });
        --pool->idle;
        if (!woken || pool->jobs.empty()) {
          --pool->threads;
          // Ended by its lifetime: nobody will join it. Ended by Uninit: it
          // joins it.
          if (pool->generation.load() == generation) {
            auto it = pool->handles.find(std::this_thread::get_id());
            if (it != pool->handles.end()) {
              it->second.detach();
              pool->handles.erase(it);
            }
          }
          return;
        }
      }
      Job job = std::move(pool->jobs.front());
      pool->jobs.pop_front();
      served = pool->generation.load();
      if (job.request->IsAbandoned())
        continue;  // withdrawn while it waited: never asked
      std::shared_ptr<DnsRequest> request = job.request;
      pool->running.push_back(request);
      pool->busy.insert(std::this_thread::get_id());
      lock.unlock();
      RunJob(job);
      job = Job();
      lock.lock();
      pool->busy.erase(std::this_thread::get_id());
      std::erase(pool->running, request);
    }
  }

  // Busy threads whose lookup somebody still waits for. Under `mutex`.
  size_t LiveThreads() const {
    size_t abandoned = 0;
    for (const auto& request : running) {
      if (request->IsAbandoned())
        ++abandoned;
    }
    return threads - abandoned;
  }
};

SystemDnsResolver::SystemDnsResolver() : pool_(std::make_shared<Pool>()) {}

SystemDnsResolver::~SystemDnsResolver() = default;

void SystemDnsResolver::DoLookup(std::shared_ptr<threading::Looper> looper,
                                 std::shared_ptr<DnsRequest> request) {
  if (!request)
    return;
  const std::string& host = request->host();
  if (!IsValidHostName(host)) {
    KLOG(1) << "invalid host name for dns lookup: " << host;
    DnsResult result;
    result.error_code = kDnsErrorInvalidHost;
    NotifyResponse(std::move(looper), std::move(request), result);
    return;
  }
  if (request->use_cache()) {
    DnsResult cached;
    if (InetAddressCache::GetInstance()->Get(host, &cached)) {
      KLOG(7) << "dns cache hit, host = " << host << " [" << request->tag()
              << "]";
      NotifyResponse(std::move(looper), std::move(request), cached);
      return;
    }
  }
  Job job;
  job.resolver =
      std::static_pointer_cast<SystemDnsResolver>(weak_from_this().lock());
  job.looper = std::move(looper);
  job.request = std::move(request);
  std::unique_lock<std::mutex> lock(pool_->mutex);
  std::erase_if(pool_->jobs, [](const Job& queued) {
    return queued.request->IsAbandoned();
  });
  if (pool_->jobs.size() >= kMaxQueued) {
    lock.unlock();
    KLOG(3) << "dns lookup queue full, host = " << job.request->host() << " ["
            << job.request->tag() << "]";
    DnsResult result;
    result.error_code = kDnsErrorFailed;
    result.detail_error_code = EAI_AGAIN;
    NotifyResponse(std::move(job.looper), std::move(job.request), result);
    return;
  }
  job.generation = pool_->generation.load();
  pool_->jobs.push_back(std::move(job));
  if (pool_->idle < pool_->jobs.size() && pool_->LiveThreads() < kMaxThreads &&
      pool_->threads < kMaxThreadsWithAbandoned) {
    ++pool_->threads;
    // Registered before the thread can take the lock it starts with.
    std::thread thread(&Pool::ThreadMain, pool_, pool_->generation.load());
    const std::thread::id id = thread.get_id();
    pool_->handles.emplace(id, std::move(thread));
  }
  pool_->wake.notify_one();
}

void SystemDnsResolver::RunJob(Job& job) {
  std::shared_ptr<SystemDnsResolver> resolver = job.resolver.lock();
  if (!resolver || job.request->IsAbandoned())
    return;
  const std::string& host = job.request->host();
  DnsResult result = internal::ResolveWithSystem(host);
  if (job.generation != resolver->pool_->generation.load()) {
    result = DnsResult();
    result.error_code = kDnsErrorShutdown;
  } else if (result.error_code != kDnsOk) {
    KLOG(4) << "system dns failed, host = " << host
            << ", error = " << result.error_code
            << ", detail = " << result.detail_error_code << " ["
            << job.request->tag() << "]";
  } else if (job.request->update_cache()) {
    InetAddressCache::GetInstance()->Put(host, result);
  }
  resolver->Deliver(job.looper, job.request, result);
}

void SystemDnsResolver::Deliver(std::shared_ptr<threading::Looper> looper,
                                std::shared_ptr<DnsRequest> request,
                                DnsResult& result) {
  NotifyResponse(std::move(looper), std::move(request), result);
}

void SystemDnsResolver::MarkAddress(const std::string& host,
                                    const std::string& address,
                                    bool success) {
  InetAddressCache::GetInstance()->MarkAddress(host, address, success);
}

void SystemDnsResolver::Uninit() {
  std::deque<Job> dropped;
  std::vector<std::thread> ending;
  {
    std::lock_guard<std::mutex> lock(pool_->mutex);
    ++pool_->generation;
    dropped.swap(pool_->jobs);
    for (auto it = pool_->handles.begin(); it != pool_->handles.end();) {
      if (pool_->busy.count(it->first)) {
        // In a getaddrinfo that may take long: it ends on its own later.
        it->second.detach();
      } else {
        ending.push_back(std::move(it->second));
      }
      it = pool_->handles.erase(it);
    }
  }
  pool_->wake.notify_all();
  for (std::thread& thread : ending)
    thread.join();
  KLOG(6) << "system dns resolver stopped, dropped lookups: "
          << static_cast<uint64_t>(dropped.size());
  for (Job& job : dropped) {
    DnsResult result;
    result.error_code = kDnsErrorShutdown;
    NotifyResponse(job.looper, job.request, result);
  }
}

namespace internal {

void SetResolverThreadStartHookForTest(ResolverThreadStartHook hook) {
  g_thread_start_hook.store(hook);
}

DnsResult MakeSystemDnsResult(int gai_error, const addrinfo* list) {
  DnsResult result;
  if (gai_error != 0) {
    bool not_found = gai_error == EAI_NONAME;
#ifdef EAI_NODATA
    not_found = not_found || gai_error == EAI_NODATA;
#endif
#ifdef EAI_ADDRFAMILY
    not_found = not_found || gai_error == EAI_ADDRFAMILY;
#endif
    result.error_code = not_found ? kDnsErrorNotFound : kDnsErrorFailed;
    result.detail_error_code = gai_error;
    return result;
  }
  std::unordered_set<std::string> seen;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (!ai->ai_addr ||
        (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)) {
      continue;
    }
    char text[NI_MAXHOST];
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof(text), nullptr, 0,
                    NI_NUMERICHOST) != 0) {
      continue;
    }
    if (seen.insert(text).second)
      result.addresses.push_back(InetAddress{text, 0, 0});
  }
  if (result.addresses.empty())
    result.error_code = kDnsErrorNotFound;
  return result;
}

DnsResult ResolveWithSystem(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  auto start = std::chrono::steady_clock::now();
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  auto cost = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  DnsResult result = MakeSystemDnsResult(rc, list);
  if (list)
    freeaddrinfo(list);
  result.cost_ms = static_cast<uint64_t>(cost.count());
  return result;
}

}  // namespace internal

}  // namespace base::net
