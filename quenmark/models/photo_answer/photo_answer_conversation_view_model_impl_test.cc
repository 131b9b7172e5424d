// The conversation pane (view-model type 8) as the page drives it, through
// the exported view-model functions, with the real kPhotoAnswer and
// recording stand-ins for the suitability, selection and selected-content
// models.
#include "quenmark/models/photo_answer/photo_answer_conversation_view_model_impl.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenmark/models/photo_answer/photo_answer_page_fixture_for_test.h"

namespace tv::PhotoAnswer {
namespace {

using test::ChatMsgItemContentStandIn;
using test::ChatSelectedStandIn;
using test::ChatSuitableStandIn;
using test::OnMain;

// kPane and kInput are view-model types for Open; the five numbers after them are state indexes of
// the pane, for Watch.
constexpr int kPane = 8;
constexpr int kInput = 11;
constexpr int kErrToast = 2;
constexpr int kLikeWnd = 3;
constexpr int kDislikeWnd = 4;
constexpr int kTouch = 5;
constexpr int kRecording = 6;

// The expected text is compared as a string, so key order and the wrapped integer matter. Toast(1,
// true, 7, "oops") gives type 1, visible true, an error_code whose _value is the string "7" and
// the message oops. The text goes in unescaped, so keep quotes and backslashes out of it.
std::string Toast(int type, bool visible, int code, const std::string& text) {
  return R"({"type":)" + std::to_string(type) + R"(,"visible":)" +
         (visible ? "true" : "false") + R"(,"error_code":{"_value":")" +
         std::to_string(code) + R"(","_type":"int32"},"error_message":")" +
         text + R"("})";
}

// The window of a message as the suitability stand-in describes it.
std::string Window(bool visible,
                   const std::string& conv,
                   const std::string& msg_id) {
  // An empty msg_id stands for a window that has shown no message yet: both indexes are -1 and the
  // trace id is empty.
  const bool none = msg_id.empty();
  // The indexes follow from the length of the id: "m1" gives 102 and 2, "m22" gives 103 and 3. Two
  // ids of equal length differ in the trace id alone.
  return std::string(R"({"visible":)") + (visible ? "true" : "false") +
         R"(,"server_index":{"_value":")" +
         (none ? "-1" : std::to_string(100 + msg_id.size())) +
         R"(","_type":"int64"},"content_index":{"_value":")" +
         (none ? "-1" : std::to_string(msg_id.size())) +
         R"(","_type":"int32"},"trace_id":")" +
         (none ? "" : "trace-" + msg_id) + R"(","conversation_id":")" + conv +
         R"("})";
}

// The numbers are passed as text because the result is compared as text: a touch at 2.5 has to be
// written "2.500000", with six decimals.
std::string Touch(const std::string& x,
                  const std::string& y,
                  const std::string& top) {
  auto real = [](const std::string& v) {
    return R"({"_value":")" + v + R"(","_type":"double"})";
  };
  return R"({"x":)" + real(x) + R"(,"y":)" + real(y) + R"(,"content_top_y":)" +
         real(top) + "}";
}

class PhotoAnswerConversationViewModelTest : public test::PhotoAnswerPageTest {
 protected:
  // One step of a case, as words:
  //   active C | deactive | bind | close toast|like|dislike
  //   like|dislike C M       a successful like or dislike of message M of C
  //   fail C M CODE TEXT     a failed like of M
  //   state C M S            a successful answer with requested state S
  //   share C M              the sensitive-share notice of M
  //   touch X Y TOP          a touch in the detail view, through kPhotoAnswer
  //   voice 0|1              the input bar's recording flag (type 11 action)
  void Step(void* pane, const std::string& step) {
    // Words that a step leaves out stay empty. Extraction splits at white space, so the TEXT of a
    // fail step is one word.
    std::istringstream in(step);
    std::string verb, a, b, c, d;
    in >> verb >> a >> b >> c >> d;
    // Extraction can't yield an empty word, so "-" stands for an empty conversation id. Only the
    // first operand is treated this way.
    if (a == "-")
      a.clear();
    if (verb == "active") {
      Act(pane, 0, R"({"conversation_id":")" + a + R"("})");
    } else if (verb == "deactive") {
      Act(pane, 1, "{}");
    } else if (verb == "bind") {
      Act(pane, 2, "{}");
    } else if (verb == "close") {
      // Any word other than toast and like closes the dislike window.
      Act(pane, a == "toast" ? 3 : a == "like" ? 4 : 5, "{}");
    } else if (verb == "like" || verb == "dislike") {
      // OnMain waits for its work, so the event has been fired before the next step starts. The
      // requested state is 1 for a like and -1 for a dislike.
      OnMain([&] {
        ChatSuitableStandIn::Get()->FireResponse(a, b, verb == "like" ? 1 : -1,
                                                 true);
      });
    } else if (verb == "fail") {
      OnMain([&] {
        ChatSuitableStandIn::Get()->FireResponse(a, b, 1, false, std::stoi(c),
                                                 d);
      });
    } else if (verb == "state") {
      // The state is passed through as it is, which lets a case send values such as 5 or 0 that
      // are neither like nor dislike.
      OnMain([&] {
        ChatSuitableStandIn::Get()->FireResponse(a, b, std::stoll(c), true);
      });
    } else if (verb == "share") {
      OnMain([&] { ChatSelectedStandIn::Get()->FireSensitiveShare(a, b); });
    } else if (verb == "touch") {
      OnMain([&] {
        std::optional<PhotoAnswerBizModelProxy> photo =
            PhotoAnswerBizModelProxy::Create();
        // A failed ASSERT here leaves only the lambda; the case goes on with its next step.
        ASSERT_TRUE(photo.has_value());
        PhotoAnswerBizModelStub::DetailViewTouchPointArgs args;
        args.x = std::stod(a);
        args.y = std::stod(b);
        args.content_top_y = std::stod(c);
        photo->DetailViewTouchPoint(std::move(args));
      });
    } else if (verb == "voice") {
      // The flag takes the real route: the input bar's action 4 calls kPhotoAnswer's
      // UpdateVoiceState, and the pane learns of it from that model. One input bar serves all
      // voice steps of a case.
      if (!input_)
        input_ = Open(kInput);
      Act(input_, 4,
          std::string(R"({"is_recording":)") + (a == "1" ? "true" : "false") +
              "}");
    } else {
      // This failure is not fatal: the remaining steps still run, but the test is marked as
      // failed.
      ADD_FAILURE() << "unknown step " << step;
    }
  }

  // Null until a voice step opens the input bar; the case loop resets it for each case and
  // releases it afterwards.
  void* input_ = nullptr;
};

// Each case watches a single state, so an empty list of values proves only that this one state
// stayed unchanged.
struct PaneCase {
  const char* name;
  std::vector<std::string> steps;
  int state;
  // The values the page receives after the first one.
  std::vector<std::string> values;
  const char* log_line = nullptr;  // written exactly once by the steps
};

TEST_F(PhotoAnswerConversationViewModelTest, ActionsAndEventsBecomeStates) {
  // In the first case a subscription left over from the first Active would handle the failure a
  // second time, and the toast would be closed and reopened as in the second case: three values
  // instead of one. Likes are matched against the pane's conversation, so B is ignored while A is
  // bound, but a share of Z still opens the toast. Equal touches arrive twice, whereas equal
  // recording flags collapse into one value.
  const PaneCase cases[] = {
      {"a second Active ends the first subscriptions",
       {"active A", "active A", "fail A m1 7 oops"},
       kErrToast,
       {Toast(1, true, 7, "oops")},
       "async_scope_ is not null,will cancel all request, conversation_id_: A"},
      {"a toast replaced while visible is closed first",
       {"active A", "fail A m1 7 oops", "fail A m2 8 again"},
       kErrToast,
       {Toast(1, true, 7, "oops"), Toast(1, false, 7, "oops"),
        Toast(1, true, 8, "again")}},
      {"a failed like leaves the windows alone",
       {"active A", "fail A m1 7 oops"},
       kLikeWnd,
       {}},
      {"a like on a second message reopens the window for it",
       {"active A", "like A m1", "like A m22"},
       kLikeWnd,
       {Window(true, "A", "m1"), Window(false, "A", "m1"),
        Window(true, "A", "m22")}},
      {"a dislike opens its own window",
       {"active A", "dislike A m1"},
       kDislikeWnd,
       {Window(true, "A", "m1")}},
      {"a like of another conversation is ignored",
       {"active A", "like B m1", "fail B m1 7 x"},
       kLikeWnd,
       {}},
      {"a requested state other than 1 and -1 does nothing",
       {"active A", "state A m1 5", "state A m1 0"},
       kLikeWnd,
       {}},
      {"an empty conversation id is accepted and matches",
       {"active -", "like - m1"},
       kLikeWnd,
       {Window(true, "", "m1")}},
      {"closing a closed window still tells the page",
       {"close like", "active A", "close like"},
       kLikeWnd,
       {Window(false, "", ""), Window(false, "", "")}},
      {"closing a closed toast still tells the page",
       {"close toast"},
       kErrToast,
       {Toast(0, false, 0, "")}},
      {"a sensitive-share notice of any conversation opens toast 2",
       {"active A", "share Z m9"},
       kErrToast,
       {Toast(2, true, 0, "")}},
      {"equal touches are both shown",
       {"active A", "touch 2.5 1 0", "touch 2.5 1 0"},
       kTouch,
       {Touch("2.500000", "1.000000", "0.000000"),
        Touch("2.500000", "1.000000", "0.000000")}},
      {"equal recording flags are shown once",
       {"active A", "voice 1", "voice 1", "voice 0"},
       kRecording,
       {"true", "false"}},
      {"after Deactive no event changes a state",
       {"active A", "deactive", "like A m1", "fail A m1 7 x", "share A m1",
        "touch 1 1 1", "voice 1"},
       kLikeWnd,
       {}},
      {"after Deactive the recording flag is not followed",
       {"active A", "deactive", "voice 1"},
       kRecording,
       {}},
      {"a second Deactive is refused",
       {"active A", "deactive", "deactive"},
       kLikeWnd,
       {},
       " conversation_id: A is not active"},
      {"BindInput before Active is refused",
       {"bind"},
       kLikeWnd,
       {},
       " conversation_id:  is not active"},
  };
  for (const PaneCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pane for each case, so no toast, window or conversation id carries over from the case
    // before.
    void* pane = Open(kPane);
    input_ = nullptr;
    test::StateWatch& watch = Watch(pane, c.state);
    // Taking the first value here leaves the later Fresh() with just what the steps caused. A
    // failure ends the whole test, so the cases after it don't run.
    ASSERT_EQ(watch.Fresh().size(), 1u);  // the present value, at once
    // The log may already hold the same line from earlier, so the case is judged by the increase:
    // exactly one more than before the steps.
    const size_t lines = c.log_line ? Logged(c.log_line) : 0;
    for (const std::string& step : c.steps)
      Step(pane, step);
    // The comparison is exact in number and order, so an extra close or a repeated value fails the
    // case too.
    EXPECT_EQ(watch.Fresh(), c.values);
    if (c.log_line) {
      EXPECT_EQ(Logged(c.log_line), lines + 1) << c.log_line;
    }
    // Cases reuse conversation A, so the pane goes before the next case fires events for it.
    Release(pane);
    if (input_)
      Release(input_);
  }
}

TEST_F(PhotoAnswerConversationViewModelTest,
       SensitiveShareReachesEveryActivePane) {
  void* a = Open(kPane);
  void* b = Open(kPane);
  // Never activated, so it has no event subscriptions and must stay untouched by the notice.
  void* idle = Open(kPane);
  Act(a, 0, R"({"conversation_id":"A"})");
  Act(b, 0, R"({"conversation_id":"B"})");
  test::StateWatch& wa = Watch(a, kErrToast);
  test::StateWatch& wb = Watch(b, kErrToast);
  test::StateWatch& wi = Watch(idle, kErrToast);
  // The notice names A, yet the pane bound to B has to show it as well.
  OnMain([] { ChatSelectedStandIn::Get()->FireSensitiveShare("A", "m1"); });
  EXPECT_EQ(wa.Values().back(), Toast(2, true, 0, ""));
  EXPECT_EQ(wb.Values().back(), Toast(2, true, 0, ""));
  // The single value is the one that every watch receives at its start.
  EXPECT_EQ(wi.Values().size(), 1u);
}

TEST_F(PhotoAnswerConversationViewModelTest,
       BindInputMakesTheConversationCurrent) {
  // Opened before the binding, because the input bar takes its conversation from the change event.
  void* input = Open(kInput);
  test::StateWatch& init = Watch(input, 2);
  void* pane = Open(kPane);
  Act(pane, 0, R"({"conversation_id":"A"})");
  // Active alone binds the pane but leaves kPhotoAnswer's current conversation as it was.
  EXPECT_EQ(CurrentConversation(), "");
  Act(pane, 2, "{}");
  EXPECT_EQ(CurrentConversation(), "A");
  // Nothing was saved for A, so its mode is 0 and is taken from the conversation left. That one is
  // empty and unsaved too, which yields the default mode 1 with empty text.
  EXPECT_EQ(init.Values().back(), R"({"mode":1,"text":""})");
  // Deactivated, it binds nothing any more.
  void* other = Open(kPane);
  Act(other, 0, R"({"conversation_id":"B"})");
  Act(other, 1, "{}");
  Act(other, 2, "{}");
  // Had the refused BindInput gone through, B would be current here.
  EXPECT_EQ(CurrentConversation(), "A");
}

TEST_F(PhotoAnswerConversationViewModelTest,
       DestroyedPaneClearsItsContentSelection) {
  void* never_active = Open(kPane);
  void* active = Open(kPane);
  Act(active, 0, R"({"conversation_id":"A"})");
  // Released without ever having a conversation, it still clears a selection, under the empty id.
  Release(never_active);
  Release(active);
  std::vector<std::string> cleared;
  OnMain([&] { cleared = ChatMsgItemContentStandIn::Get()->cleared; });
  // The order is that of the releases, with one entry for each pane; the second pane was released
  // without a Deactive.
  EXPECT_EQ(cleared, (std::vector<std::string>{"", "A"}));
}

// The application's own bindings: no suitability or selection model, so the
// pane follows kPhotoAnswer alone.
class PhotoAnswerConversationBuiltinTest : public ::testing::Test {
 protected:
  PhotoAnswerConversationBuiltinTest() {
    Chat::RegisterChatModels(runtime_.bindings());
    RegisterPhotoAnswerModels(runtime_.bindings());
    runtime_.Init("");
  }
  // Declared ahead of runtime_, so it is built first and outlives the runtime.
  tv::test::BizModelEnvForTest env_;
  tv::test::ScopedTestRuntime runtime_;
};

TEST_F(PhotoAnswerConversationBuiltinTest, WorksWithoutTheUnbuiltModels) {
  void* pane = KEVDAViewModelOf(kPane, 3);
  void* input = KEVDAViewModelOf(kInput, 3);
  ASSERT_NE(pane, nullptr);
  ASSERT_NE(input, nullptr);
  {
    // The watch begins before Active, which makes "false" the first value, and its block also
    // spans both releases.
    test::StateWatch recording(pane, kRecording);
    KEVDAViewModelHandle(pane, 0, R"({"conversation_id":"A"})");
    KEVDAViewModelHandle(pane, 2, "{}");
    KEVDAViewModelHandle(input, 4, R"({"is_recording":true})");
    // Empty work that is waited for: what was queued on the main looper before it has run by the
    // time the values are read.
    OnMain([] {});
    EXPECT_EQ(recording.Values(), (std::vector<std::string>{"false", "true"}));
    EXPECT_TRUE(KEVDAViewModelRelease(pane));
    EXPECT_TRUE(KEVDAViewModelRelease(input));
    // Two turns, so that work queued by the releases, and work which that work queues in turn, can
    // run before the watch ends.
    OnMain([] {});
    OnMain([] {});
  }
}

}  // namespace
}  // namespace tv::PhotoAnswer
