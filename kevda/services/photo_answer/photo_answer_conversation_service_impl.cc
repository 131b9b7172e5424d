// The file keeps the name its log lines carry as their source.
#include "kevda/services/photo_answer/photo_answer_conversation_service_impl.h"

#include <utility>

#include "base/log/log_writer.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/conversation/chat_conversation_manager.h"
#include "kevda/services/conversation/conversation_biz_service.h"
#include "kevda/services/conversation/conversation_options.h"

namespace kevda {

namespace {

// The conversation states this service tells apart; 0 and 1 both mean no
// answer is streaming.
constexpr int32_t kStateGenerating = 2;
constexpr int32_t kStateForbidden = 3;
// The load code of a conversation that came from the server.
constexpr int32_t kLoadedFromServer = 1;

constexpr char kNoConversationService[] = "conversation service not found";

}  // namespace

CommonPhotoAnswerResult::CommonPhotoAnswerResult() = default;
CommonPhotoAnswerResult::CommonPhotoAnswerResult(int32_t code) : code(code) {}
// The message is taken by value and moved into the field, so a caller passing a temporary pays for
// no copy.
CommonPhotoAnswerResult::CommonPhotoAnswerResult(int32_t code,
                                                 std::string message)
    : code(code), message(std::move(message)) {}
CommonPhotoAnswerResult::CommonPhotoAnswerResult(
    const CommonPhotoAnswerResult&) = default;
// The noexcept matters when results sit in a standard container: a vector that grows moves its
// elements only if the move cannot throw, and copies them otherwise.
CommonPhotoAnswerResult::CommonPhotoAnswerResult(
    CommonPhotoAnswerResult&&) noexcept = default;
CommonPhotoAnswerResult& CommonPhotoAnswerResult::operator=(
    const CommonPhotoAnswerResult&) = default;
CommonPhotoAnswerResult& CommonPhotoAnswerResult::operator=(
    CommonPhotoAnswerResult&&) noexcept = default;
CommonPhotoAnswerResult::~CommonPhotoAnswerResult() = default;

ActiveConversationResult::ActiveConversationResult(int32_t code,
                                                   std::string message,
                                                   bool need_generate)
    : code(code), message(std::move(message)), need_generate(need_generate) {}
ActiveConversationResult::ActiveConversationResult(
    const ActiveConversationResult&) = default;
ActiveConversationResult::ActiveConversationResult(
    ActiveConversationResult&&) noexcept = default;
ActiveConversationResult& ActiveConversationResult::operator=(
    const ActiveConversationResult&) = default;
ActiveConversationResult& ActiveConversationResult::operator=(
    ActiveConversationResult&&) noexcept = default;
ActiveConversationResult::~ActiveConversationResult() = default;

// Ties the interface to this implementation in the service registry; it has to run before anything
// asks for the service by its interface.
void RegisterPhotoAnswerConversationServices() {
  RegisterService<PhotoAnswerConversationService,
                  PhotoAnswerConversationServiceImpl>();
}

PhotoAnswerConversationServiceImpl::PhotoAnswerConversationServiceImpl() =
    default;
PhotoAnswerConversationServiceImpl::~PhotoAnswerConversationServiceImpl() =
    default;

void PhotoAnswerConversationServiceImpl::OnInit() {
  KLOG(6) << "OnInit";
}

void PhotoAnswerConversationServiceImpl::OnUnInit() {
  KLOG(6) << "OnUnInit";
}

// Tells the caller through the callback whether the conversation is usable and, in need_generate,
// whether the caller still has to start an answer itself. Clearing is handled first and alone;
// otherwise the state of the conversation decides between an immediate reply and a load whose
// reply comes later.
void PhotoAnswerConversationServiceImpl::ActiveConversation(
    const std::string& conversation_id,
    bool clear_messages,
    ActiveCallback callback) {
  CHECK_ON_LOOPER(checker_, "ActiveConversation");
  // Without the conversation service nothing can be prepared; the caller
  // still hears once, or its page would wait for good.
  auto refuse = [](ActiveCallback& done) {
    // The callback may be empty, so it is tested here and before the other calls below.
    if (done)
      done(false, ActiveConversationResult(-1, kNoConversationService, false));
  };
  // This path neither creates a conversation nor looks at its state, so clearing goes ahead even
  // while an answer is streaming.
  if (clear_messages) {
    ConversationBizService* conversations = QueryConversationBizService();
    if (conversations) {
      // The callback is moved away only inside this branch. When the service is absent it is still
      // intact, which the refusal further down relies on.
      conversations->ClearConversationMessageCache(
          conversation_id,
          [conversation_id, callback = std::move(callback)](
              bool success, const CommonChatServiceResult& result) {
            // The success flag is passed twice: a cleared conversation has no answer left, so
            // need_generate is true exactly when the clearing worked. The code and message are
            // those of the clearing.
            if (callback)
              callback(success, ActiveConversationResult(
                                    result.code, result.message, success));
          });
    }
    KLOG(6) << "clear conversation cache, no need to load conversation";
    if (!conversations)
      refuse(callback);
    return;
  }

  // An id not seen before gets a new conversation here, so a first visit goes through the same
  // state checks as a later one.
  ChatConversation* conversation =
      ChatConversationManager::GetInstance()->GetOrCreateConversation(
          conversation_id);
  if (!conversation) {
    KLOG(1) << "fail to create a conversation";
    if (callback)
      callback(false, ActiveConversationResult(
                          -1, "can't not create conversation", false));
    return;
  }
  // The options keep their defaults, and the same object goes to the load below, so the
  // conversation and its load agree on the agent id. It is set before the state checks, so a
  // conversation that is streaming gets it too.
  LoadOptions options;
  conversation->SetAgentId(options.agent_id);
  const int32_t state = static_cast<int32_t>(conversation->state());
  KLOG(6) << "[SSE] activeConversation conversation_id:" << conversation_id
          << " state:" << state;
  // Counts as a success with need_generate false: an answer is already under way, and a load or a
  // second request would compete with it.
  if (state == kStateGenerating) {
    KLOG(6) << "conversation message is generating";
    if (callback)
      callback(true,
               ActiveConversationResult(0, "message is generating", false));
    return;
  }
  // The code is 0 here as well, so a caller has to go by the success flag and not by the code to
  // notice the refusal.
  if (state == kStateForbidden) {
    KLOG(6) << "conversation is forbid";
    if (callback)
      callback(false,
               ActiveConversationResult(0, "conversation is forbid", false));
    return;
  }
  if (state != kConvInit && state != kConvIdle)
    return;
  KLOG(6) << "conversation is initializing";
  ConversationBizService* conversations = QueryConversationBizService();
  // Tested before the callback is moved into the load's lambda, so that refuse still has something
  // to call.
  if (!conversations) {
    refuse(callback);
    return;
  }
  conversations->LoadConversation(
      conversation_id, options,
      [conversation_id,
       callback = std::move(callback)](const LoadConversationResult& load) {
        // Any code but 1 ends here, a load already running included. A load that returns code 2
        // with "server down" reaches the caller as success false, code 0, that message and
        // need_generate true; the load's own code goes only to the log.
        if (load.code != kLoadedFromServer) {
          KLOG(3) << "active load conversation data failed result:"
                  << load.code;
          if (callback)
            callback(false, ActiveConversationResult(0, load.message, true));
          return;
        }
        KLOG(6) << "should continue answer:" << load.need_continue;
        if (load.need_continue) {
          // The service is queried again because the load may finish much later, when the pointer
          // used to start it could be stale.
          ConversationBizService* service = QueryConversationBizService();
          const bool started =
              service &&
              service->ContinueGenerate(conversation_id, load.continue_options);
          // Success means that the continuation started. need_generate is false either way, so a
          // continuation that did not start does not ask for a fresh answer.
          if (callback)
            callback(started, ActiveConversationResult(0, load.message, false));
          return;
        }
        // Looked up by id instead of capturing the pointer, since the conversation may be
        // destroyed while the load runs. A conversation that is gone counts as having no messages.
        ChatConversation* loaded =
            ChatConversationManager::GetInstance()->GetConversation(
                conversation_id);
        const uint64_t count = loaded ? loaded->GetChatMessageCount() : 0;
        KLOG(6) << "[SSE] load conversation data end result:" << load.code
                << " msg_count:" << count;
        // With 0 messages the caller is told to generate the first answer; with 1 or more there is
        // something to show and need_generate is false.
        if (callback)
          callback(true, ActiveConversationResult(0, load.message, count == 0));
      });
}

}  // namespace kevda
