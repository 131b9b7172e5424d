// The media records' Variant forms: what FromVariant makes of page
// arguments (missing keys, values of other kinds, arguments that are no
// map) and that ToVariant writes every field back under its key, in order,
// so that reading the map again gives the same record.
#include "kevda/av/media_records.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/variant/variant.h"

namespace kevda::test::media_records {
namespace {

using base::variant::Variant;
using base::variant::VariantMap;

// The key under which the views below show `index32`, which has no key of
// its own in the record's map.
constexpr char kIndex32Field[] = "(index32 field)";

Variant TtsView(const TTSUserConfig& config) {
  Variant view = config.ToVariant();
  view.Set(kIndex32Field, Variant(config.index32));
  return view;
}

TTSUserConfig TtsRoundTrip(const TTSUserConfig& config) {
  return TTSUserConfig::FromVariant(config.ToVariant());
}

struct RecordCase {
  const char* name;
  Variant actual;
  Variant expected;
};

const Variant kCallConfigFull(VariantMap{
    {"trace_id", Variant("trace-1")},
    {"agent_id", Variant("agent-1")},
    {"tone_id", Variant("tone-1")},
    {"tone_source", Variant(int32_t{3})},
    {"voice_call_id", Variant("call-1")},
    {"voice_share", Variant(int32_t{1})},
    {"route_env", Variant("env-1")},
    {"is_temporary", Variant(int32_t{1})},
    {"project_id", Variant("project-1")},
    {"voice_interrupt", Variant("1")},
    {"scene_type", Variant("translate")},
    {"cms_id", Variant("cms-1")},
    {"subtitle_sub_seq", Variant(int64_t{1} << 40)},
    {"support_bgm", Variant(true)},
});

const Variant kCallConfigDefaults(VariantMap{
    {"trace_id", Variant("")},
    {"agent_id", Variant("")},
    {"tone_id", Variant("")},
    {"tone_source", Variant(0)},
    {"voice_call_id", Variant("")},
    {"voice_share", Variant(0)},
    {"route_env", Variant("")},
    {"is_temporary", Variant(0)},
    {"project_id", Variant("")},
    {"voice_interrupt", Variant("")},
    {"scene_type", Variant("")},
    {"cms_id", Variant("")},
    {"subtitle_sub_seq", Variant(int64_t{-1})},
    {"support_bgm", Variant(false)},
});

Variant TtsMap(const char* source,
               double speed,
               uint64_t index,
               uint32_t index32) {
  return Variant(VariantMap{
      {"source", Variant(source)},
      {"conversation_id", Variant("")},
      {"agent_id", Variant("")},
      {"trace_id", Variant("")},
      {"msg_id", Variant("")},
      {"filter_think", Variant(false)},
      {"text", Variant("")},
      {"speed", Variant(speed)},
      {"index", Variant(index)},
      {"deep_think_on", Variant(false)},
      {"net_search_on", Variant(false)},
      {"realtime_play", Variant(false)},
      {"scene_type", Variant("")},
      {kIndex32Field, Variant(index32)},
  });
}

const Variant kTtsFull(VariantMap{
    {"source", Variant("app")},
    {"conversation_id", Variant("conv-1")},
    {"agent_id", Variant("agent-1")},
    {"trace_id", Variant("trace-1")},
    {"msg_id", Variant("msg-1")},
    {"filter_think", Variant(true)},
    {"text", Variant("read me")},
    {"speed", Variant(1.5)},
    {"index", Variant(uint64_t{2})},
    {"deep_think_on", Variant(true)},
    {"net_search_on", Variant(true)},
    {"realtime_play", Variant(true)},
    {"scene_type", Variant("aiSearch")},
});

const Variant kStartAsrFull(VariantMap{
    {"user_id", Variant("user-1")},
    {"timeout", Variant(uint32_t{60000})},
    {"user_share_voice", Variant(true)},
    {"dump_dir", Variant("/tmp/dump")},
    {"lorvid", Variant("device-1")},
    {"intermediate_interval", Variant(uint32_t{200})},
    {"conversation_id", Variant("conv-1")},
});

const Variant kRetryAsrFull(VariantMap{
    {"user_id", Variant("user-1")},
    {"lorvid", Variant("device-1")},
    {"timeout", Variant(uint32_t{30000})},
    {"user_share_voice", Variant(true)},
    {"session_id", Variant("asr-7")},
});

std::vector<RecordCase> RecordCases() {
  TTSUserConfig wide_index;
  wide_index.index = (uint64_t{1} << 32) + 7;
  wide_index.index32 = 7;

  StartASRResult start_result;
  start_result.session_id = "asr-1";

  ASRReplyInfo reply;
  reply.role = "user";
  reply.stage = 2;
  reply.session_id = "asr-1";
  reply.asr_trace_id = "trace-9";
  reply.text = "hello";
  reply.error_message = "none";
  reply.cost = uint64_t{1} << 40;
  reply.sdk_error_code = -5;
  reply.backend_status = 3;

  return {
      {"call config: every key is read and written back, support_bgm too",
       CallConfig::FromVariant(kCallConfigFull).ToVariant(), kCallConfigFull},
      {"call config: an empty map reads the defaults, subtitle_sub_seq -1",
       CallConfig::FromVariant(Variant(base::variant::kVariantTypeMap))
           .ToVariant(),
       kCallConfigDefaults},
      {"call config: values of other kinds read the defaults",
       CallConfig::FromVariant(Variant(VariantMap{
                                   {"trace_id", Variant(5)},
                                   {"tone_source", Variant("3")},
                                   {"voice_share", Variant(1.0)},
                                   {"subtitle_sub_seq", Variant("7")},
                                   {"support_bgm", Variant(1)},
                               }))
           .ToVariant(),
       kCallConfigDefaults},
      {"call config: an argument that is no map reads the defaults",
       CallConfig::FromVariant(Variant("trace_id")).ToVariant(),
       kCallConfigDefaults},
      {"init config: sa_ip is written back",
       InitConfigCall::FromVariant(
           Variant(VariantMap{{"ip_port", Variant("127.0.0.1:8443")},
                              {"sa_ip", Variant("10.0.0.2")}}))
           .ToVariant(),
       Variant(VariantMap{{"ip_port", Variant("127.0.0.1:8443")},
                          {"sa_ip", Variant("10.0.0.2")}})},
      {"tts: an empty map reads source web and speed 1",
       TtsView(TTSUserConfig::FromVariant(Variant())),
       TtsMap("web", 1.0, 0, 0)},
      {"tts: a default record says source app", TtsView(TTSUserConfig()),
       TtsMap("app", 1.0, 0, 0)},
      {"tts: every key is read and written back",
       TTSUserConfig::FromVariant(kTtsFull).ToVariant(), kTtsFull},
      {"tts: index above 32 bits survives, index32 keeps the low bits",
       TtsView(TtsRoundTrip(wide_index)),
       TtsMap("app", 1.0, (uint64_t{1} << 32) + 7, 7)},
      {"tts: numbers of any width read, text and other kinds do not",
       TtsView(TTSUserConfig::FromVariant(Variant(VariantMap{
           {"source", Variant(7)},
           {"speed", Variant(int32_t{2})},
           {"index", Variant(int32_t{9})},
           {"filter_think", Variant("true")},
       }))),
       TtsMap("web", 2.0, 9, 9)},
      {"tts: an index that is no integer reads 0",
       TtsView(TTSUserConfig::FromVariant(Variant(VariantMap{
           {"speed", Variant("1.5")},
           {"index", Variant(3.0)},
       }))),
       TtsMap("web", 1.0, 0, 0)},
      {"start asr: every key is read and written back, conversation_id too",
       StartASRParam::FromVariant(kStartAsrFull).ToVariant(), kStartAsrFull},
      {"start asr: missing keys and other kinds read the defaults",
       StartASRParam::FromVariant(
           Variant(VariantMap{{"timeout", Variant("100")},
                              {"user_share_voice", Variant(1)}}))
           .ToVariant(),
       Variant(VariantMap{
           {"user_id", Variant("")},
           {"timeout", Variant(0u)},
           {"user_share_voice", Variant(false)},
           {"dump_dir", Variant("")},
           {"lorvid", Variant("")},
           {"intermediate_interval", Variant(0u)},
           {"conversation_id", Variant("")},
       })},
      {"retry asr: every key is read and written back",
       RetryASRParam::FromVariant(kRetryAsrFull).ToVariant(), kRetryAsrFull},
      {"retry asr: an empty map reads the defaults",
       RetryASRParam::FromVariant(Variant()).ToVariant(),
       Variant(VariantMap{
           {"user_id", Variant("")},
           {"lorvid", Variant("")},
           {"timeout", Variant(0u)},
           {"user_share_voice", Variant(false)},
           {"session_id", Variant("")},
       })},
      {"start asr result: the session id", start_result.ToVariant(),
       Variant(VariantMap{{"session_id", Variant("asr-1")}})},
      {"asr reply: every field in its place", reply.ToVariant(),
       Variant(VariantMap{
           {"session_id", Variant("asr-1")},
           {"asr_trace_id", Variant("trace-9")},
           {"text", Variant("hello")},
           {"error_message", Variant("none")},
           {"cost", Variant(uint64_t{1} << 40)},
           {"sdk_error_code", Variant(-5)},
           {"stage", Variant(2)},
           {"role", Variant("user")},
           {"backend_status", Variant(3)},
       })},
  };
}

// The text form shows the key order and the kind of each value (a double
// keeps its decimal point, a boolean is not a number).
TEST(MediaRecordsTest, VariantFormsReadDefaultsAndRoundTrip) {
  for (const RecordCase& c : RecordCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual.ToString(), c.expected.ToString());
  }
}

}  // namespace
}  // namespace kevda::test::media_records
