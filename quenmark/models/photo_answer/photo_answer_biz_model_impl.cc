/*
 * Takes a question's photo to its first answer in a chain of callbacks: activate the conversation,
 * turn the photo into a server address, then have the conversation service generate the message.
 * The caller's request travels along in a shared holder and is answered through one helper, at the
 * end or at the step that fails. load_tasks_ names the newest load of each conversation, so that
 * an older one stops after its upload, and image_url_cache_ spares a repeated upload. Clearing a
 * conversation drops its entries in both. Callbacks hold the model weakly, as services may answer
 * after it is gone.
 */
#include "quenmark/models/photo_answer/photo_answer_biz_model_impl.h"

#include <utility>
#include <vector>

#include "base/cancellation_token.h"
#include "base/json/json_convert.h"
#include "base/json/json_value.h"
#include "base/variant/variant.h"
#include "kevda/framework/mvvm/model.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/conversation/conversation_biz_service.h"
#include "kevda/services/conversation/conversation_options.h"
#include "kevda/services/photo_answer/photo_answer_conversation_service.h"
#include "kevda/util/photo_address_for_log.h"
#include "quenmark/models/photo_answer/photo_answer_log.h"
#include "quenmark/models/photo_answer/question_image_file.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "util/file/file_util.h"

#define PHOTO_ANSWER_MODEL_LOG(level) \
  PHOTO_ANSWER_LOG("photo_answer_biz_model_impl", level)

namespace tv::PhotoAnswer {

namespace {

constexpr char kLoadTag[] = "load conversation";
constexpr char kGenerateTag[] = "generate message";
constexpr char kClearTag[] = "clear conversation cache";
// These texts are not only logged: they go back to the caller as the message of a failed result,
// together with code -1.
constexpr char kImageNotValid[] = "image not valid";
constexpr char kUploadFailed[] = "upload image failed";
constexpr char kNoPhotoAnswerService[] = "photo answer service not found";
constexpr char kNoConversationService[] = "conversation service not found";
constexpr char kTaskReplaced[] = "load conversation task cancelled";

// Answers the call once with the outcome, unless its caller cancelled it
// meanwhile.
template <typename A, typename R>
void HandleServiceResponse(const char* tag,
                           bool success,
                           int32_t code,
                           const std::string& message,
                           kevda::AsyncCall<A, R&&>& call) {
  // The token is optional; a call without one cannot be cancelled and is always answered here. A
  // cancelled call keeps its callback unused.
  if (call.token && call.token->IsCancelled()) {
    PHOTO_ANSWER_MODEL_LOG(6) << tag << " cancelled";
    return;
  }
  PHOTO_ANSWER_MODEL_LOG(6) << tag << " result: " << success
                            << " code: " << code << " msg: " << message;
  R result;
  result.success = success;
  result.code = code;
  result.message = message;
  // The callback is taken out of the call before it runs, so a second outcome for the same call
  // finds it empty and does nothing.
  if (call.callback)
    std::exchange(call.callback, nullptr)(std::move(result));
}

// Compares just the first four characters, and case counts: "http" and "https" addresses both
// match, "HTTP" does not, nor does a text shorter than four characters.
bool StartsWithHttp(const std::string& path) {
  return path.size() >= 4 && path.compare(0, 4, "http") == 0;
}

kevda::ConversationChatOptions ToConversationChatOptions(
    const ChatOptions& chat_options,
    bool from_reselect) {
  // The scene and the skill are fixed by this model; the other fields come from the page's
  // options. Call it after the upload, as it copies the picture's address as it finds it.
  kevda::ConversationChatOptions options;
  options.chat_scene = PhotoAnswerBizModelImpl::kChatScene;
  options.prompt = chat_options.prompt;
  options.chat_model_id = chat_options.chat_model_id;
  options.chat_model_ext_info = chat_options.chat_model_ext_info;
  options.skill_id = PhotoAnswerBizModelImpl::kSkillId;
  options.options = chat_options.options;
  options.support_functions = chat_options.support_functions;
  for (const ChatOptionsMultiMediaEntity& entity : chat_options.multimedia) {
    kevda::Media media;
    media.width = entity.width;
    media.height = entity.height;
    media.type = entity.type;
    media.url = entity.url;
    options.multimedia.push_back(std::move(media));
  }
  const ChatOptionsExternalHeader& header = chat_options.external_header;
  // An empty value leaves the header out altogether instead of sending it blank.
  if (!header.event_input_type.empty())
    options.headers["x-event-input-type"] = header.event_input_type;
  if (!header.event_chat_source.empty())
    options.headers["x-event-chat-source"] = header.event_chat_source;
  // Parameters of the stream's quality reports, never request headers.
  options.report_params.insert(chat_options.custom_params.begin(),
                               chat_options.custom_params.end());
  options.image_question_source = chat_options.image_question_source;
  options.image_question_scene = chat_options.image_question_scene;
  // The question itself is not shown as a message of the conversation.
  options.hide_conv = true;
  // A reselected question replaces its earlier answer, so the last message goes before the new one
  // is generated.
  options.delete_last_message = from_reselect;
  return options;
}

}  // namespace

PhotoAnswerBizModelImpl::PhotoAnswerBizModelImpl() = default;
PhotoAnswerBizModelImpl::~PhotoAnswerBizModelImpl() = default;

void PhotoAnswerBizModelImpl::OnInitialize() {
  PhotoAnswerBizModelStub::OnInitialize();
  PHOTO_ANSWER_MODEL_LOG(6) << "init";
}

void PhotoAnswerBizModelImpl::OnUnInitialize() {
  PhotoAnswerBizModelStub::OnUnInitialize();
  PHOTO_ANSWER_MODEL_LOG(6) << "unInit";
}

// --- Synchronous methods ----------------------------------------------------

PhotoAnswerBizModelStub::SetCurrentChatConversationIdResult
PhotoAnswerBizModelImpl::OnInvokeCallSetCurrentChatConversationId(
    SetCurrentChatConversationIdArgs&& args) {
  PHOTO_ANSWER_MODEL_LOG(6)
      << "set current chat conversation id: " << args.conversation_id;
  current_chat_conversation_id_ = std::move(args.conversation_id);
  // The argument was moved into the member above, so the event must copy from the member. It is
  // fired even when the same id is set again.
  auto event = std::make_unique<CurrentChatConversationChangedEvent>();
  event->conversation_id = current_chat_conversation_id_;
  FireEvent(kEventCurrentChatConversationChangedEvent, std::move(event));
  return {};
}

PhotoAnswerBizModelStub::GetCurrentChatConversationIdResult
PhotoAnswerBizModelImpl::OnInvokeCallGetCurrentChatConversationId(
    GetCurrentChatConversationIdArgs&&) {
  PHOTO_ANSWER_MODEL_LOG(6)
      << "get current chat conversation id: " << current_chat_conversation_id_;
  GetCurrentChatConversationIdResult result;
  result.conversation_id = current_chat_conversation_id_;
  return result;
}

PhotoAnswerBizModelStub::DetailViewTouchPointResult
PhotoAnswerBizModelImpl::OnInvokeCallDetailViewTouchPoint(
    DetailViewTouchPointArgs&& args) {
  PHOTO_ANSWER_MODEL_LOG(6) << "detail view touch point: " << args.x << " "
                            << args.y << " " << args.content_top_y;
  // The point is only passed on to the pages; nothing of it is kept in the model.
  auto event = std::make_unique<DetailViewTouchEvent>();
  event->x = args.x;
  event->y = args.y;
  event->content_top_y = args.content_top_y;
  FireEvent(kEventDetailViewTouchEvent, std::move(event));
  return {};
}

PhotoAnswerBizModelStub::UpdateVoiceStateResult
PhotoAnswerBizModelImpl::OnInvokeCallUpdateVoiceState(
    UpdateVoiceStateArgs&& args) {
  // The recording state is not stored, so the event is the only way it leaves this call.
  auto event = std::make_unique<VoiceStateChangedEvent>();
  event->is_recording = args.is_recording;
  FireEvent(kEventVoiceStateChangedEvent, std::move(event));
  return {};
}

// --- Loading a question's conversation -------------------------------------

void PhotoAnswerBizModelImpl::OnInvokeAsyncCallInitialOrLoadPhotoAnswer(
    kevda::AsyncCall<InitialOrLoadPhotoAnswerArgs,
                     InitialOrLoadPhotoAnswerResult&&> call) {
  LoadPhotoAnswer(std::move(call));
}

void PhotoAnswerBizModelImpl::
    OnInvokeAsyncCallReSelectQuestionAndGenerateAnswer(
        kevda::AsyncCall<ReSelectQuestionAndGenerateAnswerArgs,
                         ReSelectQuestionAndGenerateAnswerResult&&> call) {
  // Turns the request into an ordinary load and shares its whole path; only the command and the
  // result type differ.
  PHOTO_ANSWER_MODEL_LOG(6)
      << "reselect question and generate answer for conversation: "
      << call.args.conversation_id;
  LoadCall load;
  load.args.conversation_id = std::move(call.args.conversation_id);
  load.args.chat_options = std::move(call.args.chat_options);
  // Overwrites whatever command the page sent. LoadPhotoAnswer recognises a reselect by this value
  // alone.
  load.args.chat_options.command = kDeleteOldMessage;
  // The token moves along, so cancelling the reselect also cancels the load that stands in for it.
  load.token = std::move(call.token);
  // Wrapped only when there is a callback: a wrapper around an empty one would look callable to
  // the response helper and then call nothing.
  if (call.callback) {
    load.callback = [done = std::move(call.callback)](
                        InitialOrLoadPhotoAnswerResult&& result) {
      ReSelectQuestionAndGenerateAnswerResult converted;
      converted.success = result.success;
      converted.code = result.code;
      converted.message = std::move(result.message);
      done(std::move(converted));
    };
  }
  LoadPhotoAnswer(std::move(load));
}

// Starts the chain. Both checks come before the task is registered, so a request refused here does
// not replace a load of the same conversation that is still under way.
void PhotoAnswerBizModelImpl::LoadPhotoAnswer(LoadCall call) {
  kevda::PhotoAnswerConversationService* service =
      kevda::QueryPhotoAnswerConversationService();
  if (!service) {
    PHOTO_ANSWER_MODEL_LOG(1) << kNoPhotoAnswerService;
    return HandleServiceResponse(kLoadTag, false, -1, kNoPhotoAnswerService,
                                 call);
  }
  const std::vector<ChatOptionsMultiMediaEntity>& media =
      call.args.chat_options.multimedia;
  // Exactly one picture with an address is required; later steps use multimedia[0] without
  // checking again.
  if (media.size() != 1 || media[0].url.empty()) {
    PHOTO_ANSWER_MODEL_LOG(1) << "question image is not valid";
    return HandleServiceResponse(kLoadTag, false, -1, kImageNotValid, call);
  }
  // The task keeps its own copies of the id and the path, because the call is moved away below
  // while the task is still needed.
  auto task = std::make_shared<LoadConversationTask>();
  task->serial = next_task_serial_++;
  task->from_reselect = call.args.chat_options.command == kDeleteOldMessage;
  task->conversation_id = call.args.conversation_id;
  task->image_path = media[0].url;
  // Overwrites the entry of an earlier load. If serial 5 is uploading when serial 6 starts for the
  // same conversation, the map holds 6 and load 5 ends as replaced once its upload returns.
  load_tasks_[task->conversation_id] = task->serial;
  PHOTO_ANSWER_MODEL_LOG(6)
      << "[SSE] load conversation: " << task->conversation_id
      << ", url: " << kevda::PhotoAddressForLog(task->image_path)
      << ", from reselect: " << task->from_reselect;

  // From here on media must not be used, since it refers into the call that is moved. The shared
  // holder lets each later callback keep the same request alive and answer it.
  auto held = std::make_shared<LoadCall>(std::move(call));
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  service->ActiveConversation(
      task->conversation_id, task->from_reselect,
      [weak, task, held](bool success,
                         const kevda::ActiveConversationResult& result) {
        // Checked before anything else, so a cancelled load neither uploads its picture nor
        // generates a message.
        if (held->token && held->token->IsCancelled()) {
          PHOTO_ANSWER_MODEL_LOG(6) << "load conversation cancelled";
          return;
        }
        std::shared_ptr<kevda::Model> alive = weak.lock();
        // Only an activation that asks for a message goes on. One that succeeds with need_generate
        // false is answered as a success at once, without an upload, and a failure is answered
        // with the service's code and message.
        if (alive && success && result.need_generate) {
          static_cast<PhotoAnswerBizModelImpl*>(alive.get())
              ->OnConversationActive(task, held);
          return;
        }
        HandleServiceResponse(kLoadTag, success, result.code, result.message,
                              *held);
      });
}

void PhotoAnswerBizModelImpl::OnConversationActive(
    std::shared_ptr<LoadConversationTask> task,
    std::shared_ptr<LoadCall> call) {
  // The page's own path is the key of the cache. On a miss the same path comes back, so the upload
  // step gets either a known address or the file to send.
  const std::string address =
      GetCachedImageURL(task->conversation_id, task->image_path);
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  // The outcome may arrive before this call returns, for instance when the address already starts
  // with http.
  UploadImageToKelvo(task->conversation_id,
                     call->args.chat_options.chat_model_id, address,
                     [weak, task, call](UploadOutcome outcome) {
                       std::shared_ptr<kevda::Model> alive = weak.lock();
                       if (!alive)
                         return;
                       static_cast<PhotoAnswerBizModelImpl*>(alive.get())
                           ->OnImageUploaded(task, call, std::move(outcome));
                     });
}

void PhotoAnswerBizModelImpl::OnImageUploaded(
    std::shared_ptr<LoadConversationTask> task,
    std::shared_ptr<LoadCall> call,
    UploadOutcome outcome) {
  // Asked first, whatever the upload brought, so that two loads of one conversation do not both
  // generate an answer.
  if (!IsCurrentTask(*task)) {
    PHOTO_ANSWER_MODEL_LOG(6)
        << "load conversation task cancelled, skip upload image";
    // The caller of a replaced load still hears once, or its page would
    // wait for good.
    return HandleServiceResponse(kLoadTag, false, -1, kTaskReplaced, *call);
  }
  // A refused file and a failed upload give different messages: an outcome with image_valid false
  // ends as "image not valid", one that is valid but has an empty address as "upload image
  // failed".
  if (!outcome.image_valid)
    return HandleServiceResponse(kLoadTag, false, -1, kImageNotValid, *call);
  if (outcome.address.empty()) {
    PHOTO_ANSWER_MODEL_LOG(6) << kUploadFailed;
    return HandleServiceResponse(kLoadTag, false, -1, kUploadFailed, *call);
  }
  // The page's path gives way to the uploaded address, which is what the options for the message
  // are built from.
  call->args.chat_options.multimedia[0].url = std::move(outcome.address);
  GenerateFirstMessage(task->from_reselect, std::move(call));
}

// A missing entry counts as not current. Clearing the conversation removes it, so a load still
// uploading at that moment is answered as cancelled rather than going on.
bool PhotoAnswerBizModelImpl::IsCurrentTask(
    const LoadConversationTask& task) const {
  auto found = load_tasks_.find(task.conversation_id);
  return found != load_tasks_.end() && found->second == task.serial;
}

std::string PhotoAnswerBizModelImpl::GetCachedImageURL(
    const std::string& conversation_id,
    const std::string& path) const {
  // Addresses are kept per conversation: the same picture asked about in another conversation is
  // uploaded again.
  auto conversation = image_url_cache_.find(conversation_id);
  if (conversation != image_url_cache_.end() && conversation->second) {
    auto found = conversation->second->find(path);
    if (found != conversation->second->end()) {
      PHOTO_ANSWER_MODEL_LOG(6)
          << "hit image cache: " << kevda::PhotoAddressForLog(path);
      return found->second;
    }
  }
  return path;
}

// Calls done with the address to use, either at once or when the upload model answers. Each early
// return has to call it too, or the load would never be answered.
void PhotoAnswerBizModelImpl::UploadImageToKelvo(
    const std::string& conversation_id,
    const std::string& model_id,
    const std::string& path,
    UploadDone done) {
  // Such an address is handed on as it is: no file is read, nothing is added to the cache and no
  // parsing is started.
  if (StartsWithHttp(path)) {
    PHOTO_ANSWER_MODEL_LOG(6)
        << "already in kelvo: " << kevda::PhotoAddressForLog(path);
    return done({path, true});
  }
  // Only a picture may leave the machine, whatever path the page named.
  const std::string file = ResolveQuestionImageFile(path);
  if (file.empty()) {
    PHOTO_ANSWER_MODEL_LOG(1)
        << "question image file refused: " << kevda::PhotoAddressForLog(path);
    return done({std::string(), false});
  }
  // The ending comes from the path the page gave, not from the resolved file. For conversation c1
  // and a path without an ending the upload is named c1.jpg.
  std::string suffix = util::file::GetFileExtName(path);
  if (suffix.empty())
    suffix = "jpg";
  PHOTO_ANSWER_MODEL_LOG(6)
      << "[SSE] upload image to kelvo, path: "
      << kevda::PhotoAddressForLog(path)
      << " for conversation: " << conversation_id << ", type:" << suffix;
  kevda::Variant entry(base::variant::kVariantTypeMap);
  entry.Set("agent_id", kevda::Variant(kUploadAgentId));
  // The resolved file is sent, not the page's text, so that what was checked is what is uploaded.
  entry.Set("file_path", kevda::Variant(file));
  entry.Set("file_name", kevda::Variant(conversation_id + "." + suffix));
  entry.Set("file_type", kevda::Variant(static_cast<int32_t>(1)));
  entry.Set("delete_when_completed", kevda::Variant(true));
  kevda::Variant files(base::variant::kVariantTypeArray);
  files.Add(std::move(entry));

  kevda::BaseModel* upload = BizModelOf("kUpload");
  if (!upload) {
    PHOTO_ANSWER_MODEL_LOG(1) << "upload model is nullptr";
    // The outcome has no address, so the load ends with a failure answer and no message is
    // generated.
    return done({});
  }
  // Shared because two places may need it: the upload's callback, and the branch below for a model
  // that does not take the call. Moved into the callback alone, it would be lost to that branch.
  auto held_done = std::make_shared<UploadDone>(std::move(done));
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  const bool taken = upload->AsyncCall(
      kUploadFiles, &files,
      [weak, conversation_id, model_id, path,
       held_done](kevda::Variant&& result) {
        std::shared_ptr<kevda::Model> alive = weak.lock();
        if (!alive)
          return;
        static_cast<PhotoAnswerBizModelImpl*>(alive.get())
            ->OnUploadResult(conversation_id, model_id, path, result,
                             *held_done);
      },
      nullptr);
  // A model that does not take the action never calls back.
  if (!taken)
    (*held_done)({});
}

// Accepts an array, of which the first entry is used, or a single map. With suc true and
// resource_url "u1" it caches u1 and reports it; any other shape, or suc false, reports an empty
// address.
void PhotoAnswerBizModelImpl::OnUploadResult(const std::string& conversation_id,
                                             const std::string& model_id,
                                             const std::string& path,
                                             const kevda::Variant& result,
                                             const UploadDone& done) {
  // One map per file uploaded; one file was.
  const kevda::Variant& file = result.IsArray() && !result.AsArray().empty()
                                   ? result.AsArray()[0]
                                   : result;
  // The answer holds the picture's signed address: only its place shows.
  PHOTO_ANSWER_MODEL_LOG(6)
      << "[SSE] upload image to kelvo result: suc:"
      << (file.IsMap() && file.GetBoolean("suc") ? "1" : "0") << ", url: "
      << kevda::PhotoAddressForLog(
             file.IsMap() ? file["data"].GetString("resource_url") : "");
  std::string address;
  if (file.IsMap() && file.GetBoolean("suc")) {
    address = file["data"].GetString("resource_url");
    // An empty address is not cached, so the next load of this picture tries the upload again.
    if (!address.empty()) {
      // The index creates a null pointer for a new conversation, hence the map made on demand. A
      // load that has been replaced meanwhile still fills the cache, which spares a later one the
      // upload.
      auto& paths = image_url_cache_[conversation_id];
      if (!paths)
        paths =
            std::make_unique<std::unordered_map<std::string, std::string>>();
      (*paths)[path] = address;
    }
    // The server starts reading the picture while the question travels.
    if (kevda::ConversationBizService* service =
            kevda::QueryConversationBizService()) {
      // No callback is given: the load does not wait for the parsing, and its outcome does not
      // change the answer.
      service->AsyncFileParse(model_id, address, "image_question_ocr", nullptr);
    }
  }
  // The file passed its check before the upload, so a failure here is shown by the empty address
  // and not by image_valid.
  done({address, true});
}

void PhotoAnswerBizModelImpl::GenerateFirstMessage(
    bool from_reselect,
    std::shared_ptr<LoadCall> call) {
  PHOTO_ANSWER_MODEL_LOG(6) << "[SSE] generate first message for conversation: "
                            << call->args.conversation_id;
  // The last step. The request is still unanswered when it begins, so a missing service has to be
  // reported to the caller here.
  kevda::ConversationBizService* service = kevda::QueryConversationBizService();
  if (!service)
    return HandleServiceResponse(kGenerateTag, false, -1,
                                 kNoConversationService, *call);
  // Built only now because the picture's address was replaced after the upload; built earlier, the
  // options would carry the page's local path.
  const kevda::ConversationChatOptions options =
      ToConversationChatOptions(call->args.chat_options, from_reselect);
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  service->GenerateMessage(
      call->args.conversation_id, options,
      [weak, call](bool success, const kevda::CommonChatServiceResult& result) {
        // Once the model is gone the result is dropped without calling back.
        if (!weak.lock())
          return;
        HandleServiceResponse(kGenerateTag, success, result.code,
                              result.message, *call);
      });
}

// --- Letting a conversation go ----------------------------------------------

void PhotoAnswerBizModelImpl::OnInvokeAsyncCallClearPhotoAnswerCache(
    kevda::AsyncCall<ClearPhotoAnswerCacheArgs, ClearPhotoAnswerCacheResult&&>
        call) {
  PHOTO_ANSWER_MODEL_LOG(6)
      << "deactive conversation: " << call.args.conversation_id;
  kevda::ConversationBizService* service = kevda::QueryConversationBizService();
  if (!service)
    return HandleServiceResponse(kClearTag, false, -1, kNoConversationService,
                                 call);
  using ClearCall = kevda::AsyncCall<ClearPhotoAnswerCacheArgs,
                                     ClearPhotoAnswerCacheResult&&>;
  auto held = std::make_shared<ClearCall>(std::move(call));
  // Read from the holder, as the call itself was moved from on the line before.
  const std::string conversation_id = held->args.conversation_id;
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  service->ClearConversationCache(
      conversation_id,
      [weak, conversation_id, held](
          bool success, const kevda::CommonChatServiceResult& result) {
        std::shared_ptr<kevda::Model> alive = weak.lock();
        if (!alive)
          return;
        auto* self = static_cast<PhotoAnswerBizModelImpl*>(alive.get());
        // A failed clear keeps both entries, so known addresses stay usable and a load under way
        // stays current. After a successful one the next load uploads its picture anew.
        if (success) {
          self->image_url_cache_.erase(conversation_id);
          self->load_tasks_.erase(conversation_id);
        }
        // Comes after the entries are dropped: a cancelled call loses only its answer, while the
        // clearing itself still takes effect.
        HandleServiceResponse(kClearTag, success, result.code, result.message,
                              *held);
      });
}

}  // namespace tv::PhotoAnswer
