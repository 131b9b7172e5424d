#include "kevda/services/chat/protocols/chat_stream_impl.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include <simdjson.h>

#include "base/cancellation_token.h"
#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/net/net_types.h"
#include "base/net/sse/sse_client.h"
#include "base/threading/looper.h"
#include "kevda/cgi/http_request.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/chat/protocols/chat_stream_monitor_impl.h"
#include "kevda/services/chat/protocols/log_excerpt.h"
#include "kevda/services/network/network_config_service.h"
#include "util/time/time_util.h"

namespace kevda {

// No looper check: it spans the compute and main loopers by design; each hop is
// a posted task with its own state.

namespace {

constexpr char kEventFrequencyKey[] = "chat.cgi.sse_event_frequency_duration";
constexpr int64_t kDefaultEventFrequency = 60;

// Whether `data` is UTF-8 text without a NUL: what a text event must be
// before its data may reach the answer and the page.
bool IsCleanText(const std::vector<uint8_t>& data) {
  const char* text = reinterpret_cast<const char*>(data.data());
  return std::memchr(text, 0, data.size()) == nullptr &&
         simdjson::validate_utf8(text, data.size());
}

// The server's reply envelope ({"code", "message", "data"}) read from a body
// that came in place of a stream, with the API client's reader; nothing when
// the body is no JSON object.
std::optional<ChatStreamServerReply> ReadServerReply(
    const std::vector<uint8_t>& body) {
  cgi::Response response;
  // The reader only reads an envelope of a successful reply; the status is
  // told apart by the stream.
  response.status_code = 200;
  response.body = std::make_shared<cgi::ResponseBody>(
      reinterpret_cast<const char*>(body.data()), body.size());
  if (!response.body->ParseJson().IsObject())
    return std::nullopt;
  cgi::ResponseResult result =
      cgi::DefaultHttpResponseBodyParser::GetInstance()->Parse(response);
  return ChatStreamServerReply{result.code, std::move(result.message)};
}

// The parsed event the request hands over; its contents are taken out in
// place, as nothing else holds the event.
ChatStreamParsedEvent* ParsedOf(const sse::SSEData& data) {
  return static_cast<ChatStreamParsedEvent*>(data.get());
}

bool IsDoneMarker(const ChatStreamMessage& message) {
  if (message.type() != ChatStreamMessageType::kDefault)
    return false;
  const ChatStreamMessageData* data = message.data();
  return data && data->kind == ChatStreamMessageDataType::kFlag &&
         static_cast<const ChatStreamFlagMessage*>(data)->flag ==
             ChatStreamFlag::kDone;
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

void Prefetch(const void* address) {
  __builtin_prefetch(address);
  __builtin_prefetch(static_cast<const char*>(address) + 64);
}

// A batch holds up to a beat's worth of events (thousands when the server
// writes fast), made on the compute looper long enough ago to have left the
// caches; each event's handling follows pointers from the event to its
// message's data and record. Asking for each a few events ahead, one link
// further the nearer the event, lets the memory answer while the events
// before are handled.
void PrefetchAhead(const std::vector<sse::SSEParsedEvent>& batch, size_t i) {
  constexpr size_t kEvent = 8;
  constexpr size_t kData = 4;
  constexpr size_t kRecord = 2;
  const size_t count = batch.size();
  if (i + kEvent < count) {
    if (const void* parsed = batch[i + kEvent].data.get())
      Prefetch(parsed);
  }
  if (i + kData < count) {
    const ChatStreamParsedEvent* parsed = ParsedOf(batch[i + kData].data);
    if (parsed && parsed->message) {
      if (const ChatStreamMessageData* data = parsed->message->data())
        Prefetch(data);
    }
  }
  if (i + kRecord < count) {
    const ChatStreamParsedEvent* parsed = ParsedOf(batch[i + kRecord].data);
    if (parsed && parsed->message) {
      const ChatStreamMessageData* data = parsed->message->data();
      if (data && data->kind == ChatStreamMessageDataType::kContentObject) {
        if (const BaseEntityObject* entity =
                static_cast<const ChatStreamContentObjectMessage*>(data)
                    ->entity.get()) {
          Prefetch(entity);
        }
      }
    }
  }
}

// The server time of the events of one parse batch, read once for the
// batch as its tick time is: the server clock counts whole seconds. The
// stream's parser's, on the compute looper.
class BatchClock {
 public:
  uint64_t ServerTimestamp(int64_t batch_tick) {
    if (batch_tick != tick_) {
      tick_ = batch_tick;
      server_ = static_cast<uint64_t>(util::time::GetServerTimestamp(1));
    }
    return server_;
  }

 private:
  int64_t tick_ = -1;
  uint64_t server_ = 0;
};

// The blocks of a stream's parsed events, cut one after another from slabs
// of a few dozen. The events are made on the compute looper and let go on
// the main looper thousands at a time (a beat's worth): a block each from
// the allocator filled its lists on one thread and had them sorted again on
// the other. A slab whose events have all gone, on whichever thread lets go
// of the last, comes back here to be cut again: a slab from the allocator
// each time made it sort every small block the main looper had given back
// (a slab is one of its large sizes), and that cost more than the events'
// own blocks. A slab lies at a multiple of its size, so that a block tells
// its slab. Made with make_shared. Compute looper, except Release.
class ParsedEventSlabs : public std::enable_shared_from_this<ParsedEventSlabs> {
 public:
  static constexpr size_t kSlabBytes = 8u << 10;
  static constexpr size_t kAlign = alignof(std::max_align_t);
  // The most slabs kept for reuse. A stream may hold 1 MiB of events before
  // its reads pause (the request's held-bytes high mark): in text records
  // of some 45 bytes, the shortest a server sends, that is about 260 slabs
  // out at once, and a server that fast gives them back a beat's worth at a
  // time. Twice that (4 MiB), so that such a stream cuts from kept slabs
  // alone; a stream keeps no more than it had out at one time, and its
  // slabs go with it.
  static constexpr size_t kKeptSlabs = 512;

  ParsedEventSlabs() = default;
  ParsedEventSlabs(const ParsedEventSlabs&) = delete;
  ParsedEventSlabs& operator=(const ParsedEventSlabs&) = delete;
  ~ParsedEventSlabs() {
    // The slab being cut goes to the allocator once its last block has:
    // nothing is left to take it back.
    if (current_)
      Drop(std::exchange(current_, nullptr), kOpen - given_);
    for (Slab* slab : kept_)
      Free(slab);
  }

  // A block of `size` bytes, at most a slab's room.
  void* Take(size_t size) {
    size = (size + kAlign - 1) & ~(kAlign - 1);
    if (!current_ || used_ + size > kSlabBytes) {
      Retire();
      current_ = NewSlab();
      used_ = kHeader;
      given_ = 0;
    }
    void* block = reinterpret_cast<char*>(current_) + used_;
    used_ += size;
    ++given_;
    return block;
  }

  // The block is no longer used; any thread.
  static void Release(void* block) {
    auto* slab = reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(block) &
                                         ~uintptr_t{kSlabBytes - 1});
    Drop(slab, 1);
  }

  static constexpr size_t room() { return kSlabBytes - kHeader; }

 private:
  struct Slab {
    // Blocks not yet given back, counted down from kOpen while the slab is
    // being cut, which spares an update per block given.
    std::atomic<size_t> live{kOpen};
    // Where the slab goes back once its blocks are gone; set when it is no
    // longer cut (the slab being cut holding it would keep its owner for
    // ever), and kept alive by it until then.
    std::shared_ptr<ParsedEventSlabs> owner;
  };
  static constexpr size_t kOpen = size_t{1} << 40;
  static constexpr size_t kHeader = (sizeof(Slab) + kAlign - 1) & ~(kAlign - 1);

  static void Drop(Slab* slab, size_t count) {
    if (slab->live.fetch_sub(count, std::memory_order_acq_rel) != count)
      return;
    // The owner may go with this reference, after the slab is back.
    std::shared_ptr<ParsedEventSlabs> owner = std::move(slab->owner);
    if (!owner || !owner->Keep(slab))
      Free(slab);
  }

  static void Free(Slab* slab) {
    slab->~Slab();
    ::operator delete(slab, std::align_val_t(kSlabBytes));
  }

  // Takes back an empty slab, unless enough are kept; any thread.
  bool Keep(Slab* slab) {
    std::lock_guard lock(mutex_);
    if (kept_.size() >= kKeptSlabs)
      return false;
    kept_.push_back(slab);
    return true;
  }

  Slab* NewSlab() {
    {
      std::lock_guard lock(mutex_);
      if (!kept_.empty()) {
        Slab* slab = kept_.back();
        kept_.pop_back();
        slab->live.store(kOpen, std::memory_order_relaxed);
        return slab;
      }
    }
    void* bytes = ::operator new(kSlabBytes, std::align_val_t(kSlabBytes));
    return new (bytes) Slab();
  }

  // No more blocks from the current slab: its count becomes that of the
  // blocks still out, and it comes back here when they have gone.
  void Retire() {
    if (!current_)
      return;
    Slab* slab = std::exchange(current_, nullptr);
    slab->owner = shared_from_this();
    Drop(slab, kOpen - given_);
  }

  Slab* current_ = nullptr;
  size_t used_ = 0;
  size_t given_ = 0;
  std::mutex mutex_;
  std::vector<Slab*> kept_;  // guarded by mutex_
};

// Puts a shared parsed event's one block (its count and the event) into a
// stream's slabs.
template <typename T>
class ParsedEventAllocator {
 public:
  using value_type = T;

  explicit ParsedEventAllocator(ParsedEventSlabs* slabs) : slabs_(slabs) {}
  template <typename U>
  ParsedEventAllocator(const ParsedEventAllocator<U>& other)  // NOLINT
      : slabs_(other.slabs_) {}

  T* allocate(size_t n) {
    static_assert(sizeof(T) <= ParsedEventSlabs::room() &&
                  alignof(T) <= ParsedEventSlabs::kAlign);
    if (n != 1)
      throw std::bad_array_new_length();
    return static_cast<T*>(slabs_->Take(sizeof(T)));
  }
  void deallocate(T* block, size_t) { ParsedEventSlabs::Release(block); }

  template <typename U>
  bool operator==(const ParsedEventAllocator<U>& other) const {
    return slabs_ == other.slabs_;
  }

 private:
  template <typename U>
  friend class ParsedEventAllocator;

  ParsedEventSlabs* slabs_;
};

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
    : owned_(std::move(message)), message_(owned_.get()) {}

void ChatStreamParsedEvent::MakeMessage(
    const std::string& event,
    std::string data,
    const std::shared_ptr<ChatStreamRecordPool>& pool,
    uint64_t tick_timestamp,
    uint64_t server_timestamp) {
  const ChatStreamMessageType type = MessageTypeOf(event);
  const uint64_t size = event.size() + data.size();
  message.emplace(type,
                  ChatStreamMessageData::Of(type, event, std::move(data), pool),
                  size, tick_timestamp, server_timestamp);
}

void ChatStreamParsedEvent::MakeMessage(
    const std::string& event,
    std::string data,
    const std::shared_ptr<ChatStreamRecordPool>& pool) {
  MakeMessage(event, std::move(data), pool, TickNow(),
              static_cast<uint64_t>(util::time::GetServerTimestamp(1)));
}

ChatStreamOnParseErrorEventImpl::ChatStreamOnParseErrorEventImpl(
    int32_t error_code)
    : error_code_(error_code), message_("parse stream error") {}

ChatStreamOnErrorEventImpl::ChatStreamOnErrorEventImpl(
    int32_t error_code,
    std::string server_message)
    : error_code_(error_code),
      message_("request error"),
      server_message_(std::move(server_message)) {}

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

  // Runs on the compute looper and reaches nothing of the stream: what the
  // monitor hears of an event's data travels with the event and is told on
  // the main looper just before the message (Accept), which spares a task
  // per event.
  // The stream's events are read into a few records that its messages give
  // back once used.
  auto records = std::make_shared<ChatStreamRecordPool>();
  auto slabs = std::make_shared<ParsedEventSlabs>();
  sse::SSEMessageParser parser =
      [records, slabs, clock = BatchClock()](
          int64_t error_code, const std::string& event,
          const std::vector<uint8_t>& data) mutable -> sse::SSEData {
    if (error_code == base::net::kSSEErrorNotEventStream && !data.empty()) {
      // The server answered with something that is no stream, most likely
      // the API's envelope with its reason.
      auto parsed = std::make_shared<ChatStreamParsedEvent>();
      if (std::optional<ChatStreamServerReply> reply = ReadServerReply(data))
        parsed->reply =
            std::make_unique<ChatStreamServerReply>(std::move(*reply));
      return parsed;
    }
    if (error_code != 0 || data.empty()) {
      KLOG(3) << "OnEvent stream parse error, error_code:" << error_code;
      return nullptr;
    }
    if (!IsCleanText(data)) {
      KLOG(3) << "OnEvent stream data is not UTF-8 text, bytes: "
              << data.size();
      auto parsed = std::make_shared<ChatStreamParsedEvent>();
      parsed->damage = kChatStreamErrorDamagedText;
      return parsed;
    }
    // The batch's clock reads stamp the data notice and the message; the
    // text is copied once, into the message.
    auto parsed = std::allocate_shared<ChatStreamParsedEvent>(
        ParsedEventAllocator<ChatStreamParsedEvent>(slabs.get()));
    const int64_t tick = sse::ParseBatchTickMsec();
    parsed->MakeMessage(
        event,
        std::string(reinterpret_cast<const char*>(data.data()), data.size()),
        records, static_cast<uint64_t>(tick), clock.ServerTimestamp(tick));
    return parsed;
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
  // An end that came before anyone listened is told now, so that the owner
  // does not wait for ever on a stream that is over.
  if (callback_ && unheard_end_)
    TellEnd();
}

void ChatStreamImpl::TellEnd() {
  End end = std::move(*unheard_end_);
  unheard_end_.reset();
  if (end.failed) {
    ChatStreamOnErrorEventImpl error(end.error_code,
                                     std::move(end.server_message));
    callback_->OnError(this, &error);
  } else {
    ChatStreamOnCloseEvent close;
    callback_->OnClose(this, &close);
  }
  if (callback_)
    callback_->OnStateChange(this, state_);
}

void ChatStreamImpl::NoteData(const ChatStreamMessage& message) {
  const ChatStreamMessageData* data = message.data();
  if (monitor_ && data)
    monitor_->OnStreamData(data->data, message.tick_timestamp());
}

void ChatStreamImpl::NoteDropped(const sse::SSEData& data) {
  // What ends the stream still counts when nobody hears the events.
  ChatStreamParsedEvent* parsed = ParsedOf(data);
  if (!parsed)
    return;
  if (parsed->reply)
    server_reply_ = *parsed->reply;
  if (parsed->message) {
    NoteData(*parsed->message);
    if (IsDoneMarker(*parsed->message))
      done_seen_ = true;
  }
}

ChatStreamMessage* ChatStreamImpl::Accept(int64_t error_code,
                                          const sse::SSEData& data,
                                          const char* parse_error_line) {
  ChatStreamParsedEvent* parsed = ParsedOf(data);
  if (parsed && parsed->reply) {
    server_reply_ = std::move(*parsed->reply);
    KLOG(3) << "[SSE] server replied with no stream, code: "
            << server_reply_->code
            << ", message: " << LogExcerpt(server_reply_->message);
    return nullptr;
  }
  ChatStreamMessage* message = error_code == 0 && parsed && parsed->message
                                   ? &*parsed->message
                                   : nullptr;
  if (message) {
    NoteData(*message);
    if (IsDoneMarker(*message))
      done_seen_ = true;
    return message;
  }
  const int64_t code =
      error_code == 0 && parsed && parsed->damage ? parsed->damage : error_code;
  KLOG(3) << parse_error_line << code;
  if (monitor_) {
    monitor_->OnStreamParseError(code);
    // The callback may end the stream, whose end the monitor then stamps
    // with its own clock read, not the batch's.
    monitor_->EndBatch();
  }
  ChatStreamOnParseErrorEventImpl parse_error(static_cast<int32_t>(code));
  callback_->OnParseError(this, &parse_error);
  return nullptr;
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
    NoteDropped(data);
    return;
  }
  // Holds the message for the callback, which may cancel the request and so
  // drop what the request holds.
  const sse::SSEData held = data;
  ChatStreamMessage* message = Accept(
      error_code, held, "[SSE Event] OnEvent stream parse error, error_code:");
  if (!message)
    return;
  if (monitor_)
    monitor_->HandleMessage(message);
  ChatStreamOnMessageEventImpl message_event(message);
  callback_->OnMessage(this, &message_event);
}

void ChatStreamImpl::OnEvents(sse::SSERequest* request,
                              std::vector<sse::SSEParsedEvent>& events) {
  (void)request;
  if (!callback_) {
    KLOG(1) << "[SSE Events] OnEvents stream callback is null";
    for (const auto& parsed : events)
      NoteDropped(parsed.data);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  // The batch is taken over, so that its messages, which the message events
  // point into, outlive a callback that cancels the request (which drops
  // what the request holds). The batch's list is kept for the next batch on
  // this thread rather than on the stream, which the callback may destroy;
  // a nested batch finds it taken and makes its own.
  static thread_local std::vector<sse::SSEParsedEvent> spare_batch;
  std::vector<sse::SSEParsedEvent> batch = std::move(spare_batch);
  spare_batch.clear();
  batch.clear();
  batch.swap(events);
  if (!batch_events_)
    batch_events_ = std::make_shared<BatchEvents>();
  const std::shared_ptr<BatchEvents> kept = batch_events_;
  std::optional<BatchEvents> own;
  BatchEvents* lists = kept.get();
  if (lists->in_use)
    lists = &own.emplace();
  lists->in_use = true;
  // However the batch ends, its events wait for the next one.
  struct GiveBack {
    BatchEvents* lists;
    ~GiveBack() {
      for (auto& event : lists->list)
        lists->ready.push_back(std::move(event));
      lists->list.clear();
      lists->in_use = false;
    }
  } give_back{lists};
  std::vector<std::unique_ptr<ChatStreamOnMessageEvent>>& message_events =
      lists->list;
  if (message_events.capacity() < batch.size()) {
    message_events.reserve(
        std::max(batch.size(), 2 * message_events.capacity()));
  }
  // Held for the batch: the stream, and so its monitor, may go in a
  // callback.
  const std::shared_ptr<ChatStreamMonitorImpl> monitor = monitor_;
  if (monitor)
    monitor->BeginBatch(TickNow());
  const size_t count = batch.size();
  for (size_t i = 0; i < count; ++i) {
    PrefetchAhead(batch, i);
    ChatStreamMessage* message =
        Accept(batch[i].error_code, batch[i].data,
               "OnEvents stream parse error, error_code:");
    if (!message) {
      // The callback may have ended the stream.
      if (!callback_) {
        if (monitor)
          monitor->EndBatch();
        return;
      }
      continue;
    }
    if (monitor_)
      monitor_->HandleMessage(message);
    if (lists->ready.empty()) {
      message_events.push_back(
          std::make_unique<ChatStreamOnMessageEventImpl>(message));
      continue;
    }
    std::unique_ptr<ChatStreamOnMessageEvent> event =
        std::move(lists->ready.back());
    lists->ready.pop_back();
    static_cast<ChatStreamOnMessageEventImpl*>(event.get())->Borrow(message);
    message_events.push_back(std::move(event));
  }
  if (monitor)
    monitor->EndBatch();
  callback_->OnMessages(this, message_events);
  KLOG(6) << "[SSE Events] OnEvents cost ms: "
          << std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - start)
                 .count();
  // Let go in order, each event asked for a few ahead, as above.
  for (size_t i = 0; i < count; ++i) {
    if (i + 8 < count) {
      if (const void* parsed = batch[i + 8].data.get())
        Prefetch(parsed);
    }
    batch[i].data.reset();
  }
  batch.clear();
  if (batch.capacity() > spare_batch.capacity())
    spare_batch = std::move(batch);
}

void ChatStreamImpl::OnComplete(sse::SSERequest* request,
                                std::unique_ptr<sse::SSEResponse> response) {
  const int32_t status_code = response ? response->GetStatusCode() : 0;
  const int32_t connect_error = response ? response->GetConnectErrorCode() : 0;
  KLOG(6) << "[SSE] ChatSSEListener OnComplete url:"
          << (request ? request->GetUrl() : std::string())
          << ", status_code: " << status_code
          << ", error_code: " << connect_error;
  int32_t error_code = status_code == 200 ? connect_error : status_code;
  std::string server_message;
  if (server_reply_) {
    server_message = server_reply_->message;
    // A reply without an HTTP error status (a 2xx envelope) is told by the
    // envelope's own code; an HTTP error keeps its status, which callers
    // and the login check act on.
    const int64_t code = server_reply_->code;
    if (status_code < 100 && code != 0 && code != -1 && code >= INT32_MIN &&
        code <= INT32_MAX) {
      error_code = static_cast<int32_t>(code);
    }
    if (error_code == 0)
      error_code = base::net::kHttpBadResponse;
  } else if (error_code == 0 && !done_seen_) {
    // A clean end before the end marker leaves the answer cut short.
    KLOG(3) << "[SSE] stream ended without its end marker";
    error_code = kChatStreamErrorInterrupted;
  }
  const uint64_t complete_time =
      response ? static_cast<uint64_t>(response->GetCompleteTime()) : TickNow();
  if (monitor_)
    monitor_->SetCompleteResponse(std::move(response));
  const bool failed = error_code != 0;
  unheard_end_ = End{failed, error_code, std::move(server_message)};
  state_ = failed ? ChatStreamState::kError : ChatStreamState::kClosed;
  if (callback_)
    TellEnd();
  if (monitor_) {
    if (failed)
      monitor_->OnStreamError(state_, complete_time);
    else
      monitor_->OnStreamClose(state_, complete_time);
  }
}

}  // namespace kevda
