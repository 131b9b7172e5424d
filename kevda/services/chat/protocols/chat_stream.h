// The server-sent-event connection of one generated answer, as its owner
// (the answer's streaming content) sees it, and the typed events that the
// stream hands to its one callback. Everything runs on kevda's main looper.
//
// Events are valid only during the callback; a message event owns its
// message, so a callback that keeps the data takes it out
// (ChatStreamMessage::ReleaseData).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kevda/services/chat/protocols/chat_stream_message.h"

namespace kevda {

struct ChatStreamOptions {
  // Full URL of the chat request.
  std::string url;
  std::string conversation_id;
  // The chat request JSON.
  std::string body;
  // Extra request headers.
  std::unordered_map<std::string, std::string> headers;
  // Values only the quality monitor reads ("refer", "trId", "reportPageId",
  // "reportModId", "reportButtonId").
  std::unordered_map<std::string, std::string> params;
};

// The response headers "x-query-msgid", "x-answer-msgid" and "x-traceid";
// empty until the headers arrive.
struct ChatStreamHeaderInfo {
  std::string query_message_id;
  std::string answer_message_id;
  std::string trace_id;
};

enum class ChatStreamState : int32_t {
  kConnecting = 0,
  kOpen = 1,
  // Also the state before the request is built.
  kClosed = 2,
  kCanceled = 3,
  kError = 4,
};

// Codes of the stream's own verdicts, apart from HTTP statuses, the base
// client's failure statuses and the negative codes of refused requests.
// The stream ended cleanly but before its end marker "[DONE]": the answer
// is incomplete, whatever the transport said.
constexpr int32_t kChatStreamErrorInterrupted = -610;
// A parse error: the event's data is not UTF-8 text or holds a NUL.
constexpr int32_t kChatStreamErrorDamagedText = -611;

class ChatStream;

class ChatStreamOnOpenEvent {
 public:
  virtual ~ChatStreamOnOpenEvent() = default;
  virtual const ChatStreamHeaderInfo& GetHeaderInfo() const = 0;
  // Every response header as (name, value), in received order.
  virtual const std::vector<std::pair<std::string, std::string>>& GetHeaders()
      const = 0;
  virtual int32_t GetStatusCode() const = 0;
};

class ChatStreamOnMessageEvent {
 public:
  virtual ~ChatStreamOnMessageEvent() = default;
  // Owned by the event; never null.
  virtual ChatStreamMessage* GetMessage() const = 0;
};

class ChatStreamOnParseErrorEvent {
 public:
  virtual ~ChatStreamOnParseErrorEvent() = default;
  virtual int32_t GetErrorCode() const = 0;
  virtual const std::string& GetErrorMessage() const = 0;
};

class ChatStreamOnErrorEvent {
 public:
  virtual ~ChatStreamOnErrorEvent() = default;
  // The status code, or the connect error code when the status was 200;
  // for a 2xx reply that was the API's envelope instead of a stream, the
  // envelope's code.
  virtual int32_t GetErrorCode() const = 0;
  // The server's message when its reply carried one, else "request error".
  virtual const std::string& GetErrorMessage() const = 0;
  // The server's own message (from the reply envelope it sent in place of a
  // stream); empty when it said nothing.
  virtual const std::string& GetServerMessage() const = 0;
};

class ChatStreamOnCloseEvent {};

class ChatStreamOnOpenEventImpl final : public ChatStreamOnOpenEvent {
 public:
  ChatStreamOnOpenEventImpl(
      int32_t status_code,
      const ChatStreamHeaderInfo& header_info,
      std::vector<std::pair<std::string, std::string>> headers);
  const ChatStreamHeaderInfo& GetHeaderInfo() const override {
    return header_info_;
  }
  const std::vector<std::pair<std::string, std::string>>& GetHeaders()
      const override {
    return headers_;
  }
  int32_t GetStatusCode() const override { return status_code_; }

 private:
  int32_t status_code_;
  const ChatStreamHeaderInfo& header_info_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

class ChatStreamOnMessageEventImpl final : public ChatStreamOnMessageEvent {
 public:
  explicit ChatStreamOnMessageEventImpl(
      std::unique_ptr<ChatStreamMessage> message);
  // A message someone else holds for longer than the event lives.
  explicit ChatStreamOnMessageEventImpl(ChatStreamMessage* message)
      : message_(message) {}
  ChatStreamMessage* GetMessage() const override { return message_; }
  // The event made again for another message someone else holds, as above:
  // a stream's batches reuse their events.
  void Borrow(ChatStreamMessage* message) {
    owned_.reset();
    message_ = message;
  }

 private:
  std::unique_ptr<ChatStreamMessage> owned_;
  ChatStreamMessage* message_;
};

class ChatStreamOnParseErrorEventImpl final
    : public ChatStreamOnParseErrorEvent {
 public:
  explicit ChatStreamOnParseErrorEventImpl(int32_t error_code);
  int32_t GetErrorCode() const override { return error_code_; }
  const std::string& GetErrorMessage() const override { return message_; }

 private:
  int32_t error_code_;
  std::string message_;
};

class ChatStreamOnErrorEventImpl final : public ChatStreamOnErrorEvent {
 public:
  explicit ChatStreamOnErrorEventImpl(int32_t error_code,
                                      std::string server_message = {});
  int32_t GetErrorCode() const override { return error_code_; }
  const std::string& GetErrorMessage() const override {
    return server_message_.empty() ? message_ : server_message_;
  }
  const std::string& GetServerMessage() const override {
    return server_message_;
  }

 private:
  int32_t error_code_;
  std::string message_;
  std::string server_message_;
};

// Implemented by the owner of a stream.
class ChatStreamCallback {
 public:
  virtual ~ChatStreamCallback() = default;
  virtual void OnOpen(ChatStream* stream, ChatStreamOnOpenEvent* event) = 0;
  virtual void OnMessage(ChatStream* stream,
                         ChatStreamOnMessageEvent* event) = 0;
  // In arrival order; also called with an empty list.
  virtual void OnMessages(
      ChatStream* stream,
      const std::vector<std::unique_ptr<ChatStreamOnMessageEvent>>& events) = 0;
  virtual void OnClose(ChatStream* stream, ChatStreamOnCloseEvent* event) = 0;
  virtual void OnParseError(ChatStream* stream,
                            ChatStreamOnParseErrorEvent* event) = 0;
  virtual void OnError(ChatStream* stream, ChatStreamOnErrorEvent* event) = 0;
  virtual void OnStateChange(ChatStream* stream, ChatStreamState state) = 0;
};

class ChatStream {
 public:
  virtual ~ChatStream() = default;
  virtual const ChatStreamOptions& GetOptions() const = 0;
  // True once the response headers arrived.
  virtual bool IsOpen() const = 0;
  virtual const ChatStreamHeaderInfo& GetHeaderInfo() const = 0;
  // Not owned; null clears it.
  virtual void SetCallback(ChatStreamCallback* callback) = 0;
  // The owner stops the answer; the request is cancelled.
  virtual void Cancel() = 0;
  // The answer's end marker arrived; the request the server may still hold
  // open is cancelled.
  virtual void Close() = 0;
  // The answer content's statistics when it ends.
  virtual void SetStatistics(
      const std::unordered_map<std::string, std::string>& statistics) = 0;
};

}  // namespace kevda
