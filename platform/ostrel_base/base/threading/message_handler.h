// Message handlers: a looper-bound function that receives typed messages.
//
// Code that reports from other threads (network callbacks, file jobs) sends a
// Message (a "what" code and a payload the message owns) to a handler; the
// handler's function receives it later on the handler's looper. Senders keep
// the handler weakly, so messages to a handler that is gone are dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/location.h"
#include "base/threading/looper.h"

namespace base::threading {

class Message {
 public:
  Message() = default;
  explicit Message(int what) : what_(what) {}
  // The message owns `payload` and frees it with the payload's own deleter.
  template <typename T, typename D>
  Message(int what, std::unique_ptr<T, D> payload)
      : what_(what), payload_(std::move(payload)) {}

  int what() const { return what_; }

  // The payload as the type it was made with (the receiver knows it from
  // what()); null when the message carries none.
  template <typename T>
  T* payload() const {
    return static_cast<T*>(payload_.get());
  }

 private:
  int what_ = 0;
  std::shared_ptr<void> payload_;
};

class MessageHandler : public std::enable_shared_from_this<MessageHandler> {
 public:
  // Returns whether the message was handled; nothing depends on the answer
  // yet.
  using HandlerFunction = std::function<bool(const Message&)>;

  // A handler on the calling thread's looper; null on a thread without one.
  static std::shared_ptr<MessageHandler> Create(HandlerFunction function,
                                                const Location& from);

  MessageHandler(std::shared_ptr<Looper> looper,
                 HandlerFunction function,
                 const Location& from);
  MessageHandler(const MessageHandler&) = delete;
  MessageHandler& operator=(const MessageHandler&) = delete;

  // Queues `message` for the handler's function, after `delay_ms`. Any thread.
  // Returns the looper task id (cancellable with looper()->CancelTask).
  Looper::TaskId SendMessage(Message message, uint64_t delay_ms = 0);
  // The same, posted as coming from `from` rather than from where the
  // handler was made: for a sender whose messages should name their origin.
  Looper::TaskId SendMessage(Message message,
                             const Location& from,
                             uint64_t delay_ms = 0);

  const std::shared_ptr<Looper>& looper() const { return looper_; }

 private:
  const std::shared_ptr<Looper> looper_;
  const HandlerFunction function_;
  const Location from_;
};

}  // namespace base::threading
