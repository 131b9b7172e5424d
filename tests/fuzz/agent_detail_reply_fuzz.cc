// The reply body of the agent-detail request (the agent object itself, no
// envelope) through its body parser and the typed reader of the agent.
//
// Contract: a success exactly when the body is a JSON object; then every
// list holds only the string elements of its array (never more), and the
// components one entry per array element; otherwise no agent field is read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/json/json_value.h"
#include "base/log/log.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "kevda/services/agent/agent_info.h"
#include "kevda/services/agent/user_agent_detail_cgi_manager.h"

using base::json::JsonValue;

namespace {

size_t Strings(const JsonValue& value) {
  size_t count = 0;
  for (size_t i = 0; value.IsArray() && i < value.Size(); ++i)
    count += value[i].IsString() ? 1 : 0;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const bool quiet = (base::log::SetLogLevel(-1), true);
  (void)quiet;
  fuzz::Input in(bytes, size);
  const std::string text(in.Rest());
  kevda::cgi::Response raw;
  raw.status_code = 200;
  raw.body =
      std::make_shared<kevda::cgi::ResponseBody>(text.data(), text.size());
  kevda::UserAgentDetailResponseBodyParser parser;
  kevda::cgi::ResponseResult parsed = parser.Parse(raw);
  JsonValue body;
  const bool object =
      body.ParseFromJson(text, text.size()) == 0 && body.IsObject();
  FUZZ_CHECK((parsed.code == 0) == object, "only an object is a success");

  kevda::cgi::HttpResponse reply;
  reply.status_code = 200;
  reply.code = parsed.code;
  reply.message = parsed.message;
  reply.data = parsed.data;
  const kevda::UserAgentDetailResponse response =
      kevda::ParseUserAgentDetail(reply);
  FUZZ_CHECK(response.success == object, "the outcome follows the parser");
  if (!object) {
    FUZZ_CHECK(response.msg == "parse json error" && response.biz_code == -1,
               "a body that is not an object is a parse error");
    FUZZ_CHECK(response.agent_info.agent_id.empty() &&
                   response.agent_info.tags.empty(),
               "no agent field is read from a failure");
    return 0;
  }
  const kevda::AgentInfo& agent = response.agent_info;
  FUZZ_CHECK(agent.tags.size() == Strings(body["tags"]), "tags are strings");
  FUZZ_CHECK(agent.prompts.size() == Strings(body["prompts"]),
             "prompts are strings");
  FUZZ_CHECK(agent.tools.size() == Strings(body["tools"]), "tools are strings");
  FUZZ_CHECK(agent.components.size() ==
                 (body["components"].IsArray() ? body["components"].Size() : 0),
             "one component per element");
  FUZZ_CHECK(!body["agentId"].IsString() ||
                 agent.agent_id == body["agentId"].AsString(),
             "a string agent id is taken as it is");
  return 0;
}
