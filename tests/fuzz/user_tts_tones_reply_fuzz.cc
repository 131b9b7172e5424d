// The reply of the long connection's voice-list request
// ("get_user_tts_tones" of module "user_assets"), as the tones controller
// reads it into a GetUserTTSTonesRspPacket.
//
// Input: one byte that is the reply head's status (0 for most inputs: any
// odd byte is taken as 0), then the body.
//
// Contract: a failed status never reads the body; an empty or unparsable
// body gives 2 and no lists; a body that parses gives the mapped code of
// its error's code text, that text as a number (0 when it is none), the
// error's message, and one record per element of each list in the body's
// order, with guide words always there.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/log/log.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "google/protobuf/stubs/logging.h"
#include "kevda/protocol/user_assets/get_user_tts_tones.pb.h"
#include "kevda/services/media/get_user_tts_tones_rsp_packet.h"
#include "kevda/util/number_string.h"

namespace {

bool HasNoLists(const kevda::TonesInfo& info) {
  return !info.gray_guide_words && info.tts_tones.empty() &&
         info.user_tts_tones.empty() && info.on_call_tones.empty() &&
         info.agent_tts_tones.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    base::log::SetLogLevel(-1);
    google::protobuf::SetLogHandler(nullptr);
    return true;
  }();
  (void)quiet;
  fuzz::Input input(data, size);
  const uint8_t status_byte = input.Byte();
  const int32_t status = (status_byte & 1) ? 0 : status_byte / 2;
  const std::string body(input.Rest());

  auto reply = std::make_shared<kevda::signal::PbRspPacket>(
      "get_user_tts_tones", body, "id-1", status);
  kevda::GetUserTTSTonesRspPacket packet;
  packet.set_report(false);
  packet.Parse(reply);
  const kevda::TonesInfo& info = packet.info;

  if (status != 0) {
    FUZZ_CHECK(packet.result == kevda::signal::kPbRspFailed,
               "a failed status is a failure");
    FUZZ_CHECK(packet.biz_code == 0 && HasNoLists(info),
               "a failed reply's body is not read");
    return 0;
  }
  vrpc::tavelin_conn::user_assets::GetUserTTSTonesRsp rsp;
  if (body.empty() || !rsp.ParseFromString(body)) {
    FUZZ_CHECK(packet.result == kevda::signal::kPbRspNotParsed,
               "an empty or broken body is not parsed");
    FUZZ_CHECK(packet.biz_code == 0 && HasNoLists(info),
               "a body not parsed gives no lists");
    return 0;
  }
  FUZZ_CHECK(packet.biz_code == kevda::StringToInt32(rsp.error().code()),
             "the business code is the error's code text");
  FUZZ_CHECK(packet.message == rsp.error().message(),
             "the message is the error's");
  FUZZ_CHECK(packet.result == kevda::signal::ToPbRspCode(packet.biz_code),
             "the result is the mapped code");
  FUZZ_CHECK(info.tts_tones.size() == static_cast<size_t>(rsp.tts_tones_size()),
             "one voice per catalogue entry");
  for (int i = 0; i < rsp.tts_tones_size(); ++i) {
    FUZZ_CHECK(info.tts_tones[i]->tone_id == rsp.tts_tones(i).tone_id() &&
                   info.tts_tones[i]->order == rsp.tts_tones(i).order(),
               "catalogue voices in order");
  }
  FUZZ_CHECK(info.user_tts_tones.size() ==
                 static_cast<size_t>(rsp.user_tts_tones_size()),
             "one record per user voice");
  for (int i = 0; i < rsp.user_tts_tones_size(); ++i) {
    FUZZ_CHECK(info.user_tts_tones[i]->id == rsp.user_tts_tones(i).id(),
               "user voices in order");
  }
  FUZZ_CHECK(info.on_call_tones.size() ==
                 static_cast<size_t>(rsp.on_call_tones_size()),
             "one record per call voice");
  for (int i = 0; i < rsp.on_call_tones_size(); ++i) {
    FUZZ_CHECK(info.on_call_tones[i]->tone_id == rsp.on_call_tones(i).tone_id(),
               "call voices in order");
  }
  FUZZ_CHECK(info.agent_tts_tones.size() ==
                 static_cast<size_t>(rsp.agent_tts_tones_size()),
             "one record per agent voice");
  FUZZ_CHECK(info.gray_guide_words != nullptr, "guide words are always there");
  const auto& words = rsp.gray_guide_words();
  FUZZ_CHECK(info.gray_guide_words->replace_rules.size() ==
                     static_cast<size_t>(words.replace_rules_size()) &&
                 info.gray_guide_words->tone_ids.size() ==
                     static_cast<size_t>(words.tone_ids_size()),
             "every rule and guided voice");
  for (int i = 0; i < words.replace_rules_size(); ++i) {
    FUZZ_CHECK(info.gray_guide_words->replace_rules[i]->text ==
                   words.replace_rules(i).text(),
               "rules in order");
  }
  return 0;
}
