/*
 * Queues API requests with a client per host and caps how many hosts run at once. Replies come
 * back as messages on the main looper, are matched to their request by id, go to its delegate and
 * then into a quality report. The set of running hosts follows what the host clients report
 * through OnHostStateChanged, and a host going idle lets waiting ones try to start. The host maps
 * are used without a lock, so the calls that touch them belong on the main looper. OnInit
 * publishes the service for account changes; OnUnInit is final, and afterwards Request refuses and
 * messages are dropped.
 */
#include "kevda/cgi/cgi_service_impl.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <regex>
#include <utility>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/message_handler.h"
#include "kevda/cgi/cgi_mocker.h"
#include "kevda/cgi/cgi_request_impl.h"
#include "kevda/cgi/core_config_sender.h"
#include "kevda/framework/interfaces/account.h"
#include "kevda/framework/interfaces/network_config.h"
#include "kevda/framework/interfaces/network_tool.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/util/report_util.h"
#include "util/crypto/crypto.h"
#include "util/networkinfo/network_info.h"

namespace kevda {

namespace {

constexpr char kMaxHostKey[] = "infra.network.max_concurrent_host_count_switch";
constexpr char kCancelSwitchKey[] =
    "infra.cgi.cancel_when_account_changed_switch";
// The two per-host limits are read here only for the log line in OnConfigChanged, so they get no
// listener of their own.
constexpr char kDefaultLimitKey[] =
    "infra.network.max_concurrent_request_in_host_default_switch";
constexpr char kQuicLimitKey[] =
    "infra.network.max_concurrent_request_in_host_quic_switch";

// The account whose repeated 401 replies are marked in the report. Main
// looper only.
std::string& Remembered401AccountId() {
  // Allocated once and not freed, so the reference stays valid even while static objects are being
  // destroyed at exit.
  static std::string* id = new std::string();
  return *id;
}

std::string Lower(std::string text) {
  // The unsigned char parameter matters: tolower is undefined for negative values, which plain
  // char can hold for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

const char* Flag(bool value) {
  return value ? "1" : "0";
}

// Marks a repeated 401 of the remembered account in the report's message;
// the status stays what the server answered.
std::string Optimize401ForReport(int32_t status) {
  // With nothing remembered, the first 401 of account A stores A and returns an empty text; the
  // next 401 of A returns the mark. A 401 of account B meanwhile gets no mark and leaves A in
  // place, until Forget401Account clears it.
  if (status != 401)
    return "";
  AccountReader* accounts = QueryAccountReader();
  if (!accounts)
    return "";
  auto info = accounts->GetAccountInfo();
  if (!info)
    return "";
  const std::string& id = info->user_id();
  std::string& remembered = Remembered401AccountId();
  if (id.empty() || (!remembered.empty() && remembered == id))
    return "Optimizing-401";
  if (remembered.empty())
    remembered = id;
  return "";
}

// The service while it runs. A log-out before any request made it has
// nothing to cancel, and must not make it. Main looper.
std::atomic<CGIServiceImpl*> g_live_service{nullptr};

void InstallAccountChangeCanceller() {
  // The lambda captures nothing and looks the service up at each call, so it may outlive a service
  // object and be installed more than once.
  SetAccountChangeRequestCanceller([] {
    if (CGIServiceImpl* service = g_live_service.load())
      service->CancelWhenAccountChanged();
  });
}

}  // namespace

// The reference points into this object's fields or to the shared empty text.
// DispatchResponseHeader passes an object that lives on its stack, so a delegate must copy any
// value it wants to keep.
const std::string& CGIResponseHeaderImpl::GetHeader(
    const std::string& name) const {
  static const std::string* empty = new std::string();
  const std::string wanted = Lower(name);
  for (const auto& [field, value] : headers_) {
    if (Lower(field) == wanted)
      return value;
  }
  return *empty;
}

std::string ReportApiPath(const std::string& url,
                          const std::string& response_host) {
  const std::string before_query = url.substr(0, url.find('?'));
  if (response_host.empty())
    return "";
  const size_t at = before_query.find(response_host);
  if (at == std::string::npos)
    return "";
  std::string path = before_query.substr(at + response_host.size());
  // A later occurrence of the host ends the part, as a split would.
  const size_t again = path.find(response_host);
  // With host a.test, the rest /v1/a.test/x is cut to /v1/ here.
  if (again != std::string::npos)
    path.resize(again);
  static const std::regex uuid(
      "/([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-"
      "F]"
      "{12})$",
      std::regex::ECMAScript);
  return std::regex_replace(path, uuid, "");
}

// The random prefix keeps ids of different service objects apart, so a late reply cannot match a
// request of a newer service. The cancel switch is only listened to here; its value is read in
// OnInit.
CGIServiceImpl::CGIServiceImpl()
    : request_id_prefix_(util::crypto::RandomBytes(16) + ":") {
  if (NetworkConfigReader* config = QueryNetworkConfigReader()) {
    config->AddConfigChangeListener(kMaxHostKey, this);
    config->AddConfigChangeListener(kCancelSwitchKey, this);
    max_concurrent_host_ = ReadCappedConfigInt(kMaxHostKey, kMaxConcurrentHost,
                                               kMaxConcurrentHost);
  }
}

CGIServiceImpl::~CGIServiceImpl() {
  CGIServiceImpl* self = this;
  // Clears the pointer only if it still names this object, so a newer service that has published
  // itself stays. The local copy is needed because a failed exchange overwrites its first
  // argument.
  g_live_service.compare_exchange_strong(self, nullptr);
  if (NetworkConfigReader* config = QueryNetworkConfigReader()) {
    // The listeners were registered with a raw pointer to this object, so they must be gone before
    // it is.
    config->RemoveConfigChangeListener(kMaxHostKey, this);
    config->RemoveConfigChangeListener(kCancelSwitchKey, this);
  }
}

void CGIServiceImpl::OnInit() {
  g_live_service.store(this);
  InstallAccountChangeCanceller();
  NetworkConfigReader* config = QueryNetworkConfigReader();
  if (!config)
    return;
  cancel_last_account_request_ = config->GetBool(kCancelSwitchKey, true);
  KLOG(5) << "cancel_last_account_request_:"
          << Flag(cancel_last_account_request_);
}

void CGIServiceImpl::OnUnInit() {
  CGIServiceImpl* self = this;
  g_live_service.compare_exchange_strong(self, nullptr);
  // From here no reply reaches a delegate: the services that wait for
  // replies are torn down after this one. Replies already queued for the
  // handler find it gone, and no request is admitted any more.
  uninitialised_ = true;
  // The flag has to be set before this reset, or a later GetHandler would build a new handler.
  // Requests hold the handler weakly, so dropping it here ends their way back.
  handler_.reset();
  ResetHostClients();
}

void CGIServiceImpl::Forget401Account() {
  Remembered401AccountId().clear();
}

// Made on first use. Returns null after OnUnInit or without a main looper; in the latter case
// nothing is stored, so the next call tries again.
std::shared_ptr<base::threading::MessageHandler> CGIServiceImpl::GetHandler() {
  if (!handler_ && !uninitialised_) {
    // Bound to the main looper by name, not to the caller's thread: a
    // handler made elsewhere would drop every result of its requests.
    auto main = base::threading::LooperThread::MainLooper();
    if (!main) {
      KLOG(1) << "no main looper, requests cannot be answered";
      return nullptr;
    }
    // The service owns the handler and the handler owns the lambda; a strong pointer in the lambda
    // would close a cycle and keep both alive.
    std::weak_ptr<CGIServiceImpl> weak = weak_from_this();
    handler_ = std::make_shared<base::threading::MessageHandler>(
        std::move(main),
        [weak](const base::threading::Message& message) {
          if (auto self = weak.lock())
            self->HandleMessage(message);
          return true;
        },
        FROM_HERE);
  }
  return handler_;
}

std::string CGIServiceImpl::MakeRequestId() {
  ++request_counter_;
  return request_id_prefix_ + std::to_string(request_counter_);
}

// The id must be set before the request is used, since replies carry only this text to find it
// again. The request takes the handler as a weak pointer and does not keep it alive.
std::unique_ptr<CGIRequestImpl> CGIServiceImpl::CreateRequest() {
  auto mocker = mock::CreateCgiMocker();
  auto request = std::make_unique<CGIRequestImpl>(GetHandler(), mocker);
  request->SetRequestId(MakeRequestId());
  return request;
}

// Creates the client when the host is new. Clients stay in the map after going idle, until
// ResetHostClients, so later requests to the host reuse them.
std::shared_ptr<HostCGIClient> CGIServiceImpl::GetHostClient(
    const std::string& host) {
  auto it = hosts_.find(host);
  if (it != hosts_.end())
    return it->second;
  auto client = std::make_shared<HostCGIClient>(host);
  client->SetDelegate(this);
  hosts_.emplace(host, client);
  return client;
}

bool CGIServiceImpl::Request(CGIRequestImpl* impl,
                             ICGIResponseDelegate* delegate) {
  if (!impl)
    return true;
  if (uninitialised_) {
    KLOG(3) << "request refused, the service is shut down: " << impl->GetUrl();
    return false;
  }
  impl->SetAdmission(delegate);
  // A copy, so that nothing below needs the request once the client has it.
  const std::string host = impl->host();
  auto client = GetHostClient(host);
  client->Request(impl);
  // A running host already has its place under the cap, and its client now holds the request.
  if (running_hosts_.count(host))
    return true;
  // With a maximum of 2 and hosts a and b running, a request for c stays queued until one of them
  // reports idle and ScheduleIdleHosts runs. The count can even exceed the maximum after a config
  // change has lowered it; then nothing is started or logged.
  if (running_hosts_.size() < max_concurrent_host_) {
    client->TryStart();
  } else if (running_hosts_.size() == max_concurrent_host_) {
    KLOG(6) << "cgi_queue_log "
            << "host:" << host << " direct start failed, running_host_set_size:"
            << static_cast<uint64_t>(running_hosts_.size());
  }
  return true;
}

// Looks the host up without creating a client. Returns false when the client does not hold the
// request, and then leaves its state alone, so a completed request stays completed. The request
// must outlive the client's Cancel, as its state is set afterwards.
bool CGIServiceImpl::CancelRequest(CGIRequestImpl* impl) {
  if (!impl)
    return false;
  auto it = hosts_.find(impl->host());
  if (it == hosts_.end())
    return false;
  // The client may report idle from inside Cancel; keep it alive meanwhile.
  std::shared_ptr<HostCGIClient> client = it->second;
  if (!client->Cancel(impl))
    return false;
  impl->SetState(kCGIRequestCancelled);
  return true;
}

void CGIServiceImpl::ResetHostClients() {
  // The maps are emptied before anything is cancelled, so a call that comes back in meanwhile
  // finds no old client. The local map keeps the clients alive through the loop.
  auto hosts = std::move(hosts_);
  hosts_.clear();
  running_hosts_.clear();
  for (auto& [host, client] : hosts) {
    // Removed before CancelAll, so that an idle report from the cancelling does not reach
    // OnHostStateChanged and start scheduling.
    client->RemoveDelegate(this);
    client->CancelAll();
  }
}

void CGIServiceImpl::CancelWhenAccountChanged() {
  KLOG(5) << "cancel when account changed";
  if (!cancel_last_account_request_) {
    KLOG(3) << "cancel last account requests switch closed";
    return;
  }
  // Works on a copy: cancelling may lead to a new request, whose GetHostClient would insert into
  // the map during the walk.
  std::vector<std::shared_ptr<HostCGIClient>> clients;
  for (auto& [host, client] : hosts_)
    clients.push_back(client);
  for (auto& client : clients)
    client->CancelWhenAccountChanged();
}

void CGIServiceImpl::OnConfigChanged(const std::string& key) {
  NetworkConfigReader* config = QueryNetworkConfigReader();
  if (!config)
    return;
  if (key == kCancelSwitchKey)
    cancel_last_account_request_ = config->GetBool(kCancelSwitchKey, true);
  // Read again whichever key changed. A lower maximum stops no running host; the new value counts
  // from the next Request or idle report.
  max_concurrent_host_ =
      ReadCappedConfigInt(kMaxHostKey, kMaxConcurrentHost, kMaxConcurrentHost);
  KLOG(6) << "cgi_queue_log "
          << " max_concurrent_host:" << max_concurrent_host_
          << " max_concurrent_request_in_host_default:"
          << ReadCappedConfigInt(kDefaultLimitKey, HostCGIClient::kDefaultLimit,
                                 HostCGIClient::kDefaultLimit)
          << " max_concurrent_request_in_host_quic:"
          << ReadCappedConfigInt(kQuicLimitKey, HostCGIClient::kQuicLimit,
                                 HostCGIClient::kQuicLimit)
          << " cancel_last_account_request:"
          << Flag(cancel_last_account_request_);
}

void CGIServiceImpl::OnHostStateChanged(const std::string& host,
                                        const HostCGIClientState& state) {
  if (state == kRunning) {
    if (!running_hosts_.insert(host).second) {
      KLOG(1) << "cgi_queue_log "
              << "host:" << host << " already in running set";
    }
  } else if (state == kIdle) {
    if (running_hosts_.erase(host) == 0) {
      KLOG(1) << "cgi_queue_log "
              << "host:" << host << " should in running set";
      // No place became free, so there is nothing to schedule.
      return;
    }
    ScheduleIdleHosts();
  }
}

void CGIServiceImpl::ScheduleIdleHosts() {
  if (running_hosts_.size() >= max_concurrent_host_)
    return;
  // Collected first, because TryStart can come back through OnHostStateChanged and change the
  // running set. For the same reason the loop checks both the cap and the host again before each
  // start. With a maximum of 3, a running and b, c and d waiting, d is left over once b and c have
  // started.
  std::vector<std::shared_ptr<HostCGIClient>> idle;
  std::vector<std::string> names;
  for (auto& [host, client] : hosts_) {
    if (!running_hosts_.count(host)) {
      idle.push_back(client);
      names.push_back(host);
    }
  }
  for (size_t i = 0; i < idle.size(); ++i) {
    if (running_hosts_.size() >= max_concurrent_host_)
      break;
    if (!running_hosts_.count(names[i]))
      idle[i]->TryStart();
  }
}

void CGIServiceImpl::HandleMessage(const base::threading::Message& message) {
  // The weak pointer in the handler is not enough: the object can still be alive after OnUnInit if
  // someone holds it.
  if (uninitialised_)
    return;
  switch (message.what()) {
    case kMsgResponse:
      if (auto* record = message.payload<CGIResponseMsg>())
        DispatchResponseMsg(*record);
      break;
    case kMsgBadConnectionHint:
      if (auto* hint = message.payload<CGIBadConnectionHintMsg>())
        DispatchBadConnectionHint(*hint);
      break;
    case kMsgResponseHeader:
      if (auto* header = message.payload<CGIResponseHeaderMsg>())
        DispatchResponseHeader(*header);
      break;
    case kMsgReportOnly:
      // No request is looked up and no delegate is called, hence the fixed result 0.
      if (auto* report = message.payload<CGIReportOnlyMsg>())
        ReportRequestQuality(report->url, report->record, 0);
      break;
    default:
      break;
  }
}

void CGIServiceImpl::DispatchResponseMsg(const CGIResponseMsg& record) {
  // Negative failure codes of the network layer, not the HTTP status 401 that Optimize401ForReport
  // looks at. The check comes before the lookup, so detection runs even if the request has been
  // cancelled meanwhile.
  if (record.status_code == -401 || record.status_code == -402) {
    if (NetworkProbe* tool = QueryNetworkProbe()) {
      KLOG(6) << "CGI failed detect network";
      tool->DetectNetwork();
    } else {
      KLOG(1) << "CGI failed detect network, but network tool service is null";
    }
  }
  // Keyed by the host of the request's URL; response_host may differ after a redirect and would
  // find the wrong queue.
  auto client = GetHostClient(record.host);
  CGIRequestImpl* request = client->FindRequest(record.request_id);
  // Withdrawn before its reply was handled: the record is dropped without a report.
  if (!request)
    return;
  request->SetState(kCGIRequestCompleted);
  client->OnRequestComplete(request, record);
  // Copied before the delegate runs, because the report still needs it. The request is read here
  // after OnRequestComplete, so that call must not destroy it.
  const std::string url = request->GetUrl();
  int64_t result = 0;
  if (ICGIResponseDelegate* delegate = request->GetDelegate()) {
    // An empty body is passed as null with length 0. Otherwise the pointer leads into the record's
    // bytes, which have no terminating zero and belong to the record, so the delegate must go by
    // the length.
    const bool has_body = record.body && !record.body->empty();
    // The delegate may destroy the request: it is not touched afterwards.
    result = delegate->OnResponse(
        request, record.status_code,
        has_body ? reinterpret_cast<const char*>(record.body->data()) : nullptr,
        has_body ? static_cast<int32_t>(record.body->size()) : 0);
  }
  ReportRequestQuality(url, record, result);
}

void CGIServiceImpl::DispatchBadConnectionHint(
    const CGIBadConnectionHintMsg& hint) {
  auto client = GetHostClient(hint.host);
  CGIRequestImpl* request = client->FindRequest(hint.request_id);
  if (request && request->GetDelegate()) {
    request->GetDelegate()->OnBadConnectionHint(hint.host, hint.ip, hint.code,
                                                hint.detail_err);
  }
}

void CGIServiceImpl::DispatchResponseHeader(
    const CGIResponseHeaderMsg& header) {
  // The message carries no host, so the clients are asked in turn; ids come from one counter and
  // are unique across hosts.
  for (auto& [host, client] : hosts_) {
    CGIRequestImpl* request = client->FindRequest(header.request_id);
    if (!request)
      continue;
    if (ICGIResponseDelegate* delegate = request->GetDelegate()) {
      CGIResponseHeaderImpl object(header.status_code, header.headers);
      delegate->OnResponseHeader(request, &object);
    }
    // Must leave the loop here: the delegate may have made a request that changed the map being
    // walked.
    return;
  }
}

void CGIServiceImpl::ReportRequestQuality(const std::string& url,
                                          const CGIResponseMsg& record,
                                          int64_t result) {
  if (record.mocked)
    return;
  const int32_t status = record.status_code;
  const std::string message = Optimize401ForReport(status);
  utils::ReportParams params;
  params["MV501"] = "";
  params["MV502"] = "";
  params["MV503"] = ReportApiPath(url, record.response_host);
  params["MV504"] = "";
  params["MV505"] = std::to_string(record.execute_ms);
  params["MV506"] = std::to_string(status);
  params["MV507"] = std::to_string(record.connect_error_code);
  params["MV508"] = message;
  params["MV513"] = std::to_string(record.execute_ms);
  // Only an exact 200 counts as done; a 204 is reported as interrupt.
  params["MV516"] = status == 200 ? "done" : "interrupt";
  params["MV55"] = record.response_trace_id;
  params["MV518"] = record.response_host;
  params["MV519"] = record.ip;
  // Time spent outside the execution: total 900 and execute 650 give 250. The total must not be
  // the smaller one, as the cast would turn a negative difference into a huge number.
  params["MV520"] = std::to_string(
      static_cast<uint64_t>(record.total_ms - record.execute_ms));
  params["MV521"] = url;
  params["MV522"] = Flag(record.response_flag_1);
  params["MV523"] = Flag(record.response_flag_2);
  params["MV524"] = Flag(record.uses_http3);
  params["MV525"] = std::to_string(record.dns_cost_ms);
  params["MV526"] = std::to_string(record.connect_cost_ms);
  params["MV527"] = std::to_string(record.connection_retries);
  params["MV528"] = std::to_string(record.waiting_queue_length);
  params["MV529"] = std::to_string(static_cast<int32_t>(
      util::networkinfo::GetActiveNetworkInfo()->GetNetworkType()));
  params["MV530"] = "0";
  params["MV531"] = Flag(record.connection_flag);
  // A negative result appears as its unsigned 64-bit value: -1 becomes 18446744073709551615.
  params["MV532"] = std::to_string(static_cast<uint64_t>(result));
  params["MV533"] = Flag(record.response_flag_3);
  params["MV534"] = std::to_string(record.detail_error_code);
  params["MV535"] = "1";
  utils::ReportQualityEvent("api_request_qua", std::move(params));
}

// Null when there is no service or it is of another class. The pointer is borrowed; code that may
// run during shutdown should hold the service as CreateRequest does.
CGIServiceImpl* GetCGIServiceImpl() {
  return dynamic_cast<CGIServiceImpl*>(GetCGIService());
}

std::unique_ptr<CGIRequestImpl> CreateRequest() {
  // Held, not borrowed: the runtime may be stopping on another thread and
  // drop the service while this request is made from a task still queued.
  std::shared_ptr<CGIServiceImpl> service =
      std::dynamic_pointer_cast<CGIServiceImpl>(
          QueryService(ServiceKeyOf<ICGIService>::kCategory,
                       ServiceKeyOf<ICGIService>::kId));
  if (!service)
    return nullptr;
  return service->CreateRequest();
}

void RegisterCGIServices() {
  RegisterService<ICGIService, CGIServiceImpl>();
  // Installed before any OnInit; until a service has published itself, an account change finds
  // null and does nothing.
  InstallAccountChangeCanceller();
  MutableRuntimeHooks().send_core_config_request = &cgi::SendCoreConfigRequest;
}

}  // namespace kevda
