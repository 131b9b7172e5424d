/*
 * Sends an HTTP/3 GET and hands its outcome to a delegate from the main looper. Check installs a
 * new client and starts it; the result comes from OnComplete or, if the start is refused, from
 * PostRefusal, and both post a task ending in NotifyCheckComplete. There the task's client pointer
 * is compared with the current one, which drops results of replaced or cancelled probes. Posted
 * tasks hold the checker weakly, so a pending one does not keep it alive.
 */
#include "kevda/net/http3_connectivity_checker.h"

#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"

namespace kevda::net {

namespace {

constexpr char kTag[] = "quic_detect_log ";
constexpr uint64_t kProbeTimeoutMs = 10000;

using base::threading::LooperThread;

}  // namespace

std::shared_ptr<Http3ConnectivityChecker> Http3ConnectivityChecker::Create() {
  return std::make_shared<Http3ConnectivityChecker>();
}

Http3ConnectivityChecker::Http3ConnectivityChecker() = default;

Http3ConnectivityChecker::~Http3ConnectivityChecker() {
  // The client calls this object back: it must be silent before we go.
  ReleaseClient();
}

void Http3ConnectivityChecker::SetDelegate(Delegate* delegate) {
  std::lock_guard<std::recursive_mutex> lock(delegate_mutex_);
  if (delegate)
    delegate_ = delegate;
}

void Http3ConnectivityChecker::RemoveDelegate(Delegate* delegate) {
  std::lock_guard<std::recursive_mutex> lock(delegate_mutex_);
  // The comparison keeps a late removal by a former delegate's owner from detaching the delegate
  // set after it.
  if (delegate_ != delegate) {
    KLOG(1) << kTag << "wrong delegate call";
    return;
  }
  delegate_ = nullptr;
}

void Http3ConnectivityChecker::Check(const std::string& url) {
  std::shared_ptr<base::net::HttpClient> client =
      base::net::CreateHttpClient(LooperThread::IOLooper(), this, nullptr);
  std::shared_ptr<base::net::HttpClient> previous;
  {
    std::lock_guard<std::mutex> lock(client_mutex_);
    // Installed before Execute, because NotifyCheckComplete accepts a result only from the client
    // held here.
    previous = std::exchange(http_client_, client);
  }
  // If this is the last reference, the old client is destroyed here, outside client_mutex_, which
  // is not recursive.
  previous.reset();
  std::unique_ptr<base::net::HttpRequest> request =
      base::net::CreateHttpRequest(url, base::net::HttpMethod::kGet, true);
  if (!request) {
    // An address that does not parse is refused like a probe that cannot
    // start.
    PostRefusal(client.get());
    return;
  }
  request->AddHeader("Content-Type", "application/json");
  request->AddHeader("connection", "keep-alive");
  // Of the two switches, the one set false changes nothing: the probe stays
  // HTTPS-only, as every request of this library.
  request->SetHttpsOnly(true);
  request->SetConnectTimeout(kProbeTimeoutMs);
  request->SetReadTimeout(kProbeTimeoutMs);
  request->SetHttp3Direct(true);
  if (client && client->Execute(std::move(request)))
    return;
  PostRefusal(client.get());
}

// Reports a refused start by a posted task rather than a direct call, so the delegate is not
// entered from within Check. The client pointer serves only for comparison and is not
// dereferenced.
void Http3ConnectivityChecker::PostRefusal(base::net::HttpClient* client) {
  // Without the main looper (the runtime is gone) nobody awaits a result.
  std::shared_ptr<base::threading::Looper> main = LooperThread::MainLooper();
  if (!main)
    return;
  main->PostTask(FROM_HERE, [weak = weak_from_this(), client] {
    if (auto self = weak.lock())
      self->NotifyCheckComplete(client, {-404, 0});
  });
}

// Works in two ways: releasing the client makes the comparison in NotifyCheckComplete fail, and
// the stored id lets a queued completion task be removed. A refusal task has no stored id and is
// stopped by the comparison alone.
void Http3ConnectivityChecker::Cancel() {
  ReleaseClient();
  const uint64_t id = complete_task_id_.exchange(0);
  if (id != 0) {
    KLOG(6) << kTag << "cancel check complete runnable:" << id;
    if (std::shared_ptr<base::threading::Looper> main =
            LooperThread::MainLooper())
      main->CancelTask(id);
  }
}

void Http3ConnectivityChecker::OnComplete(base::net::HttpClient* client,
                                          base::net::HttpResponse* response) {
  // Copied into plain values because the task runs after this callback has returned, when the
  // response may be gone.
  const Http3CheckResult result{response->GetStatusCode(),
                                response->GetConnectErrorCode()};
  std::shared_ptr<base::threading::Looper> main = LooperThread::MainLooper();
  if (!main)
    return;
  complete_task_id_ =
      main->PostTask(FROM_HERE, [weak = weak_from_this(), client, result] {
        if (auto self = weak.lock()) {
          self->complete_task_id_ = 0;
          self->NotifyCheckComplete(client, result);
        }
      });
}

void Http3ConnectivityChecker::OnBadConnectionHint(const std::string& host,
                                                   const std::string& ip,
                                                   int32_t code,
                                                   int32_t detail_err_code) {
  KLOG(6) << kTag << "bad connect hint host:" << host << " ip:" << ip
          << " code:" << code << " detail_err_code:" << detail_err_code;
}

void Http3ConnectivityChecker::NotifyCheckComplete(
    base::net::HttpClient* client,
    const Http3CheckResult& result) {
  {
    // A result of a probe that a later Check replaced is not this probe's.
    std::lock_guard<std::mutex> lock(client_mutex_);
    if (http_client_.get() != client)
      return;
  }
  // Done before the delegate is called: a delegate that starts a new Check from OnCheckComplete
  // would otherwise have its new client cancelled here.
  ReleaseClient();
  std::lock_guard<std::recursive_mutex> lock(delegate_mutex_);
  if (!delegate_)
    return;
  KLOG(6) << kTag << "NotifyCheckComplete, status:" << result.status
          << " conn:" << result.conn;
  // Only 200 is a success; a 204, for instance, is reported as false with its status still in the
  // result.
  delegate_->OnCheckComplete(result.status == 200, result);
}

void Http3ConnectivityChecker::ReleaseClient() {
  std::shared_ptr<base::net::HttpClient> client;
  {
    std::lock_guard<std::mutex> lock(client_mutex_);
    // The move leaves http_client_ null, so a second call finds nothing to cancel. Cancel itself
    // runs after the lock is dropped, so no client code executes under client_mutex_.
    client = std::move(http_client_);
  }
  if (client)
    client->Cancel();
}

}  // namespace kevda::net
