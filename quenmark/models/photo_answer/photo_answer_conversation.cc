/*
 * Turns one question into requests to the photo answer model and keeps just enough state to avoid
 * asking twice. Preload, OnSelected and ResumeWhenNetworkConnected end in InitializeConversation,
 * which sends the load and marks the conversation active; ReSelectQuestion needs that mark before
 * it asks again. Both requests take their options from the stored question through RequestOptions,
 * and the load then adds the question source and the report data. Requests to the photo answer
 * model run in scope_, so resetting it in the destructor ends what is still pending.
 */
#include "quenmark/models/photo_answer/photo_answer_conversation.h"

#include <optional>
#include <sstream>
#include <utility>

#include "base/json/json_value.h"
#include "kevda/util/photo_address_for_log.h"
#include "quenmark/generated/chat/chat_type_models.h"
#include "quenmark/models/photo_answer/photo_answer_view_model_log.h"
#include "util/networkinfo/network_info.h"

#define CONV_LOG(level) PHOTO_ANSWER_VM_LOG("photo_answer_conversation", level)

namespace tv::PhotoAnswer {
namespace {

using base::json::JsonValue;

// The one scene for which BuildChatOptions adds the eduChatOptions block.
constexpr int32_t kEduScene = 4;
constexpr char kInputType[] = "14";
constexpr char kChatSource[] = "1";

// Tells instances apart in the log. The job callbacks also keep this value, and they print it
// without ever dereferencing it.
const void* Address(const PhotoAnswerConversation* self) {
  return static_cast<const void*>(self);
}

// The options every request of a question carries.
ChatOptions RequestOptions(const ChatParams& params) {
  // The headers are added here and not in BuildChatOptions, so the load and the re-ask cannot
  // differ in them, while a direct caller of BuildChatOptions gets them unset.
  ChatOptions options = PhotoAnswerConversation::BuildChatOptions(params);
  options.external_header.event_input_type = kInputType;
  options.external_header.event_chat_source = kChatSource;
  return options;
}

}  // namespace

PhotoAnswerConversation::PhotoAnswerConversation(Question question)
    : question_(std::move(question)),
      scope_(std::make_unique<kevda::AsyncScope>()) {
  // Reads question_ and not the parameter, which has been moved from by now.
  CONV_LOG(6) << Address(this) << " cid: " << question_.conversation_id
              << " params: " << ParamsToString(question_.params);
}

PhotoAnswerConversation::~PhotoAnswerConversation() {
  CONV_LOG(6) << Address(this) << " cid: " << question_.conversation_id;
  // The clear request is issued through scope_, so it has to come before the reset at the end.
  // Without the model the cache is left alone, and the selection below is still cleared.
  if (std::optional<PhotoAnswerBizModelProxy> model =
          PhotoAnswerBizModelProxy::Create();
      model && scope_) {
    PhotoAnswerBizModelStub::ClearPhotoAnswerCacheArgs args;
    args.conversation_id = question_.conversation_id;
    model->ClearPhotoAnswerCache(*scope_, std::move(args));
  }
  if (std::optional<Chat::ChatMsgItemContentBizModelProxy> content =
          Chat::ChatMsgItemContentBizModelProxy::Create()) {
    Chat::ChatMsgItemContentBizModelStub::ClearSelectedContentIndexArgs args;
    args.conversation_id = question_.conversation_id;
    content->ClearSelectedContentIndex(std::move(args));
  }
  // Cancels whatever is still pending, the clear request above included.
  scope_.reset();
}

void PhotoAnswerConversation::Preload() {
  CONV_LOG(6) << Address(this) << " cid: " << question_.conversation_id;
  InitializeConversation();
}

void PhotoAnswerConversation::OnSelected() {
  CONV_LOG(6) << Address(this) << " cid: " << question_.conversation_id;
  InitializeConversation();
}

void PhotoAnswerConversation::ReSelectQuestion(const MultiMedia& media) {
  CONV_LOG(6) << Address(this) << ", cid: " << question_.conversation_id
              << ", media: " << kevda::PhotoAddressForLog(media.url)
              << ", w:" << media.width << ", h:" << media.height;
  // Stored before the active check, so a picture chosen ahead of the first load is not lost:
  // InitializeConversation later builds its options from question_ and sends the new one.
  question_.params.medias = media;
  if (!active_) {
    CONV_LOG(1) << Address(this)
                << " conversation_id: " << question_.conversation_id
                << " is not active";
    return;
  }
  std::optional<PhotoAnswerBizModelProxy> model =
      PhotoAnswerBizModelProxy::Create();
  if (!model || !scope_)
    return;
  PhotoAnswerBizModelStub::ReSelectQuestionAndGenerateAnswerArgs args;
  args.conversation_id = question_.conversation_id;
  // The question source and the report parameters belong to the load alone; this request leaves
  // image_question_source and custom_params as BuildChatOptions returned them.
  args.chat_options = RequestOptions(question_.params);
  model->ReSelectQuestionAndGenerateAnswer(*scope_, std::move(args));
}

void PhotoAnswerConversation::ResumeWhenNetworkConnected() {
  CONV_LOG(6) << Address(this) << ", cid: " << question_.conversation_id;
  if (util::networkinfo::GetActiveNetworkInfo()->GetNetworkType() ==
      util::networkinfo::kNetworkTypeNone) {
    CONV_LOG(1) << Address(this) << " cid: " << question_.conversation_id
                << "network not connected";
  }
  InitializeConversation();
}

// Sends the load unless the previous one is still pending. It may be called repeatedly: once a
// load has been answered, the next call sends a new one, with the options rebuilt from the current
// question.
void PhotoAnswerConversation::InitializeConversation() {
  CONV_LOG(6) << Address(this) << " cid: " << question_.conversation_id;
  std::optional<PhotoAnswerBizModelProxy> model =
      PhotoAnswerBizModelProxy::Create();
  if (!model || !scope_)
    return;
  // load_job_ is weak, so a job that is already gone locks to null and counts as finished. Just a
  // job that exists and is pending holds back the new request.
  if (std::shared_ptr<LoadJob> pending = load_job_.lock();
      pending && pending->state() == kevda::BaseAsyncJob::State::kPending) {
    CONV_LOG(6) << Address(this) << " cid: " << question_.conversation_id
                << " is still loading, no second request";
    return;
  }

  PhotoAnswerBizModelStub::InitialOrLoadPhotoAnswerArgs args;
  args.conversation_id = question_.conversation_id;
  args.chat_options = RequestOptions(question_.params);
  args.chat_options.image_question_source =
      question_.params.imageQuestionSource;
  if (std::optional<PhotoAnswerReportBizModelProxy> report =
          PhotoAnswerReportBizModelProxy::Create()) {
    std::unique_ptr<PhotoAnswerReportBizModelStub::GetReportDataResult> data =
        report->GetReportData(
            PhotoAnswerReportBizModelStub::GetReportDataArgs());
    auto& params = args.chat_options.custom_params;
    // Emptied even when the report model returns no data, so the request carries either the three
    // report entries or none.
    params.clear();
    if (data) {
      params["trId"] = data->report_data.trid;
      params["refer"] = data->report_data.refer_page_id;
      params["reportPageId"] = data->report_data.page_id;
    }
  }

  std::shared_ptr<LoadJob> job =
      model->InitialOrLoadPhotoAnswer(*scope_, std::move(args));
  if (job) {
    // The callbacks capture the address and a copy of the id instead of the object. Cancelling
    // happens while the destructor runs, and this way they depend on no member.
    const void* address = Address(this);
    std::string cid = question_.conversation_id;
    // Here success says that the job completed, not that the service agreed: a load answered with
    // a refusal still logs 1.
    job->OnComplete([address, cid](bool success) {
      CONV_LOG(6) << address << " InitialOrLoadConversation:" << cid
                  << " complete success: " << (success ? "1" : "0");
    });
    job->OnCancel([address, cid] {
      CONV_LOG(3) << address << " InitialOrLoadConversation:" << cid
                  << " canceled";
    });
    // Kept for the pending check above; being weak, it does not prolong the job's life.
    load_job_ = job;
  }
  // The early returns above skip this, so without the model the conversation stays inactive and
  // ReSelectQuestion sends nothing.
  active_ = true;
}

// Works from params alone and touches no instance, which lets tests check the mapping directly.
// Two of the fields, chat_model_ext_info and options, are JSON documents passed as text, so a
// renamed key compiles but changes what the receiver reads.
ChatOptions PhotoAnswerConversation::BuildChatOptions(
    const ChatParams& params) {
  ChatOptions options;

  JsonValue ext_info(base::json::kJsonObject);
  // This id comes from model_ext_info and is separate from params.model_id, which goes into
  // chat_model_id below.
  ext_info.SetJsonObject("modelId", JsonValue(params.model_ext_info.model_id));
  JsonValue functions;
  for (const std::string& function : params.model_ext_info.supportFunctions)
    functions.AddaJsonObject(JsonValue(function));
  ext_info.SetJsonObject("supportFunctions", std::move(functions));
  options.chat_model_ext_info = ext_info.ToStyledString();

  options.chat_model_id = params.model_id;
  options.prompt = params.display_prompt;
  options.image_question_scene = params.image_question_scene;

  // mainConversationInfo is written for every scene, with whatever ids the question holds. In
  // scene 4 eduChatOptions joins it; in scene 0 or 3 the key is absent altogether, not empty.
  JsonValue extra(base::json::kJsonObject);
  JsonValue main(base::json::kJsonObject);
  main.SetJsonObject("cid", JsonValue(params.main_conversation_info.cid));
  main.SetJsonObject("queryMsgId",
                     JsonValue(params.main_conversation_info.question_msg_id));
  main.SetJsonObject("answerMsgId",
                     JsonValue(params.main_conversation_info.answer_msg_id));
  extra.SetJsonObject("mainConversationInfo", std::move(main));
  if (params.image_question_scene == kEduScene) {
    JsonValue edu(base::json::kJsonObject);
    edu.SetJsonObject("rightAnswerNum",
                      JsonValue(params.edu_chat_options.right_answer_count));
    edu.SetJsonObject("isOralAllRight",
                      JsonValue(params.edu_chat_options.is_oral_all_right));
    extra.SetJsonObject("eduChatOptions", std::move(edu));
  }
  options.options = extra.ToStyledString();

  // The page knows one kind of picture; the model is always told "image".
  ChatOptionsMultiMediaEntity media;
  media.width = params.medias.width;
  media.height = params.medias.height;
  media.type = "image";
  media.url = params.medias.url;
  options.multimedia.push_back(std::move(media));
  return options;
}

// The picture's address goes through PhotoAddressForLog here as in ReSelectQuestion, so keep raw
// addresses out of this line when extending it.
std::string PhotoAnswerConversation::ParamsToString(const ChatParams& params) {
  std::ostringstream out;
  out << "agent_id:" << params.agent_id << ", "
      << "model_id: " << params.model_id << ", "
      << "medias:[ url:" << kevda::PhotoAddressForLog(params.medias.url)
      << ", w:" << params.medias.width << ", h:" << params.medias.height << ", "
      << "type:"
      << (params.medias.type == static_cast<int64_t>(MultiMediaType::kImage)
              ? "kImage"
              : "kUnknown")
      << "], "
      << "model_ext_info:[ model_id: " << params.model_ext_info.model_id << ", "
      << "supportFunctions: ";
  // Each name is followed by a comma, the last one too: a and b give "a,b,], ". A test compares
  // the whole line, so a change in punctuation shows up there.
  for (const std::string& function : params.model_ext_info.supportFunctions)
    out << function << ",";
  out << "], "
      << "skill_option:" << params.skill_option.skill_id << ", "
      << "imageQuestionSource:" << params.imageQuestionSource;
  return out.str();
}

}  // namespace tv::PhotoAnswer
