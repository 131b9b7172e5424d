/*
 * Turns the JSON body of an agent-detail reply into an AgentInfo and logs the values on the way.
 * ParseUserAgentDetail fills the common result first and goes on to ReadAgentInfo only on success;
 * that function reads the top-level keys and hands larger nested objects to smaller readers. The
 * Read overloads choose the accepted JSON kind from the C++ type of the field, so changing a
 * field's type also changes which replies fill it. The log lines print the fields, not the JSON,
 * so each must stay below the reads it reports.
 */
#include "kevda/services/agent/agent_info.h"

#include "base/log/log_writer.h"

namespace kevda {

namespace {

using base::json::JsonValue;

// One reader per JSON kind: the field changes only when the value has it.
void Read(const JsonValue& json, const char* key, std::string& field) {
  // A missing key, or a `json` that is not an object, gives a value that fails the kind test, so
  // the field keeps what it had. The other overloads rely on the same behaviour.
  const JsonValue& value = json[key];
  if (value.IsString())
    field = value.AsString();
}

void Read(const JsonValue& json, const char* key, int32_t& field) {
  const JsonValue& value = json[key];
  if (value.IsInteger())
    field = static_cast<int32_t>(value.AsInteger());
}

// Kept apart from the 32-bit reader so that values such as 1700000000000, far above 2147483647,
// arrive whole.
void Read(const JsonValue& json, const char* key, int64_t& field) {
  const JsonValue& value = json[key];
  if (value.IsInteger())
    field = value.AsInteger();
}

// Only a JSON true or false counts: 1 and "true" leave the field alone. The field is bound by
// non-const reference, so a bool can never pick one of the integer overloads by conversion.
void Read(const JsonValue& json, const char* key, bool& field) {
  const JsonValue& value = json[key];
  if (value.IsBoolean())
    field = value.AsBoolean();
}

// Appends to the field instead of replacing it, so the caller passes an empty list. Elements that
// are not strings are dropped and the rest close up: ["pdf", 3, "doc"] gives two entries. With
// `logged` the array is printed as it was received, dropped elements included.
void Read(const JsonValue& json,
          const char* key,
          std::vector<std::string>& field,
          bool logged = false) {
  const JsonValue& value = json[key];
  if (!value.IsArray())
    return;
  if (logged) {
    KLOG(6) << key << ": " << value.ToStyledString();
  }
  for (size_t i = 0; i < value.Size(); ++i) {
    if (value[i].IsString())
      field.push_back(value[i].AsString());
  }
}

// The object under `key`, logged as "<label>: <text>"; null when the value
// is not an object.
const JsonValue* Object(const JsonValue& json,
                        const char* key,
                        const char* label = nullptr) {
  // The result points to the value looked up in `json` and is not a copy, so callers use it at
  // once, while the reply is still alive.
  const JsonValue& value = json[key];
  if (!value.IsObject())
    return nullptr;
  if (label) {
    KLOG(6) << label << ": " << value.ToStyledString();
  }
  return &value;
}

// An element that is not an object still gives a component, with all its strings empty.
UgcComponent ReadComponent(const JsonValue& json) {
  UgcComponent component;
  Read(json, "name", component.name);
  Read(json, "type", component.type);
  Read(json, "logo", component.logo);
  if (const JsonValue* mini = Object(json, "miniProgram")) {
    Read(*mini, "appid", component.mini_program.appid);
    Read(*mini, "path", component.mini_program.path);
    Read(*mini, "userName", component.mini_program.user_name);
  }
  if (const JsonValue* link = Object(json, "webLink"))
    Read(*link, "url", component.web_link.url);
  return component;
}

void ReadInputControl(const JsonValue& json, InputControl& control) {
  // Each row ties a JSON key to its log label and to the member it fills. A new control of the
  // same shape needs a row here as well as a member in InputControl; without the row it would
  // silently keep its defaults.
  const struct {
    const char* key;
    const char* label;
    InputControlConfig* entry;
  } entries[] = {
      {"fileUpload", "inputControl.fileUpload", &control.file_upload},
      {"imageUpload", "inputControl.imageUpload", &control.image_upload},
      {"phone", "inputControl.phone", &control.phone},
      {"videoPhone", "inputControl.videoPhone", &control.video_phone},
      {"vlFileUpload", "inputControl.vlFileUpload", &control.vl_file_upload},
      {"halvenorFileUpload", "inputControl.halvenorFileUpload",
       &control.halvenor_file_upload},
      {"halvenorFileExport", "inputControl.halvenorFileExport",
       &control.halvenor_file_export},
      {"snapAndSolve", "inputControl.snapAndSolve", &control.snap_and_solve},
  };
  for (const auto& e : entries) {
    // The whole entry is replaced by a freshly parsed one. When the key is missing or holds null
    // or a string such as "on", the member is not touched.
    if (const JsonValue* entry = Object(json, e.key, e.label))
      *e.entry = ParseInputControlConfig(*entry);
  }
  // The action has a shape of its own, with two strings and no switches, so it cannot be a row of
  // the table.
  if (const JsonValue* action = Object(json, "action", "inputControl.action")) {
    Read(*action, "displayAction", control.action.display_action);
    Read(*action, "iconUrl", control.action.icon_url);
  }
}

void ReadOvandiExtInfo(const JsonValue& json, OvandiExtInfo& info) {
  // This key and navbarStyle also occur at the top level of the reply. The two places are stored
  // separately and neither overrides the other.
  Read(json, "useCapsuleHead", info.use_capsule_head);
  if (const JsonValue* protocols = Object(json, "customProtocols")) {
    Read(*protocols, "name", info.custom_protocols.name);
    Read(*protocols, "url", info.custom_protocols.url);
  }
  Read(json, "thirdPartyModelUsing", info.third_party_model_using);
  if (const JsonValue* image = Object(json, "backgroundImage")) {
    BackgroundImage& bg = info.background_image;
    Read(*image, "landscapeImageUrl", bg.landscape_image_url);
    Read(*image, "portraitImageUrl", bg.portrait_image_url);
    Read(*image, "brightness", bg.brightness);
    Read(*image, "chatStyle", bg.chat_style);
    Read(*image, "maskBackgroundColor", bg.mask_background_color);
  }
  if (const JsonValue* bubble = Object(json, "chatBubble"))
    Read(*bubble, "userColor", info.chat_bubble.user_color);
  Read(json, "navbarStyle", info.navbar_style);
  Read(json, "lockTts", info.lock_tts);
  Read(json, "voiceOutput", info.voice_output);
  Read(json, "pageType", info.page_type);
}

const char* Flag(bool value) {
  return value ? "1" : "0";
}

// Expects a freshly constructed `a`: a key that is missing leaves the old value standing, and the
// lists are appended to, so reading a second reply into the same object would mix the two.
void ReadAgentInfo(const JsonValue& json, AgentInfo& a) {
  Read(json, "agentId", a.agent_id);
  Read(json, "extAgentId", a.ext_agent_id);
  Read(json, "digitalHumanId", a.digital_human_id);
  Read(json, "conversationId", a.conversation_id);
  Read(json, "latestConversationId", a.latest_conversation_id);
  Read(json, "mainConversationId", a.main_conversation_id);
  Read(json, "creator", a.creator);
  Read(json, "description", a.description);
  Read(json, "latestMsg", a.latest_msg);
  Read(json, "useStatus", a.use_status);
  Read(json, "unreadCount", a.unread_count);
  Read(json, "supportCreateSession", a.support_create_session);
  Read(json, "name", a.name);
  Read(json, "notice", a.notice);
  Read(json, "sourceName", a.source_name);
  Read(json, "source", a.source);
  Read(json, "isUgcAgent", a.is_ugc_agent);
  Read(json, "cover", a.cover);
  Read(json, "icon", a.icon);
  Read(json, "subscribeStatus", a.subscribe_status);
  Read(json, "isDefaultAgent", a.is_default_agent);
  // The conversation ids and the latest message are the user's own: they
  // stay out of the level-6 lines.
  KLOG(6) << "agent_id=" << a.agent_id << " ext_agent_id=" << a.ext_agent_id
          << " digital_human_id=" << a.digital_human_id
          << " creator=" << a.creator << " use_status=" << a.use_status
          << " unread_count=" << a.unread_count
          << " support_create_session=" << Flag(a.support_create_session)
          << " name=" << a.name;
  // Lines of level 7 are dropped when the log level is set to 6. A new field with the user's own
  // content belongs in this statement, not in the level-6 ones around it.
  KLOG(7) << "conversation_id=" << a.conversation_id
          << " latest_conversation_id=" << a.latest_conversation_id
          << " main_conversation_id=" << a.main_conversation_id
          << " description=" << a.description << " latest_msg=" << a.latest_msg
          << " notice=" << a.notice;
  KLOG(6) << "source_name=" << a.source_name << " source=" << a.source
          << " is_ugc_agent=" << Flag(a.is_ugc_agent) << " cover=" << a.cover
          << " icon=" << a.icon << " subscribe_status=" << a.subscribe_status
          << " is_default_agent=" << Flag(a.is_default_agent);
  // The `source` inside this object is an integer, while the top-level `source` is a string; each
  // is read by the overload for its own type.
  if (const JsonValue* tts = Object(json, "ttsConfig", "ttsConfig")) {
    Read(*tts, "toneId", a.tts_config.tone_id);
    Read(*tts, "toneName", a.tts_config.tone_name);
    Read(*tts, "source", a.tts_config.source);
    Read(*tts, "autoPlay", a.tts_config.auto_play);
    Read(*tts, "gender", a.tts_config.gender);
  }
  const JsonValue& components = json["components"];
  if (components.IsArray()) {
    KLOG(6) << "components: " << components.ToStyledString();
    // Unlike the string lists, this one keeps a place for each element: [1, {"name": "a"}] gives
    // two components, the first one empty, so positions match the array that was sent.
    for (size_t i = 0; i < components.Size(); ++i)
      a.components.push_back(ReadComponent(components[i]));
  }
  // The lists are logged inside Read, since the combined log statements below print only single
  // values.
  Read(json, "tags", a.tags, /*logged=*/true);
  Read(json, "prompts", a.prompts, /*logged=*/true);
  Read(json, "isRecommendAgent", a.is_recommend_agent);
  Read(json, "extendConfig", a.extend_config);
  Read(json, "status", a.status);
  Read(json, "agentStatus", a.agent_status);
  Read(json, "topTime", a.top_time);
  Read(json, "createdAt", a.created_at);
  Read(json, "updatedAt", a.updated_at);
  Read(json, "lastUseTime", a.last_use_time);
  Read(json, "subscriptionNum", a.subscription_num);
  Read(json, "isFromRecommend", a.is_from_recommend);
  Read(json, "isOfficial", a.is_official);
  Read(json, "isCherryPick", a.is_cherry_pick);
  Read(json, "chatCnt", a.chat_cnt);
  Read(json, "heatText", a.heat_text);
  Read(json, "minAppVersion", a.min_app_version);
  KLOG(6) << "is_recommend_agent=" << Flag(a.is_recommend_agent)
          << " extend_config=" << a.extend_config << " status=" << a.status
          << " agent_status=" << a.agent_status << " top_time=" << a.top_time
          << " created_at=" << a.created_at << " updated_at=" << a.updated_at
          << " last_use_time=" << a.last_use_time
          << " subscription_num=" << a.subscription_num
          << " is_from_recommend=" << Flag(a.is_from_recommend)
          << " is_official=" << Flag(a.is_official)
          << " is_cherry_pick=" << Flag(a.is_cherry_pick)
          << " chat_cnt=" << a.chat_cnt << " heat_text=" << a.heat_text
          << " min_app_version=" << a.min_app_version;
  Read(json, "tools", a.tools, /*logged=*/true);
  // A single string here, whereas the key of the same name in an input control entry is a list of
  // strings. An array at this level leaves the field empty.
  Read(json, "mediaType", a.media_type);
  Read(json, "privateHintStr", a.private_hint_str);
  Read(json, "suggestionEnable", a.suggestion_enable);
  Read(json, "suggestionRule", a.suggestion_rule);
  Read(json, "agentType", a.agent_type);
  Read(json, "globalAgentType", a.global_agent_type);
  Read(json, "webUrl", a.web_url);
  Read(json, "companyName", a.company_name);
  Read(json, "appid", a.appid);
  Read(json, "author", a.author);
  Read(json, "useCapsuleHead", a.use_capsule_head);
  Read(json, "navbarStyle", a.navbar_style);
  Read(json, "visibleRange", a.visible_range);
  KLOG(6) << "media_type=" << a.media_type
          << " private_hint_str=" << a.private_hint_str
          << " suggestion_enable=" << a.suggestion_enable
          << " suggestion_rule=" << a.suggestion_rule
          << " agent_type=" << a.agent_type
          << " global_agent_type=" << a.global_agent_type
          << " web_url=" << a.web_url << " company_name=" << a.company_name
          << " appid=" << a.appid << " author=" << a.author
          << " use_capsule_head=" << Flag(a.use_capsule_head)
          << " navbar_style=" << a.navbar_style
          << " visible_range=" << a.visible_range;
  // No label is passed, so the object is not logged as a whole; ReadInputControl logs its entries
  // one by one, and a label here would print them twice.
  if (const JsonValue* control = Object(json, "inputControl"))
    ReadInputControl(*control, a.input_control);
  if (const JsonValue* ext = Object(json, "ovandiExtInfo", "ovandiExtInfo"))
    ReadOvandiExtInfo(*ext, a.ovandi_ext_info);
}

}  // namespace

// Starts from a default config on each call, so nothing carries over from one entry to the next
// and the media type list never accumulates. ReadInputControl uses it for each row of its table.
InputControlConfig ParseInputControlConfig(const JsonValue& entry) {
  InputControlConfig config;
  Read(entry, "enable", config.enable);
  Read(entry, "autoOpen", config.auto_open);
  Read(entry, "outerDisplay", config.outer_display);
  Read(entry, "supportMvO", config.support_mvo);
  Read(entry, "maxUploadImage", config.max_upload_image);
  Read(entry, "mediaType", config.media_type);
  return config;
}

UserAgentDetailResponse ParseUserAgentDetail(const cgi::HttpResponse& reply) {
  UserAgentDetailResponse response;
  FillResultFromHttpResponse(reply, response);
  // `success` has just been set from the reply. On failure the body is not looked at, even if it
  // holds a complete agent, and agent_info stays at its defaults.
  if (!response.success)
    return response;
  ReadAgentInfo(reply.data, response.agent_info);
  return response;
}

}  // namespace kevda
