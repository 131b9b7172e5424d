// The description of one agent as the agent-detail API sends it, the
// outcome of one agent-detail request, and the reader that turns one reply
// into that outcome. Every key is read only when its value has the expected
// JSON type; anything else leaves the field's default.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "kevda/cgi/http_request.h"
#include "kevda/cgi/response_common_info.h"

namespace kevda {

// Filled from `ttsConfig`; all defaults remain when that key does not hold an object.
struct AgentTTSConfig {
  std::string tone_id;
  std::string tone_name;
  int32_t source = 0;
  bool auto_play = false;
  std::string gender;
};

// Its `appid` is the component's own and is separate from AgentInfo::appid, which comes from the
// top level of the reply.
struct MiniProgram {
  std::string appid;
  std::string path;
  std::string user_name;
};

struct WebLink {
  std::string url;
};

// Both targets are always present as members, whatever `type` says. Empty strings mean that the
// reply had no such object or no usable value in it, so test the strings before following a
// target.
struct UgcComponent {
  std::string name;
  std::string type;
  std::string logo;
  MiniProgram mini_program;
  WebLink web_link;
};

// The defaults have everything off, so an entry missing from the reply looks the same as one sent
// with each switch false.
struct InputControlConfig {
  bool enable = false;
  bool auto_open = false;
  bool outer_display = false;
  bool support_mvo = false;
  // 0 stands both for a sent 0 and for a missing or wrongly typed value.
  int32_t max_upload_image = 0;
  std::vector<std::string> media_type;
};

struct PlusAction {
  std::string display_action;
  std::string icon_url;
};

// The upload, phone and solve entries share one shape and are filled through the table in
// ReadInputControl; a member added here stays at its defaults until that table names it.
struct InputControl {
  InputControlConfig file_upload;
  InputControlConfig image_upload;
  InputControlConfig phone;
  InputControlConfig video_phone;
  InputControlConfig vl_file_upload;
  InputControlConfig halvenor_file_upload;
  InputControlConfig halvenor_file_export;
  InputControlConfig snap_and_solve;
  PlusAction action;
};

struct CustomProtocol {
  std::string name;
  std::string url;
};

struct BackgroundImage {
  std::string landscape_image_url;
  std::string portrait_image_url;
  int32_t brightness = 0;
  int32_t chat_style = 0;
  std::string mask_background_color;
};

struct ChatBubble {
  std::string user_color;
};

// Filled from `ovandiExtInfo`. Its capsule-head and navbar fields are independent of those in
// AgentInfo: a reply that sets them only here leaves the outer ones at false and 0.
struct OvandiExtInfo {
  bool use_capsule_head = false;
  CustomProtocol custom_protocols;
  bool third_party_model_using = false;
  BackgroundImage background_image;
  ChatBubble chat_bubble;
  int32_t navbar_style = 0;
  bool lock_tts = false;
  bool voice_output = false;
  int32_t page_type = 0;
};

// A plain value that owns its strings and lists, so it can outlive the reply it was read from. The
// number and flag defaults matter: they are what a reader sees for a key that was missing or of
// the wrong type.
struct AgentInfo {
  std::string agent_id;
  std::string ext_agent_id;
  std::string digital_human_id;
  std::string conversation_id;
  std::string latest_conversation_id;
  std::string main_conversation_id;
  std::string creator;
  std::string description;
  std::string latest_msg;
  int32_t use_status = 0;
  int32_t unread_count = 0;
  bool support_create_session = false;
  std::string name;
  std::string notice;
  std::string source_name;
  std::string source;
  bool is_ugc_agent = false;
  std::string cover;
  std::string icon;
  int32_t subscribe_status = 0;
  bool is_default_agent = false;
  AgentTTSConfig tts_config;
  bool is_recommend_agent = false;
  std::string extend_config;
  std::vector<UgcComponent> components;
  std::vector<std::string> tags;
  std::vector<std::string> prompts;
  int32_t status = 0;
  int32_t agent_status = 0;
  // 64 bits wide because values such as 1700000000000 do not fit in an int32_t.
  int64_t top_time = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  int64_t last_use_time = 0;
  int64_t subscription_num = 0;
  bool is_from_recommend = false;
  bool is_official = false;
  bool is_cherry_pick = false;
  int32_t chat_cnt = 0;
  std::string heat_text;
  std::string min_app_version;
  std::vector<std::string> tools;
  std::string media_type;
  std::string private_hint_str;
  int32_t suggestion_enable = 0;
  int32_t suggestion_rule = 0;
  std::string agent_type;
  std::string global_agent_type;
  std::string web_url;
  InputControl input_control;
  std::string company_name;
  std::string appid;
  std::string author;
  OvandiExtInfo ovandi_ext_info;
  bool use_capsule_head = false;
  int32_t navbar_style = 0;
  std::string visible_range;
};

// success, status_code, biz_code and msg of the request, then the agent
// (filled only on success).
struct UserAgentDetailResponse : ResponseCommonInfo {
  // Check `success` first: after a failure this is a default agent, which looks the same as the
  // one read from an empty object.
  AgentInfo agent_info;
};

UserAgentDetailResponse ParseUserAgentDetail(const cgi::HttpResponse& reply);
// Takes the object of a single control, not the whole `inputControl`, and cannot report an error:
// unusable keys just leave defaults.
InputControlConfig ParseInputControlConfig(const base::json::JsonValue& entry);

}  // namespace kevda
