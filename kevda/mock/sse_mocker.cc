#include "kevda/mock/sse_mocker_impl.h"

#include <chrono>
#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/mock/mock_switch.h"
#include "kevda/services/sse/sse_request.h"
#include "util/crypto/crypto.h"

namespace kevda::mock {

namespace {

using base::threading::LooperThread;

constexpr int32_t kStageRequest = 0;
constexpr int32_t kStageHeaders = 990;
constexpr int32_t kStageEvents = 991;
constexpr int32_t kStageComplete = 992;

constexpr char kTypeKey[] = "x-sse-res-type";
constexpr char kIdKey[] = "x-sse-res-id";
constexpr char kUniqueKey[] = "x-unique-request-id";
constexpr char kRequestType[] = "sse_request_res";
constexpr char kHeadersType[] = "sse_headers_res";
constexpr char kEventType[] = "sse_event_res";
constexpr char kCompleteType[] = "sse_complete_res";

// The completion of a stream whose real request could not be started, as
// the request itself reports a refused one.
class RefusedSSEResponse final : public base::net::SSEResponse {
 public:
  int32_t GetStatusCode() const override { return -500; }
  int32_t GetConnectErrorCode() const override { return -500; }
  int32_t GetDetailErrorCode() const override { return 0; }
  base::net::Connection::Statistics GetStatistics() const override {
    return {};
  }
  bool IsUseHttp3() const override { return false; }
};

std::vector<base::net::SSEHeader> HeadersFromJson(
    const base::json::JsonValue& object) {
  std::vector<base::net::SSEHeader> headers;
  for (const auto& [name, value] : object)
    headers.push_back({name, value.AsString()});
  return headers;
}

}  // namespace

base::net::Connection::Statistics MockSSEResponse::GetStatistics() const {
  base::net::Connection::Statistics statistics;
  statistics.dns_cost_ms = 10;
  statistics.connect_cost_ms = 50;
  statistics.host = "localhost";
  statistics.ip = "127.0.0.1";
  statistics.port = 80;
  statistics.retries = 0;
  return statistics;
}

base::json::JsonValue EventDataToJson(const std::vector<uint8_t>& data) {
  const std::string text(data.begin(), data.end());
  base::json::JsonValue value;
  if (text.empty() || value.ParseFromJson(text, text.size(), 2, false) != 0)
    return base::json::JsonValue(text);
  return value;
}

std::vector<uint8_t> DataBytesFromJson(const base::json::JsonValue& value) {
  const std::string text =
      value.IsString() ? value.AsString() : value.ToStyledString();
  return std::vector<uint8_t>(text.begin(), text.end());
}

SSEMocker::SSEMocker() = default;

SSEMocker::~SSEMocker() {
  std::unique_ptr<base::net::SSEClient> client;
  {
    std::lock_guard lock(real_mutex_);
    client = std::move(real_client_);
  }
}

void SSEMocker::AttachRequest(
    std::weak_ptr<base::net::SSEClientDelegate> delegate) {
  delegate_ = std::move(delegate);
  stage_ = kStageRequest;
  sequence_ = 0;
  tamper_hit_ = false;
  unique_id_ = util::crypto::RandomBytes(16);
}

void SSEMocker::SetMockerBody(const sse::SSERequest& request) {
  std::string body;
  if (request.body()) {
    body.assign(request.body()->begin(), request.body()->end());
  } else {
    KLOG(3) << "[Mock] "
            << "sse request body is nullptr!";
  }
  std::map<std::string, std::string> headers(request.headers().begin(),
                                             request.headers().end());
  const int32_t method = request.method() == sse::SSERequest::kPost ? 3 : 1;
  https_only_ = request.https_only();
  read_timeout_ms_ = request.GetReadTimeout();
  MockerRequestData& data =
      PrepareRequest(headers, body, request.GetUrl(), method);
  data.headers.emplace_back(kTypeKey, kRequestType);
}

void SSEMocker::InterceptRequest() {
  InterceptRequest(request_data_, nullptr);
}

void SSEMocker::InterceptRequest(const MockerRequestData& data,
                                 Callback callback) {
  MockerRequestData message = data;
  message.headers.emplace_back(kUniqueKey, unique_id_);
  HttpMockerInterceptor::InterceptRequest(message, std::move(callback));
}

void SSEMocker::Cancel() {
  HttpMockerInterceptor::Cancel();
  std::unique_ptr<base::net::SSEClient> client;
  {
    std::lock_guard lock(real_mutex_);
    client = std::move(real_client_);
  }
  // Waits for a delegate call running on the IO looper; none follows.
  client.reset();
}

void SSEMocker::HoldUntilNextTurn() {
  if (auto self = weak_from_this().lock()) {
    LooperThread::IOLooper()->PostTask(
        FROM_HERE, [self = std::move(self)]() mutable { self.reset(); });
  }
}

void SSEMocker::InternalSend(const MockerRequestData& data) {
  RebuildUrl(data);
  // The real client is made on the IO looper, so that its callbacks, the
  // backend answers and the flush ticks never run at once.
  LooperThread::IOLooper()->PostTask(
      FROM_HERE, [weak = weak_from_this(), data]() mutable {
        if (auto self = std::static_pointer_cast<SSEMocker>(weak.lock()))
          self->StartRealStream(std::move(data));
      });
}

void SSEMocker::StartRealStream(MockerRequestData data) {
  if (cancelled())
    return;
  auto request = base::net::CreateSSERequest(
      url_,
      method_ == 3 ? base::net::SSEMethod::kPost : base::net::SSEMethod::kGet);
  if (!request) {
    if (auto delegate = delegate_.lock())
      delegate->OnComplete(nullptr, std::make_unique<RefusedSSEResponse>());
    return;
  }
  for (const auto& [name, value] : data.headers)
    request->AddHeader(name, value);
  request->SetBody(std::make_shared<const std::vector<uint8_t>>(
      data.body.begin(), data.body.end()));
  request->SetHttpsOnly(https_only_);
  // A silent server must not hold a mocked stream for ever.
  request->SetReadTimeout(read_timeout_ms_);
  std::shared_ptr<base::net::SSEClientDelegate> self(
      shared_from_this(), static_cast<base::net::SSEClientDelegate*>(this));
  auto client = base::net::CreateSSEClient(
      self, base::net::SSEParser::Standard(), LooperThread::IOLooper());
  bool started = false;
  if (client) {
    std::lock_guard lock(real_mutex_);
    real_raw_ = client.get();
    real_client_ = std::move(client);
    started = real_client_->Start(std::move(request));
  } else {
    KLOG(1) << "NOTREACHED() hit."
            << "Failed to create SSE client";
  }
  start_time_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count();
  KLOG(6) << "[Mock] "
          << "sse_mocker InternalRequest execute_report"
          << (started ? "1" : "0");
  // A refused stream never calls back: without this completion the
  // request, which has no total time-out, would wait for ever.
  if (!started) {
    if (auto delegate = delegate_.lock())
      delegate->OnComplete(nullptr, std::make_unique<RefusedSSEResponse>());
  }
}

bool SSEMocker::CommonDealSSESeverResponse(std::shared_ptr<SSEResInfo> record,
                                           const std::string& type) {
  if (!mock_available_.load()) {
    KLOG(6) << "[Mock] "
            << "sse_mocker CommonDealSSESeverResponse mocker server not "
               "avaliable, reqres_type:"
            << type;
    return false;
  }
  const int64_t number = ++sequence_;
  if (record->response && record->response->GetStatusCode() != 200) {
    KLOG(3) << "[Mock] "
            << "http status not ok, server response status = "
            << record->response->GetStatusCode();
  }
  record->headers.push_back({kTypeKey, type});
  record->headers.push_back({kIdKey, std::to_string(number)});
  if (type == kEventType) {
    record->headers.push_back(
        {"error_code", std::to_string(record->error_code)});
    record->headers.push_back({"event", record->event});
  }
  pending_.emplace(number, std::move(record));
  return true;
}

void SSEMocker::OnResponseHeaders(
    base::net::SSEClient* client,
    const std::vector<base::net::SSEHeader>& headers,
    std::unique_ptr<base::net::SSEResponse> response) {
  HoldUntilNextTurn();
  if (cancelled())
    return;
  auto record = std::make_shared<SSEResInfo>();
  record->client = client;
  record->headers = headers;
  record->response = std::move(response);
  if (!CommonDealSSESeverResponse(record, kHeadersType)) {
    if (auto delegate = delegate_.lock())
      delegate->OnResponseHeaders(client, headers, std::move(record->response));
    return;
  }
  headers_number_ = sequence_;
  MockerHeaders message;
  for (const auto& header : record->headers)
    message.emplace_back(header.name, header.value);
  SendMessage(std::move(message), std::string());
}

void SSEMocker::OnEvent(base::net::SSEClient* client,
                        int64_t error_code,
                        const std::string& event,
                        std::vector<uint8_t> data) {
  HoldUntilNextTurn();
  if (cancelled() || tamper_hit_)
    return;
  auto record = std::make_shared<SSEResInfo>();
  record->client = client;
  record->error_code = error_code;
  record->event = event;
  record->data = data;
  if (!CommonDealSSESeverResponse(record, kEventType)) {
    if (auto delegate = delegate_.lock())
      delegate->OnEvent(client, error_code, event, std::move(data));
    return;
  }
  base::json::JsonValue object(base::json::kJsonObject);
  object.SetJsonObject("error_code", base::json::JsonValue(error_code));
  object.SetJsonObject("event", base::json::JsonValue(event));
  object.SetJsonObject(kIdKey,
                       base::json::JsonValue(std::to_string(sequence_)));
  object.SetJsonObject("data", EventDataToJson(data));
  pending_events_.push_back(std::move(object));
}

void SSEMocker::OnComplete(base::net::SSEClient* client,
                           std::unique_ptr<base::net::SSEResponse> response) {
  HoldUntilNextTurn();
  StopFlushTimer();
  if (cancelled())
    return;
  auto record = std::make_shared<SSEResInfo>();
  record->client = client;
  record->response = std::move(response);
  if (!CommonDealSSESeverResponse(record, kCompleteType)) {
    if (auto delegate = delegate_.lock())
      delegate->OnComplete(client, std::move(record->response));
    return;
  }
  complete_number_ = sequence_;
  DealSeverCompleteResposne();
}

void SSEMocker::DealSeverCompleteResposne() {
  LooperThread::IOLooper()->PostTask(
      FROM_HERE,
      [self = std::static_pointer_cast<SSEMocker>(shared_from_this())] {
        if (self->cancelled())
          return;
        if (self->tamper_hit_) {
          auto pending = self->TakePending(self->complete_number_);
          if (!pending) {
            KLOG(1) << "[Mock] "
                    << "shouldn't not exist!";
            return;
          }
          if (auto delegate = self->delegate_.lock())
            delegate->OnComplete(pending->client, std::move(pending->response));
          self->EndOfMockedStream();
          return;
        }
        self->FlushPendingEvents();
        LooperThread::IOLooper()->PostTask(
            FROM_HERE,
            [self] {
              if (!self->cancelled())
                self->SendCompleteMessage();
            },
            kCompleteDelayMs);
      },
      kCompleteDelayMs);
}

void SSEMocker::SendMessage(MockerHeaders headers, std::string body) {
  MockerRequestData message;
  message.headers = std::move(headers);
  message.body = std::move(body);
  message.send_type = "0";
  InterceptRequest(message, nullptr);
}

bool SSEMocker::FlushPendingEvents() {
  if (tamper_hit_) {
    pending_events_.clear();
    return false;
  }
  if (pending_events_.empty())
    return false;
  base::json::JsonValue array(base::json::kJsonArray);
  for (auto& event : pending_events_)
    array.AddaJsonObject(std::move(event));
  pending_events_.clear();
  SendMessage({{kTypeKey, kEventType}}, array.ToStyledString());
  return true;
}

void SSEMocker::StartFlushTimer() {
  if (flush_running_)
    return;
  flush_running_ = true;
  const uint64_t generation = ++flush_generation_;
  LooperThread::IOLooper()->PostTask(
      FROM_HERE,
      [weak = weak_from_this(), generation] {
        auto self = std::static_pointer_cast<SSEMocker>(weak.lock());
        if (!self || self->flush_generation_ != generation || self->cancelled())
          return;
        self->FlushPendingEvents();
        self->flush_running_ = false;
        self->StartFlushTimer();
      },
      kFlushIntervalMs);
}

void SSEMocker::StopFlushTimer() {
  flush_running_ = false;
  ++flush_generation_;
}

void SSEMocker::SendCompleteMessage() {
  stage_ = kStageComplete;
  SendMessage(
      {{kTypeKey, kCompleteType}, {kIdKey, std::to_string(complete_number_)}},
      std::string());
}

void SSEMocker::EndOfMockedStream() {
  stage_ = kStageRequest;
  sequence_ = 0;
  tamper_hit_ = false;
}

void SSEMocker::HandleComplete(base::net::HttpClient* client,
                               base::net::HttpResponse* response) {
  (void)client;
  switch (stage_.load()) {
    case kStageRequest:
      stage_ = kStageHeaders;
      HandleReqMockerResponse(response);
      break;
    case kStageHeaders:
      if (HandleTamperMockerResponse(response))
        break;
      HandleSSEResMockerResponse(headers_number_, kHeadersType, response);
      StartFlushTimer();
      stage_ = kStageEvents;
      break;
    case kStageEvents:
      HandleSSEEventResMockerResponse(response);
      break;
    case kStageComplete:
      HandleSSEResMockerResponse(complete_number_, kCompleteType, response);
      EndOfMockedStream();
      break;
    default:
      break;
  }
}

bool SSEMocker::ParseFromResMockResponse(base::net::HttpResponse* response,
                                         base::json::JsonValue& json) {
  auto bytes = response->TakeBody();
  if (!bytes || bytes->empty() ||
      json.ParseFromJson(reinterpret_cast<const char*>(bytes->data()),
                         bytes->size(), 2, true) != 0) {
    KLOG(1) << "[Mock] "
            << "request body is not JsonValue, size = "
            << (bytes ? bytes->size() : 0);
    return false;
  }
  return true;
}

std::shared_ptr<SSEResInfo> SSEMocker::TakePending(int64_t number) {
  auto it = pending_.find(number);
  if (it == pending_.end())
    return nullptr;
  auto record = std::move(it->second);
  pending_.erase(it);
  return record;
}

void SSEMocker::HandleSSEResMockerResponse(int64_t number,
                                           const std::string& expected,
                                           base::net::HttpResponse* response) {
  auto pending = TakePending(number);
  if (!pending) {
    KLOG(1) << "[Mock] "
            << "shouldn't not exist!";
    return;
  }
  if (response->GetStatusCode() != 200) {
    KLOG(3) << "[Mock] "
            << "http status not ok, mocker response status = "
            << response->GetStatusCode();
    ResMockResponseToDelegate(expected, {pending});
    return;
  }
  base::json::JsonValue json;
  std::string type;
  if (ParseFromResMockResponse(response, json)) {
    type = json["headers"][kTypeKey].AsString();
    if (type != expected) {
      KLOG(1) << "[Mock] "
              << "the res type not same!!!";
    }
  }
  ResMockResponseToDelegate(type,
                            MockResponseToSSEResInfos(type, pending, json));
}

void SSEMocker::HandleSSEEventResMockerResponse(
    base::net::HttpResponse* response) {
  if (response->GetStatusCode() != 200) {
    KLOG(3) << "[Mock] "
            << "http_status not ok! status:" << response->GetStatusCode();
    return;
  }
  base::json::JsonValue json;
  if (!ParseFromResMockResponse(response, json))
    return;
  ResMockResponseToDelegate(
      kEventType, MockResponseToSSEResInfos(kEventType, nullptr, json));
  const base::json::JsonValue& body = json["body"];
  for (size_t i = 0; i < body.Size(); ++i) {
    const std::string id = body[i][kIdKey].AsString();
    int64_t number = 0;
    bool digits = !id.empty() && id.size() < 19;
    for (char c : id)
      digits = digits && c >= '0' && c <= '9';
    if (digits)
      number = std::stoll(id);
    if (!digits || !TakePending(number)) {
      KLOG(1) << "[Mock] "
              << "shouldn't not exist!";
    }
  }
}

bool SSEMocker::HandleTamperMockerResponse(base::net::HttpResponse* response) {
  const std::string hit = response->GetHeader("hit_mock_rule");
  tamper_hit_ = response->GetStatusCode() == 200 && (hit == "1" || hit == "0");
  if (!tamper_hit_)
    return false;
  KLOG(6) << "[Mock] "
          << "tamper response hit.";
  base::json::JsonValue json;
  if (!ParseFromResMockResponse(response, json))
    return true;
  auto pending = TakePending(headers_number_);
  if (!pending) {
    KLOG(1) << "[Mock] "
            << "shouldn't not exist!";
    return true;
  }
  Records records = json.Contain("headers")
                        ? MockResponseToSSEResInfos(kHeadersType, pending, json)
                        : Records{pending};
  ResMockResponseToDelegate(kHeadersType, std::move(records));
  StopFlushTimer();
  pending_events_.clear();
  ResMockResponseToDelegate(kEventType,
                            MockJsonEventsToSSEResInfos(json["event"]));
  return true;
}

void SSEMocker::HandleResMockerResponse(base::net::HttpResponse* response) {
  KLOG(6) << "[Mock] "
          << "simulate response hit.";
  base::json::JsonValue json;
  if (!ParseFromResMockResponse(response, json) || !json.Contain("headers") ||
      !json.Contain("event")) {
    KLOG(1) << "[Mock] "
            << "mock simulate data is invalid, please check!";
    // Nothing else would ever end the stream: the real server answers it.
    FallBackToServer();
    return;
  }
  auto headers = std::make_shared<SSEResInfo>();
  headers->headers = HeadersFromJson(json["headers"]);
  headers->response = std::make_unique<MockSSEResponse>();
  ResMockResponseToDelegate(kHeadersType, {headers});
  ResMockResponseToDelegate(kEventType,
                            MockJsonEventsToSSEResInfos(json["event"]));
  auto complete = std::make_shared<SSEResInfo>();
  complete->response = std::make_unique<MockSSEResponse>();
  ResMockResponseToDelegate(kCompleteType, {complete});
  EndOfMockedStream();
}

SSEMocker::Records SSEMocker::MockResponseToSSEResInfos(
    const std::string& type,
    const std::shared_ptr<SSEResInfo>& pending,
    const base::json::JsonValue& json) {
  if (type == kEventType)
    return MockJsonEventsToSSEResInfos(json["body"]);
  auto record = std::make_shared<SSEResInfo>();
  if (pending) {
    record->client = pending->client;
    record->response = std::move(pending->response);
  }
  if (type == kHeadersType) {
    record->headers = HeadersFromJson(json["headers"]);
    return {record};
  }
  if (type == kCompleteType)
    return {record};
  return {};
}

SSEMocker::Records SSEMocker::MockJsonEventsToSSEResInfos(
    const base::json::JsonValue& events) {
  if (!events.IsArray()) {
    KLOG(1) << "[Mock] "
            << "json_events must be array!";
    return {};
  }
  Records records;
  for (size_t i = 0; i < events.Size(); ++i) {
    const base::json::JsonValue& element = events[i];
    auto record = std::make_shared<SSEResInfo>();
    record->client = real_raw_;
    record->data = DataBytesFromJson(element["data"]);
    record->error_code =
        element.Contain("error_code") ? element["error_code"].AsInteger() : 0;
    record->event =
        element.Contain("event") ? element["event"].AsString() : std::string();
    records.push_back(std::move(record));
  }
  return records;
}

void SSEMocker::ResMockResponseToDelegate(const std::string& type,
                                          Records records) {
  auto delegate = delegate_.lock();
  if (!delegate) {
    KLOG(1) << "[Mock] "
            << "MainLooperDispatcherDelegate is nullptr!";
    return;
  }
  for (auto& record : records) {
    if (cancelled())
      return;
    if (type == kHeadersType) {
      delegate->OnResponseHeaders(record->client, record->headers,
                                  record->response
                                      ? std::move(record->response)
                                      : std::make_unique<MockSSEResponse>());
    } else if (type == kEventType) {
      delegate->OnEvent(record->client, record->error_code, record->event,
                        std::move(record->data));
    } else if (type == kCompleteType) {
      delegate->OnComplete(record->client,
                           record->response
                               ? std::move(record->response)
                               : std::make_unique<MockSSEResponse>());
    }
  }
}

std::shared_ptr<ISSEMocker> MakeSSEMocker() {
  if (!IsMockEnabled())
    return nullptr;
  KLOG(6) << "[Mock] "
          << "Create SSE Mocker";
  return std::make_shared<SSEMocker>();
}

}  // namespace kevda::mock
