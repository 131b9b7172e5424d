/*
 * Decodes the protobuf body of the voice-list reply and copies it into the shared records of
 * `info`. DoParse reads the message once and hands each part to the helper for its type; the
 * records own their values, so they outlive the decoded message, which is local to DoParse. The
 * business error is read last and decides the return value, so the lists are filled even when the
 * server reports one. An empty or unreadable body returns before `info` is touched. The lists are
 * appended to and never cleared, so a second parse into the same packet would add to the first.
 */
#include "kevda/services/media/get_user_tts_tones_rsp_packet.h"

#include <memory>

#include "base/log/log_writer.h"
#include "kevda/protocol/user_assets/get_user_tts_tones.pb.h"
#include "kevda/signal/pb_packet.h"
#include "kevda/util/number_string.h"
#include "util/crypto/crypto.h"

namespace kevda {
namespace {

namespace pb = vrpc::tavelin_conn::user_assets;

// The voice-asset messages as the records the callers read, field for field.

std::shared_ptr<TTSConfig> TTSConfigFrom(const pb::TTSConfig& message) {
  auto record = std::make_shared<TTSConfig>();
  record->autoplay = message.autoplay();
  record->tone_id = message.tone_id();
  record->source = message.source();
  record->tone_name = message.tone_name();
  return record;
}

std::shared_ptr<TTSTone> TTSToneFrom(const pb::TTSTone& message) {
  auto record = std::make_shared<TTSTone>();
  record->order = message.order();
  record->tone_id = message.tone_id();
  record->tone_name = message.tone_name();
  record->tag = message.tag();
  record->on_call_ui_type = message.on_call_ui_type();
  record->source = message.source();
  record->speed = message.speed();
  record->gender = message.gender();
  record->call_type = message.call_type();
  record->sample = message.sample();
  return record;
}

// Serves the user's own voices; it carries the four fields of TTSConfig and adds the id, input
// text, status, sample and call type.
std::shared_ptr<UserTTSConfig> UserTTSConfigFrom(
    const pb::UserTTSConfig& message) {
  auto record = std::make_shared<UserTTSConfig>();
  record->id = message.id();
  record->autoplay = message.autoplay();
  record->tone_id = message.tone_id();
  record->source = message.source();
  record->tone_name = message.tone_name();
  record->input_text = message.input_text();
  record->status = message.status();
  record->sample = message.sample();
  record->call_type = message.call_type();
  return record;
}

// Close to TTSToneFrom but not interchangeable: this message has `call_tag` and `update_on_select`
// where the other has `gender` and `call_type`.
std::shared_ptr<OnCallTone> OnCallToneFrom(const pb::OnCallTone& message) {
  auto record = std::make_shared<OnCallTone>();
  record->order = message.order();
  record->tone_id = message.tone_id();
  record->tone_name = message.tone_name();
  record->tag = message.tag();
  record->on_call_ui_type = message.on_call_ui_type();
  record->source = message.source();
  record->speed = message.speed();
  record->call_tag = message.call_tag();
  record->sample = message.sample();
  record->update_on_select = message.update_on_select();
  return record;
}

std::shared_ptr<ReplaceRule> ReplaceRuleFrom(const pb::ReplaceRule& message) {
  auto record = std::make_shared<ReplaceRule>();
  record->text = message.text();
  record->color = message.color();
  record->dark_color = message.dark_color();
  return record;
}

std::shared_ptr<GrayGuideWords> GrayGuideWordsFrom(
    const pb::GrayGuideWords& message) {
  auto record = std::make_shared<GrayGuideWords>();
  record->index_page_words = message.index_page_words();
  record->on_call_words = message.on_call_words();
  // Rules and tone ids keep the order of the message, and no entry is null.
  for (const pb::ReplaceRule& rule : message.replace_rules())
    record->replace_rules.push_back(ReplaceRuleFrom(rule));
  record->red_dot = message.red_dot();
  for (const std::string& tone_id : message.tone_ids())
    record->tone_ids.push_back(tone_id);
  return record;
}

}  // namespace

int32_t GetUserTTSTonesRspPacket::DoParse(const std::string& body) {
  // Needs its own check: protobuf accepts zero bytes as a valid message with every field unset, so
  // an empty body would otherwise pass as a reply without voices. `result` and `message` still
  // hold what was set before the body was parsed.
  if (body.empty()) {
    KLOG(3) << "empty body string, code:" << result << ", msg:" << message;
    return signal::kPbRspNotParsed;
  }
  pb::GetUserTTSTonesRsp rsp;
  if (!rsp.ParseFromString(body)) {
    // The body is binary, so it is logged as hex.
    KLOG(2) << "Parse buffer failed:" << util::crypto::EncodeHex(body);
    return signal::kPbRspNotParsed;
  }
  PrintContent(rsp);
  // An absent field reads as its empty message: no guide words is an empty
  // record, not none.
  info.gray_guide_words = GrayGuideWordsFrom(rsp.gray_guide_words());
  for (const pb::OnCallTone& tone : rsp.on_call_tones())
    info.on_call_tones.push_back(OnCallToneFrom(tone));
  for (const pb::TTSTone& tone : rsp.tts_tones())
    info.tts_tones.push_back(TTSToneFrom(tone));
  for (const pb::UserTTSConfig& tone : rsp.user_tts_tones())
    info.user_tts_tones.push_back(UserTTSConfigFrom(tone));
  for (const pb::TTSConfig& tone : rsp.agent_tts_tones())
    info.agent_tts_tones.push_back(TTSConfigFrom(tone));
  // Without an error in the reply the code is an empty text and gives 0. The message is replaced
  // in any case, so one set earlier does not survive a body that was read.
  biz_code = StringToInt32(rsp.error().code());
  message = rsp.error().message();
  return signal::ToPbRspCode(biz_code);
}

}  // namespace kevda
