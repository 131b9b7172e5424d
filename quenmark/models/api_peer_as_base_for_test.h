// Tests only: the API peer on 127.0.0.1, the API base pointed at it before
// the runtime starts (the runtime takes its hosts when it starts), and the
// answer a scripted chat path streams.
#pragma once

#include <string>
#include <utility>

#include "base/json/json_value.h"
#include "kevda/util/net_settings.h"
#include "kevda/util/net_settings_for_test.h"
#include "tests/peers/api/api_peer_for_test.h"
#include "util/file/temp_dir_for_test.h"

namespace tv::test {

struct PeerAsApiBase {
  PeerAsApiBase() : peer(dir.Path("")) {
    kevda::utils::NetSettings net;
    net.production = {"a.test:" + std::to_string(peer.port()), "web.test",
                      "lc.test", "q.test", ""};
    kevda::utils::SetNetSettingsForTest(net);
  }
  // The settings found, not empty ones: those would leave every later start
  // of the stack without hosts.
  ~PeerAsApiBase() { kevda::utils::SetNetSettingsForTest(saved_settings); }
  const kevda::utils::NetSettings saved_settings =
      kevda::utils::GetNetSettings();
  kevda::test::ScopedTestHosts hosts;
  util::file::TempDirForTest dir;
  kevda::test::ApiPeer peer;
};

// The answer events of a scripted chat path: two text pieces, then the ids
// of the answer and of its question.
inline constexpr char kAnswerEvents[] =
    "data: {\"type\":\"text\",\"msg\":\"Hel\"}\n\n"
    "data: {\"type\":\"text\",\"msg\":\"lo\"}\n\n"
    "data: {\"type\":\"meta\",\"messageId\":\"ans_12\",\"index\":12,"
    "\"replyId\":\"q_11\",\"replyIndex\":11}\n\n"
    "data: [DONE]\n\n";

// The API peer's reply of a chat path: kAnswerEvents after the id headers
// of question "q_11", answer "ans_12" and trace "tr-1".
inline base::json::JsonValue AnswerReply() {
  base::json::JsonValue reply(base::json::kJsonObject);
  reply.SetJsonObject("text", kAnswerEvents);
  base::json::JsonValue headers(base::json::kJsonObject);
  headers.SetJsonObject("x-query-msgid", "q_11");
  headers.SetJsonObject("x-answer-msgid", "ans_12");
  headers.SetJsonObject("x-traceid", "tr-1");
  reply.SetJsonObject("headers", std::move(headers));
  return reply;
}

}  // namespace tv::test
