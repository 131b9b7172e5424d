#include "kevda/services/biz/chat/src/protocols/chat_stream_impl.h"

#include <chrono>
#include <utility>

#include "base/cancellation_token.h"
#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/framework/src/runtime/service_accessors.h"
#include "kevda/services/biz/chat/src/protocols/chat_stream_monitor_impl.h"
#include "kevda/services/biz/chat/src/protocols/log_excerpt.h"
#include "kevda/services/core/network/network_config_service.h"
#include "util/time/time_util.h"

namespace kevda {

namespace {

constexpr char kEventFrequencyKey[] = "chat.cgi.sse_event_frequency_duration";
constexpr int64_t kDefaultEventFrequency = 60;

// What the parser hands through the request: the message, taken out by the
// stream on the main looper.
using MessageHolder = std::unique_ptr<ChatStreamMessage>;

std::unique_ptr<ChatStreamMessage> TakeMessage(const sse::SSEData& data) {
  if (!data)
    return nullptr;
  return std::move(*std::static_pointer_cast<MessageHolder>(data));
}

const std::string* FindHeader(const std::vector<base::net::SSEHeader>& headers,
                              const char* name) {
  for (const auto& header : headers) {
    if (header.name == name)
      return &header.value;
  }
  return nullptr;
}

std::string HeaderValue(const std::vector<base::net::SSEHeader>& headers,
                        const char* name) {
  const std::string* value = FindHeader(headers, name);
  return value ? *value : std::string();
}

uint64_t TickNow() {
  return static_cast<uint64_t>(util::time::GetTickTimestampMsec());
}

}  // namespace

ChatStreamOnOpenEventImpl::ChatStreamOnOpenEventImpl(
    int32_t status_code,
    const ChatStreamHeaderInfo& header_info,
    std::vector<std::pair<std::string, std::string>> headers)
    : status_code_(status_code),
      header_info_(header_info),
      headers_(std::move(headers)) {}

ChatStreamOnMessageEventImpl::ChatStreamOnMessageEventImpl(
    std::unique_ptr<ChatStreamMessage> message)
    : message_(std::move(message)) {}

ChatStreamOnParseErrorEventImpl::ChatStreamOnParseErrorEventImpl(
    int32_t error_code)
    : error_code_(error_code), message_("parse stream error") {}

ChatStreamOnErrorEventImpl::ChatStreamOnErrorEventImpl(int32_t error_code)
    : error_code_(error_code), message_("request error") {}

std::unique_ptr<ChatStreamImpl> ChatStreamImpl::Create(
    ChatStreamOptions&& options) {
  return std::unique_ptr<ChatStreamImpl>(
      new ChatStreamImpl(std::move(options)));
}

ChatStreamImpl::ChatStreamImpl(ChatStreamOptions&& options)
    : cancellation_token_(base::CancellationToken::Create()),
      options_(std::move(options)) {
  int64_t frequency = kDefaultEventFrequency;
  if (NetworkConfigService* config = QueryNetworkConfigService()) {
    frequency = config->GetInt64(kEventFrequencyKey, kDefaultEventFrequency);
    KLOG(6) << "[SSE] SSEEventFrequency:" << frequency;
  }
  KLOG(6) << "[SSE] ChatStreamImpl constructor url : " << options_.url;
  monitor_ = ChatStreamMonitorImpl::Create(
      options_.url, options_.conversation_id, options_.body, options_.headers,
      options_.params);

  https_only_ = options_.url.size() >= 5 && options_.url.rfind("https", 0) == 0;
  // The builder caps what is left at 60 deliveries a second.
  auto request = sse::SSERequestBuilder(options_.url, sse::SSERequest::kPost)
                     .SetNeedAuth(true)
                     .SetBody(options_.body)
                     .SetHttpsOnly(https_only_)
                     .SetEventFrequency(static_cast<uint8_t>(frequency & 0xff))
                     .AddHeaders(options_.headers)
                     .Build();
  event_frequency_ = request ? request->GetEventFrequency() : 0;
  SetState(ChatStreamState::kConnecting);

  // Runs on the compute looper: it reaches nothing of the stream, only the
  // monitor, weakly, through a task on the main looper.
  std::weak_ptr<ChatStreamMonitorImpl> weak_monitor = monitor_;
  // The stream's events are read into a few records that its messages give
  // back once used.
  auto records = std::make_shared<ChatStreamRecordPool>();
  sse::SSEMessageParser parser =
      [weak_monitor, records](
          int64_t error_code, const std::string& event,
          const std::vector<uint8_t>& data) -> sse::SSEData {
    if (error_code != 0 || data.empty()) {
      KLOG(3) << "OnEvent stream parse error, error_code:" << error_code;
      return nullptr;
    }
    std::string text(data.begin(), data.end());
    const uint64_t now = TickNow();
    // The message keeps a copy of the text; the monitor takes the text
    // itself, in a task posted before the message is handed on, as always.
    auto message = std::make_shared<MessageHolder>(
        ChatStreamMessage::Create(event, text, records));
    if (auto main = base::threading::LooperThread::MainLooper()) {
      main->PostTask(FROM_HERE, [weak_monitor, text = std::move(text), now] {
        if (auto monitor = weak_monitor.lock())
          monitor->OnStreamData(text, now);
      });
    }
    return message;
  };
  request_scope_.SendRequest(std::move(request), this, std::move(parser),
                             cancellation_token_);
}

ChatStreamImpl::~ChatStreamImpl() {
  CloseStream(false);
  KLOG(6) << "[SSE] ChatSSERequest destructor";
  monitor_.reset();
}

void ChatStreamImpl::SetCallback(ChatStreamCallback* callback) {
  callback_ = callback;
}

void ChatStreamImpl::SetState(ChatStreamState state) {
  state_ = state;
  if (callback_)
    callback_->OnStateChange(this, state);
}

void ChatStreamImpl::Cancel() {
  KLOG(6) << "[SSE] ChatStreamImpl Cancel";
  CloseStream(false);
}

void ChatStreamImpl::Close() {
  CloseStream(true);
}

void ChatStreamImpl::SetStatistics(
    const std::unordered_map<std::string, std::string>& statistics) {
  (void)statistics;
}

void ChatStreamImpl::CloseStream(bool finished) {
  if (state_ == ChatStreamState::kClosed ||
      state_ == ChatStreamState::kCanceled ||
      state_ == ChatStreamState::kError) {
    return;
  }
  if (cancellation_token_ && !cancellation_token_->IsCancelled()) {
    cancellation_token_->Cancel();
    cancellation_token_.reset();
    state_ = finished ? ChatStreamState::kClosed : ChatStreamState::kCanceled;
    KLOG(6) << "[SSE] ChatStreamImpl cancelled : " << (finished ? "1" : "0");
  }
  if (monitor_)
    monitor_->OnStreamClose(state_, TickNow());
}

void ChatStreamImpl::OnResponseHeader(
    sse::SSERequest* request,
    const std::vector<base::net::SSEHeader>& headers,
    std::unique_ptr<sse::SSEResponse> response) {
  KLOG(6) << "[SSE] SSEStreamListener OnHeaders url:"
          << (request ? request->GetUrl() : std::string())
          << ", processing response headers";
  SetState(ChatStreamState::kOpen);
  open_ = true;
  header_info_.query_message_id = HeaderValue(headers, "x-query-msgid");
  header_info_.answer_message_id = HeaderValue(headers, "x-answer-msgid");
  header_info_.trace_id = HeaderValue(headers, "x-traceid");
  const int32_t status_code = response ? response->GetStatusCode() : 0;
  if (callback_) {
    std::vector<std::pair<std::string, std::string>> copy;
    copy.reserve(headers.size());
    for (const auto& header : headers)
      copy.emplace_back(header.name, header.value);
    ChatStreamOnOpenEventImpl event(status_code, header_info_, std::move(copy));
    callback_->OnOpen(this, &event);
  }
  if (monitor_ && response) {
    const uint64_t headers_time =
        static_cast<uint64_t>(response->GetResponseHeadersTime());
    monitor_->SetHeaderResponse(std::move(response));
    monitor_->OnStreamOpen(header_info_.trace_id, headers_time);
  }
}

void ChatStreamImpl::OnEvent(sse::SSERequest* request,
                             int64_t error_code,
                             const std::string& event,
                             sse::SSEData& data) {
  (void)request, (void)event;
  if (!callback_) {
    KLOG(1) << "[SSE Events] OnEvents stream callback is null";
    return;
  }
  auto message = error_code == 0 ? TakeMessage(data) : nullptr;
  if (!message) {
    KLOG(3) << "[SSE Event] OnEvent stream parse error, error_code:"
            << error_code;
    ChatStreamOnParseErrorEventImpl parse_error(
        static_cast<int32_t>(error_code));
    callback_->OnParseError(this, &parse_error);
    return;
  }
  if (monitor_)
    monitor_->HandleMessage(message.get());
  ChatStreamOnMessageEventImpl message_event(std::move(message));
  callback_->OnMessage(this, &message_event);
}

void ChatStreamImpl::OnEvents(sse::SSERequest* request,
                              std::vector<sse::SSEParsedEvent>& events) {
  (void)request;
  if (!callback_) {
    KLOG(1) << "[SSE Events] OnEvents stream callback is null";
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<ChatStreamOnMessageEvent>> message_events;
  message_events.reserve(events.size());
  for (auto& parsed : events) {
    auto message = parsed.error_code == 0 ? TakeMessage(parsed.data) : nullptr;
    if (!message) {
      KLOG(3) << "OnEvents stream parse error, error_code:"
              << parsed.error_code;
      ChatStreamOnParseErrorEventImpl parse_error(
          static_cast<int32_t>(parsed.error_code));
      callback_->OnParseError(this, &parse_error);
      // The callback may have ended the stream.
      if (!callback_)
        return;
      continue;
    }
    if (monitor_)
      monitor_->HandleMessage(message.get());
    message_events.push_back(
        std::make_unique<ChatStreamOnMessageEventImpl>(std::move(message)));
  }
  callback_->OnMessages(this, message_events);
  KLOG(6) << "[SSE Events] OnEvents cost ms: "
          << std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - start)
                 .count();
}

void ChatStreamImpl::OnComplete(sse::SSERequest* request,
                                std::unique_ptr<sse::SSEResponse> response) {
  const int32_t status_code = response ? response->GetStatusCode() : 0;
  const int32_t connect_error = response ? response->GetConnectErrorCode() : 0;
  KLOG(6) << "[SSE] ChatSSEListener OnComplete url:"
          << (request ? request->GetUrl() : std::string())
          << ", status_code: " << status_code
          << ", error_code: " << connect_error;
  const int32_t error_code = status_code == 200 ? connect_error : status_code;
  const uint64_t complete_time =
      response ? static_cast<uint64_t>(response->GetCompleteTime()) : TickNow();
  if (monitor_)
    monitor_->SetCompleteResponse(std::move(response));
  if (error_code != 0) {
    if (callback_) {
      ChatStreamOnErrorEventImpl error(error_code);
      callback_->OnError(this, &error);
    }
    SetState(ChatStreamState::kError);
    if (monitor_)
      monitor_->OnStreamError(state_, complete_time);
    return;
  }
  if (callback_) {
    ChatStreamOnCloseEvent close;
    callback_->OnClose(this, &close);
  }
  SetState(ChatStreamState::kClosed);
  if (monitor_)
    monitor_->OnStreamClose(state_, complete_time);
}

}  // namespace kevda
