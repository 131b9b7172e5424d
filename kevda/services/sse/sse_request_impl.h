// Execution of one event-stream request and delivery of its callbacks on the
// listener's looper (the main looper).
//
// The base client reports on its own thread; every event is parsed on the
// compute looper with the owner's message parser, and headers, parsed
// events (singly, or in batches on a timer that ticks every 1000 /
// frequency ms) and the completion reach the listener on the listener
// looper in stream order; the last batch goes out right before the
// completion.
//
// Memory held per open stream is bounded. The execution layer counts the
// event bytes the client has read and not yet handed to the listener; above
// the high mark (SetSSEHeldBytesHighMark, 1 MiB by default) it pauses the
// client's reads, below a quarter of the mark it resumes them, so TCP slows
// the server instead of the process buffering it. The pause takes hold on
// the pool's looper behind what the base layer already carries, so a stream
// holds at most: the parser's carry-over (one unfinished line and event,
// within the base parser's limits), the high mark, one event (the one that
// crossed the mark), and kSSEBaseLayerPipelineBytes (the base layer's bytes
// queued for its pool and client loopers, 1 MiB each, and what its socket
// reads while the pause waits behind them, 1 MiB, plus a read each).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/sse/sse_client.h"
#include "kevda/services/sse/sse_request.h"
#include "kevda/services/sse/sse_response.h"

namespace base::threading {
class Looper;
class Timer;
}  // namespace base::threading

namespace kevda::mock {
class ISSEMocker;
}  // namespace kevda::mock

namespace kevda::sse {

// What an owner's message parser makes of one event: any owned value (the
// listener knows its type and may take it), or null for nothing.
using SSEData = std::shared_ptr<void>;

// Runs on the compute looper for every event, the end marker included.
// Events come to it in batches, those read since the compute looper last
// took them up; ParseBatchTickMsec gives the batch's time.
using SSEMessageParser =
    std::function<SSEData(int64_t error_code,
                          const std::string& event,
                          const std::vector<uint8_t>& data)>;

struct MessageParseResult {
  bool done = false;
  SSEData data;
};

struct SSEParsedEvent {
  int64_t error_code = 0;
  std::string event;
  SSEData data;
};

// The owner's side; every call on the listener looper.
class SSEEventListener {
 public:
  virtual ~SSEEventListener() = default;
  virtual void OnResponseHeader(
      SSERequest* request,
      const std::vector<base::net::SSEHeader>& headers,
      std::unique_ptr<SSEResponse> response) {
    (void)request, (void)headers, (void)response;
  }
  virtual void OnEvent(SSERequest* request,
                       int64_t error_code,
                       const std::string& event,
                       SSEData& data) = 0;
  // The caller empties `events` afterwards.
  virtual void OnEvents(SSERequest* request,
                        std::vector<SSEParsedEvent>& events) = 0;
  virtual void OnComplete(SSERequest* request,
                          std::unique_ptr<SSEResponse> response) {
    (void)request, (void)response;
  }
};

// The request as the SSE service's queues drive it.
class ISSERequest {
 public:
  virtual ~ISSERequest() = default;
  virtual std::string GetUrl() const = 0;
  // Starts the stream; `on_complete` runs once when it has finished, failed
  // or never started (at once when it was started before).
  virtual void Execute(std::function<void()> on_complete) = 0;
  // Stops a started stream; its listener hears nothing more and the
  // completion function does not run.
  virtual void Cancel() = 0;
};

class SSEEventMainLooperDelegate {
 public:
  virtual ~SSEEventMainLooperDelegate() = default;
  virtual void OnResponseHeader(
      const std::vector<base::net::SSEHeader>& headers,
      std::unique_ptr<SSEResponse> response) = 0;
  virtual void OnEvent(int64_t error_code,
                       const std::string& event,
                       SSEData& data) = 0;
  virtual void OnEvents(std::vector<SSEParsedEvent>& events) = 0;
  virtual void OnComplete(std::unique_ptr<SSEResponse> response) = 0;
};

// Inside a message parser's call: the tick time (GetTickTimestampMsec) read
// once when the compute looper took up the batch the event came in (the
// events read while it parsed the batch before), so that the thousands of
// events of a fast server's reads cost one clock read, not one each.
// Nothing times out by it. Outside a parser's call (and in the tests' direct
// calls), the present tick time.
int64_t ParseBatchTickMsec();

constexpr size_t kSSEBaseLayerPipelineBytes = (3u << 20) + (48u << 10);

// The event bytes a stream may hold before its reads pause; 0 restores the
// default of 1 MiB. Applies to streams started afterwards.
void SetSSEHeldBytesHighMark(size_t bytes);
size_t GetSSEHeldBytesHighMark();
// The most event bytes any one stream has held since the last reset.
size_t GetSSEPeakHeldBytes();
void ResetSSEPeakHeldBytes();

class SSERequestImpl;

// The base client's delegate of one request: parses on the compute looper
// and carries the results to the listener looper.
class MainLooperDispatcherDelegate
    : public base::net::SSEClientDelegate,
      public std::enable_shared_from_this<MainLooperDispatcherDelegate> {
 public:
  MainLooperDispatcherDelegate(SSERequestImpl* target,
                               std::shared_ptr<base::threading::Looper> looper);
  ~MainLooperDispatcherDelegate() override;

  void Start(uint8_t event_frequency);
  // Listener looper. Null detaches: tasks in flight then drop their work.
  void SetTarget(SSERequestImpl* target);
  void SetMessageParser(SSEMessageParser parser);
  // Before the client starts: the request's own client, the only one whose
  // reads a pause here can resume. A mocked stream's pieces come with the
  // mocker's real client or with none, and never pause a stream.
  void SetOwnClient(base::net::SSEClient* client);

  // Event bytes read from the stream and not yet handed to the listener.
  size_t held_bytes() const { return held_bytes_.load(); }
  bool reading_paused() const { return reading_paused_.load(); }

  using base::net::SSEClientDelegate::OnComplete;
  using base::net::SSEClientDelegate::OnResponseHeaders;
  void OnResponseHeaders(
      base::net::SSEClient* client,
      const std::vector<base::net::SSEHeader>& headers,
      std::unique_ptr<base::net::SSEResponse> response) override;
  void OnEvent(base::net::SSEClient* client,
               int64_t error_code,
               const std::string& event,
               std::vector<uint8_t> data) override;
  bool TakesEventBatches() const override { return true; }
  void OnEvents(base::net::SSEClient* client,
                const std::vector<base::net::SSEEventView>& events) override;
  void OnComplete(base::net::SSEClient* client,
                  std::unique_ptr<base::net::SSEResponse> response) override;

 private:
  // One event as the client read it, waiting to be parsed: its name and
  // then its data at `at` in the box's bytes, which the events of a read
  // share rather than a block each.
  struct ReadEvent {
    int64_t error_code = 0;
    size_t at = 0;
    size_t event_size = 0;
    size_t data_size = 0;
  };
  // One parsed event waiting for the listener looper.
  struct ParsedEvent {
    int64_t error_code = 0;
    std::string event;
    MessageParseResult result;
    size_t bytes = 0;
  };

  // Client's looper: counts `bytes` more held, pausing the reads above the
  // high mark.
  void Hold(base::net::SSEClient* client, size_t bytes);
  // Client's looper, with read_mutex_ held: `event` and `data` into the box.
  void Box(int64_t error_code, std::string_view event, std::string_view data);
  // Client's looper: has the compute looper parse the box, unless a task
  // is on its way already (`post`).
  void PostParse(bool post);
  // Compute looper: parses every event read since the last run and hands
  // them on together.
  void ParseReadEvents();
  // Compute looper, with parser_lock_ held shared.
  MessageParseResult ParseMessage(int64_t error_code,
                                  const std::string& event,
                                  const std::vector<uint8_t>& data);
  // Compute looper: queues `parsed` for the listener looper, posting one
  // task unless one is on its way already.
  void OnMessageParserResult(std::vector<ParsedEvent>& parsed);
  // Listener looper: delivers (or, with a frequency, queues) every parsed
  // event handed over since the last run, in arrival order.
  void DeliverParsedEvents();
  void NotifyOnComplete(std::shared_ptr<SSEResponseImpl> response);
  // Listener looper, on each tick of the batching timer (every 1000 /
  // frequency ms) and once before the completion: hands every pending event
  // over in one call, in arrival order; nothing when none is pending.
  void FlushEvents();
  // `bytes` left the stream's keeping (delivered or dropped); listener
  // looper.
  void Release(size_t bytes);

  SSERequestImpl* target_;
  std::shared_ptr<base::threading::Looper> listener_looper_;

  // Events travel in batches, one task per hop for whatever has gathered
  // since the last task was posted (at least the events of one read of the
  // socket): a task per event cost a wake-up of each looper and memory
  // taken on one thread and given back on another. A hop posts only when
  // its box was empty and no task is on its way, so the order of events,
  // and of events before the completion (posted behind them on the same
  // loopers), is that of the stream.
  std::mutex read_mutex_;
  std::vector<ReadEvent> read_events_;  // guarded by read_mutex_
  std::vector<uint8_t> read_bytes_;     // guarded by read_mutex_
  bool parse_posted_ = false;           // guarded by read_mutex_
  std::mutex parsed_mutex_;
  std::vector<ParsedEvent> parsed_events_;  // guarded by parsed_mutex_
  bool deliver_posted_ = false;             // guarded by parsed_mutex_
  // Emptied vectors kept for their capacity: compute looper only, and
  // listener looper only.
  std::vector<ReadEvent> compute_read_spare_;
  std::vector<uint8_t> compute_bytes_spare_;
  // The name and data of the event being parsed, their storage reused.
  std::string compute_event_;
  std::vector<uint8_t> compute_data_;
  std::vector<ParsedEvent> compute_parsed_spare_;
  std::vector<ParsedEvent> listener_spare_;
  // The most events one hand-over to the listener looper carried; listener
  // looper only.
  size_t largest_batch_ = 0;

  uint8_t event_frequency_ = 0;
  std::shared_ptr<base::threading::Timer> timer_;
  std::vector<SSEParsedEvent> pending_events_;
  size_t pending_bytes_ = 0;
  std::shared_mutex parser_lock_;
  SSEMessageParser message_parser_;

  const size_t high_mark_;
  std::atomic<base::net::SSEClient*> own_client_{nullptr};
  std::atomic<size_t> held_bytes_{0};
  std::atomic<bool> reading_paused_{false};
  // Orders a pause on the client's thread against a resume on the listener
  // looper, so that the client ends in the state the count asks for.
  std::mutex flow_mutex_;
};

class SSERequestImpl final : public ISSERequest,
                             public SSEEventMainLooperDelegate {
 public:
  enum State : int32_t {
    kNone = 0,
    kExecuting = 1,
    kCanceled = 2,
    kCompleted = 3,
  };

  SSERequestImpl(std::unique_ptr<SSERequest> request,
                 SSEEventListener* listener,
                 SSEMessageParser message_parser,
                 std::shared_ptr<base::threading::Looper> listener_looper);
  ~SSERequestImpl() override;

  // ISSERequest:
  std::string GetUrl() const override;
  void Execute(std::function<void()> on_complete) override;
  void Cancel() override;

  void CancelCurrentRequest();
  bool IsValid() const;
  void AddDeallocCallback(std::function<void()> callback);
  void MarkSubmitted();
  // For a request that never ran: the listener hears a completion with the
  // codes, nothing else happens.
  void CompleteRejected(int32_t status_code, int32_t connect_error_code);
  void OnReceiveDoneFlagHint();

  // SSEEventMainLooperDelegate:
  void OnResponseHeader(const std::vector<base::net::SSEHeader>& headers,
                        std::unique_ptr<SSEResponse> response) override;
  void OnEvent(int64_t error_code,
               const std::string& event,
               SSEData& data) override;
  void OnEvents(std::vector<SSEParsedEvent>& events) override;
  void OnComplete(std::unique_ptr<SSEResponse> response) override;

  const SSEMessageParser& message_parser() const { return message_parser_; }
  State state() const { return state_; }
  bool done_received() const { return done_received_; }
  SSERequest* request() const { return request_.get(); }
  // Listener looper: the delegate's count fell below the resume mark.
  void ResumeReading();

  void ReportSSEResponse(const SSEResponse& response, bool cancelled);

 private:
  void RunCompleteCallback();
  void CheckLooper(const char* function) const;

  std::unique_ptr<SSERequest> request_;
  SSEEventListener* listener_;
  std::shared_ptr<base::threading::Looper> listener_looper_;
  SSEMessageParser message_parser_;
  std::unique_ptr<base::net::SSEClient> sse_client_;
  std::function<void()> complete_callback_;
  std::vector<std::function<void()>> dealloc_callbacks_;
  State state_ = kNone;
  std::shared_ptr<MainLooperDispatcherDelegate> delegate_;
  int64_t submit_time_ = 0;
  int64_t execute_time_ = 0;
  int64_t response_headers_time_ = 0;
  std::unique_ptr<SSEResponseImpl> response_;
  // Outside release runs with the mock layer on: runs the stream instead of
  // the base client.
  std::shared_ptr<mock::ISSEMocker> mocker_;
  int32_t submit_network_type_ = 0;
  bool done_received_ = false;
};

// The path with a trailing identifier segment ("/<letters, digits and
// hyphens, with a hyphen, ending in a letter or digit>") removed.
std::string TrimPathIdSegment(const std::string& path);

}  // namespace kevda::sse
