/*
 * Carries the settings of a stream in two steps: Build copies them into an SSERequest, whose own
 * checks refuse contradictory input, and CreateSSERequest later translates that into the base
 * layer's form. A builder takes its read time-out from SSERequestDefaultConfig at construction,
 * and that object follows the configuration service while the service's owner lives. Separately, a
 * process-wide list of interceptors is told of completed streams. Refused input is logged and
 * dropped with no error to the caller, so the order of calls decides whether a body or parameters
 * survive.
 */
#include "kevda/services/sse/sse_request.h"

#include <algorithm>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "base/net/sse/sse_client.h"
#include "kevda/cgi/common_headers.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/network/network_config_service.h"
#include "kevda/services/sse/sse_service_impl.h"

namespace kevda::sse {

namespace {

constexpr char kReadTimeoutKey[] = "infra.network.sse_read_timeout_duration";
constexpr int64_t kDefaultReadTimeoutMs = 30000;
constexpr uint8_t kMaxEventFrequency = 60;

// Allocated once and never freed, so the list can still be reached while static objects are being
// destroyed. There is no lock: the main-looper rule of the callers is what protects it.
std::vector<SSEResponseInterceptor*>& Interceptors() {
  static auto* interceptors = new std::vector<SSEResponseInterceptor*>();
  return *interceptors;
}

}  // namespace

// --- SSERequest --------------------------------------------------------------

SSERequest::SSERequest(std::string url, Method method)
    : url_(std::move(url)), method_(method) {}

SSERequest::~SSERequest() = default;

void SSERequest::AddHeader(const std::string& name, const std::string& value) {
  if (name.empty()) {
    KLOG(1) << "key is empty";
    return;
  }
  // Names are compared exactly as written, here and in the map: "x-token" would be a separate
  // header and would leave the stored pair alone.
  headers_[name] = value;
  if (name == "X-Token")
    auth_headers_.second = value;
  else if (name == "X-ID")
    auth_headers_.first = value;
}

void SSERequest::AddParam(const std::string& name, const std::string& value) {
  if (method_ == kGet) {
    KLOG(1) << "get method do not support params";
    return;
  }
  // An empty body counts as set too, because the test is on the pointer and not on the size.
  if (body_) {
    KLOG(1) << "body is set";
    return;
  }
  parameters_[name] = value;
}

void SSERequest::SetBody(const std::vector<uint8_t>& bytes) {
  if (method_ != kPost) {
    KLOG(1) << "get method do not support body";
    return;
  }
  if (!parameters_.empty()) {
    KLOG(1) << "params is set";
    return;
  }
  body_ = std::make_shared<const std::vector<uint8_t>>(bytes);
}

std::unique_ptr<base::net::SSERequest> SSERequest::CreateSSERequest() const {
  base::net::SSEMethod method;
  switch (method_) {
    case kPost:
      method = base::net::SSEMethod::kPost;
      break;
    case kGet:
      method = base::net::SSEMethod::kGet;
      break;
    default:
      KLOG(1) << "NOTREACHED() hit."
              << "unsupported the method: " << static_cast<int32_t>(method_);
      return nullptr;
  }
  auto request = base::net::CreateSSERequest(url_, method);
  if (!request)
    return nullptr;
  for (const auto& [name, value] : headers_)
    request->AddHeader(name, value);
  if (body_) {
    // The pointer is passed on and no bytes are copied; the vector is const, so sharing it cannot
    // change it.
    request->SetBody(body_);
  } else if (!parameters_.empty()) {
    // Every value goes out as a JSON string: parameters n=5 and q=hi become an object with "n":"5"
    // and "q":"hi".
    base::json::JsonValue object(base::json::kJsonObject);
    for (const auto& [name, value] : parameters_)
      object.SetJsonObject(name, base::json::JsonValue(value));
    const std::string text = object.ToStyledString();
    request->SetBody(
        std::make_shared<const std::vector<uint8_t>>(text.begin(), text.end()));
  }
  request->SetHttpsOnly(https_only_);
  request->SetReadTimeout(read_timeout_ms_);
  return request;
}

// --- SSERequestBuilder -------------------------------------------------------

SSERequestBuilder::SSERequestBuilder(std::string url, SSERequest::Method method)
    : url_(std::move(url)),
      method_(method),
      read_timeout_ms_(
          SSERequestDefaultConfig::GetInstance()->read_timeout_ms()) {}

SSERequestBuilder& SSERequestBuilder::SetNeedAuth(bool need_auth) {
  need_auth_ = need_auth;
  return *this;
}

SSERequestBuilder& SSERequestBuilder::SetHttpsOnly(bool https_only) {
  https_only_ = https_only;
  return *this;
}

SSERequestBuilder& SSERequestBuilder::SetEventFrequency(uint8_t frequency) {
  event_frequency_ = frequency;
  return *this;
}

SSERequestBuilder& SSERequestBuilder::SetBody(const std::string& body) {
  body_.emplace(body.begin(), body.end());
  return *this;
}

SSERequestBuilder& SSERequestBuilder::AddHeaders(
    const std::unordered_map<std::string, std::string>& headers) {
  for (const auto& entry : headers)
    headers_.insert(entry);
  return *this;
}

SSERequestBuilder& SSERequestBuilder::SetCommonHeaders(bool common_headers) {
  common_headers_ = common_headers;
  return *this;
}

SSERequestBuilder& SSERequestBuilder::SetReadTimeout(int64_t ms) {
  if (ms > 0)
    read_timeout_ms_ = ms;
  return *this;
}

SSERequestBuilder& SSERequestBuilder::SetParserLimits(size_t max_line_bytes,
                                                      size_t max_event_bytes) {
  const base::net::SSEParser::Limits defaults;
  // Each call sets both bounds: SetParserLimits(4096, 0) followed by SetParserLimits(0, 8192)
  // leaves the default line bound, not 4096.
  parser_limits_.max_line_bytes =
      max_line_bytes ? max_line_bytes : defaults.max_line_bytes;
  parser_limits_.max_event_bytes =
      max_event_bytes ? max_event_bytes : defaults.max_event_bytes;
  return *this;
}

std::unique_ptr<SSERequest> SSERequestBuilder::Build() const {
  auto request = std::make_unique<SSERequest>(url_, method_);
  for (const auto& [name, value] : headers_)
    request->AddHeader(name, value);
  if (common_headers_) {
    // need_auth_ changes the headers only through this call; with common headers off it is merely
    // recorded in the request.
    for (const auto& [name, value] : cgi::MakeCommonHeaders(need_auth_))
      request->AddHeader(name, value);
  }
  for (const auto& [name, value] : parameters_)
    request->AddParam(name, value);
  if (body_)
    request->SetBody(*body_);
  request->need_auth_ = need_auth_;
  request->https_only_ = https_only_;
  // 200 becomes 60, while 0 passes through and keeps its meaning of one delivery per event.
  request->event_frequency_ = std::min(event_frequency_, kMaxEventFrequency);
  request->read_timeout_ms_ = read_timeout_ms_;
  request->parser_limits_ = parser_limits_;
  return request;
}

// --- SSERequestDefaultConfig -------------------------------------------------

SSERequestDefaultConfig* SSERequestDefaultConfig::GetInstance() {
  if (auto* service = dynamic_cast<SSEServiceImpl*>(QuerySSEService())) {
    if (SSERequestDefaultConfig* config = service->request_default_config())
      return config;
  }
  // Follows nothing: a configuration service met here would belong to a
  // runtime that this process-wide object outlives.
  static SSERequestDefaultConfig* const fixed =
      new SSERequestDefaultConfig(/*follow=*/false);
  return fixed;
}

SSERequestDefaultConfig::SSERequestDefaultConfig(bool follow) {
  if (follow) {
    config_ = QueryNetworkConfigService();
    if (config_) {
      config_owner_ =
          QueryService(ServiceKeyOf<NetworkConfigService>::kCategory,
                       ServiceKeyOf<NetworkConfigService>::kId);
    }
  }
  // Comes after config_owner_ is filled: with the owner unset, LoadReadTimeout would return the
  // member's initial value and not ask the service.
  read_timeout_ms_ = LoadReadTimeout();
  if (config_) {
    config_->AddConfigChangeListener(kReadTimeoutKey, this);
  } else {
    KLOG(1) << "network config service is null";
  }
  KLOG(6) << "SSERequestDefaultConfig read timeout: " << read_timeout_ms_;
}

SSERequestDefaultConfig::~SSERequestDefaultConfig() {
  if (!config_)
    return;
  // The lock keeps the service alive for the length of the call; if the owner has gone, config_
  // points at nothing usable and is left alone.
  if (auto owner = config_owner_.lock())
    config_->RemoveConfigChangeListener(kReadTimeoutKey, this);
}

int64_t SSERequestDefaultConfig::LoadReadTimeout() const {
  if (!config_)
    return kDefaultReadTimeoutMs;
  auto owner = config_owner_.lock();
  // The last value read stays in force once the service is gone.
  if (!owner)
    return read_timeout_ms_.load();
  return config_->GetInt64(kReadTimeoutKey, kDefaultReadTimeoutMs);
}

void SSERequestDefaultConfig::OnConfigChanged(const std::string& key) {
  (void)key;
  // One key is listened to, so the name needs no check. Builders already made keep the time-out
  // they copied; the next one gets the new value.
  read_timeout_ms_ = LoadReadTimeout();
  KLOG(6) << "SSERequestDefaultConfig read timeout changed to "
          << read_timeout_ms_;
}

// --- interceptors ------------------------------------------------------------

void AddGlobalSSEResponseInterceptor(SSEResponseInterceptor* interceptor) {
  if (interceptor)
    Interceptors().push_back(interceptor);
}

void RemoveGlobalSSEResponseInterceptor(SSEResponseInterceptor* interceptor) {
  if (!interceptor)
    return;
  auto& list = Interceptors();
  // Removes one entry: an interceptor added twice is told twice and needs two removals.
  auto it = std::find(list.begin(), list.end(), interceptor);
  if (it != list.end())
    list.erase(it);
}

void NotifyGlobalSSEResponseInterceptors(const SSERequest* request,
                                         std::pair<int32_t, int32_t> codes) {
  // Copied: an interceptor may remove itself while it is told.
  const std::vector<SSEResponseInterceptor*> list = Interceptors();
  // The copy also means that an interceptor removed by an earlier one in this round is still
  // called, so it must outlive the round.
  for (SSEResponseInterceptor* interceptor : list)
    interceptor->OnComplete(request, codes);
}

}  // namespace kevda::sse
