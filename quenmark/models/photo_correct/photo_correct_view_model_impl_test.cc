// View model 51 driven as the page drives it, through the exported
// view-model functions, over kPhotoCorrect, the photo-correction service,
// the API peer and directed pushes from the long connection's stand-in.
#include "quenmark/models/photo_correct/photo_correct_view_model_impl.h"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "quenmark/include/quenmark_exports.h"
#include "quenmark/models/photo_correct/photo_correct_fixture_for_test.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"

namespace tv::PhotoCorrect {
namespace {

using test::FakeLongConnection;
using test::kCreatePath;
using test::kGetPath;

// Builds the arguments that both actions take, so one text serves for action 0 and action 1. The
// default trace id is the one the creation body is compared with in WhatAFetchLeadsTo.
std::string ActionText(const std::string& cid,
                       const std::string& message_id,
                       const std::string& img_url = "https://img.test/1.png",
                       const std::string& trace_id = "tr-1") {
  base::json::JsonValue args(base::json::kJsonObject);
  args.SetJsonObject("conversation_id", cid);
  args.SetJsonObject("message_id", message_id);
  args.SetJsonObject("img_url", img_url);
  args.SetJsonObject("trace_id", trace_id);
  return args.ToCompactString();
}

// The values of `subTitle` the page got, in order; each state arrives as an
// object with that one key.
std::vector<std::string> SubTitles(tv::test::Recorder* recorder) {
  std::vector<std::string> values;
  for (const std::string& text : recorder->Texts()) {
    base::json::JsonValue state;
    // ParseFromJson answers 0 for success. A failed expectation does not end the loop, so one bad
    // state still leaves the later ones in the result.
    EXPECT_EQ(state.ParseFromJson(text, text.size()), 0) << text;
    EXPECT_EQ(state.Size(), 1u) << text;
    // A value of another kind is kept as marked text, which matches no expected list, so the
    // comparison in the test fails and shows what arrived.
    values.push_back(state["subTitle"].IsString()
                         ? state["subTitle"].AsString()
                         : "<not a string: " + text + ">");
  }
  return values;
}

// A fetch reply with code 0. `value` goes between the quotes unescaped, so it must hold no quote
// or backslash itself. With the default status 1 the page shows the value; with status 2 it does
// not.
std::string Evaluation(const std::string& value, int status = 1) {
  return R"({"body": {"code": 0, "message": "ok", "data": {"status": )" +
         std::to_string(status) +
         R"(, "evaluation": {"performance": {"title": "T", "value": ")" +
         value + R"("}}}}})";
}

class PhotoCorrectViewModelTest : public test::PhotoCorrectTest {
 protected:
  // Handles are released and the work settled in the body because the members are destroyed only
  // after it: a state that arrives late still finds its recorder.
  ~PhotoCorrectViewModelTest() override {
    for (void* handle : handles_)
      KEVDAViewModelRelease(handle);
    Settle();
  }

  // A new view model 51 whose `subTitle` `recorder` follows.
  void* Open(tv::test::Recorder** recorder = nullptr) {
    void* handle = KEVDAViewModelOf(51, 3);
    EXPECT_NE(handle, nullptr);
    handles_.push_back(handle);
    // The descriptor and the pointer handed back both refer to this element. Growing a deque at
    // its end leaves the existing elements where they are, so opening a second view model does not
    // move the first one's recorder.
    tv::test::Recorder& observer = recorders_.emplace_back();
    KEVDAViewModelObserveState(handle, 0, &tv::test::Recorder::OnText,
                               observer.Descriptor());
    if (recorder)
      *recorder = &observer;
    return handle;
  }

  // Log lines add up over a whole test, so `count` is a total: to wait for one more line, pass the
  // earlier count plus one.
  bool WaitLogged(const std::string& line, size_t count) {
    return Wait([&] { return Logged(line) >= count; });
  }

  std::deque<tv::test::Recorder> recorders_;
  std::vector<void*> handles_;
};

TEST_F(PhotoCorrectViewModelTest, WhatAFetchLeadsTo) {
  struct Case {
    std::string get_reply;
    size_t creations;  // creation requests it starts
    const char* sub_title;
    const char* log_line;
  } cases[] = {
      {R"({"body": {"code": 200001, "message": "none yet"}})", 1, "",
       "getEvaluationInfo onResult error:200001status:0 self 0x"},
      {R"({"body": {"code": 5001, "message": "gone"}})", 0, "",
       "getEvaluationInfo onResult error:5001status:0 self 0x"},
      // Not finished yet: not shown, and no creation either.
      {Evaluation("95", 2), 0, "",
       "getEvaluationInfo onResult error:0status:2 self 0x"},
      {Evaluation("95"), 0, "95", "vm getEvaluationInfo success, self0x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.get_reply);
    Script(c.get_reply, R"({"body": {"code": 0}})");
    peer_.ClearRequests();
    // Requests are cleared for each case but the log is not, so both log counts are taken as a
    // baseline before the action runs.
    const size_t results = Logged(c.log_line);
    const size_t creations = Logged("vm createEvaluation cid:");
    tv::test::Recorder* recorder = nullptr;
    void* handle = Open(&recorder);
    KEVDAViewModelHandle(
        handle, 0, ActionText("c1", "m1", "https://img.test/1.png").c_str());
    ASSERT_TRUE(WaitLogged(c.log_line, results + 1));
    // The log line only shows that the fetch was handled. Settling gives an unwanted creation time
    // to show itself before it is counted.
    Settle();
    EXPECT_EQ(Logged("vm createEvaluation cid:"), creations + c.creations);
    if (c.creations) {
      ASSERT_TRUE(Wait([&] { return BodiesTo(kCreatePath).size() == 1; }));
      // The photo and trace of the action go with the creation.
      EXPECT_EQ(BodiesTo(kCreatePath)[0].ToCompactString(),
                R"({"conversationId":"c1","msgId":"m1",)"
                R"("imageUrl":"https://img.test/1.png","chatTraceId":"tr-1"})");
    }
    // Observing delivers the current value, still empty, as the first text. Only the last case
    // adds another, which makes the list "", "95".
    std::vector<std::string> expected = {""};
    if (*c.sub_title)
      expected.push_back(c.sub_title);
    EXPECT_EQ(SubTitles(recorder), expected);
  }
}

// Each creation fails with 200501. The first action costs two requests, the original and its
// repeat; the second costs one; the other view model costs two again, so the totals are 2, 3 and
// 5. A failure that is still followed by a repeat logs hasRetry:0 and a final one hasRetry:1, so
// waiting for the latter waits for the end of a series.
TEST_F(PhotoCorrectViewModelTest, ABusyCreationIsRepeatedOncePerViewModel) {
  Script("", R"({"body": {"code": 200501, "message": "busy"}})");
  void* first = Open();
  KEVDAViewModelHandle(first, 1, ActionText("c1", "m1").c_str());
  ASSERT_TRUE(WaitLogged("createEvaluation error hasRetry:1", 1));
  Settle();
  EXPECT_EQ(BodiesTo(kCreatePath).size(), 2u);
  EXPECT_EQ(Logged("createEvaluation error hasRetry:0"), 1u);

  // Spent for the view model's life, whatever the message.
  KEVDAViewModelHandle(first, 1, ActionText("c1", "m2").c_str());
  ASSERT_TRUE(WaitLogged("createEvaluation error hasRetry:1", 2));
  Settle();
  EXPECT_EQ(BodiesTo(kCreatePath).size(), 3u);

  // Another view model has its own.
  void* second = Open();
  KEVDAViewModelHandle(second, 1, ActionText("c1", "m1").c_str());
  ASSERT_TRUE(WaitLogged("createEvaluation error hasRetry:1", 3));
  Settle();
  EXPECT_EQ(BodiesTo(kCreatePath).size(), 5u);
  EXPECT_EQ(Logged("createEvaluation onResult success:0 errorCode:200501"), 5u);
}

TEST_F(PhotoCorrectViewModelTest, OnlyTheNamedMessagesNewValuesAreShown) {
  Script(Evaluation("95"), "");
  tv::test::Recorder* recorder = nullptr;
  void* handle = Open(&recorder);
  KEVDAViewModelHandle(handle, 0, ActionText("c1", "m1").c_str());
  // The two texts are the initial empty value and 95. Waiting for both makes sure the first fetch
  // is over before anything is pushed.
  ASSERT_TRUE(Wait([&] { return recorder->Texts().size() == 2; }));

  // An evaluation of another message.
  FakeLongConnection::Push(15, R"({"conversation_id":"c1","msg_id":"m2"})");
  ASSERT_TRUE(WaitLogged(
      "evaluationInfoUpdate info unmatch: cid: c1 info.cid: c1messageId: m1 "
      "info.messageId: m2",
      1));
  // The same value again.
  FakeLongConnection::Push(15, R"({"conversation_id":"c1","msg_id":"m1"})");
  // The line for 95 comes a second time, yet the list below still has two texts: an equal value is
  // not sent to the page again.
  ASSERT_TRUE(WaitLogged("TryUpdateCorrectInfo, title:Tvalue:95", 2));
  Settle();
  EXPECT_EQ(SubTitles(recorder), (std::vector<std::string>{"", "95"}));

  // A push carries only ids and the value comes from the fetch it starts, so the new reply is
  // scripted before the push.
  Script(Evaluation("96"), "");
  FakeLongConnection::Push(15, R"({"conversation_id":"c1","msg_id":"m1"})");
  ASSERT_TRUE(Wait([&] { return recorder->Texts().size() == 3; }));
  EXPECT_EQ(SubTitles(recorder).back(), "96");
}

// The whole path: a fetch answered with 200001, a creation, a push, a second fetch, the value on
// the page. The two bodies at kGetPath are the action's fetch and the push's.
TEST_F(PhotoCorrectViewModelTest, ACorrectionFromActionToSubTitle) {
  Script(R"({"body": {"code": 200001, "message": "none yet"}})",
         R"({"body": {"code": 200, "message": "created"}})");
  tv::test::Recorder* recorder = nullptr;
  void* handle = Open(&recorder);
  KEVDAViewModelHandle(handle, 0, ActionText("c1", "m1").c_str());
  ASSERT_TRUE(Wait([&] { return BodiesTo(kCreatePath).size() == 1; }));
  ASSERT_TRUE(WaitLogged("createEvaluation onResult success:1", 1));

  // The server has evaluated the photo and says so.
  Script(Evaluation("Well done"), "");
  FakeLongConnection::Push(15, R"({"conversation_id":"c1","msg_id":"m1"})");
  ASSERT_TRUE(Wait([&] { return recorder->Texts().size() == 2; }));
  EXPECT_EQ(SubTitles(recorder), (std::vector<std::string>{"", "Well done"}));
  EXPECT_EQ(BodiesTo(kGetPath).size(), 2u);
  EXPECT_EQ(Logged("OnEvaluationInfoUpdated cid: c1 msg_id: m1"), 1u);
}

TEST_F(PhotoCorrectViewModelTest,
       AFetchAnsweredAfterTheViewModelWentStartsNothing) {
  // The delay holds the answer back for 300 ms, so that the release below happens while the fetch
  // is still under way.
  Script(R"({"body": {"code": 200001}, "delay_ms": 300})",
         R"({"body": {"code": 200}})");
  // Opened without Open, because the test releases this handle itself and the fixture's destructor
  // would release it a second time.
  void* handle = KEVDAViewModelOf(51, 3);
  ASSERT_NE(handle, nullptr);
  KEVDAViewModelHandle(handle, 0, ActionText("c1", "m1").c_str());
  ASSERT_TRUE(Wait([&] { return BodiesTo(kGetPath).size() == 1; }));
  EXPECT_TRUE(KEVDAViewModelRelease(handle));
  // Its jobs ended with it: the answer is dropped where it arrives.
  ASSERT_TRUE(WaitLogged("get evaluation info cancelled", 1));
  // Without this pause the zero counts below could pass merely because nothing had had time to
  // happen.
  Settle();
  EXPECT_EQ(Logged("getEvaluationInfo onResult"), 0u);
  EXPECT_EQ(Logged("vm createEvaluation cid:"), 0u);
  EXPECT_TRUE(BodiesTo(kCreatePath).empty());
}

class PhotoCorrectViewModelWithoutModelTest : public test::PhotoCorrectTest {
 protected:
  PhotoCorrectViewModelWithoutModelTest() : PhotoCorrectTest(false) {}
};

TEST_F(PhotoCorrectViewModelWithoutModelTest, ActionsAreLoggedAndSendNothing) {
  // Both replies would succeed, so the empty request list at the end is due to the absent model
  // and not to the peer.
  Script(Evaluation("95"), R"({"body": {"code": 200}})");
  void* handle = KEVDAViewModelOf(51, 3);
  ASSERT_NE(handle, nullptr);
  tv::test::Recorder recorder;
  KEVDAViewModelObserveState(handle, 0, &tv::test::Recorder::OnText,
                             recorder.Descriptor());
  KEVDAViewModelHandle(handle, 0, ActionText("c1", "m1").c_str());
  KEVDAViewModelHandle(handle, 1, ActionText("c1", "m1").c_str());
  Settle();
  EXPECT_EQ(Logged("NOTREACHED() hit.PhotoCorrectBizModel is null"), 1u);
  EXPECT_EQ(
      Logged(
          "NOTREACHED() hit.vm createEvaluation PhotoCorrectBizModel is null"),
      1u);
  EXPECT_EQ(Logged("photoCorrect getEvaluationInfo, conversationId:c1"), 1u);
  EXPECT_TRUE(peer_.Requests().empty());
  EXPECT_EQ(SubTitles(&recorder), std::vector<std::string>{""});
  // The recorder is local to this test, so the handle is released and the work settled before it
  // goes out of scope.
  EXPECT_TRUE(KEVDAViewModelRelease(handle));
  Settle();
}

}  // namespace
}  // namespace tv::PhotoCorrect
