/*
 * Runs HTTP requests as exchanges on a pool site's looper and reports their progress to a
 * delegate. Execute vets a request, wraps it in an Exchange and starts it there; Delivery::Run
 * turns batches of events into changes to the response and delegate calls. Both sides share a
 * ClientCore: its generation number makes deliveries from before a Cancel stale, its recursive
 * mutex is held during delegate calls, and its list of weak exchange pointers lets pausing and
 * cancelling reach running requests. Delivery::Consumed lifts the reading pause once enough posted
 * bytes have been used.
 */
#include "base/net/http_client.h"

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/log/log_writer.h"
#include "base/net/http_connection_strategy.h"
#include "base/net/internal/http_exchange.h"
#include "base/net/internal/http_pool.h"
#include "base/net/internal/http_response_internal.h"
#include "base/net/internal/http_url.h"
#include "base/net/internal/net_threads.h"
#include "base/net/internal/response_reader.h"
#include "base/net/resolver.h"
#include "base/threading/looper.h"
#include "util/time/time_util.h"

namespace base::net {

// ---- The client
// --------------------------------------------------------------

namespace internal {
namespace {

// Body bytes of one request posted to the client's looper and not delivered
// yet; above this the connection stops reading until the delegate catches
// up, so a busy client looper bounds memory.
constexpr size_t kMaxBytesInFlight = 1 << 20;
std::atomic<size_t> g_max_bytes_in_flight{kMaxBytesInFlight};

}  // namespace

size_t MaxBytesInFlight() {
  // Relaxed order is enough: the bound is a lone number and no other data is published through it.
  return g_max_bytes_in_flight.load(std::memory_order_relaxed);
}

// Posts `task` to `site`'s looper; dropped when that looper has gone.
void PostToSite(const PoolSite& site, OnceClosure task) {
  if (std::shared_ptr<threading::Looper> looper = site.looper())
    looper->PostTask(FROM_HERE, std::move(task));
}

void Delivery::Consumed(size_t bytes) {
  if (bytes == 0)
    return;
  // fetch_sub returns the count before the subtraction, so `bytes` is taken off again. With
  // 1,500,000 in flight and 600,000 consumed, 900,000 are left, under the default 1,048,576, and
  // reading may resume. Consuming more than was counted in would wrap the unsigned count.
  const size_t left = in_flight.fetch_sub(bytes) - bytes;
  // The flag is cleared only once the count is within the bound; above it, it stays set for a
  // later call. Of several callers, the one that sees true posts the resume.
  if (left <= MaxBytesInFlight() && reading_paused.exchange(false)) {
    PostToSite(*core->site, [weak = exchange] {
      if (auto exchange = weak.lock())
        exchange->ResumeReading();
    });
  }
}

void Delivery::Run(std::vector<Event>& events) {
  // Recursive because a delegate call may cancel or destroy the client on this same thread. A
  // Cancel on another thread blocks here until the batch stops.
  std::lock_guard<std::recursive_mutex> lock(core->mutex);
  for (Event& event : events) {
    // Checked for each event, as the previous delegate call may have cancelled. A matching
    // generation under the lock also means `core->client` is not yet nulled, since the destructor
    // cancels first.
    if (finished || core->generation.load() != generation)
      return;
    HttpClient::Delegate* delegate = core->delegate;
    HttpClient* client = core->client;
    switch (event.kind) {
      case Event::Kind::kBadHint:
        delegate->OnBadConnectionHint(event.host, event.ip, event.connect_error,
                                      event.detail);
        break;
      case Event::Kind::kHeaders:
        HttpResponse::Internal::SetHead(
            response, event.status, std::move(event.headers), event.url,
            event.host, event.statistics, event.use_http3, event.redirects);
        delegate->OnResponseHeaders(client, &response);
        break;
      case Event::Kind::kBody:
        HttpResponse::Internal::AddBody(response, std::move(event.body));
        delegate->OnResponse(client, &response);
        break;
      case Event::Kind::kComplete:
        // Status 0 means no head was ever set. Otherwise, a completion with a status of 0 or more
        // keeps the headers and any body bytes not taken yet.
        if (event.status < 0 || response.GetStatusCode() == 0) {
          // A failure replaces whatever the response held.
          HttpResponse::Internal::Reset(response);
          HttpResponse::Internal::SetHead(response, event.status, {}, event.url,
                                          event.host, event.statistics,
                                          event.use_http3, event.redirects);
        }
        HttpResponse::Internal::SetCodes(response, event.status,
                                         event.connect_error, event.detail);
        // Set before the call, so that events still queued for this request are dropped by the
        // check at the top of the loop.
        finished = true;
        delegate->OnComplete(client, &response);
        break;
      case Event::Kind::kRedirect: {
        HttpResponse::Internal::SetHead(
            response, event.status, std::move(event.headers), event.url,
            event.host, event.statistics, event.use_http3, event.redirects);
        if (event.body)
          HttpResponse::Internal::AddBody(response, event.body);
        const bool follow = delegate->OnRedirects(client, &response);
        // A cancel inside OnRedirects makes its answer void: neither following nor finishing is
        // posted.
        if (core->generation.load() != generation)
          return;
        if (follow) {
          // Clears the redirect's head and body so the next hop starts empty; the zero status is
          // what kComplete reads as "no head yet".
          HttpResponse::Internal::Reset(response);
          HttpResponse::Internal::SetCodes(response, 0, 0, 0);
          PostToSite(*core->site, [weak = exchange] {
            if (auto exchange = weak.lock())
              exchange->FollowRedirect();
          });
          break;
        }
        // Not followed: the redirect is the final response, delivered once
        // the exchange has ended and told the strategy.
        PostToSite(*core->site, [weak = exchange] {
          if (auto exchange = weak.lock())
            exchange->FinishRedirect();
        });
        break;
      }
      // The response still holds what kRedirect stored, so this step just makes the final calls.
      // The generation is tested between them because each call may cancel.
      case Event::Kind::kRedirectEnd:
        delegate->OnResponseHeaders(client, &response);
        if (core->generation.load() != generation)
          return;
        if (response.GetBodySize() > 0) {
          delegate->OnResponse(client, &response);
          if (core->generation.load() != generation)
            return;
        }
        finished = true;
        delegate->OnComplete(client, &response);
        break;
    }
  }
}

namespace {

class HttpClientImpl final : public HttpClient {
 public:
  HttpClientImpl(std::shared_ptr<ClientCore> core,
                 std::shared_ptr<threading::Looper> looper)
      : core_(std::move(core)), looper_(std::move(looper)) {}

  ~HttpClientImpl() override {
    // Must come before the client pointer is cleared: once the generation has moved on, no
    // delivery gets as far as reading that pointer.
    Cancel();
    std::lock_guard<std::recursive_mutex> lock(core_->mutex);
    core_->client = nullptr;
  }

  bool Execute(std::unique_ptr<HttpRequest> request) override {
    if (!request || !request->IsValid()) {
      KLOG(1) << "invalid request refused";
      return false;
    }
    std::optional<HttpUrl> url = ParseHttpUrl(request->GetUrl());
    if (!url)
      return false;
    if (!url->https && request->IsHttpsOnly()) {
      KLOG(3) << "plain HTTP refused for an HTTPS-only request to "
              << url->host;
      return false;
    }
    // The exchange keeps the generation current at its creation. If that is 4 and Cancel raises it
    // to 5, its deliveries stop, while requests executed later carry 5 and run normally.
    auto exchange = std::make_shared<Exchange>(
        core_, std::move(request), std::move(*url), core_->generation.load());
    {
      std::lock_guard<std::mutex> lock(core_->exchanges_mutex);
      // Finished exchanges leave expired entries behind; dropping them here keeps the list from
      // growing with every request of a long-lived client.
      std::erase_if(core_->exchanges, [](const std::weak_ptr<Exchange>& e) {
        return e.expired();
      });
      core_->exchanges.push_back(exchange);
    }
    // On the site's looper (a delegate's next request) it starts in place:
    // no delegate call can come from Start itself.
    std::shared_ptr<threading::Looper> looper = core_->site->looper();
    if (looper && looper->IsCurrent()) {
      exchange->Start();
      return true;
    }
    // Captures a strong pointer, as the list holds just a weak one and the exchange must survive
    // until Start runs.
    PostToSite(*core_->site, [exchange] { exchange->Start(); });
    return true;
  }

  void SetReadingPaused(bool paused) override {
    // Asking for the state already set returns early and posts nothing.
    if (core_->reading_paused.exchange(paused) == paused)
      return;
    std::vector<std::weak_ptr<Exchange>> exchanges;
    {
      std::lock_guard<std::mutex> lock(core_->exchanges_mutex);
      exchanges = core_->exchanges;
    }
    // Each exchange reads the flag when the task runs, so that a quick pause
    // and resume end in the state asked last.
    PostToSite(*core_->site, [exchanges = std::move(exchanges)] {
      for (const auto& weak : exchanges) {
        if (auto exchange = weak.lock())
          exchange->ApplyOwnerPause();
      }
    });
  }

  void Cancel() override {
    // Moved on before waiting: the delivery that gets the lock when a running
    // call ends (often before this thread does) finds it and stops.
    ++core_->generation;
    {
      // Returns once no call is running.
      std::lock_guard<std::recursive_mutex> lock(core_->mutex);
    }
    std::vector<std::weak_ptr<Exchange>> exchanges;
    {
      std::lock_guard<std::mutex> lock(core_->exchanges_mutex);
      // Swapping empties the list, so a second Cancel does not abort the same exchanges again, and
      // the posting happens outside the lock.
      exchanges.swap(core_->exchanges);
    }
    if (exchanges.empty())
      return;
    PostToSite(*core_->site, [exchanges = std::move(exchanges)] {
      for (const auto& weak : exchanges) {
        if (auto exchange = weak.lock())
          exchange->Abort();
      }
    });
  }

 private:
  const std::shared_ptr<ClientCore> core_;
  const std::shared_ptr<threading::Looper> looper_;  // see ClientCore::looper
};

}  // namespace

size_t HttpFlowBound::SetMaxBytesInFlight(size_t bytes) {
  // Applies to every client in the process; the previous bound is returned so that a caller can
  // restore it.
  return g_max_bytes_in_flight.exchange(bytes);
}

}  // namespace internal

std::unique_ptr<HttpClient> CreateHttpClient(
    std::shared_ptr<threading::Looper> looper,
    HttpClient::Delegate* delegate,
    std::shared_ptr<DnsResolver> resolver) {
  // A null resolver is passed on as null rather than wrapped, which leaves the choice to the pool.
  return CreateHttpClientWithHostResolver(
      std::move(looper), delegate,
      resolver ? CreateHostResolver(std::move(resolver)) : nullptr);
}

std::unique_ptr<HttpClient> CreateHttpClientWithHostResolver(
    std::shared_ptr<threading::Looper> looper,
    HttpClient::Delegate* delegate,
    std::shared_ptr<HostResolver> resolver) {
  if (!looper)
    looper = threading::LooperThread::IOLooper();
  if (!looper || !delegate)
    return nullptr;
  auto core = std::make_shared<internal::ClientCore>();
  // The looper is copied here and used for the site lookup before its last use moves it into the
  // client.
  core->looper = looper;
  core->delegate = delegate;
  core->resolver = std::move(resolver);
  core->site = internal::ConnectionPoolImpl::Get()->SiteFor(looper);
  auto client =
      std::make_unique<internal::HttpClientImpl>(core, std::move(looper));
  // A raw back pointer, set before the caller can execute anything and cleared by the client's
  // destructor, since the core may outlive the client.
  core->client = client.get();
  return client;
}

}  // namespace base::net
