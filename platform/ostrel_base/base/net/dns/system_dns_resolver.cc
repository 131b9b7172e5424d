#include "base/net/dns/system_dns_resolver.h"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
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
std::atomic<internal::ResolverAnswerHook> g_answer_hook{nullptr};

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
// nothing waits for a getaddrinfo that the system keeps running. Each thread
// serves the generation it was made in: once an Uninit raises it, the thread
// takes no more work and ends as soon as it is not inside getaddrinfo.
// Uninit joins every thread not inside getaddrinfo (a thread still ending
// when the process exits would have its thread-locals reported as leaked)
// and lets those go; a thread that ends after its idle lifetime lets itself
// go.
struct SystemDnsResolver::Pool {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> jobs;
  size_t threads = 0;
  size_t idle = 0;
  // The handles of the threads nobody has let go yet, and which of them
  // are inside getaddrinfo now. Under `mutex`.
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
    while (true) {
      if (pool->generation.load() != made_in) {
        // An Uninit came: it joins this thread, or let it go while it was
        // inside getaddrinfo. Work queued since is the new generation's.
        --pool->threads;
        pool->StartThreadIfNeeded(pool);
        if (!pool->jobs.empty())
          pool->wake.notify_all();
        return;
      }
      if (pool->jobs.empty()) {
        ++pool->idle;
        // Uninit ends idle threads at once rather than after their lifetime.
        bool woken = pool->wake.wait_for(lock, kIdleThreadLifetime, [&] {
          return !pool->jobs.empty() || pool->generation.load() != made_in;
        });
        --pool->idle;
        if (pool->generation.load() != made_in)
          continue;
        if (!woken) {
          // Ended by its lifetime: nobody will join it.
          --pool->threads;
          auto it = pool->handles.find(std::this_thread::get_id());
          if (it != pool->handles.end()) {
            it->second.detach();
            pool->handles.erase(it);
          }
          return;
        }
      }
      Job job = std::move(pool->jobs.front());
      pool->jobs.pop_front();
      if (job.request->IsAbandoned())
        continue;  // withdrawn while it waited: never asked
      std::shared_ptr<DnsRequest> request = job.request;
      pool->running.push_back(request);
      pool->busy.insert(std::this_thread::get_id());
      lock.unlock();
      std::shared_ptr<SystemDnsResolver> resolver = job.resolver.lock();
      std::optional<DnsResult> result;
      if (resolver)
        result = Resolve(*resolver, job);
      lock.lock();
      // Handing the answer over is quick: from here an Uninit waits for it.
      pool->busy.erase(std::this_thread::get_id());
      std::erase(pool->running, request);
      lock.unlock();
      if (result) {
        if (internal::ResolverAnswerHook hook = g_answer_hook.load())
          hook(pool->generation, made_in);
        resolver->Deliver(job.looper, job.request, *result);
      }
      job = Job();
      request.reset();
      resolver.reset();
      lock.lock();
    }
  }

  // Starts a thread for the queued work that no idle thread is there for.
  // Under `mutex`.
  void StartThreadIfNeeded(const std::shared_ptr<Pool>& self) {
    if (idle >= jobs.size() || LiveThreads() >= kMaxThreads ||
        threads >= kMaxThreadsWithAbandoned) {
      return;
    }
    ++threads;
    // Registered before the thread can take the lock it starts with.
    std::thread thread(&Pool::ThreadMain, self, generation.load());
    const std::thread::id id = thread.get_id();
    handles.emplace(id, std::move(thread));
  }

  // The answer for `job`, or none when nobody waits for it any more.
  static std::optional<DnsResult> Resolve(SystemDnsResolver& resolver,
                                          const Job& job);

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
  pool_->StartThreadIfNeeded(pool_);
  pool_->wake.notify_one();
}

std::optional<DnsResult> SystemDnsResolver::Pool::Resolve(
    SystemDnsResolver& resolver,
    const Job& job) {
  if (job.request->IsAbandoned())
    return std::nullopt;
  const std::string& host = job.request->host();
  DnsResult result = internal::ResolveWithSystem(host);
  if (job.generation != resolver.pool_->generation.load()) {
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
  return result;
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
      if (pool_->busy.count(it->first) ||
          it->first == std::this_thread::get_id()) {
        // In a getaddrinfo that may take long, or the thread asking (an
        // answer's handler): it ends on its own later.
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

void ResolverPoolHooks::SetThreadStart(ResolverThreadStartHook hook) {
  g_thread_start_hook.store(hook);
}

void ResolverPoolHooks::SetAnswer(ResolverAnswerHook hook) {
  g_answer_hook.store(hook);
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
