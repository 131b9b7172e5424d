/*
 * Runs a real ChatStreamMonitorImpl through scripted streams and checks the report parameters it
 * produces. Make builds the monitor on the main looper, OnMain steps then feed it, and ReportsOf
 * or EndParams read the collected reports on the test thread. The stream calls carry small made-up
 * tick times, so durations and gaps are exact sums rather than measurements. Two inputs are
 * separate: OnStreamData supplies arrivals and their gaps, while Feed supplies parsed messages,
 * from which byte counts, end flags and steps come. A test that expects an end report has to call
 * OnStreamOpen before it closes the stream.
 */
#include "kevda/services/chat/protocols/chat_stream_monitor_impl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "kevda/services/chat/protocols/chat_stream_test_fixture_for_test.h"
#include "kevda/services/sse/sse_response.h"
#include "util/applifecycle/app_lifecycle.h"

namespace kevda {
namespace {

constexpr char kNewReportSwitch[] =
    "infra.report.chat_monitor_new_report_v2_switch";
// The last part is the conversation id that Make hands to Create. It does not belong to the API
// path, so for this URL MV517 is "/api/chat".
constexpr char kUrl[] = "https://chat.test/api/chat/conv1";

// The setters take the response by unique_ptr, so the header and the completion each need a
// response of their own.
std::unique_ptr<sse::SSEResponse> Response(int32_t status,
                                           int32_t connect_error = 0) {
  auto response = std::make_unique<sse::SSEResponseImpl>();
  response->status_code = status;
  response->connect_error_code = connect_error;
  response->statistics.dns_cost_ms = 5;
  response->statistics.connect_cost_ms = 7;
  return response;
}

// A monitor lives on the main looper, which runs on a thread of its own as
// in production: it is made, fed and read there, and the reports it made are
// read here once a step there returned.
class ChatStreamMonitorTest : public test::ChatStreamTest {
 protected:
  ChatStreamMonitorTest() : ChatStreamTest() {}

  // With the new report switch on, the times given with each call count,
  // so a test can place every arrival. Made on the main looper; when the
  // test lets go of it, it goes there too.
  std::shared_ptr<ChatStreamMonitorImpl> Make(
      const std::string& url = kUrl,
      const std::string& body = "{}",
      const std::unordered_map<std::string, std::string>& params = {}) {
    // The switch belongs to the configuration, not to the monitor, so Make sets it for every
    // monitor it builds.
    SetBoolConfig(kNewReportSwitch, true);
    std::shared_ptr<ChatStreamMonitorImpl> made;
    OnMain([&] {
      made = ChatStreamMonitorImpl::Create(url, "conv1", body, {}, params);
    });
    // The raw pointer is read before `made` is moved into the deleter below. The returned
    // shared_ptr has its own reference count and never deletes the monitor itself. The inner
    // shared_ptr kept in the deleter is the real owner, and the monitor's weak references follow
    // that one.
    ChatStreamMonitorImpl* monitor = made.get();
    return std::shared_ptr<ChatStreamMonitorImpl>(
        monitor, [made = std::move(made)](ChatStreamMonitorImpl*) mutable {
          // The inner owner is released on the main looper. If the step could not be run there,
          // the reset happens on the calling thread instead, so the monitor is still destroyed.
          if (!base::threading::test::RunOnMainLooper([&] { made.reset(); }))
            made.reset();
        });
  }

  // Call it inside an OnMain step, since HandleMessage belongs to the main looper. The message
  // stays owned here and is lent only for the call. No arrival time is involved, so feeding a
  // message adds no gap.
  static void Feed(ChatStreamMonitorImpl& monitor,
                   const std::string& event,
                   const std::string& data) {
    auto message = ChatStreamMessage::Create(event, data);
    monitor.HandleMessage(message.get());
  }

  // Demands exactly one end report among those collected so far, so a test that runs several
  // streams has to clear the reports in between. With none it records a failure and returns an
  // empty map, on which a later at() throws. ASSERT_EQ cannot be used here because the function
  // returns a value.
  static std::unordered_map<std::string, std::string> EndParams() {
    auto ends = ReportsOf("chat_core_qua_end");
    EXPECT_EQ(ends.size(), 1u);
    return ends.empty() ? std::unordered_map<std::string, std::string>{}
                        : ends[0].params;
  }
};

// IntervalKeyOf is static and touches no monitor, so this test needs neither the fixture nor the
// looper. The number in a key is the bucket's exclusive upper limit: 499 stays in
// INTERVAL_KEY_500, while 500 moves on to INTERVAL_KEY_1000.
TEST(ChatStreamMonitorIntervalTest, GapsFallIntoTheirBuckets) {
  const struct {
    uint64_t gap;
    const char* key;
  } cases[] = {
      {0, "INTERVAL_KEY_500"},       {499, "INTERVAL_KEY_500"},
      {500, "INTERVAL_KEY_1000"},    {999, "INTERVAL_KEY_1000"},
      {1000, "INTERVAL_KEY_3000"},   {2999, "INTERVAL_KEY_3000"},
      {3000, "INTERVAL_KEY_10000"},  {9999, "INTERVAL_KEY_10000"},
      {10000, "INTERVAL_KEY_60000"}, {59999, "INTERVAL_KEY_60000"},
      {60000, "INTERVAL_KEY_MAX"},   {UINT64_MAX, "INTERVAL_KEY_MAX"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(ChatStreamMonitorImpl::IntervalKeyOf(c.gap), c.key) << c.gap;
}

// The road of one answer: send, start, first data, finish and one end
// report carrying the request's values, the gaps and the byte counts.
TEST_F(ChatStreamMonitorTest, OneAnswerReportsItsRoad) {
  // chatModelExtInfo is a JSON document inside a JSON string, hence the backslashes, which the raw
  // literal keeps. It has to be parsed a second time to reach subModelId.
  const std::string body =
      R"({"agentId":"a1","chatModelId":"m1","netSwitch":1,)"
      R"("chatModelExtInfo":"{\"subModelId\":\"s1\"}",)"
      R"("multimedia":[{"type":"image"}]})";
  auto monitor = Make(kUrl, body,
                      {{"refer", "r"},
                       {"trId", "tr"},
                       {"reportPageId", "P"},
                       {"reportButtonId", "B"}});
  auto sends = ReportsOf("OnAgentSend");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].type, 0);
  EXPECT_EQ(sends[0].params.at("MV20"), "a1");
  EXPECT_EQ(sends[0].params.at("MV50"), "P");
  // No module id is among the parameters, so the member's default is reported. The page id was
  // given, and "P" replaces its default.
  EXPECT_EQ(sends[0].params.at("MV51"), "main_mod");
  EXPECT_EQ(sends[0].params.at("MV52"), "B");
  // The trace id arrives only with OnStreamOpen, so it is empty at send time and "t1" in the start
  // event below.
  EXPECT_EQ(sends[0].params.at("MV55"), "");
  EXPECT_EQ(sends[0].params.at("MV56"), "r");
  EXPECT_EQ(sends[0].params.at("MV57"), "tr");
  EXPECT_EQ(sends[0].params.at("MV58"), "1");

  OnMain([&] {
    monitor->SetHeaderResponse(Response(200));
    monitor->OnStreamOpen("t1", 1000);
  });
  auto starts = ReportsOf("chat_core_qua_start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].type, 1);
  // The whole map is compared, so a key added to or dropped from the start event fails here too.
  EXPECT_EQ(starts[0].params,
            (std::unordered_map<std::string, std::string>{{"MV20", "a1"},
                                                          {"MV54", "conv1"},
                                                          {"MV55", "t1"},
                                                          {"MV91", "m1"},
                                                          {"MV501", "1"},
                                                          {"MV502", "1"},
                                                          {"MV503", "image"},
                                                          {"MV504", ""},
                                                          {"MV534", "6"},
                                                          {"MV539", "KEVDA"}}));

  // Gaps 499, 500, 60000; the first arrival adds none.
  OnMain([&] {
    for (uint64_t t : {1100u, 1599u, 2099u, 62099u})
      monitor->OnStreamData("x", t);
  });
  // Four arrivals give one chat event: only the first data of a stream sends it.
  EXPECT_EQ(ReportsOf("OnAgentChat").size(), 1u);
  const std::string text = R"({"type":"text","msg":"hello"})";
  const std::string meta = R"({"type":"meta","ic":9})";
  OnMain([&] {
    Feed(*monitor, "", text);
    Feed(*monitor, "", meta);
    Feed(*monitor, "", "[DONE]");
    monitor->SetCompleteResponse(Response(200));
    monitor->OnStreamClose(ChatStreamState::kClosed, 71000);
  });

  EXPECT_EQ(ReportsOf("OnAgentFinish").size(), 1u);
  auto end = EndParams();
  // The 6 is the length of "[DONE]". The total is made of the three fed messages; the four "x"
  // given to OnStreamData are not part of it.
  EXPECT_EQ(end.at("MV506"), std::to_string(text.size() + meta.size() + 6));
  EXPECT_EQ(end.at("MV507"), "200");
  EXPECT_EQ(end.at("MV508"), "");
  EXPECT_EQ(end.at("MV509"), "done");
  // Close time minus header time: 71000 - 1000.
  EXPECT_EQ(end.at("MV510"), "70000");
  EXPECT_EQ(end.at("MV517"), "/api/chat");
  EXPECT_EQ(end.at("MV519"), "9");
  // MV522 to MV527 hold the number of gaps per bucket and MV528 to MV533 their sums, both in
  // bucket order. The gap of 499 is in the first bucket (MV522, MV528), 500 in the second (MV523,
  // MV529) and 60000 in the last (MV527, MV533).
  EXPECT_EQ(end.at("MV522"), "1");
  EXPECT_EQ(end.at("MV523"), "1");
  EXPECT_EQ(end.at("MV527"), "1");
  EXPECT_EQ(end.at("MV528"), "499");
  EXPECT_EQ(end.at("MV529"), "500");
  EXPECT_EQ(end.at("MV533"), "60000");
  EXPECT_EQ(end.at("MV521"), "1");
  EXPECT_EQ(end.at("MV541"), "0");
  EXPECT_EQ(end.at("MV569"), "0");
  EXPECT_EQ(end.at("MV542"), "200");
  EXPECT_EQ(end.at("MV565"), "0");
  // For text, MV572 counts the bytes of the whole event and MV573 only the visible part, here the
  // 5 of "hello".
  EXPECT_EQ(end.at("MV572"), std::to_string(text.size()));
  EXPECT_EQ(end.at("MV573"), "5");
  EXPECT_EQ(end.at("MV578"), "0");
  EXPECT_EQ(end.at("MV539"), "KEVDA");
}

// One end report per stream, however many ends arrive; none without a
// start.
TEST_F(ChatStreamMonitorTest, EndIsReportedOnceAndOnlyAfterAStart) {
  {
    auto monitor = Make();
    OnMain([&] { monitor->OnStreamError(ChatStreamState::kError, 500); });
    EXPECT_EQ(ReportsOf("OnAgentFinish").size(), 1u);
    EXPECT_TRUE(ReportsOf("chat_core_qua_start").empty());
    EXPECT_TRUE(ReportsOf("chat_core_qua_end").empty());
  }
  auto monitor = Make();
  OnMain([&] {
    monitor->OnStreamOpen("t", 100);
    monitor->OnStreamClose(ChatStreamState::kClosed, 200);
    monitor->OnStreamError(ChatStreamState::kError, 300);
  });
  EXPECT_EQ(ReportsOf("OnAgentSend").size(), 2u);
  // Every end sends OnAgentFinish, even without a start: one from the first monitor, then two from
  // the close and the error of the second. Only the end report is limited to one, and the first
  // end decides its reason.
  EXPECT_EQ(ReportsOf("OnAgentFinish").size(), 3u);
  EXPECT_EQ(EndParams().at("MV509"), "done");
}

// The close state is decisive first: a cancel gives "manualStop" even with the sensitive flag set,
// and a state other than closed or canceled gives "interrupt". Only for a closed stream do the
// flags matter, with the model error ahead of the sensitive mark. MV508 joins message and code
// with a colon, as in "busy:42".
TEST_F(ChatStreamMonitorTest, EndReasonFollowsCloseStateModelErrorAndFlag) {
  const struct {
    ChatStreamState state;
    bool model_error;
    bool sensitive;
    const char* reason;
    const char* mv508;
  } cases[] = {
      {ChatStreamState::kClosed, false, false, "done", ""},
      {ChatStreamState::kClosed, false, true, "sensitive", ""},
      {ChatStreamState::kClosed, true, true, "modelError", "busy:42"},
      {ChatStreamState::kCanceled, false, true, "manualStop", ""},
      {ChatStreamState::kError, false, false, "interrupt", ""},
      {ChatStreamState::kOpen, false, false, "interrupt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // EndParams accepts a single end report, so those of the previous case have to go first.
    ClearReports();
    auto monitor = Make();
    OnMain([&] {
      monitor->OnStreamOpen("t", 100);
      if (c.sensitive)
        Feed(*monitor, "", "[SENSITIVE]");
      if (c.model_error) {
        Feed(*monitor, "",
             R"({"type":"meta","modelErrorMsg":"busy","modelErrorCode":42})");
      }
      monitor->OnStreamClose(c.state, 200);
    });
    auto end = EndParams();
    // Unlike at(), operator[] does not throw on a missing key, so a case without an end report
    // fails and the loop still goes on to the next one.
    EXPECT_EQ(end["MV509"], c.reason);
    EXPECT_EQ(end["MV508"], c.mv508);
  }
}

// "/api/chat/repeat" also contains "/api/chat", so the longer path has to be matched first. A URL
// with no listed path is cut from "/api/" up to the conversation id, or to its end when no id
// follows, without a trailing slash. An id ahead of "/api/" cuts nothing, and "/apis/" does not
// count as a match.
TEST_F(ChatStreamMonitorTest, ApiPathIsTheFirstListedPathOrTheApiPart) {
  const struct {
    const char* url;
    const char* path;
  } cases[] = {
      {"https://h/api/chat/repeat/conv1", "/api/chat/repeat"},
      {"https://h/api/chat/conv1", "/api/chat"},
      {"https://h/api/user/agent/doc/translate?x=1",
       "/api/user/agent/doc/translate"},
      {"https://h/api/other/thing/conv1/more", "/api/other/thing"},
      {"https://h/api/other/thing", "/api/other/thing"},
      {"https://h/conv1/api/other/", "/api/other"},
      {"https://h/no/api/here", "/api/here"},
      {"https://h/no/apis/here", ""},
  };
  for (const auto& c : cases) {
    auto monitor = Make(c.url);
    std::string path;
    // The accessor returns a reference into the monitor, so the text is copied while still on the
    // main looper.
    OnMain([&] { path = monitor->api_path(); });
    EXPECT_EQ(path, c.path) << c.url;
  }
}

// Speech types sent by the server enter the path under their own name. Steps the monitor derives
// from message content, here the end of thinking and the step entity, carry the "[customized]"
// prefix.
TEST_F(ChatStreamMonitorTest, SpeechStepsKeepTheirOrder) {
  auto monitor = Make();
  const std::string think = R"({"type":"think","content":"abc","status":2})";
  std::string path;
  OnMain([&] {
    monitor->OnStreamOpen("t", 1000);
    Feed(*monitor, "speech_type", "status");
    Feed(*monitor, "speech_type", "text");
    Feed(*monitor, "speech_type", "step");
    Feed(*monitor, "", think);
    Feed(*monitor, "", R"({"type":"step","msg":"s"})");
    Feed(*monitor, "speech_type", "custom");
    path = monitor->speech_type_path();
    monitor->OnStreamClose(ChatStreamState::kClosed, 5000);
  });
  EXPECT_EQ(path,
            "status/text/step/[customized]think_end_for_report/"
            "[customized]step/custom");
  auto end = EndParams();
  EXPECT_EQ(end.at("MV565"), "1");
  EXPECT_EQ(end.at("MV567"), path);
  // These keys are left out of the report rather than sent empty, so their absence is tested with
  // count.
  EXPECT_EQ(end.count("MV564"), 0u);
  EXPECT_EQ(end.count("MV566"), 0u);
  EXPECT_EQ(end.at("MV574"), std::to_string(think.size()));
  // The think content "abc" has 3 bytes, while MV574 above counts the whole event.
  EXPECT_EQ(end.at("MV575"), "3");
}

TEST_F(ChatStreamMonitorTest, ReplaceStepsReportStateAndDurations) {
  auto monitor = Make();
  // The JSON is put together by plain concatenation, so id and display must not contain characters
  // that need escaping. It calls Feed and therefore has to run inside the OnMain step.
  auto replace = [&](const char* id, int status, const char* display) {
    Feed(*monitor, "",
         std::string(R"({"type":"replace","replace":{"id":")") + id +
             R"(","display":")" + display + R"(","status":)" +
             std::to_string(status) + "}}");
  };
  OnMain([&] {
    monitor->OnStreamOpen("t", 1000);
    // r1: marked pending by the text, then finished; r2 never pending.
    Feed(*monitor, "", R"({"type":"text","msg":"see [](@replace=r1) here"})");
    replace("r1", 0, "card");
    replace("r2", 1, "box");
    // Together with r1 and r2 these make six spans, one more than the end event reports.
    for (const char* id : {"r3", "r4", "r5", "r6"})
      replace(id, 2, "x");
    monitor->OnStreamClose(ChatStreamState::kClosed, 9000);
  });
  auto end = EndParams();
  EXPECT_EQ(end.at("MV544"), "complete_success");
  EXPECT_EQ(end.at("MV545"), "0");
  EXPECT_EQ(end.at("MV547"), "card");
  // The state keys advance by four per span: MV544 for r1, MV548 for r2 and MV560 for the fifth,
  // so a sixth would land on MV564. r2 did receive a status, but as it was never pending it reads
  // "no start". The display types do not follow that stride: r1 has MV547 and r2 has MV568.
  EXPECT_EQ(end.at("MV548"), "no start");
  EXPECT_EQ(end.at("MV549"), "0");
  EXPECT_EQ(end.at("MV568"), "box");
  EXPECT_EQ(end.at("MV560"), "no start");
  // A sixth span is kept but not reported: no key beyond the fifth's.
  EXPECT_EQ(end.count("MV564"), 0u);
}

// The outer body is valid JSON; only the text inside chatModelExtInfo fails its own parse. Reading
// stops there: netSwitch has already been taken and keeps its 2, while the multimedia list stays
// empty although the body names two types.
TEST_F(ChatStreamMonitorTest, BrokenExtensionLeavesLaterBodyFieldsEmpty) {
  auto monitor =
      Make(kUrl, R"({"netSwitch":2,"chatModelExtInfo":"{broken",)"
                 R"("multimedia":[{"type":"image"},{"type":"file"}]})");
  OnMain([&] { monitor->OnStreamOpen("t", 1000); });
  auto start = ReportsOf("chat_core_qua_start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].params.at("MV502"), "0");
  EXPECT_EQ(start[0].params.at("MV503"), "");
  EXPECT_EQ(ReportsOf("OnAgentSend")[0].params.at("MV58"), "2");
}

// The request body holds the user's question; a body that does not parse
// is logged by its size only.
TEST_F(ChatStreamMonitorTest, UnreadableBodyIsLoggedWithoutItsText) {
  auto monitor = Make(kUrl, "what is my SECRETQUESTION");
  const std::string text = log_.Text();
  // "what is my " has 11 characters and the last word 14, which makes the 25 bytes.
  EXPECT_NE(text.find("Request body parse failed, req_body = (25 bytes)"),
            std::string::npos);
  EXPECT_EQ(text.find("SECRETQUESTION"), std::string::npos);
}

// The life-cycle manager calls on the reporting thread; the monitor takes
// the notice on the main looper.
TEST_F(ChatStreamMonitorTest, PauseFromAnotherThreadReachesTheEndReport) {
  auto monitor = Make();
  std::string networks;
  OnMain([&] {
    monitor->OnStreamOpen("t", 1000);
    // Taken before any notice, as the prefix that the later list must still begin with.
    networks = monitor->network_change_list();
  });
  std::thread([] { util::applifecycle::ReportAppPause(); }).join();
  // The network adapter's thread calls the same way.
  std::thread([&] { monitor->OnConnectivityChanged(nullptr); }).join();
  // After the joins both notices are only posted to the main looper. They have to run there before
  // the next step reads their effect.
  RunMain();
  bool background = false;
  std::string changes;
  OnMain([&] {
    background = monitor->in_background();
    changes = monitor->network_change_list();
    monitor->OnStreamClose(ChatStreamState::kClosed, 2000);
  });
  EXPECT_TRUE(background);
  // rfind with position 0 tests for a prefix. The old list must be kept and followed by "_", and
  // the size check below makes sure that something comes after the separator, even though the
  // notice carried no network info.
  EXPECT_EQ(changes.rfind(networks + "_", 0), 0u);
  EXPECT_GT(changes.size(), networks.size() + 1);
  // Resumed on the main looper, where this test resumed before: every other
  // listener of the life cycle hears of it there as well.
  OnMain([] { util::applifecycle::ReportAppResume(); });
  RunMain();
  auto end = EndParams();
  // The stream closed while the app was paused, so the report keeps 0 although the app has resumed
  // since. The flag read below shows that the monitor goes on following the life cycle after its
  // end report.
  EXPECT_EQ(end.at("MV521"), "0");
  OnMain([&] { background = monitor->in_background(); });
  EXPECT_FALSE(background);
}

// A notice still queued when the monitor goes does nothing.
TEST_F(ChatStreamMonitorTest, NoticeAfterTheMonitorIsGoneIsDropped) {
  auto monitor = Make();
  std::thread([] { util::applifecycle::ReportAppPause(); }).join();
  monitor.reset();  // on the main looper (see Make)
  RunMain();
  // Matches the pause above, so the life cycle is not left paused when the test ends. There is no
  // value to check: the test passes when both notices have been run without touching the destroyed
  // monitor.
  OnMain([] { util::applifecycle::ReportAppResume(); });
  RunMain();
}

}  // namespace
}  // namespace kevda
