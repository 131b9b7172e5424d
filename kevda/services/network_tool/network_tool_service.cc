#include "kevda/services/network_tool/network_tool_service.h"

#include <algorithm>
#include <utility>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/net/net_types.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/util/net_settings.h"
#include "util/time/time_util.h"

namespace kevda {

namespace {

constexpr char kDefaultProbeUrl[] =
    "https://static.halvenor.com/mivo_product_operations/nettest/index.html";

std::string WithCacheBuster(const std::string& url, int64_t now_ms) {
  const char separator = url.find('?') == std::string::npos ? '?' : '&';
  return url + separator + "r=" + std::to_string(now_ms);
}

// The excerpt comes from the network: control characters would let it forge
// log lines, and a cut must not split a UTF-8 sequence.
std::string LoggableExcerpt(const std::string& body) {
  std::string text =
      body.substr(0, base::log::Utf8CutLength(
                         body, NetworkToolServiceImpl::kBodyExcerptBytes));
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      c = ' ';
  }
  return text;
}

}  // namespace

NetworkToolServiceImpl::NetworkToolServiceImpl()
    : NetworkToolServiceImpl(Options{utils::GetNetSettings().probe_url,
                                     &util::time::GetTickTimestampMsec}) {}

NetworkToolServiceImpl::NetworkToolServiceImpl(Options options)
    : options_(std::move(options)) {
  if (options_.probe_url.empty())
    options_.probe_url = kDefaultProbeUrl;
  if (!options_.tick_ms)
    options_.tick_ms = &util::time::GetTickTimestampMsec;
}

NetworkToolServiceImpl::~NetworkToolServiceImpl() {
  // Before the other members go: destroying the client waits for a delegate
  // call that is running on the IO looper.
  http_client_.reset();
}

void NetworkToolServiceImpl::OnInit() {}

void NetworkToolServiceImpl::OnUnInit() {
  if (!http_client_)
    return;
  http_client_->Cancel();
  http_client_.reset();
  // No delegate call runs once Cancel returned.
  body_excerpt_.clear();
}

void NetworkToolServiceImpl::DetectNetwork() {
  if (!base::IsInMainThread()) {
    auto main = base::threading::LooperThread::MainLooper();
    if (!main)
      return;
    main->PostTask(FROM_HERE, [weak = weak_from_this()] {
      if (auto self = weak.lock())
        self->DetectNetwork();
    });
    return;
  }

  if (http_client_) {
    KLOG(6) << "detecting...";
    return;
  }

  // A monotonic clock: a wall-clock change must not silence the probe for
  // long, nor let it run again too soon.
  const int64_t now = options_.tick_ms();
  if (has_detected_ && now - last_detect_time_ < kDetectIntervalMs) {
    KLOG(6) << "frequent control,last_detect_result_:status_code:["
            << last_status_code_.load(std::memory_order_relaxed) << "]"
            << " connect_code:["
            << last_connect_code_.load(std::memory_order_relaxed) << "]";
    return;
  }

  std::unique_ptr<base::net::HttpClient> client = base::net::CreateHttpClient(
      base::threading::LooperThread::IOLooper(), this, nullptr);
  if (!client) {
    KLOG(3) << "create http client failed";
    return;
  }

  const std::string url =
      WithCacheBuster(options_.probe_url, util::time::GetTimestampMsec());
  KLOG(6) << "request url:[" << url << "]";

  std::unique_ptr<base::net::HttpRequest> request =
      base::net::CreateHttpRequest(url, base::net::HttpMethod::kGet, true);
  if (!request || !client->Execute(std::move(request))) {
    // The throttle is left alone: the next call may try again at once.
    KLOG(3) << "request failed";
    return;
  }
  has_detected_ = true;
  last_detect_time_ = now;
  http_client_ = std::move(client);
  KLOG(6) << "start request";
}

void NetworkToolServiceImpl::OnResponse(base::net::HttpClient*,
                                        base::net::HttpResponse* response) {
  base::net::ByteBuffer bytes = response->TakeBody();
  // One byte more than is logged shows whether the cut splits a character.
  const size_t keep = kBodyExcerptBytes + 1;
  if (!bytes || body_excerpt_.size() >= keep)
    return;
  const size_t room = keep - body_excerpt_.size();
  body_excerpt_.append(bytes->begin(),
                       bytes->begin() + std::min(room, bytes->size()));
}

void NetworkToolServiceImpl::OnComplete(base::net::HttpClient* client,
                                        base::net::HttpResponse* response) {
  OnResponse(client, response);  // bytes that arrived with the end
  const int32_t status_code = response->GetStatusCode();
  const int32_t connect_code = response->GetConnectErrorCode();
  last_status_code_.store(status_code, std::memory_order_relaxed);
  last_connect_code_.store(connect_code, std::memory_order_relaxed);
  KLOG(6) << "status_code:[" << status_code << "] error:[" << connect_code
          << "] body:[" << LoggableExcerpt(body_excerpt_) << "]";
  body_excerpt_.clear();

  auto main = base::threading::LooperThread::MainLooper();
  if (!main)
    return;
  main->PostTask(FROM_HERE, [weak = weak_from_this(), client] {
    if (auto self = weak.lock())
      self->ReleaseClient(client);
  });
}

NetworkToolServiceImpl::DetectResult
NetworkToolServiceImpl::last_detect_result() const {
  return {last_status_code_.load(std::memory_order_relaxed),
          last_connect_code_.load(std::memory_order_relaxed)};
}

void NetworkToolServiceImpl::ReleaseClient(base::net::HttpClient* client) {
  // Only the client of the probe that finished; a later probe's is kept.
  if (http_client_.get() == client)
    http_client_.reset();
}

void RegisterNetworkToolServices() {
  RegisterService<NetworkToolService, NetworkToolServiceImpl>();
}

}  // namespace kevda
