#include "kevda/av/media_records.h"

namespace kevda {

using base::variant::Variant;

CallConfig CallConfig::FromVariant(const Variant& value) {
  CallConfig config;
  config.trace_id = value.GetString("trace_id");
  config.agent_id = value.GetString("agent_id");
  config.tone_id = value.GetString("tone_id");
  config.tone_source = value.GetInt32("tone_source", 0);
  config.voice_call_id = value.GetString("voice_call_id");
  config.voice_share = value.GetInt32("voice_share", 0);
  config.route_env = value.GetString("route_env");
  config.is_temporary = value.GetInt32("is_temporary", 0);
  config.project_id = value.GetString("project_id");
  config.voice_interrupt = value.GetString("voice_interrupt");
  config.scene_type = value.GetString("scene_type");
  config.cms_id = value.GetString("cms_id");
  config.subtitle_sub_seq = value.GetInteger("subtitle_sub_seq", -1);
  config.support_bgm = value.GetBoolean("support_bgm", false);
  return config;
}

Variant CallConfig::ToVariant() const {
  Variant value(base::variant::kVariantTypeMap);
  value.Set("trace_id", Variant(trace_id));
  value.Set("agent_id", Variant(agent_id));
  value.Set("tone_id", Variant(tone_id));
  value.Set("tone_source", Variant(tone_source));
  value.Set("voice_call_id", Variant(voice_call_id));
  value.Set("voice_share", Variant(voice_share));
  value.Set("route_env", Variant(route_env));
  value.Set("is_temporary", Variant(is_temporary));
  value.Set("project_id", Variant(project_id));
  value.Set("voice_interrupt", Variant(voice_interrupt));
  value.Set("scene_type", Variant(scene_type));
  value.Set("cms_id", Variant(cms_id));
  value.Set("subtitle_sub_seq", Variant(subtitle_sub_seq));
  value.Set("support_bgm", Variant(support_bgm));
  return value;
}

InitConfigCall InitConfigCall::FromVariant(const Variant& value) {
  InitConfigCall config;
  config.ip_port = value.GetString("ip_port");
  config.sa_ip = value.GetString("sa_ip");
  return config;
}

Variant InitConfigCall::ToVariant() const {
  Variant value(base::variant::kVariantTypeMap);
  value.Set("ip_port", Variant(ip_port));
  value.Set("sa_ip", Variant(sa_ip));
  return value;
}

TTSUserConfig TTSUserConfig::FromVariant(const Variant& value) {
  TTSUserConfig config;
  config.source = value.GetString("source", "web");
  config.conversation_id = value.GetString("conversation_id");
  config.agent_id = value.GetString("agent_id");
  config.trace_id = value.GetString("trace_id");
  config.msg_id = value.GetString("msg_id");
  config.filter_think = value.GetBoolean("filter_think", false);
  config.text = value.GetString("text");
  config.speed = value.GetDouble("speed", 1);
  config.index = value.GetUint64("index", 0);
  config.deep_think_on = value.GetBoolean("deep_think_on", false);
  config.net_search_on = value.GetBoolean("net_search_on", false);
  config.realtime_play = value.GetBoolean("realtime_play", false);
  config.index32 = value.GetUint32("index", 0);
  config.scene_type = value.GetString("scene_type");
  return config;
}

Variant TTSUserConfig::ToVariant() const {
  Variant value(base::variant::kVariantTypeMap);
  value.Set("source", Variant(source));
  value.Set("conversation_id", Variant(conversation_id));
  value.Set("agent_id", Variant(agent_id));
  value.Set("trace_id", Variant(trace_id));
  value.Set("msg_id", Variant(msg_id));
  value.Set("filter_think", Variant(filter_think));
  value.Set("text", Variant(text));
  value.Set("speed", Variant(speed));
  // `index32` is the same key read narrower: writing it as well would
  // replace the full value with its low 32 bits.
  value.Set("index", Variant(index));
  value.Set("deep_think_on", Variant(deep_think_on));
  value.Set("net_search_on", Variant(net_search_on));
  value.Set("realtime_play", Variant(realtime_play));
  value.Set("scene_type", Variant(scene_type));
  return value;
}

StartASRParam StartASRParam::FromVariant(const Variant& value) {
  StartASRParam param;
  param.user_id = value.GetString("user_id");
  param.timeout = value.GetUint32("timeout");
  param.user_share_voice = value.GetBoolean("user_share_voice");
  param.dump_dir = value.GetString("dump_dir");
  param.lorvid = value.GetString("lorvid");
  param.intermediate_interval = value.GetUint32("intermediate_interval", 0);
  param.conversation_id = value.GetString("conversation_id");
  return param;
}

Variant StartASRParam::ToVariant() const {
  Variant value(base::variant::kVariantTypeMap);
  value.Set("user_id", Variant(user_id));
  value.Set("timeout", Variant(timeout));
  value.Set("user_share_voice", Variant(user_share_voice));
  value.Set("dump_dir", Variant(dump_dir));
  value.Set("lorvid", Variant(lorvid));
  value.Set("intermediate_interval", Variant(intermediate_interval));
  value.Set("conversation_id", Variant(conversation_id));
  return value;
}

RetryASRParam RetryASRParam::FromVariant(const Variant& value) {
  RetryASRParam param;
  param.user_id = value.GetString("user_id");
  param.timeout = value.GetUint32("timeout");
  param.user_share_voice = value.GetBoolean("user_share_voice");
  param.session_id = value.GetString("session_id");
  param.lorvid = value.GetString("lorvid");
  return param;
}

Variant RetryASRParam::ToVariant() const {
  Variant value(base::variant::kVariantTypeMap);
  value.Set("user_id", Variant(user_id));
  value.Set("lorvid", Variant(lorvid));
  value.Set("timeout", Variant(timeout));
  value.Set("user_share_voice", Variant(user_share_voice));
  value.Set("session_id", Variant(session_id));
  return value;
}

Variant StartASRResult::ToVariant() const {
  Variant value(base::variant::kVariantTypeMap);
  value.Set("session_id", Variant(session_id));
  return value;
}

Variant ASRReplyInfo::ToVariant() const {
  Variant value(base::variant::kVariantTypeMap);
  value.Set("session_id", Variant(session_id));
  value.Set("asr_trace_id", Variant(asr_trace_id));
  value.Set("text", Variant(text));
  value.Set("error_message", Variant(error_message));
  value.Set("cost", Variant(cost));
  value.Set("sdk_error_code", Variant(sdk_error_code));
  value.Set("stage", Variant(stage));
  value.Set("role", Variant(role));
  value.Set("backend_status", Variant(backend_status));
  return value;
}

}  // namespace kevda
