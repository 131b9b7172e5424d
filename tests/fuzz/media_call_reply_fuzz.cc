// The reply bodies of the media and call API requests through their body
// parsers and the typed readers behind them. The first byte picks the
// request, its low bit whether the reply had HTTP status 200; the rest is the
// body.
//
// Contract: a body that is not a JSON object is always "parse json error"
// with code -1; a failed reply never yields data; a tones body's own code
// decides whether it passes; an authorisation is `ok`
// only with an app id, a tiny id and a signature, and otherwise carries
// none; every list holds exactly the elements of its kind.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/json/json_value.h"
#include "base/log/log.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "kevda/services/media/call_cgi_manager.h"
#include "kevda/services/media/media_cgi_manager.h"
#include "kevda/util/number_string.h"

using base::json::JsonValue;

namespace media_call_reply_fuzz {

size_t Count(const JsonValue& value, bool (JsonValue::*kind)() const) {
  size_t count = 0;
  for (size_t i = 0; value.IsArray() && i < value.Size(); ++i)
    count += (value[i].*kind)() ? 1 : 0;
  return count;
}

size_t Objects(const JsonValue& value) {
  return Count(value, &JsonValue::IsObject);
}

// The reply as the client hands it over: the parser's result, except for a
// status the client keeps from the parser.
kevda::cgi::HttpResponse Reply(int32_t status,
                               const kevda::cgi::ResponseResult& parsed) {
  kevda::cgi::HttpResponse reply;
  reply.status_code = status;
  reply.code = parsed.code;
  reply.message = parsed.message;
  reply.data = parsed.data;
  return reply;
}

// The verdict a tones body carries: its "code" (a number as it is, a
// number text as its number, anything else a refusal), else the "error"
// object's "code", else none: the body is then the lists themselves. A
// refusal always says why.
void CheckVerdict(const JsonValue& body,
                  const kevda::cgi::ResponseResult& parsed) {
  const JsonValue& error = body["error"];
  const JsonValue* code = nullptr;
  if (body.Contain("code"))
    code = &body["code"];
  else if (error.IsObject() && error.Contain("code"))
    code = &error["code"];
  const bool passed = parsed.code == 0 || parsed.code == 200;
  if (code == nullptr) {
    FUZZ_CHECK(parsed.code == 0, "a body without a code is a success");
  } else if (code->IsInteger()) {
    FUZZ_CHECK(parsed.code == code->AsInteger(), "a number code is kept");
  } else if (code->IsString()) {
    FUZZ_CHECK(!passed || kevda::IsNumberString(code->AsString()),
               "only a number text passes");
  } else {
    FUZZ_CHECK(!passed, "a code of another kind never passes");
  }
  FUZZ_CHECK(passed || !parsed.message.empty(), "a refusal says why");
  FUZZ_CHECK(!passed || parsed.message.empty(), "a success carries no message");
}

void CheckParseError(const kevda::cgi::ResponseResult& parsed) {
  FUZZ_CHECK(parsed.code == -1 && parsed.message == "parse json error" &&
                 parsed.data.IsNull(),
             "a body that is not an object is a parse error");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const bool quiet = (base::log::SetLogLevel(-1), true);
  (void)quiet;
  static kevda::CallCGIManager* call = new kevda::CallCGIManager();
  fuzz::Input in(bytes, size);
  const uint8_t pick = in.Byte();
  const int32_t status = (pick & 1) ? 200 : 500;
  const std::string text(in.Rest());
  kevda::cgi::Response raw;
  raw.status_code = status;
  raw.body =
      std::make_shared<kevda::cgi::ResponseBody>(text.data(), text.size());
  JsonValue body;
  const bool object =
      body.ParseFromJson(text, text.size()) == 0 && body.IsObject();

  switch ((pick >> 1) % 6) {
    case 0: {
      kevda::GenerateVoiceCallIdResponseBodyParser parser;
      const kevda::cgi::ResponseResult parsed = parser.Parse(raw);
      if (!object || !body["error"].IsObject())
        CheckParseError(parsed);
      break;
    }
    case 1: {
      kevda::MediaRespBodyRootAsDataParser parser;
      const kevda::cgi::ResponseResult parsed = parser.Parse(raw);
      if (!object)
        CheckParseError(parsed);
      bool ok = true;
      const kevda::CGIAuthInfoResponse auth =
          kevda::ParseAuthInfo(Reply(status, parsed), ok);
      FUZZ_CHECK(ok == auth.success, "ok and success agree");
      if (ok) {
        FUZZ_CHECK(status == 200 && object, "only a 200 object passes");
        FUZZ_CHECK(parsed.code == 0 || parsed.code == 200,
                   "only codes 0 and 200 pass");
        FUZZ_CHECK(auth.app_id > 0 && auth.tiny_id > 0 && !auth.sign.empty(),
                   "a joinable authorisation has every part");
        FUZZ_CHECK(auth.expire_time >= 0 && auth.expire_time % 1000 == 0,
                   "the validity is whole seconds, never negative");
      } else {
        FUZZ_CHECK(auth.app_id == 0 && auth.tiny_id == 0 && auth.sign.empty() &&
                       auth.expire_time == 0,
                   "a failure carries no authorisation");
      }
      break;
    }
    case 2: {
      kevda::RequestTonesInfoResponseBodyParser parser;
      const kevda::cgi::ResponseResult parsed = parser.Parse(raw);
      if (!object) {
        CheckParseError(parsed);
        break;
      }
      const bool passed = parsed.code == 0 || parsed.code == 200;
      CheckVerdict(body, parsed);
      kevda::ResponseCommonInfo info;
      kevda::FillResultFromHttpResponse(Reply(status, parsed), info);
      FUZZ_CHECK(info.success == (status == 200 && passed),
                 "only a 200 reply whose body passes shows its voices");
      if (!passed)
        break;
      kevda::TonesInfo tones;
      kevda::ParseTonesInfo(parsed.data, tones);
      FUZZ_CHECK(
          tones.tts_tones.size() == Objects(body["ttsTones"]) &&
              tones.user_tts_tones.size() == Objects(body["userTtsTones"]) &&
              tones.on_call_tones.size() == Objects(body["onCallTones"]) &&
              tones.agent_tts_tones.size() == Objects(body["agentTtsTones"]),
          "one record per object element");
      const JsonValue& gray = body["grayGuideWords"];
      FUZZ_CHECK((tones.gray_guide_words != nullptr) == gray.IsObject(),
                 "guide words only from an object");
      if (tones.gray_guide_words) {
        FUZZ_CHECK(tones.gray_guide_words->replace_rules.size() ==
                       Objects(gray["replaceRules"]),
                   "one rule per object element");
        FUZZ_CHECK(tones.gray_guide_words->tone_ids.size() ==
                       (gray["toneIds"].IsArray() ? gray["toneIds"].Size() : 0),
                   "every tone id element is kept");
      }
      break;
    }
    case 3: {
      kevda::UpdateTtsConfigResponseBodyParser parser;
      const kevda::cgi::ResponseResult parsed = parser.Parse(raw);
      if (!object)
        CheckParseError(parsed);
      kevda::ResponseCommonInfo info;
      kevda::FillResultFromHttpResponse(Reply(status, parsed), info);
      FUZZ_CHECK(!info.success || (status == 200 && object),
                 "only a 200 object is a saved voice");
      break;
    }
    case 4: {
      kevda::CallConfigResponseBodyParser parser;
      const kevda::cgi::ResponseResult parsed = parser.Parse(raw);
      if (!object)
        CheckParseError(parsed);
      const kevda::CallConfigResponse config =
          call->ParseCallConfig(Reply(status, parsed));
      FUZZ_CHECK(config.success == (status == 200 && object),
                 "a 200 object is a success, nothing else");
      if (!config.success) {
        FUZZ_CHECK(config.conversation_id.empty() &&
                       config.phone.media_type.empty() &&
                       config.video_phone.media_type.empty(),
                   "a failure carries no configuration");
        break;
      }
      const JsonValue& input = body["inputControl"];
      // A member of anything but an object reads as null.
      const JsonValue& phone = input["phone"];
      const JsonValue& video = input["videoPhone"];
      FUZZ_CHECK(config.phone.media_type.size() ==
                     (phone.IsObject()
                          ? Count(phone["mediaType"], &JsonValue::IsString)
                          : 0),
                 "media types are the strings of the array");
      FUZZ_CHECK(config.video_phone.media_type.size() ==
                     (video.IsObject()
                          ? Count(video["mediaType"], &JsonValue::IsString)
                          : 0),
                 "media types are the strings of the array");
      break;
    }
    default: {
      kevda::CallRecommendListResponseBodyParser parser;
      const kevda::cgi::ResponseResult parsed = parser.Parse(raw);
      if (!object) {
        CheckParseError(parsed);
        break;
      }
      kevda::CallRecommendList list;
      call->ParseRecommendList(parsed.data, list);
      FUZZ_CHECK(list.items.size() == Objects(body["guideList"]),
                 "one item per object element");
      break;
    }
  }
  return 0;
}

}  // namespace media_call_reply_fuzz
