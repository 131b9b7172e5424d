/*
 * Passes a message's suitable mark on to kChat and tells the outcome by events, since the call
 * itself returns an empty result. A request has to pass the looper check and the range check
 * before it is sent. A success fires the state change and then the response; a failure fires the
 * response alone. The async scope made in OnInitialize holds the pending request and ends with the
 * model.
 */
#include "quenmark/models/chat/chat_suitable_biz_model_impl.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "quenmark/models/chat/chat_biz_model_log.h"
#include "quenmark/models/chat/chat_model_looper.h"

#define SUITABLE_LOG(level) \
  CHAT_TYPE_MODEL_LOG("chat_suitable_biz_model_impl", level)

namespace tv::Chat {
namespace {

// Logs the refused call under the name given in entry; the caller then has to return without
// touching the model's state.
bool SuitableOnLooper(const char* entry) {
  if (OnChatModelLooper())
    return true;
  SUITABLE_LOG(1) << entry << " called off kevda's main looper, refused";
  return false;
}

}  // namespace

ChatSuitableBizModelImpl::ChatSuitableBizModelImpl() = default;

ChatSuitableBizModelImpl::~ChatSuitableBizModelImpl() {
  // Ends pending jobs at the start of destruction, while the members their continuation uses still
  // exist; after OnUnInitialize the scope is already empty.
  async_scope_.reset();
}

void ChatSuitableBizModelImpl::OnInitialize() {
  SUITABLE_LOG(6) << "init";
  ChatSuitableBizModelStub::OnInitialize();
  async_scope_ = std::make_unique<kevda::AsyncScope>();
}

void ChatSuitableBizModelImpl::OnUnInitialize() {
  SUITABLE_LOG(6) << "unInit";
  ChatSuitableBizModelStub::OnUnInitialize();
  async_scope_.reset();
}

ChatSuitableBizModelStub::ModifySuitableStateResult
ChatSuitableBizModelImpl::OnInvokeCallModifySuitableState(
    ModifySuitableStateArgs&& args) {
  if (!SuitableOnLooper("ModifySuitableState"))
    return {};
  // The server takes the mark as a 32-bit number; a wider one would reach
  // it cut short, as another mark. The chat item waits for a response
  // event to settle its mark, so the refusal is told as a failed answer.
  if (args.state < std::numeric_limits<int32_t>::min() ||
      args.state > std::numeric_limits<int32_t>::max()) {
    SUITABLE_LOG(1) << "ModifySuitableState state out of range: " << args.state
                    << ", refused";
    SuitableResponse refused;
    refused.success = false;
    refused.error_code = -1;
    refused.message = "state out of range";
    NotifyStateReponseEvent(args.message, args.state, refused);
    return {};
  }
  std::optional<ChatBizModelProxy> chat = ChatBizModelProxy::Create();
  // The scope is null before OnInitialize and after OnUnInitialize, so a request at those times is
  // dropped without an event.
  if (!chat || !async_scope_)
    return {};
  ChatBizModelStub::SetMessageSuitableArgs request;
  request.conversation_id = args.message.conversation_id;
  request.msg_id = args.message.msg_id;
  request.index = static_cast<int32_t>(args.message.index);
  // Loses nothing thanks to the range check above. Without it 4294967297 would arrive as 1.
  request.state = static_cast<int32_t>(args.state);
  auto job = chat->SetMessageSuitable(*async_scope_, std::move(request));
  if (!job)
    return {};
  // The job lives in async_scope_, which this model owns: the continuation
  // never runs once the model is uninitialised or gone.
  job->OnResult([this, message = std::move(args.message), state = args.state](
                    const ChatBizModelStub::SetMessageSuitableResult& result) {
    // The change goes out before the response, so a listener to both sees the new state first.
    if (result.success)
      NotifyStateChanged(message, state);
    SuitableResponse response;
    response.success = result.success;
    response.error_code = result.code;
    response.message = result.message;
    NotifyStateReponseEvent(message, state, response);
  });
  return {};
}

void ChatSuitableBizModelImpl::NotifyStateChanged(
    const SuitableMessage& message,
    int64_t state) {
  SUITABLE_LOG(6) << "notify state changed: msg_id = " << message.msg_id
                  << ", state = " << state;
  auto event = std::make_unique<StateChangedEvent>();
  // Carries the message id and state only; the conversation is not part of this event.
  event->msg_id = message.msg_id;
  event->state = state;
  FireEvent(kEventStateChangedEvent, std::move(event));
}

// Serves both the server's answer and the local range refusal, so listeners handle the two alike.
void ChatSuitableBizModelImpl::NotifyStateReponseEvent(
    const SuitableMessage& message,
    int64_t state,
    const SuitableResponse& response) {
  SUITABLE_LOG(6) << "notify state reponse event: msg_id = " << message.msg_id
                  << ", errorcode = " << response.error_code;
  auto event = std::make_unique<ModifyStateReponseEvent>();
  event->message = message;
  event->state = state;
  event->response = response;
  FireEvent(kEventModifyStateReponseEvent, std::move(event));
}

}  // namespace tv::Chat
