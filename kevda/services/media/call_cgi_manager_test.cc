// The call API requests against the scripted API peer: the configuration's
// groups read only from objects of their kind, the guide list's elements,
// the failures, and each request's own time-out.
#include "kevda/services/media/call_cgi_manager.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/services/media/media_cgi_fixture_for_test.h"

namespace kevda {
namespace {

using base::json::JsonValue;

// The time-out case at the end spells both paths again inside its JSON script, so a path changed
// here has to be changed there too.
constexpr char kCallConfigPath[] = "/api/voicecall/getCallConfig";
constexpr char kGuideListPath[] = "/api/voicecall/getGuideList";

// The guide list's callback takes two arguments while Await hands back one value, so both travel
// in this pair.
struct CallListAnswer {
  ResponseCommonInfo info;
  CallRecommendList list;
};

// Takes the part both answers share, so configuration and guide list are checked alike. An empty
// message leaves the blank before it: success, 200, 0 and "" give "ok 200 0 ", which is why the
// guide list's expected heads end in a space.
std::string CallHead(const ResponseCommonInfo& info) {
  return std::string(info.success ? "ok " : "failed ") +
         std::to_string(info.status_code) + " " +
         std::to_string(info.biz_code) + " " + info.msg;
}

// Every field of a configuration in one line, so that a case states all of
// them and a field read by mistake shows.
std::string CallFields(const CallConfigResponse& r) {
  // The opening bracket counts as one character, so the comma comes only once an element has been
  // added: "audio" and "video" give "[audio,video]", an empty vector "[]".
  auto list = [](const std::vector<std::string>& v) {
    std::string out = "[";
    for (const std::string& s : v)
      out += (out.size() > 1 ? "," : "") + s;
    return out + "]";
  };
  const CallVoiceCallConfig& v = r.voice_call;
  const CallTtsConfig& t = r.tts_config;
  // Switches print as digits in a fixed order: enable, auto-open, outer display, and for the phone
  // also `support_mv_o`. "video=101[video]" is thus enabled, not opening by itself, shown on the
  // outer display. A new field needs a place here, in kCallDefaults and in every expected line.
  return "conv=" + r.conversation_id + " voice=" + v.voice_call_id + "/" +
         v.tone_id + "/" + v.tone_name + "/" + std::to_string(v.source) + "/" +
         std::to_string(v.error_code) + "/" + v.error_message +
         " tts=" + t.tone_id + "/" + t.tone_name + "/" +
         std::to_string(t.source) + "/" + (t.autoplay ? "1" : "0") +
         " phone=" + (r.phone.enable ? "1" : "0") +
         (r.phone.auto_open ? "1" : "0") + (r.phone.outer_display ? "1" : "0") +
         (r.phone.support_mv_o ? "1" : "0") + list(r.phone.media_type) +
         " video=" + (r.video_phone.enable ? "1" : "0") +
         (r.video_phone.auto_open ? "1" : "0") +
         (r.video_phone.outer_display ? "1" : "0") +
         list(r.video_phone.media_type);
}

// The line of a response into which nothing was read: empty texts, zero numbers, switches off.
// Failures must give exactly this, so a failed reply that still leaks its conversation id breaks
// the comparison.
const char kCallDefaults[] =
    "conv= voice=///0/0/ tts=//0/0 phone=0000[] video=000[]";

// Turns the manager's callback requests into calls that return their answer, so that the table
// cases read top to bottom. Both go through the shared instance and therefore its default
// time-out.
class CallCgiManagerTest : public test::MediaCgiTest {
 protected:
  CallConfigResponse Config(const std::string& agent_id = "agent-1") {
    return Await<CallConfigResponse>([agent_id](auto done) {
      CallCGIManager::GetInstance()->FetchCallConfig(
          agent_id, [done](const CallConfigResponse& r) { done(r); });
    });
  }
  CallListAnswer List() {
    return Await<CallListAnswer>([](auto done) {
      CallCGIManager::GetInstance()->RequestRecommendList(
          [done](const ResponseCommonInfo& info, const CallRecommendList& l) {
            done({info, l});
          });
    });
  }
};

// A group of the wrong kind keeps its defaults and the request still succeeds; only the HTTP
// status or a body that is no JSON object fails it. In "every group" the source 4294967298 is 2^32
// + 2 and reads as 2, the number 3 among the media types is dropped, and the body's code 1001
// neither fails the request nor shows as its business code.
TEST_F(CallCgiManagerTest, ConfigGroupsAreReadOnlyFromObjects) {
  const struct {
    const char* name;
    const char* reply;
    const char* head;
    std::string fields;
  } cases[] = {
      {"conversation only", R"({"body": {"conversation": {"id": "c1"}}})",
       "ok 200 0 success",
       "conv=c1 voice=///0/0/ tts=//0/0 phone=0000[] video=000[]"},
      {"every group", R"({"body": {
          "conversation": {"id": "c2"},
          "ttsConfig": {"autoplay": true, "toneId": "t", "toneName": "T",
                        "source": 4294967298},
          "voiceCall": {"voice_call_id": "vc", "toneId": "v", "toneName": "V",
                        "source": 1, "errorCode": 7, "errorMessage": "e"},
          "inputControl": {
            "phone": {"enable": true, "autoOpen": true, "outerDisplay": true,
                      "supportMvO": true, "mediaType": ["audio", 3, "video"]},
            "videoPhone": {"enable": true, "outerDisplay": true,
                           "mediaType": ["video"]}},
          "code": 1001}})",
       "ok 200 0 success",
       "conv=c2 voice=vc/v/V/1/7/e tts=t/T/2/1 phone=1111[audio,video] "
       "video=101[video]"},
      {"video phone without phone",
       R"({"body": {"inputControl": {"videoPhone": {"autoOpen": true}}}})",
       "ok 200 0 success",
       "conv= voice=///0/0/ tts=//0/0 phone=0000[] "
       "video=010[]"},
      {"groups of the wrong kind", R"({"body": {
          "conversation": "c3", "ttsConfig": "tone", "voiceCall": [1],
          "inputControl": {"phone": "on",
                           "videoPhone": {"mediaType": "video"}}}})",
       "ok 200 0 success", kCallDefaults},
      {"HTTP 502", R"({"status": 502, "body": {"conversation": {"id": "x"}}})",
       "failed 502 0 http error", kCallDefaults},
      {"not JSON", R"({"text": "{conversation"})",
       "failed 200 -1 parse json error", kCallDefaults},
      {"array", R"({"body": [{"conversation": {"id": "x"}}]})",
       "failed 200 -1 parse json error", kCallDefaults},
  };
  for (const auto& c : cases) {
    // The expectations below are shared by all cases, so a failure is told apart only by this
    // name.
    SCOPED_TRACE(c.name);
    Script(kCallConfigPath, c.reply);
    const CallConfigResponse response = Config();
    EXPECT_EQ(CallHead(response), c.head);
    EXPECT_EQ(CallFields(response), c.fields);
  }
  // "ttsConfig" as a string wrote no "tts_config: " line; the one object
  // case wrote one.
  EXPECT_EQ(log_.Count("tts_config: "), 1u);
  const std::vector<JsonValue> sent = RequestsTo(kCallConfigPath);
  // Seven cases, seven requests: neither the 502 nor an unreadable body leads to a second one. The
  // assertion also guards the access to `sent[0]`.
  ASSERT_EQ(sent.size(), std::size(cases));
  EXPECT_EQ(sent[0]["method"].AsString(), "POST");
  const JsonValue body = BodyOf(sent[0]);
  // Compared as a whole, so that an additional field in the request body would show as well.
  EXPECT_EQ(body.ToCompactString(), R"({"agentId":"agent-1"})");
  EXPECT_EQ(test::HeaderOf(sent[0], "x-token"), "token-1");
}

// Items that are no objects are left out and the rest keep their order; a missing title or query
// reads as empty, hence "2||". A missing guide list, or one that is no array, is a success without
// items, whereas a body that is itself an array fails.
TEST_F(CallCgiManagerTest, GuideListKeepsObjectItemsInOrder) {
  const struct {
    const char* name;
    const char* reply;
    const char* head;
    std::vector<std::string> items;
  } cases[] = {
      {"one item and a string",
       R"({"body": {"guideList": [{"id": "1", "title": "t", "query": "q"},
                                  "x", {"id": "2"}]}})",
       "ok 200 0 ",
       {"1|t|q", "2||"}},
      {"no guide list", R"({"body": {"code": 1001}})", "ok 200 0 ", {}},
      {"guide list not an array",
       R"({"body": {"guideList": {"id": "1"}}})",
       "ok 200 0 ",
       {}},
      {"HTTP 500",
       R"({"status": 500, "body": {"guideList": []}})",
       "failed 500 0 http error",
       {}},
      {"array", R"({"body": []})", "failed 200 -1 parse json error", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script(kGuideListPath, c.reply);
    const CallListAnswer answer = List();
    EXPECT_EQ(CallHead(answer.info), c.head);
    std::vector<std::string> items;
    for (const CallRecommendItem& item : answer.list.items)
      items.push_back(item.id + "|" + item.title + "|" + item.query);
    EXPECT_EQ(items, c.items);
  }
  // The index is the position in the reply, where "x" stands second, not the position among the
  // items kept. The count covers all cases, and only the first holds such an element.
  EXPECT_EQ(log_.Count("recommend[1] is not object"), 1u);
  const std::vector<JsonValue> sent = RequestsTo(kGuideListPath);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0]["method"].AsString(), "POST");
  // Unlike the configuration, this request sends no body at all, not even an empty object.
  EXPECT_EQ(sent[0]["body"].AsString(), "");
}

// Signed out, the client answers both itself and sends nothing.
TEST_F(CallCgiManagerTest, SignedOutAnswersWithoutSending) {
  OnMain([] { PlatformLogout(); });
  const CallConfigResponse config = Config();
  // The message is the same as for a 502 from the server; only the negative status tells that no
  // reply was involved.
  EXPECT_EQ(CallHead(config), "failed -404 0 http error");
  EXPECT_EQ(CallFields(config), kCallDefaults);
  const CallListAnswer list = List();
  EXPECT_EQ(CallHead(list.info), "failed -404 0 http error");
  EXPECT_TRUE(list.list.items.empty());
  // Looks at everything the peer received, not only at the two paths, so a request sent elsewhere
  // would show too.
  EXPECT_TRUE(peer_.Requests().empty());
}

// The configuration gives up after a time-out of its own (the page's 15 s,
// cut short here), the guide list waits the requests' 30 s: both asked at
// once of a server that answers each after the configuration's time-out.
TEST_F(CallCgiManagerTest, ConfigTimesOutBeforeTheGuideList) {
  // The page's wait.
  OnMain([] {
    EXPECT_EQ(CallCGIManager::GetInstance()->config_timeout_ms(), 15000);
  });
  // A manager of its own with that wait cut short, so that the case does
  // not sit out the page's fifteen seconds; both answers come later still.
  constexpr int64_t kConfigTimeoutMs = 1500;
  // 3000 ms is twice the shortened wait and a tenth of the list's 30 s, so one request must give
  // up and the other must not, with room for a slow machine.
  peer_.Script(R"({"/api/voicecall/getCallConfig":
                     {"body": {"conversation": {"id": "late"}},
                      "delay_ms": 3000},
                   "/api/voicecall/getGuideList":
                     {"body": {"guideList": [{"id": "late"}]},
                      "delay_ms": 3000}})");
  // Declared outside the lambda because the callbacks fill them by reference after it has
  // returned, and the manager has to live until both have answered.
  std::shared_ptr<CallCGIManager> manager;
  std::optional<CallConfigResponse> config;
  std::optional<CallListAnswer> list;
  // Taken before the hop to the main looper, so the measured span can only be longer than the wait
  // itself and the lower bound below holds.
  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point config_answered;
  OnMain([&] {
    manager = std::make_shared<CallCGIManager>(kConfigTimeoutMs);
    manager->FetchCallConfig("agent-1", [&](const CallConfigResponse& r) {
      // Noted inside the callback, since the wait below ends only when the later list has come as
      // well.
      config_answered = std::chrono::steady_clock::now();
      config = r;
    });
    manager->RequestRecommendList(
        [&](const ResponseCommonInfo& info, const CallRecommendList& l) {
          list = CallListAnswer{info, l};
        });
  });
  // Longer than the list's own 30 s, so a list that timed out would still arrive here and fail
  // with its message below.
  ASSERT_TRUE(base::threading::test::WaitUntilOnMainLooper(
      [&] { return config.has_value() && list.has_value(); }, 40000));
  OnMain([&] { manager.reset(); });
  // Ended by its own time-out: no reply, the client's failure.
  EXPECT_FALSE(config->success);
  EXPECT_LT(config->status_code, 0);
  EXPECT_EQ(config->msg, "http error");
  EXPECT_EQ(config->conversation_id, "");
  // Rules out a request that failed at once: at least 1000 ms must pass, the 1500 less 500 for
  // timer tolerance. No upper bound is needed, because the reply at 3000 ms would have made it a
  // success.
  EXPECT_GE(config_answered - started,
            std::chrono::milliseconds(kConfigTimeoutMs - 500));
  // The same wait was not too long for the list.
  EXPECT_TRUE(list->info.success) << list->info.msg;
  ASSERT_EQ(list->list.items.size(), 1u);
  EXPECT_EQ(list->list.items[0].id, "late");
}

}  // namespace
}  // namespace kevda
