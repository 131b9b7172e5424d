#include "kevda/services/conversation/chat_request_data.h"

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "kevda/services/chat/protocols/log_excerpt.h"

namespace kevda {

namespace {

base::json::JsonValue StringArray(const std::vector<std::string>& items) {
  base::json::JsonValue array(base::json::kJsonArray);
  for (const auto& item : items)
    array.AddaJsonObject(item);
  return array;
}

}  // namespace

std::string MakeRequestData(const std::string& conversation_id,
                            const ConversationChatOptions& options) {
  (void)conversation_id;
  base::json::JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("agentId", kDefaultAgentId);
  body.SetJsonObject("chatModelExtInfo", options.chat_model_ext_info);
  body.SetJsonObject("chatModelId", options.chat_model_id);
  body.SetJsonObject("disableAccessLocation", false);
  body.SetJsonObject("prompt", options.prompt);
  body.SetJsonObject("displayPrompt", options.prompt);
  body.SetJsonObject("hideConv", options.hide_conv);
  body.SetJsonObject("displayPromptType", options.display_prompt_type);
  body.SetJsonObject("chatScene", options.chat_scene);
  body.SetJsonObject("imageQuestionSource", options.image_question_source);
  if (options.image_question_scene != 0)
    body.SetJsonObject("imageQuestionScene", options.image_question_scene);
  if (!options.skill_id.empty())
    body.SetJsonObject("skillId", options.skill_id);
  body.SetJsonObject("imageSugId", "");
  body.SetJsonObject("inputGuideDeepRead", false);
  body.SetJsonObject("isSkipHistory", false);
  body.SetJsonObject("isTemporary", false);
  if (!options.multimedia.empty()) {
    base::json::JsonValue multimedia(base::json::kJsonArray);
    for (const Media& media : options.multimedia) {
      base::json::JsonValue item(base::json::kJsonObject);
      item.SetJsonObject("width", static_cast<long long>(media.width));
      item.SetJsonObject("height", static_cast<long long>(media.height));
      item.SetJsonObject("type", media.type);
      item.SetJsonObject("url", media.url);
      multimedia.AddaJsonObject(std::move(item));
    }
    body.SetJsonObject("multimedia", std::move(multimedia));
  }
  if (!options.options.empty()) {
    base::json::JsonValue parsed;
    // The server would refuse the whole question for a member it cannot
    // read, so text that is not JSON is dropped rather than sent.
    if (parsed.ParseFromJson(options.options, options.options.size(), 2,
                             true) == 0) {
      body.SetJsonObject("options", std::move(parsed));
    } else {
      KLOG(1) << "MakeRequestData options is not json, left out: "
              << LogExcerpt(options.options);
    }
  }
  body.SetJsonObject("plugin", "Adaptive");
  body.SetJsonObject("questionId", "");
  body.SetJsonObject("goodsTraceId", "");
  body.SetJsonObject("searchDeepMode", false);
  body.SetJsonObject("stopLastChat", options.stop_last_chat);
  body.SetJsonObject("supportFunctions",
                     StringArray(options.support_functions));
  if (options.delete_last_message) {
    base::json::JsonValue delete_index(base::json::kJsonArray);
    delete_index.AddaJsonObject(-1);
    body.SetJsonObject("deleteIndex", std::move(delete_index));
  }
  return body.ToStyledString();
}

std::string MakeContinueRequestData(
    const std::string& conversation_id,
    const ConversationContinueOptions& options) {
  base::json::JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("agentId", options.agent_id);
  body.SetJsonObject("conversationId", conversation_id);
  body.SetJsonObject("msgId", options.msg_id);
  if (!options.version.empty())
    body.SetJsonObject("version", options.version);
  if (!options.chat_model_id.empty())
    body.SetJsonObject("chatModelId", options.chat_model_id);
  if (!options.support_functions.empty()) {
    body.SetJsonObject("supportFunctions",
                       StringArray(options.support_functions));
  }
  std::string text = body.ToStyledString();
  KLOG(6) << "MakeContinueRequestData conversation_id:" << conversation_id
          << " request_data:" << text;
  return text;
}

}  // namespace kevda
