/*
 * Starts, continues and stops streamed answers, and hands deletes, ratings and loads to the data
 * service. A question runs through CommonGenerateMessage, which appends the human message, and
 * GenerateStreamMessage, which appends an "ai" message that owns the stream; ContinueGenerate
 * enters at the latter with the identity of the answer it replaces. Loads lead back into
 * ContinueGenerate when their result says need_continue. The shared state is the conversation held
 * by ChatConversationManager; callbacks that need it look it up again by id, because it can be
 * destroyed while they wait. The public operations check their looper first, and the private
 * helpers rely on that.
 */
#include "kevda/services/conversation/conversation_biz_service_impl.h"
#include "kevda/util/photo_address_for_log.h"

#include <utility>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/services/chat/chat_message_builder.h"
#include "kevda/services/chat/protocols/chat_stream_impl.h"
#include "kevda/services/chat/protocols/entity_object.h"
#include "kevda/services/chat/protocols/log_excerpt.h"
#include "kevda/services/chat/streaming_message_content.h"
#include "kevda/services/chat/text_message_entities.h"
#include "kevda/services/conversation/chat_conversation_manager.h"
#include "kevda/services/conversation/chat_request_data.h"
#include "kevda/services/conversation/conversation_api_client.h"
#include "kevda/services/conversation/conversation_data_biz_service.h"
#include "kevda/util/domain/static_domains.h"
#include "util/crypto/url_encoding.h"

namespace kevda {

namespace {

// Conversation ids come from pages and the server: each travels as exactly
// one path segment (real ids are unreserved characters and stay as they
// are).
std::string ChatPath(const char* prefix, const std::string& conversation_id) {
  // The prefix has to bring its own closing slash. With "api/chat/" the id "a/../b?x=1" gives
  // "api/chat/a%2F..%2Fb%3Fx%3D1", so its slashes and question mark cannot change the path or
  // start a query.
  return prefix + util::crypto::RawUrlEncode(conversation_id);
}

// Decides for CloseSupersededStream and CancelLastMessageStreaming whether there is still a stream
// to end. A state not named here counts as over, so a new state with an open connection has to be
// added, or neither of them would stop it.
bool IsLive(ChatMessageState state) {
  // kInit: the request is out and its response headers have not come yet.
  return state == ChatMessageState::kInit ||
         state == ChatMessageState::kOpened ||
         state == ChatMessageState::kStreaming;
}

// Ends the stream of an answer a continuation superseded, when it still
// runs: what it would bring is shown nowhere, and it would hold its
// connection and bandwidth to its end beside the continuation's.
void CloseSupersededStream(ChatMessage* superseded) {
  IChatMessageContent* content =
      superseded ? superseded->GetContent(-1) : nullptr;
  auto* streaming = dynamic_cast<StreamingMessageContent*>(content);
  // The cast of a null content gives null, so this test also covers a missing message or content.
  // It must stand before content->state() is read.
  if (!streaming || !IsLive(content->state()))
    return;
  KLOG(4) << "ContinueMessage closes the superseded stream, local_id ["
          << superseded->GetLocalId() << "]";
  // The argument differs from the manual stop, where CancelLastMessageStreaming passes true.
  streaming->CancelStreaming(false);
}

// A continuation that failed before it brought anything gives way to the
// answer it was to extend: the user keeps what they had, and sees the
// failure the way a failed answer shows it, by the failed state and, when
// the server said why, its words as an entity of their own after the kept
// text.
void PutBackInterruptedAnswer(const std::string& conversation_id,
                              std::unique_ptr<ChatMessage> interrupted,
                              const std::string& why) {
  // Runs as a task that ContinueGenerate's handler posted, so the conversation may have been
  // destroyed since. That is why it is found by id here and not through a captured pointer. On the
  // early returns the kept answer is destroyed together with its unique_ptr.
  ChatConversation* conversation =
      ChatConversationManager::GetInstance()->GetConversation(conversation_id);
  if (!conversation || !interrupted) {
    KLOG(1) << "ContinueMessage put back without a conversation, "
               "conversation_id ["
            << conversation_id << "]";
    return;
  }
  const std::string local_id = interrupted->GetLocalId();
  IChatMessage* last = conversation->GetLastChatMessage();
  // The continuation took over the kept answer's local id, so an equal id on the last message
  // finds it. The result is null for an empty conversation, another id, or a content that is not a
  // StreamingMessageContentImpl.
  auto* streaming =
      last && last->GetLocalId() == local_id
          ? dynamic_cast<StreamingMessageContentImpl*>(last->GetContent(-1))
          : nullptr;
  // Whatever took the continuation's place since is newer than the kept
  // answer.
  if (!streaming || !streaming->ended_without_answer()) {
    KLOG(1) << "ContinueMessage continuation gone before the put back, "
               "conversation_id ["
            << conversation_id << "] local_id [" << local_id << "]";
    return;
  }
  KLOG(3) << "ContinueMessage failed before any event, answer kept, "
             "conversation_id ["
          << conversation_id << "] local_id [" << local_id << "]";
  // Both messages have the same local id, so the removal must come before the append; the other
  // way round it would also match the answer just put back. The pointers last and streaming must
  // not be used past this point, which is why the message is fetched again below.
  conversation->RemoveChatMessages({local_id});
  conversation->AppendChatMessage(std::move(interrupted));
  IChatMessage* restored = conversation->GetLastChatMessage();
  auto* kept =
      restored ? dynamic_cast<MutableMessageContent*>(restored->GetContent(-1))
               : nullptr;
  // The answer is already back in the conversation here; when its content cannot be changed, it
  // simply keeps the state it had.
  if (!kept)
    return;
  // The server's words have to go in between UnSeal and Seal. Seal runs in each case, also when
  // why is empty or MakeErrorTextEntity gives null, because the failed state alone still shows the
  // failure.
  kept->UnSeal();
  if (!why.empty()) {
    if (std::unique_ptr<ChatMessageEntity> entity = MakeErrorTextEntity(why))
      kept->Append(std::move(entity));
  }
  kept->Seal(ChatMessageState::kFailed);
}

}  // namespace

ConversationBizService::ConversationBizService() = default;
ConversationBizService::ConversationBizService(const ConversationBizService&) =
    default;
ConversationBizService& ConversationBizService::operator=(
    const ConversationBizService&) = default;
ConversationBizService::~ConversationBizService() = default;

ConversationBizServiceImpl::ConversationBizServiceImpl() = default;
ConversationBizServiceImpl::~ConversationBizServiceImpl() = default;

// There is nothing to set up or to release: conversations belong to ChatConversationManager, and
// the other services are looked up at the moment of use.
void ConversationBizServiceImpl::OnInit() {
  CHECK_ON_LOOPER(checker_, "OnInit");
  KLOG(4) << "OnInit";
}

void ConversationBizServiceImpl::OnUnInit() {
  CHECK_ON_LOOPER(checker_, "OnUnInit");
  KLOG(4) << "OnUnInit";
}

void ConversationBizServiceImpl::GenerateMessage(
    const std::string& conversation_id,
    const ConversationChatOptions& options,
    Completion completion) {
  CHECK_ON_LOOPER(checker_, "GenerateMessage");
  KLOG(4) << "[SSE] GenerateMessage conversation_id:" << conversation_id;
  CommonGenerateMessage(false, conversation_id, options, std::move(completion));
}

void ConversationBizServiceImpl::RegenerateMessage(
    const std::string& conversation_id,
    const ConversationChatOptions& options,
    Completion completion) {
  CHECK_ON_LOOPER(checker_, "RegenerateMessage");
  KLOG(4) << "RegenerateMessage conversation_id:" << conversation_id;
  // The question asked again is already in the conversation: the server
  // files the repeat as a turn of its own, and kept visible that copy would
  // show the question twice, here and in every reload of the history. So
  // no copy is made and the server keeps its copy hidden; the new answer
  // follows the ones the question already has.
  ConversationChatOptions repeat = options;
  // CommonGenerateMessage reads this flag to skip AppendQuestionMessage, and hands it on with the
  // options to MakeRequestData. It is set on a copy, since the caller's options are const.
  repeat.hide_conv = true;
  CommonGenerateMessage(true, conversation_id, repeat, std::move(completion));
}

// Shared by first questions and repeats, and dependent on its order. The generating check comes
// first, so a refused question leaves no message behind. The question is appended before
// GetLastQuestionId looks for it at the end of the conversation. If the stream then cannot be
// made, the question stays and the completion hears false.
void ConversationBizServiceImpl::CommonGenerateMessage(
    bool repeat,
    const std::string& conversation_id,
    const ConversationChatOptions& options,
    Completion completion) {
  // An empty completion is accepted by StopGenerateMessage or DeleteMessage, but here it means
  // that nothing is started.
  if (!completion) {
    KLOG(1) << "generate message without a completion, conversation_id:"
            << conversation_id;
    return;
  }
  ChatConversation* conversation =
      ChatConversationManager::GetInstance()->GetConversation(conversation_id);
  // A missing conversation passes this test and is caught further on: by AppendQuestionMessage for
  // a visible question, by GenerateStreamMessage for a hidden one.
  if (conversation && conversation->state() == kConvGenerating) {
    KLOG(4) << "[SSE] conversation is generating";
    completion(false,
               CommonChatServiceResult(-1, "conversation is generating"));
    return;
  }
  if (!options.hide_conv && !AppendQuestionMessage(conversation_id, options)) {
    completion(false, CommonChatServiceResult(-1, "add question message fail"));
    return;
  }
  // This is only logged; the request still goes out, with no headers from the caller.
  if (options.headers.empty()) {
    KLOG(1) << "chat sse stream need input-type and chat-source";
  }

  ConversationStreamOptions stream_options;
  stream_options.conversation_id = conversation_id;
  stream_options.request_data = MakeRequestData(conversation_id, options);
  stream_options.headers = options.headers;
  stream_options.report_params = options.report_params;

  ChatMessageIdentity identity;
  // A repeat's answer is paired on the server with its hidden copy of the
  // question, which the conversation does not hold: pairing it with the
  // visible question would hand that question the copy's ids once the
  // stream names them.
  if (!repeat)
    identity.pair_id = GetLastQuestionId(conversation_id);

  std::string path;
  if (repeat) {
    path = ChatPath("api/chat/repeat/", conversation_id);
    KLOG(4) << "[SSE] Regenerate conversation_id:" << conversation_id;
  } else {
    path = ChatPath("api/chat/", conversation_id);
    KLOG(4) << "[SSE] StartGenerate conversation_id:" << conversation_id;
  }
  // No handlers are passed, because a new question or a repeat has no earlier answer to put back
  // or to supersede.
  const bool started =
      GenerateStreamMessage(conversation_id, MakeCgiCommonUrlPath(path),
                            std::move(stream_options), identity);
  completion(started, CommonChatServiceResult(0, ""));
}

// Builds the question as one finished human message and adds it at the end. Pictures come first,
// in the order of options.multimedia, and the text last: two pictures and a prompt give three
// entities. When it returns false, the conversation is unchanged.
bool ConversationBizServiceImpl::AppendQuestionMessage(
    const std::string& conversation_id,
    const ConversationChatOptions& options) {
  ChatConversation* conversation =
      ChatConversationManager::GetInstance()->GetConversation(conversation_id);
  if (!conversation) {
    KLOG(1) << "AppendQuestionMessage conversation_id:" << conversation_id
            << " conversation is null";
    return false;
  }
  std::vector<std::unique_ptr<ChatMessageEntity>> entities;
  for (const Media& media : options.multimedia) {
    ImageEntityObject image;
    // The entity factory chooses by the object's type text.
    image.type = std::string(ImageEntityObject::kEntityType);
    image.url = media.url;
    image.size = media.size;
    image.width = media.width;
    image.height = media.height;
    // A picture for which the factory gives nothing is left out of the shown question. The request
    // is not affected, as MakeRequestData works from the options and not from this message.
    if (auto entity = ChatMessageEntity::From(&image))
      entities.push_back(std::move(entity));
  }
  if (!options.prompt.empty()) {
    entities.push_back(
        TextMessageEntityImpl::Create(std::string(options.prompt), 0));
  }
  std::unique_ptr<ChatMessageContentBuilder> content_builder =
      ChatMessageContentBuilderImpl::Create();
  std::vector<std::unique_ptr<ChatMessageContent>> contents;
  contents.push_back(content_builder->SetConversationId(conversation_id)
                         ->SetMessageEntities(entities)
                         ->SetFlags(kContentFlagDone)
                         ->Build());
  std::unique_ptr<ChatMessage> question =
      ChatMessageBuilderImpl::Create(conversation_id, "")
          ->SetSpeaker("human")
          ->Build();
  // One content was pushed above, so front() is valid on the vector, but the pointer in it can be
  // null when Build gave nothing.
  if (!question || !contents.front()) {
    KLOG(1) << "AppendQuestionMessage build failed, conversation_id:"
            << conversation_id;
    return false;
  }
  question->AppendContents(contents);
  // The request has not been sent yet, so the index is worked out here as the one after the last
  // message: 12 at the end gives 13. In an empty conversation there is nothing to count from, and
  // the builder's value stays.
  if (IChatMessage* last = conversation->GetLastChatMessage())
    question->SetServerIndex(last->GetServerIndex() + 1);
  std::vector<std::unique_ptr<ChatMessage>> batch;
  batch.push_back(std::move(question));
  // The count is the position just past the last message, so this insert appends: with 4 messages
  // at positions 0 to 3, the question goes to position 4.
  conversation->InsertChatMessages(
      static_cast<int64_t>(conversation->GetChatMessageCount()), batch);
  return true;
}

// Gives the local id of the last message when a human wrote it; right after AppendQuestionMessage
// that is the new question. A hidden question adds no message, so with an answer at the end this
// gives an empty string, and GenerateStreamMessage then sets no pair id.
std::string ConversationBizServiceImpl::GetLastQuestionId(
    const std::string& conversation_id) {
  ChatConversation* conversation =
      ChatConversationManager::GetInstance()->GetConversation(conversation_id);
  if (!conversation) {
    KLOG(1) << "conversation not find, conversation_id [" << conversation_id
            << "]";
    return std::string();
  }
  IChatMessage* last = conversation->GetLastChatMessage();
  if (!last) {
    KLOG(4) << "last message not find, conversation_id [" << conversation_id
            << "]";
    return std::string();
  }
  if (last->GetSpeaker() != ChatMessageSpeaker::kHuman) {
    KLOG(4) << "last message speaker is not human, conversation_id ["
            << conversation_id << "]";
    return std::string();
  }
  return last->GetLocalId();
}

// Makes the stream, wraps it in a content and appends an "ai" message that owns both. Its failures
// return before the conversation is changed, and ContinueGenerate counts on that when it appends
// the old answer again after a false. True means that the message is in place, not that the server
// has replied.
bool ConversationBizServiceImpl::GenerateStreamMessage(
    const std::string& conversation_id,
    const std::string& url,
    ConversationStreamOptions stream_options,
    const ChatMessageIdentity& identity,
    StreamingMessageContentImpl::EndWithoutAnswerHandler on_end_without_answer,
    StreamingMessageContentImpl::OpenHandler on_open) {
  ChatConversation* conversation =
      ChatConversationManager::GetInstance()->GetConversation(conversation_id);
  if (!conversation) {
    KLOG(1) << "conversation not find, conversation_id [" << conversation_id
            << "]";
    return false;
  }
  KLOG(4) << "[SSE] generate message, conversation_id [" << conversation_id
          << "]";
  ChatStreamOptions request;
  request.url = url;
  request.conversation_id = conversation_id;
  request.body = std::move(stream_options.request_data);
  request.headers = std::move(stream_options.headers);
  request.params = std::move(stream_options.report_params);
  std::unique_ptr<ChatStream> stream =
      ChatStreamImpl::Create(std::move(request));
  if (!stream) {
    KLOG(1) << "chat stream not made, conversation_id [" << conversation_id
            << "]";
    return false;
  }
  auto content = std::make_unique<StreamingMessageContentImpl>(
      std::move(stream), conversation_id);
  // The handlers have to be set while the content is still held here, before it moves into the
  // answer. An empty handler is skipped.
  if (on_end_without_answer)
    content->SetEndWithoutAnswerHandler(std::move(on_end_without_answer));
  if (on_open)
    content->SetOpenHandler(std::move(on_open));

  std::unique_ptr<ChatMessage> answer =
      MakeChatMessage(conversation_id, identity.local_id);
  // For these fields an empty id or an index of -1 means "not given": the setter is skipped and
  // the message keeps what MakeChatMessage gave it. An index of 0 is a real value and is set.
  // ContinueGenerate copies the old answer's fields in, so whatever that answer lacked stays unset
  // here too.
  if (!identity.server_id.empty())
    answer->SetServerId(identity.server_id);
  if (identity.server_index != -1)
    answer->SetServerIndex(identity.server_index);
  if (!identity.pair_id.empty())
    answer->SetPairId(identity.pair_id);
  if (!identity.server_pair_id.empty())
    answer->SetServerPairId(identity.server_pair_id);
  if (identity.server_pair_index != -1)
    answer->SetServerPairIndex(identity.server_pair_index);
  KLOG(4) << "[SSE Message Pair] conversation [" << conversation_id
          << "] make pair message id [" << answer->GetLocalId()
          << "], pair_id [" << identity.pair_id << "]";
  // The id is read from the answer and not from identity, because CommonGenerateMessage fills in
  // no local_id. It has to happen before the content is moved into the answer, after which the
  // local pointer is null.
  content->SetMessageLocalId(answer->GetLocalId());
  answer->SetSpeaker("ai");
  answer->AppendContent(std::move(content));
  // This comes last because it gives the message away. From here on the answer is the
  // conversation's last message, the one ContinueGenerate compares with and the first one a stop
  // looks at.
  conversation->AppendChatMessage(std::move(answer));
  return true;
}

// Swaps the last answer for a new streaming message with the same identity. The old answer is
// taken out but held by two handlers: on_open ends its stream, and on_end_without_answer puts it
// back. Whenever this returns false, the old answer is in the conversation as before.
bool ConversationBizServiceImpl::ContinueGenerate(
    const std::string& conversation_id,
    const ConversationContinueOptions& options) {
  CHECK_ON_LOOPER(checker_, "ContinueGenerate");
  KLOG(4) << "ContinueMessage conversation_id:" << conversation_id
          << ", local_id:" << options.local_id;
  ChatConversation* conversation =
      ChatConversationManager::GetInstance()->GetConversation(conversation_id);
  if (!conversation) {
    KLOG(1) << "ContinueMessage conversation not find, conversation_id ["
            << conversation_id << "]";
    return false;
  }
  IChatMessage* last = conversation->GetLastChatMessage();
  if (!last) {
    KLOG(1) << "ContinueMessage last message not find, conversation_id ["
            << conversation_id << "]";
    return false;
  }
  // Only the last message can be continued. The options may come from a load that was asked for
  // earlier, so an id that no longer fits is refused here, before anything is removed.
  if (last->GetLocalId() != options.local_id) {
    KLOG(1) << "last message not match, conversation_id [" << conversation_id
            << "]"
            << " local_id [" << options.local_id << "]"
            << " message_id [" << last->GetLocalId() << "]";
    return false;
  }
  // All six values are taken over, so the continuation stands under the same ids and keeps its
  // pairing with the question. PutBackInterruptedAnswer later depends on the equal local_id to
  // recognise it.
  ChatMessageIdentity identity;
  identity.local_id = last->GetLocalId();
  identity.server_id = last->GetServerId();
  identity.server_index = last->GetServerIndex();
  identity.pair_id = last->GetPairId();
  identity.server_pair_id = last->GetServerPairId();
  identity.server_pair_index = last->GetServerPairIndex();
  // Kept aside rather than destroyed: until the continuation brings some of
  // the answer, this is all the user has of it.
  auto interrupted = std::make_shared<std::unique_ptr<ChatMessage>>(
      conversation->RemoveChatMessage(
          static_cast<int64_t>(conversation->GetChatMessageCount()) - 1));

  ConversationStreamOptions stream_options;
  stream_options.conversation_id = conversation_id;
  stream_options.request_data =
      MakeContinueRequestData(conversation_id, options);
  // Both handlers share one slot through the shared_ptr around the unique_ptr. Once this handler
  // has moved the answer out, on_open finds null there, which CloseSupersededStream accepts. If
  // the answer is never put back, it lives until the last holder of the slot is gone.
  auto on_end_without_answer = [conversation_id,
                                interrupted](const std::string& why) {
    std::shared_ptr<base::threading::Looper> looper =
        base::threading::LooperThread::MainLooper();
    // An empty slot means that the put back was already posted, so a second call posts nothing.
    // True is returned only when a task has been posted.
    if (!looper || !*interrupted)
      return false;
    // Later, not within the stream's own callback: the put back destroys
    // the continuation's message, its content and its stream.
    looper->PostTask(FROM_HERE, [conversation_id, why,
                                 kept = std::move(*interrupted)]() mutable {
      PutBackInterruptedAnswer(conversation_id, std::move(kept), why);
    });
    return true;
  };
  // Once the server took the continuation (its headers came), the kept
  // answer's own stream is superseded; it stays kept, for a continuation
  // that then fails before any event.
  auto on_open = [interrupted] { CloseSupersededStream(interrupted->get()); };
  const bool started = GenerateStreamMessage(
      conversation_id,
      MakeCgiCommonUrlPath("api/user/agent/conversation/continue"),
      std::move(stream_options), identity, std::move(on_end_without_answer),
      std::move(on_open));
  // The old answer was the last message and a failed GenerateStreamMessage has appended nothing,
  // so appending restores the former order. The test on the slot keeps a null message out of the
  // conversation.
  if (!started && *interrupted) {
    // Nothing took its place.
    conversation->AppendChatMessage(std::move(*interrupted));
  }
  return started;
}

void ConversationBizServiceImpl::StopGenerateMessage(
    const std::string& conversation_id,
    Completion completion) {
  CHECK_ON_LOOPER(checker_, "StopGenerateMessage");
  KLOG(4) << "StopGenerateMessage, conversation_id [" << conversation_id << "]";
  // Done before the data service is looked up, so the answer stops here even if the server cannot
  // be asked or refuses.
  CancelLastMessageStreaming(conversation_id);
  ConversationDataBizService* data = QueryConversationDataBizService();
  if (!data) {
    // Nothing can ask the server; the caller must not wait for an answer
    // that never comes.
    KLOG(1) << "StopGenerateMessage without the data service, conversation_id ["
            << conversation_id << "]";
    if (completion)
      completion(false, CommonChatServiceResult(-1, ""));
    return;
  }
  data->StopChatMessages(
      conversation_id, [completion = std::move(completion)](bool success) {
        if (completion) {
          // The server's outcome becomes code 0 or -1 with an empty message. It says nothing about
          // whether CancelLastMessageStreaming found a stream to cancel.
          completion(success, CommonChatServiceResult(success ? 0 : -1, ""));
        }
      });
}

// Searches from the newest message to the oldest and cancels at most one stream; with 5 messages
// it visits positions 4 down to 0. It reports nothing back, and StopGenerateMessage asks the
// server whatever happened here.
void ConversationBizServiceImpl::CancelLastMessageStreaming(
    const std::string& conversation_id) {
  ChatConversation* conversation =
      ChatConversationManager::GetInstance()->GetConversation(conversation_id);
  if (!conversation) {
    KLOG(1) << "conversation not find, conversation_id [" << conversation_id
            << "]";
    return;
  }
  IChatMessage* last = conversation->GetLastChatMessage();
  if (!last) {
    KLOG(1) << "last message not find, conversation_id [" << conversation_id
            << "]";
    return;
  }
  // The streaming answer is normally the last message, but messages can
  // land after it while it streams (a hidden question's page, a merge), so
  // the newest answer whose stream is still live is the one to stop.
  for (int64_t position =
           static_cast<int64_t>(conversation->GetChatMessageCount()) - 1;
       position >= 0; --position) {
    IChatMessage* message = conversation->GetChatMessage(position);
    IChatMessageContent* content = message ? message->GetContent(-1) : nullptr;
    if (!content || !IsLive(content->state()))
      continue;
    // A live content of another type does not end the search, since an older message may still
    // have the stream to stop.
    auto* streaming = dynamic_cast<StreamingMessageContent*>(content);
    if (!streaming)
      continue;
    KLOG(4) << "manual cancel streaming, conversation_id [" << conversation_id
            << "] server_id [" << LogExcerpt(message->GetServerId()) << "]";
    streaming->CancelStreaming(true);
    return;
  }
  // Reached only when nothing was cancelled. From here on the last message serves just to log the
  // reason: no content, a state that is not live, or a live content that cannot stream.
  IChatMessageContent* content = last->GetContent(-1);
  if (!content) {
    KLOG(1) << "last content not find";
    return;
  }
  const ChatMessageState state = content->state();
  if (!IsLive(state)) {
    KLOG(1) << "last content state is not streaming, state ["
            << static_cast<int32_t>(state) << "]";
    return;
  }
  KLOG(1) << "content is not StreamingMessageContent, content local_id ["
          << LogExcerpt(content->id()) << "]";
}

namespace {

// Every caller hears an answer, also when nothing can carry the request.
void AnswerFailure(const ConversationBizService::Completion& completion) {
  // Callers must come here before they move the completion into a callback, as the moved-from one
  // can no longer be relied on to reach the caller. That is why they test the data service first
  // and build the lambda afterwards.
  if (completion)
    completion(false, CommonChatServiceResult(-1, ""));
}

// The name passed in is used only for the log. On null the callers answer in their own way:
// through AnswerFailure, with false in DeleteAllDBMessage, with code 2 in LoadConversation, and by
// doing nothing more in Clear.
ConversationDataBizService* DataService(const char* operation) {
  ConversationDataBizService* data = QueryConversationDataBizService();
  if (!data) {
    KLOG(1) << operation << " without the data service";
  }
  return data;
}

}  // namespace

// The conversation in memory is destroyed only after the data service reports success, so a failed
// delete leaves it usable. After a success, pointers to it are no longer valid, and the completion
// runs after that point.
void ConversationBizServiceImpl::DeleteConversation(
    const std::string& conversation_id,
    Completion completion) {
  CHECK_ON_LOOPER(checker_, "DeleteConversation");
  KLOG(6) << "DeleteConversation conversation_id [" << conversation_id << "]";
  ConversationDataBizService* data = DataService("DeleteConversation");
  if (!data)
    return AnswerFailure(completion);
  std::vector<std::string> ids{conversation_id};
  // The lambda copies ids because the local vector is gone when the callback runs later. Moving it
  // in instead could empty the vector that is passed in the same call, as the order in which
  // arguments are evaluated is not fixed.
  data->DeleteConversation(
      kDefaultAgentId, ids,
      [ids, completion = std::move(completion)](bool success) {
        if (success) {
          for (const std::string& id : ids)
            ChatConversationManager::GetInstance()->DestroyConversation(id);
        }
        KLOG(6) << "DeleteConversation" << (success ? "success" : "fail");
        if (completion)
          completion(success, CommonChatServiceResult(0, ""));
      });
}

// The data service goes first and memory follows: the messages are removed here only after it
// succeeded, so a failure leaves the shown conversation as it was.
void ConversationBizServiceImpl::DeleteMessage(
    const std::string& conversation_id,
    const std::vector<std::string>& local_ids,
    Completion completion) {
  CHECK_ON_LOOPER(checker_, "DeleteMessage");
  KLOG(6) << "DeleteMessage conversation_id [" << conversation_id
          << "] local_ids size:" << static_cast<uint64_t>(local_ids.size());
  ConversationDataBizService* data = DataService("DeleteMessage");
  if (!data)
    return AnswerFailure(completion);
  data->DeleteChatMessages(
      conversation_id, local_ids,
      [conversation_id, local_ids,
       completion = std::move(completion)](bool success) {
        if (!success) {
          if (completion)
            completion(false, CommonChatServiceResult(0, ""));
          return;
        }
        // Looked up now and not captured above, because Clear or DeleteConversation may have
        // destroyed the conversation while the request ran.
        ChatConversation* conversation =
            ChatConversationManager::GetInstance()->GetConversation(
                conversation_id);
        if (!conversation) {
          // The server has deleted them; nothing is left in memory to trim.
          KLOG(1) << "conversation not find, conversation_id ["
                  << conversation_id << "]";
        } else {
          conversation->RemoveChatMessages(local_ids);
        }
        if (completion)
          completion(true, CommonChatServiceResult(0, ""));
      });
}

// The caller names the message by local id, while the data service is given its server id and
// server index. The message therefore has to be in memory; an unknown conversation or message is
// answered as a failure, without a request.
void ConversationBizServiceImpl::SetMessageSuitable(
    const MessageSuitableOptions& options,
    Completion completion) {
  CHECK_ON_LOOPER(checker_, "SetMessageSuitable");
  KLOG(6) << "SetMessageSuitable conversation_id [" << options.conversation_id
          << "], local_id [" << options.local_id << "]";
  ChatConversation* conversation =
      ChatConversationManager::GetInstance()->GetConversation(
          options.conversation_id);
  if (!conversation) {
    KLOG(1) << "conversation not find, conversation_id ["
            << options.conversation_id << "]";
    return AnswerFailure(completion);
  }
  IChatMessage* message =
      conversation->FindChatMessage(options.local_id, nullptr);
  if (!message) {
    KLOG(1) << "message not find, id [" << options.local_id << "]";
    return AnswerFailure(completion);
  }
  KLOG(6) << "SetMessageSuitable server_id [" << message->GetServerId() << "]";
  ConversationDataBizService* data = DataService("SetMessageSuitable");
  if (!data)
    return AnswerFailure(completion);
  data->SetMessagesSuitable(
      options.conversation_id, message->GetServerId(),
      message->GetServerIndex(), options.content_idx, options.suitable,
      [completion = std::move(completion)](bool success) {
        if (completion)
          completion(success, CommonChatServiceResult(0, ""));
      });
}

// Removes no message from the conversation in memory by itself. ClearConversationMessageCache
// empties that first and then calls this.
void ConversationBizServiceImpl::DeleteAllDBMessage(
    const std::string& conversation_id,
    BoolCompletion completion) {
  CHECK_ON_LOOPER(checker_, "DeleteAllDBMessage");
  KLOG(6) << "DeleteAllDBMessage conversation_id [" << conversation_id << "]";
  ConversationDataBizService* data = DataService("DeleteAllDBMessage");
  if (!data) {
    if (completion)
      completion(false);
    return;
  }
  data->DeleteAllChatMessages(conversation_id, std::move(completion));
}

// The conversation is destroyed before the data service is looked up, so this part happens also
// when there is no such service. Callers must drop their pointers to the conversation.
void ConversationBizServiceImpl::Clear(const std::string& conversation_id) {
  CHECK_ON_LOOPER(checker_, "Clear");
  KLOG(6) << "Clear conversation memory, conversation_id [" << conversation_id
          << "]";
  ChatConversationManager::GetInstance()->DestroyConversation(conversation_id);
  if (ConversationDataBizService* data = DataService("Clear"))
    data->RemoveQueryingConversationState(conversation_id);
}

// Goes straight to ConversationApiClient, so it does not depend on the data service. Each call
// sends one resource, and the completion hears only the success flag; the code and the error text
// of the answer are not passed on.
void ConversationBizServiceImpl::AsyncFileParse(const std::string& model_id,
                                                const std::string& url,
                                                const std::string& purpose,
                                                BoolCompletion completion) {
  CHECK_ON_LOOPER(checker_, "AsyncFileParse");
  // A picture's address is signed: its query is a credential.
  KLOG(6) << "speed up model_id:" << model_id
          << ", url:" << PhotoAddressForLog(url);
  AsyncFileParseOptions request;
  AsyncFileParseResource resource;
  resource.chat_model_id = model_id;
  resource.purpose = purpose;
  resource.resource_url = url;
  resource.type = "image";
  request.resources.push_back(resource);
  ConversationApiClient::GetInstance()->AsyncFileParse(
      request, [completion = std::move(completion)](
                   ConversationMessagesResponse& answer) {
        KLOG(6) << "speed up result:" << (answer.success ? "1" : "0");
        if (completion)
          completion(answer.success);
      });
}

// Loads up to 20 messages from offset 0 in "desc" order and asks the data service directly,
// without going through LoadConversation. The completion hears whether the load worked and, when
// an unfinished answer was found, whether its continuation was started.
void ConversationBizServiceImpl::LoadLatestPageMessage(
    const std::string& conversation_id,
    Completion completion) {
  CHECK_ON_LOOPER(checker_, "LoadLatestPageMessage");
  ChatConversation* conversation =
      ChatConversationManager::GetInstance()->GetConversation(conversation_id);
  if (!conversation) {
    KLOG(1) << "conversation is null";
    return AnswerFailure(completion);
  }
  LoadConversationOptions options;
  options.skip_local_cache = true;
  options.offset = 0;
  options.limit = 20;
  options.conversation_id = conversation_id;
  options.order = "desc";
  options.load_type = 1;
  options.agent_id = conversation->agent_id();
  // Only logged; the load goes on with an empty agent id.
  if (options.agent_id.empty()) {
    KLOG(1) << "conversation->agent_id() empty";
  }
  ConversationDataBizService* data = DataService("LoadLatestPageMessage");
  if (!data)
    return AnswerFailure(completion);
  // Read before the load is asked for. The callback tests this value and not the state at the time
  // it runs, so an answer that was streaming at the start rules out a continuation even if it has
  // ended since.
  const ChatConversationState state = conversation->state();
  data->LoadConversation(
      conversation_id, options,
      [conversation_id, state,
       completion = std::move(completion)](const LoadConversationResult& r) {
        KLOG(6) << "LoadLatestPageMessage LoadConversationResult : " << r.code;
        // Code 1 means success, here and in LoadMessage; another code also keeps the continuation
        // from being tried.
        bool result = r.code == 1;
        // The reload behind an interrupted answer's tip: an answer that the
        // newest page still shows unfinished is taken up where it stopped,
        // as LoadMessage does, or the reload would only show it cut again.
        if (result && r.need_continue && state != kConvGenerating) {
          ConversationBizService* service = QueryConversationBizService();
          result = service && service->ContinueGenerate(conversation_id,
                                                        r.continue_options);
        }
        if (completion)
          completion(result, CommonChatServiceResult(0, ""));
      });
}

// Reaches Clear through the registered service and not on this object. Clear reports no result, so
// there is none to pass on and the completion hears true.
void ConversationBizServiceImpl::ClearConversationCache(
    const std::string& conversation_id,
    Completion completion) {
  CHECK_ON_LOOPER(checker_, "ClearConversationCache");
  KLOG(6) << "clear conversation conversation_id:" << conversation_id;
  if (ConversationBizService* self = QueryConversationBizService())
    self->Clear(conversation_id);
  if (completion)
    completion(true, CommonChatServiceResult(0, ""));
}

// Works also for a conversation that is not in memory yet, as GetOrCreateConversation makes one.
// The messages in memory go first, and a failed DeleteAllDBMessage does not bring them back; the
// completion hears the outcome of that second step alone.
void ConversationBizServiceImpl::ClearConversationMessageCache(
    const std::string& conversation_id,
    Completion completion) {
  CHECK_ON_LOOPER(checker_, "ClearConversationMessageCache");
  KLOG(6) << "clear conversation message conversation_id:" << conversation_id;
  ChatConversation* conversation =
      ChatConversationManager::GetInstance()->GetOrCreateConversation(
          conversation_id);
  ConversationBizService* self = QueryConversationBizService();
  if (!conversation || !self) {
    KLOG(4) << "fail to create a conversation";
    if (completion)
      completion(false, CommonChatServiceResult(0, ""));
    return;
  }
  KLOG(6) << "conversation_id:" << conversation_id
          << " state:" << static_cast<int>(conversation->state());
  conversation->RemoveAllChatMessages();
  self->DeleteAllDBMessage(
      conversation_id, [completion = std::move(completion)](bool success) {
        if (completion)
          completion(success, CommonChatServiceResult(0, ""));
      });
}

// Works out the offset, loads through LoadConversation and then, if the result asks for it,
// continues the unfinished answer. The options are taken by value because the offset is rewritten
// here.
void ConversationBizServiceImpl::LoadMessage(const std::string& conversation_id,
                                             LoadOptions options,
                                             Completion completion) {
  CHECK_ON_LOOPER(checker_, "LoadMessage");
  ChatConversation* conversation =
      ChatConversationManager::GetInstance()->GetConversation(conversation_id);
  if (!conversation) {
    KLOG(3) << "conversation is nullptr";
    if (completion)
      completion(false, CommonChatServiceResult(-1, "conversation is nullptr"));
    return;
  }
  const ChatConversationState state = conversation->state();
  KLOG(6) << "conversation_id:" << conversation_id
          << " state:" << static_cast<int>(state);
  // Load type 0 with messages in memory pages on from the first one held, and type 1 starts at 0.
  // In the other cases the caller's offset stays, for example with type 0 and an empty
  // conversation.
  if (conversation->GetChatMessageCount() > 0 && options.load_type == 0) {
    if (IChatMessage* first = conversation->GetChatMessage(0)) {
      int64_t index = first->GetServerIndex();
      // An even index is moved back by one: 12 gives the offset 11, while 11 stays 11 and 0 stays
      // 0. Where an answer has index 12 and its question 11, as in the test fixture's stream, the
      // offset thus falls on the question.
      if (index > 0 && index % 2 == 0) {
        KLOG(6) << "server_index is even, server_index:" << index
                << ", need to adjust";
        index -= 1;
      }
      options.offset = index;
    }
  } else if (options.load_type == 1) {
    options.offset = 0;
  }
  ConversationBizService* self = QueryConversationBizService();
  if (!self)
    return AnswerFailure(completion);
  self->LoadConversation(
      conversation_id, options,
      [state, conversation_id,
       completion = std::move(completion)](const LoadConversationResult& r) {
        // Besides codes from the data service, this covers the two that LoadConversation sets
        // itself: 0 for a missing conversation and 2 for a missing data service. The completion
        // hears false without the code, which is only logged.
        if (r.code != 1) {
          KLOG(3) << "load message conversation data failed result:" << r.code;
          if (completion)
            completion(false, CommonChatServiceResult(0, ""));
          return;
        }
        const bool can_generate = state != kConvGenerating;
        const bool need_continue = can_generate && r.need_continue;
        KLOG(6) << "load message can_generate:" << (can_generate ? 1 : 0)
                << " need_continue:" << (need_continue ? 1 : 0);
        // A load with nothing to continue counts as a success. With a continuation, the result is
        // whether that one was started.
        bool result = true;
        if (need_continue) {
          ConversationBizService* service = QueryConversationBizService();
          result = service && service->ContinueGenerate(conversation_id,
                                                        r.continue_options);
        }
        if (completion)
          completion(result, CommonChatServiceResult(0, ""));
      });
}

// Passes the load on after two checks whose failures have codes of their own: 0 when the
// conversation is not in memory, 2 when there is no data service. The data service's result goes
// through unchanged, need_continue included; acting on it is left to the caller, as LoadMessage
// does.
void ConversationBizServiceImpl::LoadConversation(
    const std::string& conversation_id,
    const LoadOptions& options,
    LoadCompletion completion) {
  CHECK_ON_LOOPER(checker_, "LoadConversation");
  ChatConversation* conversation =
      ChatConversationManager::GetInstance()->GetConversation(conversation_id);
  if (!conversation) {
    KLOG(1) << "conversation is nullptr";
    LoadConversationResult result;
    result.code = 0;
    result.message = "invalid conversation";
    if (completion)
      completion(result);
    return;
  }
  KLOG(6) << "[SSE] LoadConversation conversation_id :" << conversation_id;
  ConversationDataBizService* data = DataService("LoadConversation");
  if (!data) {
    LoadConversationResult result;
    result.code = 2;
    if (completion)
      completion(result);
    return;
  }
  LoadConversationOptions load;
  // Copied field by field, so a field added to LoadOptions reaches the data service only when it
  // is copied here as well.
  load.skip_local_cache = options.skip_local_cache;
  load.offset = options.offset;
  load.limit = options.limit;
  load.conversation_id = conversation_id;
  load.agent_id = options.agent_id;
  load.order = options.order;
  load.load_type = options.load_type;
  data->LoadConversation(
      conversation_id, load,
      [completion = std::move(completion)](const LoadConversationResult& r) {
        KLOG(6) << "load conversation data result:" << r.code;
        if (completion)
          completion(r);
      });
}

}  // namespace kevda
