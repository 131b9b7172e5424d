// The content of an answer while it streams in. Toward its message it is a
// message content that keeps nothing of its own: every read and change goes
// to an inner mutable content, which reports to the message. Toward its
// chat stream (which it owns) it is the stream's callback: each event
// becomes a change of the inner content (a new entity, text appended to the
// current text entity, flags, meta data, replacements, a seal).
//
// Answer text is written in bursts: the first text of an answer creates the
// text entity, later text is cached and flushed into that entity after each
// single event, before a message of any other kind and at the end of each
// batch. Whatever of the server's input cannot be applied is logged and
// dropped; the answer goes on with the next event.
//
// Main looper only; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/threading/looper_checker.h"
#include "kevda/services/chat/mutable_message_content.h"
#include "kevda/services/chat/protocols/chat_stream.h"

namespace kevda {

class StreamingMessageContent : public ChatMessageContent {
 public:
  // Ownership stays with the content.
  virtual ChatStream* GetChatStream() const = 0;
  // Ends the answer early: statistics, the stream's Cancel, then a seal with
  // kStopped when `manual`, kFailed otherwise.
  virtual void CancelStreaming(bool manual) = 0;
};

class StreamingMessageContentImpl final : public StreamingMessageContent,
                                          public ChatStreamCallback {
 public:
  // Registers itself as `chat_stream`'s callback.
  StreamingMessageContentImpl(std::unique_ptr<ChatStream> chat_stream,
                              const std::string& conversation_id);
  StreamingMessageContentImpl(const StreamingMessageContentImpl&) = delete;
  StreamingMessageContentImpl& operator=(const StreamingMessageContentImpl&) =
      delete;
  ~StreamingMessageContentImpl() override;

  // IChatMessageContent
  const std::string& id() const override;
  const std::string& trace_id() const override;
  ChatMessageState state() const override;
  int64_t flags() const override;
  int64_t security_flags() const override;
  IChatMessageEntity* GetEntity(uint64_t index) const override;
  uint64_t EntityCount() const override;
  std::vector<IChatMessageEntity*> GetReplaceEntities() const override;
  void ForceSetSuitable(int64_t suitable) override;
  std::pair<int64_t, IChatMessageEntity*> Find(
      std::function<bool(const IChatMessageEntity&)> predicate) const override;

  // ChatMessageContent
  std::pair<int64_t, ChatMessageEntity*> FindEntity(
      std::function<bool(const ChatMessageEntity&)> predicate,
      bool reverse) const override;
  void SetListener(ChatMessageContentListener* listener) override;
  void SetConversationId(const std::string& conversation_id) override;
  void SetMessageLocalId(const std::string& message_local_id) override;
  void ForceReplaceMessageEntityText(uint64_t entity_idx,
                                     int64_t start,
                                     int64_t delete_count,
                                     const std::string& text) override;

  // StreamingMessageContent
  ChatStream* GetChatStream() const override { return chat_stream_.get(); }
  void CancelStreaming(bool manual) override;

  // Told, in place of failing the answer, when the stream ends in failure
  // before any of its events reached this content: with the server's own
  // word on why (empty when it said nothing). A continuation uses it to put
  // back the answer it was meant to extend, which is all the user has. A
  // handler that answers false leaves the failure to this content as usual.
  // Called at most once, from within the stream's callback: the handler
  // must not destroy this content there.
  using EndWithoutAnswerHandler = std::function<bool(const std::string& why)>;
  void SetEndWithoutAnswerHandler(EndWithoutAnswerHandler handler);
  // Whether the stream ended before any event and the handler took over.
  bool ended_without_answer() const { return ended_without_answer_; }
  // Told once, when the stream's response headers came: the server took the
  // request. Called from within the stream's callback, after the content
  // opened; the handler must not destroy this content there.
  using OpenHandler = std::function<void()>;
  void SetOpenHandler(OpenHandler handler) {
    open_handler_ = std::move(handler);
  }
  // The stream's code for the first event of the answer it could not read
  // (kChatStreamErrorDamagedText for text that is no UTF-8 or holds a NUL);
  // 0 when none was lost. An answer that lost one ends failed.
  int32_t lost_text_code() const { return lost_text_code_; }

  // ChatStreamCallback
  void OnOpen(ChatStream* stream, ChatStreamOnOpenEvent* event) override;
  void OnMessage(ChatStream* stream, ChatStreamOnMessageEvent* event) override;
  void OnMessages(ChatStream* stream,
                  const std::vector<std::unique_ptr<ChatStreamOnMessageEvent>>&
                      events) override;
  void OnClose(ChatStream* stream, ChatStreamOnCloseEvent* event) override;
  void OnParseError(ChatStream* stream,
                    ChatStreamOnParseErrorEvent* event) override;
  void OnError(ChatStream* stream, ChatStreamOnErrorEvent* event) override;
  void OnStateChange(ChatStream* stream, ChatStreamState state) override;

 private:
  // One message of either callback; false when its type is not handled.
  bool HandleMessage(ChatStreamMessage* message);
  void HandleDefaultMessage(ChatStreamMessage* message);
  void HandleDefaultContentObjectMessage(
      ChatStreamContentObjectMessage* message);
  void HandleTextContentObject(BaseEntityObject* object);
  void HandleMetaContentObject(BaseEntityObject* object);
  void HandleSecurityMessage(const std::string& security_tips);
  void HandleReplaceContentObject(BaseEntityObject* object);
  void HandleImageContentObject(BaseEntityObject* object);
  void HandleDeleteMsgContentObject(BaseEntityObject* object);
  void HandleDefaultFlagMessage(ChatStreamFlagMessage* message);
  void HandleDefaultKeyValuePropertyMessage(
      ChatStreamKeyValuePropertyMessage* message);
  void HandleErrorMessage(ChatStreamMessage* message);
  // A text entity of its own holding `text`, and the message flag 1.
  void AppendErrorText(const std::string& text);
  void HandleRevokeMessage();
  void HandleSpeechTypeMessage(ChatStreamMessage* message);
  void ReceiveFirstDisplayMessage();
  void FlushCacheTextToEntity();
  void ReportStatistics();
  int64_t ElapsedMs() const;
  // Ends an answer that grew beyond kMaxAnswerBytes: what it showed stays,
  // a notice says why it ends there, the stream is cancelled and the answer
  // sealed failed.
  void EndTooLong();
  // True when the end handler took the failed end over, now or before.
  bool HandOverEndWithoutAnswer(const std::string& why);
  // How an answer that reached its end marker is sealed: finished, or
  // failed when an event of it was lost.
  ChatMessageState EndState() const;

  // Passes the inner content's reports on as this content's own, so that
  // the message finds the reporter among its contents.
  class ListenerRelay;

  std::unique_ptr<ListenerRelay> relay_;
  std::unique_ptr<ChatStream> chat_stream_;
  std::unique_ptr<MutableMessageContent> mutable_message_;
  bool first_display_received_ = false;
  // The end marker arrived: the one way an answer is complete.
  bool done_received_ = false;
  // The stream's code for the first event it could not read (damaged text):
  // the answer is missing that text and cannot end finished. 0: none.
  int32_t lost_text_code_ = 0;
  // Some event of the stream reached the answer.
  bool event_received_ = false;
  // The bytes the answer's events added to it so far (see AddedBytes).
  uint64_t answer_bytes_ = 0;
  // The answer grew beyond its bound and was ended: the rest of the stream
  // is not read.
  bool too_long_ = false;
  EndWithoutAnswerHandler end_without_answer_;
  OpenHandler open_handler_;
  bool ended_without_answer_ = false;
  std::string cache_text_;
  int64_t cache_entity_idx_ = -1;
  uint64_t create_time_ms_ = 0;
  int64_t first_event_cost_ms_ = 0;
  int64_t first_message_cost_millis_ = 0;
  int64_t total_bytes_ = 0;
  bool is_sensitive_ = false;
  std::string ic_;
  const base::threading::LooperChecker checker_{"StreamingMessageContent"};
};

// The most bytes one answer takes in. Real answers stay below a few hundred
// KiB of text (a model's longest output); beyond this bound an answer is a
// server that does not stop, whose text no one reads and which only fills
// the memory of the process and every copy of the answer (the page, the
// database). Counted as the text of its text objects and the whole event of
// every other object and of every error; flags and properties count nothing.
inline constexpr uint64_t kMaxAnswerBytes = uint64_t{4} << 20;
// Shown with an answer ended at that bound, as an entity of its own after
// what it showed.
inline constexpr char kAnswerTooLongText[] =
    "The answer was stopped here: it grew beyond 4 MiB.";

// A text entity holding what the server said about a failed answer, shown
// with that answer as an entity of its own.
std::unique_ptr<ChatMessageEntity> MakeErrorTextEntity(const std::string& text);

// The server index carried by a message id: the integer after its last "_";
// -1 when there is no "_" or no 32-bit integer there.
int64_t ServerIndexOfMessageId(const std::string& id);

}  // namespace kevda
