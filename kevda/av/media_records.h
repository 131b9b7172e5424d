// The plain records that travel through the media controllers: the start
// parameters of a call and of its page, one transport state of the voice
// service, one read-aloud request, and the parameters and results of speech
// recognition. The application layer builds the request records from page
// arguments with FromVariant; ToVariant gives a map of the same keys (for log
// lines and for handing a record back to a page).
//
// Records are plain values: they belong to no looper and may be copied to
// any thread. The controllers that take them run on kevda's main looper.
//
// Conversions never fail. FromVariant starts from the default record and
// reads every key with the typed getter of base::variant::Variant, so a
// missing key, a value of another kind or an argument that is not a map
// gives the getter's default (which for some keys differs from the default
// constructor's, see the fields). Extra keys are ignored. ToVariant writes
// one key per field, in declaration order unless said otherwise, each with
// the field's own type, and reading it back with FromVariant gives the same
// record.
#pragma once

#include <cstdint>
#include <string>

#include "base/variant/variant.h"

namespace kevda {

// The start parameters of a voice or video call, given to
// CallController::Connect.
struct CallConfig {
  std::string trace_id;
  std::string agent_id;
  std::string tone_id;
  int32_t tone_source = 0;
  std::string voice_call_id;
  int32_t voice_share = 0;
  int32_t is_temporary = 0;
  // "1": the user may interrupt the assistant while it speaks.
  std::string voice_interrupt;
  bool support_bgm = false;
  std::string route_env;
  std::string project_id;
  std::string scene_type;
  std::string cms_id;
  // -1: no subtitle has been shown yet.
  int64_t subtitle_sub_seq = -1;

  // Keys: the field names. A missing "subtitle_sub_seq" reads -1.
  static CallConfig FromVariant(const base::variant::Variant& value);
  // Key order: "trace_id", "agent_id", "tone_id", "tone_source",
  // "voice_call_id", "voice_share", "route_env", "is_temporary",
  // "project_id", "voice_interrupt", "scene_type", "cms_id",
  // "subtitle_sub_seq", "support_bgm".
  base::variant::Variant ToVariant() const;
};

// The context of a call page, given to CallController::InitContext.
struct InitConfigCall {
  // The voice service's address to use instead of the configured one.
  std::string ip_port;
  std::string sa_ip;

  // Keys "ip_port" and "sa_ip".
  static InitConfigCall FromVariant(const base::variant::Variant& value);
  base::variant::Variant ToVariant() const;
};

// The state of one transport of the voice service, as the call controller
// reports it to its delegate. The application layer reads the fields; there
// is no Variant form.
struct CallVosketTransState {
  // The transport kind, derived from `id`: 0 "ai-ctrl-stream",
  // 1 "ai-audio-stream", 2 "ai-video-stream", -1 any other.
  int32_t type = -1;
  // The transport id as the audio/video engine names it.
  std::string id;
  bool connected = false;
  int32_t err_code = 0;
};

// One read-aloud request, given to TTSController's play operations.
struct TTSUserConfig {
  // A default record says "app"; a record read from a map without a
  // "source" key says "web".
  std::string source = "app";
  std::string conversation_id;
  std::string agent_id;
  std::string trace_id;
  std::string msg_id;
  bool filter_think = false;
  std::string text;
  double speed = 1.0;
  // Which answer of the message `msg_id` to read.
  uint64_t index = 0;
  bool deep_think_on = false;
  bool net_search_on = false;
  bool realtime_play = false;
  // The 32-bit reading of the same "index" key: the synthesis request and
  // the name of the answer's cache file carry it. FromVariant sets it to the
  // low 32 bits of "index"; it has no key of its own.
  uint32_t index32 = 0;
  std::string scene_type;

  // Keys: the field names; "index" fills both `index` and `index32`. A
  // missing "source" reads "web", a missing "speed" 1.
  static TTSUserConfig FromVariant(const base::variant::Variant& value);
  // Writes "index" once, with the 64-bit `index`, so that reading the map
  // back keeps every bit of it and derives `index32` again.
  base::variant::Variant ToVariant() const;
};

// The start parameters of a speech-recognition session.
struct StartASRParam {
  std::string user_id;
  std::string lorvid;
  uint32_t timeout = 0;
  uint32_t intermediate_interval = 0;
  bool user_share_voice = false;
  std::string dump_dir;
  std::string conversation_id;

  // Keys: the field names.
  static StartASRParam FromVariant(const base::variant::Variant& value);
  // Key order: "user_id", "timeout", "user_share_voice", "dump_dir",
  // "lorvid", "intermediate_interval", "conversation_id".
  base::variant::Variant ToVariant() const;
};

// The parameters of a retried recognition session.
struct RetryASRParam {
  std::string user_id;
  std::string lorvid;
  uint32_t timeout = 0;
  bool user_share_voice = false;
  // The session to retry.
  std::string session_id;

  // Keys: the field names.
  static RetryASRParam FromVariant(const base::variant::Variant& value);
  base::variant::Variant ToVariant() const;
};

// The result of ASRController::StartASR.
struct StartASRResult {
  // Names the new session in every later call and event.
  std::string session_id;

  // Key "session_id".
  base::variant::Variant ToVariant() const;
};

// One recognition result, handed to ASREventHandler::OnASRReply.
struct ASRReplyInfo {
  std::string role;
  int32_t stage = 0;
  std::string session_id;
  std::string asr_trace_id;
  std::string text;
  std::string error_message;
  uint64_t cost = 0;
  int32_t sdk_error_code = 0;
  int32_t backend_status = 0;

  // Key order: "session_id", "asr_trace_id", "text", "error_message",
  // "cost", "sdk_error_code", "stage", "role", "backend_status".
  base::variant::Variant ToVariant() const;
};

}  // namespace kevda
