#include "base/threading/message_handler.h"

#include <utility>

namespace base::threading {

std::shared_ptr<MessageHandler> MessageHandler::Create(HandlerFunction function,
                                                       const Location& from) {
  auto looper = LooperThread::CurrentLooper();
  if (!looper)
    return nullptr;
  return std::make_shared<MessageHandler>(std::move(looper),
                                          std::move(function), from);
}

MessageHandler::MessageHandler(std::shared_ptr<Looper> looper,
                               HandlerFunction function,
                               const Location& from)
    : looper_(std::move(looper)), function_(std::move(function)), from_(from) {}

Looper::TaskId MessageHandler::SendMessage(Message message, uint64_t delay_ms) {
  return SendMessage(std::move(message), from_, delay_ms);
}

Looper::TaskId MessageHandler::SendMessage(Message message,
                                           const Location& from,
                                           uint64_t delay_ms) {
  return looper_->PostTask(
      from,
      [weak = weak_from_this(), message = std::move(message)] {
        auto self = weak.lock();
        if (self && self->function_)
          self->function_(message);
      },
      delay_ms);
}

}  // namespace base::threading
