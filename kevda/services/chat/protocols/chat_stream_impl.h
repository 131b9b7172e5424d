// The chat stream of one answer: builds the chat POST, sends it through its
// own request scope at construction, parses every event into a
// ChatStreamMessage on the compute looper and hands headers, messages and
// the completion to its callback on the main looper, while feeding its
// quality monitor. Close and Cancel (and destruction) cancel the request;
// after them the callback hears nothing more.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kevda/services/chat/protocols/chat_stream.h"
#include "kevda/services/sse/sse_request_scope.h"

namespace base {
class CancellationToken;
}  // namespace base

namespace kevda {

class ChatStreamMonitorImpl;

// The code and message of the API envelope a server sent in place of a
// stream.
struct ChatStreamServerReply {
  int64_t code = -1;
  std::string message;
};

// What the stream's parser hands through the request for one event: a
// message, or the server's reply that came in place of a stream, or the
// parse-error code of an event whose data could not be read.
//
// The message lives in the event's own block: an event and its message are
// made on the compute looper and let go on the main looper together, and
// one block instead of two halves what crosses between the threads. The
// stream's message events point into it; the stream holds the event until
// its callback has returned.
struct ChatStreamParsedEvent {
  // The message of `event` and `data`, stamped with `tick_timestamp` (also
  // the time of the monitor's data notice) and `server_timestamp`.
  void MakeMessage(const std::string& event,
                   std::string data,
                   const std::shared_ptr<ChatStreamRecordPool>& pool,
                   uint64_t tick_timestamp,
                   uint64_t server_timestamp);
  // As above, stamped with the clocks' present times.
  void MakeMessage(const std::string& event,
                   std::string data,
                   const std::shared_ptr<ChatStreamRecordPool>& pool = nullptr);

  std::optional<ChatStreamMessageImpl> message;
  // Rare, and out of the block, which stays one of the allocator's small
  // sizes.
  std::unique_ptr<ChatStreamServerReply> reply;
  int32_t damage = 0;
};

class ChatStreamImpl final : public ChatStream, public sse::SSEEventListener {
 public:
  // Main looper. Sends the request at once.
  static std::unique_ptr<ChatStreamImpl> Create(ChatStreamOptions&& options);

  ChatStreamImpl(const ChatStreamImpl&) = delete;
  ChatStreamImpl& operator=(const ChatStreamImpl&) = delete;
  ~ChatStreamImpl() override;

  // ChatStream
  const ChatStreamOptions& GetOptions() const override { return options_; }
  bool IsOpen() const override { return open_; }
  const ChatStreamHeaderInfo& GetHeaderInfo() const override {
    return header_info_;
  }
  void SetCallback(ChatStreamCallback* callback) override;
  void Cancel() override;
  void Close() override;
  void SetStatistics(
      const std::unordered_map<std::string, std::string>& statistics) override;

  // sse::SSEEventListener
  void OnResponseHeader(sse::SSERequest* request,
                        const std::vector<base::net::SSEHeader>& headers,
                        std::unique_ptr<sse::SSEResponse> response) override;
  void OnEvent(sse::SSERequest* request,
               int64_t error_code,
               const std::string& event,
               sse::SSEData& data) override;
  void OnEvents(sse::SSERequest* request,
                std::vector<sse::SSEParsedEvent>& events) override;
  void OnComplete(sse::SSERequest* request,
                  std::unique_ptr<sse::SSEResponse> response) override;

  ChatStreamState state() const { return state_; }
  // The delivery rate the request was built with (0: every event alone).
  uint8_t event_frequency() const { return event_frequency_; }
  bool https_only() const { return https_only_; }

 private:
  explicit ChatStreamImpl(ChatStreamOptions&& options);

  void SetState(ChatStreamState state);
  void CloseStream(bool finished);
  // One parsed event of either listener call: the message to hand on (in
  // the event's block, alive while the request holds the event), or null
  // when the event was a parse error (already told) or the server's reply
  // (kept for the completion). `parse_error_line` names, in the parse error's
  // log line, the listener call the event came through.
  ChatStreamMessage* Accept(int64_t error_code,
                            const sse::SSEData& data,
                            const char* parse_error_line);
  // Keeps, of an event nobody hears, what decides how the stream ends, and
  // tells the monitor that data came.
  void NoteDropped(const sse::SSEData& data);
  // The monitor's notice of one event's data, which comes before the
  // message is handed to it.
  void NoteData(const ChatStreamMessage& message);
  // Tells the callback how the stream ended.
  void TellEnd();

  // The message events of the stream's batches, kept from one batch to the
  // next: an event lives only for the callback's call, and one made for
  // every message cost as much as the message's own blocks. As many are
  // kept as the largest batch had messages, and they go with the stream.
  // A batch holds them while it runs (the callback may destroy the stream);
  // a batch inside another's callback makes its own. Main looper.
  struct BatchEvents {
    // Handed to the callback.
    std::vector<std::unique_ptr<ChatStreamOnMessageEvent>> list;
    // Made and waiting for a message.
    std::vector<std::unique_ptr<ChatStreamOnMessageEvent>> ready;
    bool in_use = false;
  };

  // How the stream ended, kept until a callback has heard it: a failure
  // can come before the owner has set its callback (a request refused while
  // it was being sent).
  struct End {
    bool failed = false;
    int32_t error_code = 0;
    std::string server_message;
  };

  ChatStreamCallback* callback_ = nullptr;
  sse::SSERequestScope request_scope_;
  std::shared_ptr<base::CancellationToken> cancellation_token_;
  ChatStreamOptions options_;
  ChatStreamState state_ = ChatStreamState::kClosed;
  ChatStreamHeaderInfo header_info_;
  bool open_ = false;
  std::shared_ptr<ChatStreamMonitorImpl> monitor_;
  uint8_t event_frequency_ = 0;
  bool https_only_ = false;
  bool done_seen_ = false;
  std::optional<ChatStreamServerReply> server_reply_;
  std::optional<End> unheard_end_;
  std::shared_ptr<BatchEvents> batch_events_;
};

}  // namespace kevda
