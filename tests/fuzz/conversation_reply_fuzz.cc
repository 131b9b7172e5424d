// The stored-conversation replies as the network layer hands them: the
// detail page read by the conversation client's own body parser, the
// extension information and the history clear read by the usual envelope
// rules. The first byte picks the reply (its value modulo 3) and, rarely,
// a failed status.
//
// Contract: the page is a success exactly for status 200 with a JSON object
// holding a "convs" array, and then holds at most one message per object
// element, each speech with the suitability at its position; the other two
// are a success exactly for status 200 with the code 0 or 200 (as sent,
// never after narrowing).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/json/json_value.h"
#include "base/log/log.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "kevda/cgi/http_request.h"
#include "kevda/services/conversation/conversation_api_client.h"
#include "kevda/services/history_conversation/history_conversation_biz_service_impl.h"

using base::json::JsonValue;

namespace conversation_reply_fuzz {

kevda::cgi::HttpResponse Read(kevda::cgi::HttpResponseBodyParser& parser,
                              int32_t status,
                              const std::string& body) {
  kevda::cgi::Response raw;
  raw.status_code = status;
  raw.body =
      std::make_shared<kevda::cgi::ResponseBody>(body.data(), body.size());
  kevda::cgi::ResponseResult parsed = parser.Parse(raw);
  kevda::cgi::HttpResponse reply;
  reply.status_code = status;
  reply.code = parsed.code;
  reply.message = parsed.message;
  reply.data = parsed.data;
  return reply;
}

bool Accepted(const kevda::cgi::HttpResponse& reply) {
  return reply.status_code == 200 && (reply.code == 0 || reply.code == 200);
}

void CheckPage(int32_t status, const std::string& body) {
  kevda::ConversationApiClientCGIParser parser;
  const kevda::cgi::HttpResponse reply = Read(parser, status, body);
  const kevda::FetchConversationMessagesResponse page =
      kevda::ReadConversationPage(reply);
  const JsonValue json =
      kevda::cgi::ResponseBody(body.data(), body.size()).ParseJson();
  const bool is_page =
      status == 200 && json.IsObject() && json["convs"].IsArray();
  FUZZ_CHECK(page.success == is_page,
             "a page is an object with a \"convs\" array");
  if (!is_page) {
    FUZZ_CHECK(page.messages.empty(), "a refused page holds no messages");
    return;
  }
  const JsonValue& convs = json["convs"];
  size_t objects = 0;
  for (size_t i = 0; i < convs.Size(); ++i)
    objects += convs[i].IsObject() ? 1 : 0;
  FUZZ_CHECK(page.messages.size() <= objects,
             "at most one message per object element");
  for (const kevda::ChatMessageData& message : page.messages) {
    for (size_t i = 0;
         i < message.speeches.size() && i < message.suitable.size(); ++i) {
      FUZZ_CHECK(message.speeches[i].suitable == message.suitable[i],
                 "a speech has the suitability at its position");
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const bool quiet = (base::log::SetLogLevel(-1), true);
  (void)quiet;
  fuzz::Input in(bytes, size);
  const uint8_t head = in.Byte();
  const int32_t status = head >= 0xf0 ? 500 + (head & 0x0f) : 200;
  const std::string body(in.Rest());

  switch (head % 3) {
    case 0:
      CheckPage(status, body);
      break;
    case 1: {
      const kevda::cgi::HttpResponse reply =
          Read(*kevda::cgi::DefaultHttpResponseBodyParser::GetInstance(),
               status, body);
      const kevda::FetchConversationExtInfoResponse info =
          kevda::ReadConversationExtInfo(reply);
      FUZZ_CHECK(info.success == Accepted(reply),
                 "a success is status 200 with the code 0 or 200");
      const JsonValue& text = reply.data["chat_model_ext_info"];
      FUZZ_CHECK(info.ext_info == (text.IsString() ? text.AsString() : ""),
                 "the information is the member's text, or empty");
      break;
    }
    default: {
      const kevda::cgi::HttpResponse reply =
          Read(*kevda::cgi::DefaultHttpResponseBodyParser::GetInstance(),
               status, body);
      const kevda::history_conversation::CommonResponse clear =
          kevda::ReadHistoryClearReply(reply);
      FUZZ_CHECK(clear.success == Accepted(reply),
                 "a success is status 200 with the code 0 or 200");
      break;
    }
  }
  return 0;
}

}  // namespace conversation_reply_fuzz
