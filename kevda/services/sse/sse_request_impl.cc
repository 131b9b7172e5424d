/*
 * Carries one stream's events from the base client to a listener through two boxes. The client's
 * thread copies raw events into the first box, the compute looper parses a whole batch into the
 * second, and the listener looper delivers it, at once or on a timer's beat; completion takes the
 * same road and so stays behind the events. SSERequestImpl owns the client or mocker and the
 * delegate, while queued tasks hold the delegate weakly. The delegate counts bytes from arrival to
 * delivery and pauses the client's reading when too many are held.
 */
#include "kevda/services/sse/sse_request_impl.h"

#include <algorithm>
#include <mutex>
#include <regex>
#include <utility>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/net/url/url.h"
#include "base/threading/looper.h"
#include "base/threading/timer.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/services/sse/sse_mocker.h"
#include "kevda/util/report_util.h"
#include "util/networkinfo/network_info.h"
#include "util/time/time_util.h"

namespace kevda::sse {

// No looper check: it spans the base client's thread, the compute looper and
// the listener looper; shared state is under its mutex.

namespace {

using base::threading::LooperThread;

// 1 MiB. Reading pauses above the mark and resumes below a quarter of it, here 262144 bytes; the
// gap keeps a stream near the mark from flipping on every event.
constexpr size_t kDefaultHighMark = 1u << 20;
// The most capacity the emptied read box keeps for the next reads.
constexpr size_t kKeptBoxBytes = 256u << 10;
std::atomic<size_t> g_high_mark{kDefaultHighMark};
std::atomic<size_t> g_peak_held{0};
// The tick time of the batch the compute looper is parsing; -1 (no tick
// time: the clock counts up from the machine's start) between batches. Compute
// looper only (thread-local, as that is the looper's thread).
thread_local int64_t t_parse_batch_tick = -1;

int64_t Now() {
  return util::time::GetTickTimestampMsec();
}

// Sets the batch's tick time for the parser calls of one batch.
class ParseBatchScope {
 public:
  // Read once per batch: all parser calls of the batch see the same time through
  // ParseBatchTickMsec, and the destructor's -1 sends later calls back to the clock.
  ParseBatchScope() { t_parse_batch_tick = Now(); }
  ParseBatchScope(const ParseBatchScope&) = delete;
  ParseBatchScope& operator=(const ParseBatchScope&) = delete;
  ~ParseBatchScope() { t_parse_batch_tick = -1; }
};

std::shared_ptr<SSEResponseImpl> MakeResponse(
    const base::net::SSEResponse& base) {
  auto response = std::make_shared<SSEResponseImpl>();
  response->status_code = base.GetStatusCode();
  response->connect_error_code = base.GetConnectErrorCode();
  response->detail_error_code = base.GetDetailErrorCode();
  response->statistics = base.GetStatistics();
  response->is_use_http3 = base.IsUseHttp3();
  return response;
}

// A string, not a literal: assigning a literal to a report parameter draws a
// false -Wrestrict warning from GCC 12 in optimised builds.
std::string Flag(bool value) {
  return value ? "1" : "0";
}

// What the base client would have reported for a request it refused to
// send: the invalid-request codes, no connection.
class RefusedResponse final : public base::net::SSEResponse {
 public:
  int32_t GetStatusCode() const override { return kInvalidRequestCode; }
  int32_t GetConnectErrorCode() const override { return kInvalidRequestCode; }
  int32_t GetDetailErrorCode() const override { return 0; }
  base::net::Connection::Statistics GetStatistics() const override {
    return {};
  }
  bool IsUseHttp3() const override { return false; }

 private:
  static constexpr int32_t kInvalidRequestCode = -500;
};

}  // namespace

void SetSSEHeldBytesHighMark(size_t bytes) {
  // 0 restores the default. Each delegate copies the mark when it is made, so a change reaches new
  // streams and leaves running ones alone.
  g_high_mark = bytes ? bytes : kDefaultHighMark;
}

size_t GetSSEHeldBytesHighMark() {
  return g_high_mark.load();
}

int64_t ParseBatchTickMsec() {
  return t_parse_batch_tick >= 0 ? t_parse_batch_tick : Now();
}

size_t GetSSEPeakHeldBytes() {
  return g_peak_held.load();
}

void ResetSSEPeakHeldBytes() {
  g_peak_held = 0;
}

// --- MainLooperDispatcherDelegate --------------------------------------------

MainLooperDispatcherDelegate::MainLooperDispatcherDelegate(
    SSERequestImpl* target,
    std::shared_ptr<base::threading::Looper> looper)
    : target_(target),
      listener_looper_(std::move(looper)),
      high_mark_(g_high_mark.load()) {
  std::unique_lock<std::shared_mutex> lock(parser_lock_);
  if (target_)
    message_parser_ = target_->message_parser();
}

MainLooperDispatcherDelegate::~MainLooperDispatcherDelegate() = default;

// Needs the delegate to be owned by a shared_ptr already, since weak_from_this would be empty
// inside the constructor. The closure is weak because the delegate owns the timer: a strong one
// would keep both alive. A frequency of 20 gives a beat of 50 ms.
void MainLooperDispatcherDelegate::Start(uint8_t event_frequency) {
  event_frequency_ = event_frequency;
  if (event_frequency_ == 0)
    return;
  // A steady beat rather than a flush per event: the listener (the chat
  // stream's content, which re-lays the answer each time) is called at most
  // `frequency` times a second however fast the server writes.
  timer_ = base::threading::CreateTimer(
      listener_looper_,
      [weak = weak_from_this()] {
        if (auto self = weak.lock())
          self->FlushEvents();
      },
      FROM_HERE);
  timer_->Start(1000 / event_frequency_, /*repeat=*/true);
}

// With null this cuts the listener off: tasks already queued that still run find no target and
// only give back their bytes.
void MainLooperDispatcherDelegate::SetTarget(SSERequestImpl* target) {
  // target_ is read and cleared on the listener looper only; a call from
  // elsewhere races the deliveries there.
  if (listener_looper_ && !LooperThread::IsCurrentLooper(listener_looper_)) {
    KLOG(1) << "SetTarget current looper is not listener_looper_";
  }
  target_ = target;
  {
    // The compute looper holds this lock shared for a whole batch, so the exclusive lock waits for
    // running parser calls; once it is taken, no later batch uses the old parser. A parser must
    // therefore not replace itself from inside its own call.
    std::unique_lock<std::shared_mutex> lock(parser_lock_);
    message_parser_ = target ? target->message_parser() : SSEMessageParser();
  }
  if (!target) {
    // Nothing held for a listener that is gone.
    pending_events_.clear();
    Release(pending_bytes_);
    pending_bytes_ = 0;
    timer_.reset();
  }
}

void MainLooperDispatcherDelegate::SetMessageParser(SSEMessageParser parser) {
  std::unique_lock<std::shared_mutex> lock(parser_lock_);
  message_parser_ = std::move(parser);
}

void MainLooperDispatcherDelegate::SetOwnClient(base::net::SSEClient* client) {
  own_client_ = client;
}

void MainLooperDispatcherDelegate::OnResponseHeaders(
    base::net::SSEClient* client,
    const std::vector<base::net::SSEHeader>& headers,
    std::unique_ptr<base::net::SSEResponse> base_response) {
  (void)client;
  std::shared_ptr<SSEResponseImpl> response = MakeResponse(*base_response);
  response->response_headers_time = Now();
  const auto& s = response->statistics;
  KLOG(6) << "OnResponseHeaders: status_code:" << response->status_code
          << " connect_error_code:" << response->connect_error_code
          << " detail_error_code:" << response->detail_error_code
          << " host:" << s.host << " port:" << s.port
          << " connect_cost_millis:" << s.connect_cost_ms
          << " dns_cost_millis:" << s.dns_cost_ms
          << " connection_retries:" << s.retries
          << " is_use_http_3:" << Flag(response->is_use_http3);
  if (!listener_looper_)
    return;
  // Headers need no parsing and go straight to the listener looper. The task holds a shared
  // response and copies it for the target, which takes sole ownership of what it gets.
  listener_looper_->PostTask(
      FROM_HERE, [weak = weak_from_this(), headers, response] {
        auto self = weak.lock();
        if (!self || !self->target_)
          return;
        self->target_->OnResponseHeader(
            headers, std::make_unique<SSEResponseImpl>(*response));
      });
}

void MainLooperDispatcherDelegate::OnEvent(base::net::SSEClient* client,
                                           int64_t error_code,
                                           const std::string& event,
                                           std::vector<uint8_t> data) {
  // Counted before the event is visible in the box: otherwise the listener could release the bytes
  // first and wrap the unsigned count below zero.
  Hold(client, data.size() + event.size());
  bool post;
  {
    std::lock_guard<std::mutex> lock(read_mutex_);
    Box(error_code, event,
        std::string_view(reinterpret_cast<const char*>(data.data()),
                         data.size()));
    // exchange returns the old flag, so only the event that finds no task pending posts one.
    // ParseReadEvents clears the flag under the same mutex as it empties the box, so an event
    // either joins that batch or posts a new task; none is stranded.
    post = !std::exchange(parse_posted_, true);
  }
  PostParse(post);
}

void MainLooperDispatcherDelegate::OnEvents(
    base::net::SSEClient* client,
    const std::vector<base::net::SSEEventView>& events) {
  size_t bytes = 0;
  for (const base::net::SSEEventView& event : events)
    bytes += event.event.size() + event.data.size();
  Hold(client, bytes);
  bool post;
  {
    std::lock_guard<std::mutex> lock(read_mutex_);
    read_bytes_.reserve(read_bytes_.size() + bytes);
    for (const base::net::SSEEventView& event : events)
      Box(0, event.event, event.data);
    post = !std::exchange(parse_posted_, true);
  }
  PostParse(post);
}

void MainLooperDispatcherDelegate::Hold(base::net::SSEClient* client,
                                        size_t bytes) {
  const size_t held = held_bytes_.fetch_add(bytes) + bytes;
  // The peak is the largest amount one stream has held, not a sum over streams. A failed exchange
  // reloads peak, so the loop ends once this value is stored or another thread has stored one at
  // least as large.
  size_t peak = g_peak_held.load(std::memory_order_relaxed);
  while (held > peak && !g_peak_held.compare_exchange_weak(peak, held)) {
  }
  // Only the request's own client is paused: ResumeReading reaches that one
  // alone, and a simulated stream has no client at all.
  if (held > high_mark_ && client && client == own_client_.load()) {
    std::lock_guard<std::mutex> lock(flow_mutex_);
    // Tested again under flow_mutex_, which Release takes as well: the listener may have drained
    // the stream since the first look, and a pause issued after that, with nothing left to
    // release, would not be lifted.
    if (held_bytes_.load() > high_mark_ && !reading_paused_.exchange(true)) {
      KLOG(6) << "SSE stream holds " << held_bytes_.load()
              << " bytes, reading paused";
      client->PauseReading();
    }
  }
}

void MainLooperDispatcherDelegate::Box(int64_t error_code,
                                       std::string_view event,
                                       std::string_view data) {
  // The record is made first because its offset is the box's size before the bytes go in; offsets
  // stay valid when the vector moves. With 10 bytes boxed, event "msg" and 5 bytes of data give
  // offset 10, sizes 3 and 5, and a box of 18.
  read_events_.push_back(
      {error_code, read_bytes_.size(), event.size(), data.size()});
  read_bytes_.insert(read_bytes_.end(), event.begin(), event.end());
  read_bytes_.insert(read_bytes_.end(), data.begin(), data.end());
}

void MainLooperDispatcherDelegate::PostParse(bool post) {
  if (!post)
    return;
  // Without a compute looper (the loopers are stopping) nothing is parsed
  // any more.
  auto compute = LooperThread::ComputeLooper();
  if (!compute)
    return;
  compute->PostTask(FROM_HERE, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) {
      KLOG(4) << "MainLooperDispatcherDelegate::OnEvent weak_ptr is expired";
      return;
    }
    self->ParseReadEvents();
  });
}

void MainLooperDispatcherDelegate::OnComplete(
    base::net::SSEClient* client,
    std::unique_ptr<base::net::SSEResponse> base_response) {
  (void)client;
  std::shared_ptr<SSEResponseImpl> response = MakeResponse(*base_response);
  response->complete_time = Now();
  // Goes through the compute looper although there is nothing to parse: posted straight to the
  // listener looper, it could overtake events still waiting to be parsed.
  auto compute = LooperThread::ComputeLooper();
  if (!compute)
    return;
  compute->PostTask(FROM_HERE, [weak = weak_from_this(), response] {
    auto self = weak.lock();
    if (!self) {
      KLOG(4) << "MainLooperDispatcherDelegate::OnComplete weak_ptr is expired";
      return;
    }
    self->NotifyOnComplete(response);
  });
}

void MainLooperDispatcherDelegate::ParseReadEvents() {
  // The spares are the previous round's buffers, taken back for their capacity; the swap below
  // then leaves them in the box for the next reads. Only the compute looper touches them, so they
  // need no lock.
  std::vector<ReadEvent> batch = std::move(compute_read_spare_);
  std::vector<uint8_t> bytes = std::move(compute_bytes_spare_);
  batch.clear();
  bytes.clear();
  {
    std::lock_guard<std::mutex> lock(read_mutex_);
    batch.swap(read_events_);
    bytes.swap(read_bytes_);
    parse_posted_ = false;
  }
  std::vector<ParsedEvent>& parsed = compute_parsed_spare_;
  parsed.clear();
  // Seldom: the listener looper grows the vectors ahead (see
  // DeliverParsedEvents). When it has to happen here, by doubling, not to
  // the exact batch, which the next batch would outgrow.
  if (parsed.capacity() < batch.size())
    parsed.reserve(std::max(batch.size(), 2 * parsed.capacity()));
  {
    std::shared_lock<std::shared_mutex> lock(parser_lock_);
    const ParseBatchScope batch_time;
    for (const ReadEvent& read : batch) {
      // For a record with offset 10 and sizes 3 and 5, the event is bytes 10 to 12 and the data
      // bytes 13 to 17.
      const uint8_t* at = bytes.data() + read.at;
      compute_event_.assign(reinterpret_cast<const char*>(at), read.event_size);
      compute_data_.assign(at + read.event_size,
                           at + read.event_size + read.data_size);
      MessageParseResult result =
          ParseMessage(read.error_code, compute_event_, compute_data_);
      if (!result.data) {
        KLOG(1) << "MainLooperDispatcherDelegate::OnMessageParserResult: "
                   "result.data is nullptr";
      }
      // An event without data is passed on too: its byte count must reach Release, or the stream
      // would count those bytes as held for good.
      parsed.push_back({read.error_code, compute_event_, std::move(result),
                        read.event_size + read.data_size});
    }
  }
  // The raw bytes are no longer needed once parsed; a burst's worth (the
  // box fills while the reads outpace this looper) is let go rather than
  // kept for the stream's life.
  batch.clear();
  bytes.clear();
  if (bytes.capacity() <= kKeptBoxBytes) {
    compute_read_spare_ = std::move(batch);
    compute_bytes_spare_ = std::move(bytes);
  }
  OnMessageParserResult(parsed);
}

MessageParseResult MainLooperDispatcherDelegate::ParseMessage(
    int64_t error_code,
    const std::string& event,
    const std::vector<uint8_t>& data) {
  static constexpr char kDone[] = "[DONE]";
  MessageParseResult result;
  // An exact match of all six bytes; "[DONE]" with a trailing space is ordinary data. The parser
  // still sees the marker, and the flag only adds a hint to its result.
  result.done = data.size() == sizeof(kDone) - 1 &&
                std::equal(data.begin(), data.end(), kDone);
  if (message_parser_) {
    result.data = message_parser_(error_code, event, data);
  } else {
    KLOG(4) << "MainLooperDispatcherDelegate::ParseMessage message_parser_ is "
               "nullptr";
  }
  return result;
}

void MainLooperDispatcherDelegate::OnMessageParserResult(
    std::vector<ParsedEvent>& parsed) {
  if (!listener_looper_ || parsed.empty()) {
    parsed.clear();
    return;
  }
  bool post;
  {
    std::lock_guard<std::mutex> lock(parsed_mutex_);
    // Swapping costs nothing per event but is right only for an empty box; otherwise the batch is
    // appended behind what still waits, which keeps the stream's order.
    if (parsed_events_.empty()) {
      parsed_events_.swap(parsed);
    } else {
      for (ParsedEvent& event : parsed)
        parsed_events_.push_back(std::move(event));
    }
    post = !std::exchange(deliver_posted_, true);
  }
  parsed.clear();
  if (!post)
    return;
  // The task's shared pointer keeps the delegate alive through the whole delivery, even if a
  // listener destroys the request in the middle of it.
  listener_looper_->PostTask(FROM_HERE, [weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->DeliverParsedEvents();
  });
}

void MainLooperDispatcherDelegate::DeliverParsedEvents() {
  std::vector<ParsedEvent> batch = std::move(listener_spare_);
  batch.clear();
  {
    std::lock_guard<std::mutex> lock(parsed_mutex_);
    batch.swap(parsed_events_);
    deliver_posted_ = false;
    // The box's vector goes to the compute looper next, to be filled there:
    // it is grown here, ahead of the batches to come, so that the compute
    // looper rarely grows one. A large block taken there makes the
    // allocator first sort every small block this looper gave back to the
    // compute looper's heap, thousands when the server writes fast.
    largest_batch_ = std::max(largest_batch_, batch.size());
    if (parsed_events_.capacity() < 2 * largest_batch_)
      parsed_events_.reserve(2 * largest_batch_);
  }
  size_t released = 0;
  for (ParsedEvent& parsed : batch) {
    // Checked before every event: a listener's call may cancel the request
    // or destroy it, and then none of the rest reaches anyone.
    if (!target_) {
      KLOG(4) << "MainLooperDispatcherDelegate::OnMessageParserResult: "
                 "target_ is nullptr";
      released += parsed.bytes;
      continue;
    }
    // The hint comes first, so that the request has noted the end by the time the listener hears
    // of the marker event, which is delivered like any other.
    if (parsed.result.done)
      target_->OnReceiveDoneFlagHint();
    // Events waiting for the beat are still counted as held, so a slow beat can pause the reading
    // too; FlushEvents releases them.
    if (event_frequency_ != 0) {
      pending_events_.push_back({parsed.error_code, std::move(parsed.event),
                                 std::move(parsed.result.data)});
      pending_bytes_ += parsed.bytes;
      continue;
    }
    target_->OnEvent(parsed.error_code, parsed.event, parsed.result.data);
    released += parsed.bytes;
  }
  batch.clear();
  listener_spare_ = std::move(batch);
  Release(released);
}

void MainLooperDispatcherDelegate::NotifyOnComplete(
    std::shared_ptr<SSEResponseImpl> response) {
  if (!listener_looper_) {
    KLOG(1) << "NOTREACHED() hit."
            << "MainLooperDispatcherDelegate::NotifyOnComplete: "
               "listener_looper_ is nullptr";
    return;
  }
  listener_looper_->PostTask(FROM_HERE, [weak = weak_from_this(), response] {
    auto self = weak.lock();
    if (!self)
      return;
    // The last, partial beat is delivered before the end is announced. Stopping the timer first
    // leaves no later beat to follow the completion.
    if (self->event_frequency_ != 0) {
      self->timer_.reset();
      self->FlushEvents();
    }
    if (self->target_)
      self->target_->OnComplete(std::make_unique<SSEResponseImpl>(*response));
  });
}

void MainLooperDispatcherDelegate::FlushEvents() {
  if (pending_events_.empty())
    return;
  if (target_)
    target_->OnEvents(pending_events_);
  pending_events_.clear();
  const size_t bytes = pending_bytes_;
  pending_bytes_ = 0;
  Release(bytes);
}

void MainLooperDispatcherDelegate::Release(size_t bytes) {
  // The first test skips the lock when the stream is not paused or still holds too much. With a
  // mark of 1000, a stream paused at 1001 resumes at 249, not at 250. The condition is tested
  // again under the mutex because Hold may have added bytes meanwhile.
  const size_t held = held_bytes_.fetch_sub(bytes) - bytes;
  if (!reading_paused_.load() || held >= high_mark_ / 4)
    return;
  std::lock_guard<std::mutex> lock(flow_mutex_);
  if (held_bytes_.load() < high_mark_ / 4 && reading_paused_.exchange(false)) {
    KLOG(6) << "SSE stream holds " << held_bytes_.load()
            << " bytes, reading resumed";
    if (target_)
      target_->ResumeReading();
  }
}

// --- SSERequestImpl ----------------------------------------------------------

SSERequestImpl::SSERequestImpl(
    std::unique_ptr<SSERequest> request,
    SSEEventListener* listener,
    SSEMessageParser message_parser,
    std::shared_ptr<base::threading::Looper> listener_looper)
    : request_(std::move(request)),
      listener_(listener),
      listener_looper_(listener_looper ? std::move(listener_looper)
                                       : LooperThread::MainLooper()),
      message_parser_(std::move(message_parser)) {
  if (!Runtime::StartupConfig().is_release_version)
    mocker_ = mock::CreateSSEMocker();
  if (!message_parser_) {
    KLOG(1) << "NOTREACHED() hit."
            << "message_parser_ is null";
  }
}

// The target goes first, so that nothing is delivered to an object half destroyed. The callbacks
// run before the client is cancelled, and from a local list, so one that adds another does not
// disturb the loop.
SSERequestImpl::~SSERequestImpl() {
  if (delegate_)
    delegate_->SetTarget(nullptr);
  auto callbacks = std::move(dealloc_callbacks_);
  for (auto& callback : callbacks)
    callback();
  if (state_ == kExecuting)
    CancelCurrentRequest();
  // A mocked stream's later steps must not outlive its request.
  if (mocker_)
    mocker_->Cancel();
}

std::string SSERequestImpl::GetUrl() const {
  return request_ ? request_->GetUrl() : std::string();
}

// A request runs once: the state leaves kNone and does not return to it. The early exits call
// on_complete before returning, so a caller must be ready for the callback inside this very call.
void SSERequestImpl::Execute(std::function<void()> on_complete) {
  execute_time_ = Now();
  if (state_ != kNone) {
    KLOG(1) << "NOTREACHED() hit."
            << "state is not kNone : state:" << state_ << " url:" << GetUrl();
    if (on_complete)
      on_complete();
    return;
  }
  complete_callback_ = std::move(on_complete);
  if (!listener_) {
    KLOG(1) << "NOTREACHED() hit."
            << "listener_ is null, no need to execute: url:" << GetUrl();
    RunCompleteCallback();
    return;
  }
  delegate_ =
      std::make_shared<MainLooperDispatcherDelegate>(this, listener_looper_);
  delegate_->Start(request_->GetEventFrequency());
  if (mocker_) {
    state_ = kExecuting;
    mocker_->AttachRequest(delegate_);
    mocker_->SetMockerBody(*request_);
    mocker_->InterceptRequest();
    return;
  }
  sse_client_ = base::net::CreateSSEClient(
      delegate_, base::net::SSEParser::Standard(request_->GetParserLimits()));
  if (!sse_client_) {
    KLOG(1) << "NOTREACHED() hit."
            << "Failed to create SSE client";
    delegate_.reset();
    RunCompleteCallback();
    return;
  }
  state_ = kExecuting;
  // Named before Start, because events may arrive from then on and Hold pauses only the client it
  // knows as its own.
  delegate_->SetOwnClient(sse_client_.get());
  if (!sse_client_->Start(request_->CreateSSERequest())) {
    // The base layer refused the request (bad URL, plain HTTP for an
    // HTTPS-only request, a header it cannot send) and will never call back.
    // The refusal takes the road a failed exchange takes, through the
    // delegate to a later turn of the listener looper: the owner is still
    // inside its send call here and may not be ready to hear the end, and a
    // cancel meanwhile silences it like any other.
    KLOG(1) << "SSE client refused the request: url:" << GetUrl();
    // Forgotten before it is destroyed, so the delegate keeps no dangling pointer. The state stays
    // kExecuting, so OnComplete handles the refusal as a normal end, with -500 as both codes.
    delegate_->SetOwnClient(nullptr);
    sse_client_.reset();
    delegate_->OnComplete(nullptr, std::make_unique<RefusedResponse>());
  }
}

// After this the listener hears nothing more, not even an end, and the completion callback given
// to Execute is not called from here.
void SSERequestImpl::Cancel() {
  CancelCurrentRequest();
  listener_ = nullptr;
  // Events already read are dropped now rather than when the request goes.
  if (delegate_)
    delegate_->SetTarget(nullptr);
}

void SSERequestImpl::CancelCurrentRequest() {
  if (state_ != kExecuting) {
    KLOG(1) << ":" << GetUrl() << ": state is not kExecuting, state:" << state_;
    return;
  }
  if (sse_client_) {
    KLOG(6) << ":" << GetUrl() << ": state is kExecuting, cancel sse_client_";
    sse_client_->Cancel();
  }
  if (mocker_)
    mocker_->Cancel();
  // response_ exists once the headers have arrived; a stream cancelled before that is not
  // reported.
  if (response_) {
    // The headers' response has no completion time: the cancel stands for
    // it.
    SSEResponseImpl cancelled = *response_;
    cancelled.complete_time = Now();
    ReportSSEResponse(cancelled, true);
  }
  state_ = kCanceled;
}

bool SSERequestImpl::IsValid() const {
  return request_ && listener_ && message_parser_;
}

void SSERequestImpl::AddDeallocCallback(std::function<void()> callback) {
  if (callback)
    dealloc_callbacks_.push_back(std::move(callback));
}

void SSERequestImpl::MarkSubmitted() {
  // The start of the waiting time: ReportSSEResponse measures from here to Execute, and sends this
  // network type beside the one found at the end, which may differ.
  submit_time_ = Now();
  submit_network_type_ =
      static_cast<int32_t>(util::networkinfo::GetActiveNetworkType());
}

// Ends a request that is turned away: the listener is told directly, in the caller's turn. State,
// report, interceptors and completion callback are left out.
void SSERequestImpl::CompleteRejected(int32_t status_code,
                                      int32_t connect_error_code) {
  if (!listener_)
    return;
  auto response = std::make_unique<SSEResponseImpl>();
  response->complete_time = Now();
  response->status_code = status_code;
  response->connect_error_code = connect_error_code;
  listener_->OnComplete(request_.get(), std::move(response));
}

void SSERequestImpl::OnReceiveDoneFlagHint() {
  done_received_ = true;
  KLOG(6) << this << " url:" << GetUrl() << " done_received:" << 1;
}

void SSERequestImpl::CheckLooper(const char* function) const {
  if (!LooperThread::IsCurrentLooper(listener_looper_)) {
    KLOG(1) << function << " current looper is not listener_looper_";
  }
}

void SSERequestImpl::OnResponseHeader(
    const std::vector<base::net::SSEHeader>& headers,
    std::unique_ptr<SSEResponse> response) {
  CheckLooper("OnResponseHeader");
  const auto s = response->GetStatistics();
  KLOG(6) << "url:" << GetUrl() << " headers:" << headers.size()
          << " status_code:" << response->GetStatusCode()
          << " connect_error_code:" << response->GetConnectErrorCode()
          << " host:" << s.host << " port:" << s.port
          << " connect_cost_millis:" << s.connect_cost_ms
          << " dns_cost_millis:" << s.dns_cost_ms
          << " connection_retries:" << s.retries
          << " is_use_http_3:" << Flag(response->IsUseHttp3());
  response_headers_time_ = response->GetResponseHeadersTime();
  // A copy is kept because the original goes to the listener. The interrupt flag and the report of
  // a later cancel are worked out from it.
  response_ = std::make_unique<SSEResponseImpl>();
  response_->status_code = response->GetStatusCode();
  response_->connect_error_code = response->GetConnectErrorCode();
  response_->detail_error_code = response->GetDetailErrorCode();
  response_->statistics = s;
  response_->is_use_http3 = response->IsUseHttp3();
  response_->response_headers_time = response_headers_time_;
  response_->complete_time = response->GetCompleteTime();
  if (listener_)
    listener_->OnResponseHeader(request_.get(), headers, std::move(response));
}

void SSERequestImpl::OnEvent(int64_t error_code,
                             const std::string& event,
                             SSEData& data) {
  CheckLooper("OnEvent");
  if (listener_)
    listener_->OnEvent(request_.get(), error_code, event, data);
}

void SSERequestImpl::OnEvents(std::vector<SSEParsedEvent>& events) {
  CheckLooper("OnEvents");
  if (listener_)
    listener_->OnEvents(request_.get(), events);
}

void SSERequestImpl::OnComplete(std::unique_ptr<SSEResponse> response) {
  CheckLooper("OnComplete");
  if (state_ == kCanceled) {
    KLOG(6) << "url:" << GetUrl() << " state is kCanceled, ignore OnComplete";
    return;
  }
  // Set before anyone is told, so a cancel from inside a callback finds the request completed and
  // sends no second report. The report and the interceptors come before the listener, which takes
  // the response away.
  state_ = kCompleted;
  ReportSSEResponse(*response, false);
  NotifyGlobalSSEResponseInterceptors(
      request_.get(),
      {response->GetStatusCode(), response->GetConnectErrorCode()});
  if (listener_)
    listener_->OnComplete(request_.get(), std::move(response));
  RunCompleteCallback();
  response_.reset();
}

void SSERequestImpl::ResumeReading() {
  if (sse_client_)
    sse_client_->ResumeReading();
}

void SSERequestImpl::RunCompleteCallback() {
  if (!complete_callback_)
    return;
  // Taken out before the call, so that it cannot run twice if it leads back here. The explicit
  // null is needed, as a moved-from std::function may still hold something.
  auto callback = std::move(complete_callback_);
  complete_callback_ = nullptr;
  callback();
}

void SSERequestImpl::ReportSSEResponse(const SSEResponse& response,
                                       bool cancelled) {
  // Submitted at 1000, executed at 1200, headers at 1500 and complete at 4000 give cost 3000,
  // execute 2800, wait 200 and headers 300: cost is wait plus execute.
  const int64_t complete = response.GetCompleteTime();
  const int64_t cost_time = complete - submit_time_;
  const int64_t execute_time = complete - execute_time_;
  const int64_t wait_time = execute_time_ - submit_time_;
  // When no headers came, the headers' time equals the whole execute time.
  if (response_headers_time_ == 0)
    response_headers_time_ = complete;
  const int64_t headers_time = response_headers_time_ - execute_time_;
  // A stream that began with 200 and ended with another status. A cancel does not count: its
  // response is a copy of the headers' response, so the two have the same status.
  const bool interrupt = response_ && response_->status_code == 200 &&
                         response.GetStatusCode() != 200;
  const int32_t network_type =
      static_cast<int32_t>(util::networkinfo::GetActiveNetworkType());
  std::string path;
  if (auto url = base::net::URL::From(GetUrl()))
    path = TrimPathIdSegment(url->path());
  const auto s = response.GetStatistics();
  KLOG(6) << "url:" << GetUrl() << " path:" << path
          << " cost_time:" << cost_time << " execute_time:" << execute_time
          << " wait_time:" << wait_time
          << " response_headers_time:" << headers_time
          << " status_code:" << response.GetStatusCode()
          << " connect_error_code:" << response.GetConnectErrorCode()
          << " detail_error_code:" << response.GetDetailErrorCode()
          << " host:" << s.host << " ip:" << s.ip << " port:" << s.port
          << " connect_cost_millis:" << s.connect_cost_ms
          << " dns_cost_millis:" << s.dns_cost_ms
          << " connection_retries:" << s.retries
          << " is_use_http_3:" << Flag(response.IsUseHttp3())
          << " interrupt:" << Flag(interrupt)
          << " network_type:" << network_type
          << " submit_network_type:" << submit_network_type_
          << " done_received:" << Flag(done_received_)
          << " cancelled:" << Flag(cancelled);
  utils::ReportParams params;
  params["MV501"] = GetUrl();
  params["MV502"] = std::to_string(response.GetStatusCode());
  params["MV503"] = std::to_string(response.GetConnectErrorCode());
  params["MV504"] = s.host;
  params["MV505"] = s.ip;
  params["MV506"] = std::to_string(s.port);
  params["MV507"] = std::to_string(s.connect_cost_ms);
  params["MV508"] = std::to_string(s.dns_cost_ms);
  params["MV509"] = std::to_string(s.retries);
  params["MV510"] = Flag(response.IsUseHttp3());
  params["MV511"] = std::to_string(cost_time);
  params["MV512"] = std::to_string(execute_time);
  params["MV513"] = Flag(interrupt);
  params["MV514"] = std::to_string(network_type);
  params["MV515"] = std::to_string(submit_network_type_);
  params["MV516"] = std::to_string(wait_time);
  params["MV517"] = std::to_string(headers_time);
  params["MV518"] = Flag(done_received_);
  params["MV519"] = Flag(cancelled);
  params["MV520"] = path;
  params["MV521"] = std::to_string(response.GetDetailErrorCode());
  utils::ReportQualityEvent("kevda_sse_response", std::move(params));
}

std::string TrimPathIdSegment(const std::string& path) {
  // Cuts a last segment that holds a hyphen, so paths differing only in an id are reported as one:
  // "/v1/chat/ab12-cd34" becomes "/v1/chat", and "/v1/chat" stays. The segment must end the path
  // and consist of letters, digits and hyphens. The regex is built once and kept, as building one
  // is slow.
  static const std::regex* const kIdSegment =
      new std::regex("/([0-9a-zA-Z-]+-[0-9a-zA-Z]+)$", std::regex::ECMAScript);
  return std::regex_replace(path, *kIdSegment, "");
}

}  // namespace kevda::sse
