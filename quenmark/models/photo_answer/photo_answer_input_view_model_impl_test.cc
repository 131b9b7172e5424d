// The input bar (view-model type 11) as the page drives it, through the
// exported view-model functions, with the real kChat, conversation services
// and photo-answer type models; questions go to the API peer on 127.0.0.1.
#include "quenmark/models/photo_answer/photo_answer_input_view_model_impl.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenmark/models/photo_answer/photo_answer_page_fixture_for_test.h"

namespace tv::PhotoAnswer {
namespace photo_answer_input_view_model_impl_test {
namespace {

using base::json::JsonValue;
using test::OnMain;

constexpr int kInput = 11;
// State slots passed to Watch. Slot 0 reads "true" or "false", slot 1 a quoted conversation id,
// and slot 2 the whole input as a JSON object.
constexpr int kStreaming = 0;
constexpr int kSaveId = 1;
constexpr int kInitInput = 2;

// Three events, each ended by a blank line. The two texts join to "Hello", and the [DONE] event
// closes the answer.
constexpr char kAnswerEvents[] =
    "data: {\"type\":\"text\",\"msg\":\"Hel\"}\n\n"
    "data: {\"type\":\"text\",\"msg\":\"lo\"}\n\n"
    "data: [DONE]\n\n";

// Builds the exact text a watch yields for the input state, so key order matters: Input(2,
// "atext") is {"mode":2,"text":"atext"}. The text goes in unescaped and must hold no quotes or
// backslashes.
std::string Input(int mode, const std::string& text) {
  return R"({"mode":)" + std::to_string(mode) + R"(,"text":")" + text + R"("})";
}

std::string Quoted(const std::string& text) {
  return "\"" + text + "\"";
}

// The mode is raw JSON rather than an int, so that a case can send a string such as "7" as well as
// a number. The fixed main_conversation_info is what the request's options are compared with.
std::string Question(const std::string& mode_json, const std::string& text) {
  return R"({"mode":)" + mode_json + R"(,"text":")" + text +
         R"(","main_conversation_info":{"cid":"main","question_msg_id":"q1",)"
         R"("answer_msg_id":""}})";
}

// The report hook is the first base: set before the page fixture starts
// kevda's runtime, cleared after that runtime has stopped.
class PhotoAnswerInputTest : private test::ScopedStreamReportHook,
                             public test::PhotoAnswerPageTest {
 protected:
  PhotoAnswerInputTest() : PhotoAnswerPageTest(/*with_peer=*/true) {
    OnMain([] {
      // The stop request needs a signed-in user.
      base::variant::Variant info(base::variant::kVariantTypeMap);
      info["user_id"] = "user-1";
      info["token"] = "token-1";
      kevda::PlatformLoginSucceeded(info);
    });
    // Requests need the token, so no test body starts before it is visible. A constructor cannot
    // use ASSERT_TRUE, so on a timeout the failure is recorded and the body still runs.
    EXPECT_TRUE(WaitFor(
        [] { return kevda::utils::GetCurrentAccountToken() == "token-1"; }));
  }
  ~PhotoAnswerInputTest() override {
    OnMain([] {
      // The platform keeps the signed-in user for the whole process: sign
      // out while the services still listen, so that they close this user's
      // databases and the next case starts signed out.
      kevda::PlatformLogout();
    });
  }

  // The chat monitor's report of the answer in `conv`, waiting for it
  // (bounded).
  std::optional<test::StreamReport> AgentChatReport(const std::string& conv) {
    std::optional<test::StreamReport> found;
    base::threading::test::WaitUntil(
        [&] {
          // Both the code and the conversation id in MV54 must match, so another conversation's
          // report is not mistaken for this one. The loop does not break: of several matches in
          // one batch the last is kept. After a timeout the result is empty, which callers have to
          // check.
          for (test::StreamReport& report : test::StreamReports::Get().Take()) {
            auto id = report.params.find("MV54");
            if (report.code == "OnAgentChat" && id != report.params.end() &&
                id->second == conv) {
              found = std::move(report);
            }
          }
          return found.has_value();
        },
        20000);
    return found;
  }

  // kPhotoAnswer's current conversation becomes `id`, as a bound pane makes
  // it.
  void Current(const std::string& id) {
    // Callers read the input's states right after this returns, without waiting, so they count on
    // the change having reached the input by then.
    OnMain([&] {
      std::optional<PhotoAnswerBizModelProxy> photo =
          PhotoAnswerBizModelProxy::Create();
      // A failed assertion leaves only this lambda, not the test: the failure is recorded and the
      // calling test goes on.
      ASSERT_TRUE(photo.has_value());
      PhotoAnswerBizModelStub::SetCurrentChatConversationIdArgs args;
      args.conversation_id = id;
      photo->SetCurrentChatConversationId(std::move(args));
    });
  }

  // The three values differ so that a mix-up shows: page-1 is expected in MV50, ref-2 in MV56 and
  // tr-9 in MV57 of the stream's report.
  void SetReportData() {
    OnMain([&] {
      std::optional<PhotoAnswerReportBizModelProxy> report =
          PhotoAnswerReportBizModelProxy::Create();
      ASSERT_TRUE(report.has_value());
      PhotoAnswerReportBizModelStub::SetReportDataArgs args;
      args.page_id = "page-1";
      args.refer_page_id = "ref-2";
      args.trid = "tr-9";
      report->SetReportData(std::move(args));
    });
  }

  // The chat path of `conv` answers, `head_delay_ms` after the request, the
  // answer events in `pieces` parts `delay_ms` apart; its stop path answers
  // at once.
  void ScriptAnswer(const std::string& conv,
                    int pieces,
                    int delay_ms,
                    int head_delay_ms = 0) {
    JsonValue reply(base::json::kJsonObject);
    reply.SetJsonObject("text", kAnswerEvents);
    JsonValue headers(base::json::kJsonObject);
    // The message ids are derived from the conversation, for example q_m1 and a_m1, so two
    // conversations never share one.
    headers.SetJsonObject("x-query-msgid", "q_" + conv);
    headers.SetJsonObject("x-answer-msgid", "a_" + conv);
    reply.SetJsonObject("headers", std::move(headers));
    reply.SetJsonObject("pieces", pieces);
    reply.SetJsonObject("piece_delay_ms", delay_ms);
    reply.SetJsonObject("delay_ms", head_delay_ms);
    // script_ gathers the replies of every conversation scripted so far, and the whole of it goes
    // to the peer each time. A local object here would drop the earlier conversations from what is
    // sent.
    script_.SetJsonObject("/api/chat/" + conv, std::move(reply));
    JsonValue stop(base::json::kJsonObject);
    stop.SetJsonObject("body", JsonValue(base::json::kJsonObject));
    script_.SetJsonObject("/api/stop/chat/" + conv, std::move(stop));
    api_->peer.Script(script_.ToStyledString());
  }

  // The request the peer saw for `path`, waiting for it (bounded).
  std::optional<JsonValue> RequestFor(const std::string& path) {
    std::optional<JsonValue> found;
    base::threading::test::WaitUntil(
        [&] {
          // The path must match exactly, and the last match is kept. Tests that look for several
          // questions therefore give each its own conversation id, which makes the path unique.
          // Empty after a timeout.
          for (JsonValue& request : api_->peer.Requests()) {
            if (request["path"].AsString() == path)
              found = std::move(request);
          }
          return found.has_value();
        },
        20000);
    return found;
  }

  // The request's header fields, names in lower case.
  static std::map<std::string, std::string> Headers(const JsonValue& request) {
    std::map<std::string, std::string> fields;
    const JsonValue& headers = request["headers"];
    // The peer lists headers as [name, value] pairs. HTTP header names ignore case, hence the
    // lower-casing before lookup; if a name repeats, its last value stays.
    for (size_t i = 0; i < headers.Size(); ++i) {
      std::string name = headers[i][0].AsString();
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      fields[name] = headers[i][1].AsString();
    }
    return fields;
  }

  bool WaitForValue(test::StateWatch& watch, const std::string& value) {
    return base::threading::test::WaitUntil(
        [&] {
          // Only the newest value counts, so a "true" that has since been followed by "false" does
          // not satisfy a wait for "true". Values() is used rather than Fresh() because the
          // callers go on to read the last value themselves.
          std::vector<std::string> values = watch.Values();
          return !values.empty() && values.back() == value;
        },
        20000);
  }

  JsonValue script_{base::json::kJsonObject};
};

TEST_F(PhotoAnswerInputTest, QuestionCarriesModeSceneSkillAndReportData) {
  ASSERT_TRUE(api_->peer.trusted());
  SetReportData();
  void* input = Open(kInput);
  // The second argument of Act picks the handler: 0 sets the chat options, 1 asks, 2 stops, 3
  // saves an input, 5 is the camera click.
  Act(input, 0, R"({"chat_model_id":"model-7"})");
  struct ModeCase {
    const char* mode_json;
    const char* conv;
    const char* input_type;  // "" sends no header
  };
  // Modes 1 and 2 map to input types 11 and 12. Mode 0 and a mode given as a JSON string both
  // leave the header out, but the question must still be sent.
  const ModeCase cases[] = {
      {"1", "m1", "11"},
      {"2", "m2", "12"},
      {"0", "m0", ""},
      {"\"7\"", "m7", ""},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.conv);
    OpenConversation(c.conv);
    // The reply has to be scripted and the conversation made current before the question, because
    // the question goes to whichever conversation is current at that moment.
    ScriptAnswer(c.conv, 1, 0);
    Current(c.conv);
    Act(input, 1, Question(c.mode_json, "why?"));
    std::optional<JsonValue> request =
        RequestFor(std::string("/api/chat/") + c.conv);
    ASSERT_TRUE(request.has_value()) << env_.log().Text();
    JsonValue body;
    const std::string text = (*request)["body"].AsString();
    // ParseFromJson returns 0 on success.
    ASSERT_EQ(body.ParseFromJson(text.data(), text.size()), 0) << text;
    EXPECT_EQ(body["chatScene"].AsInteger(), 19);
    EXPECT_EQ(body["skillId"].AsString(), "unique-skill-shoot-answer-new");
    EXPECT_EQ(body["prompt"].AsString(), "why?");
    EXPECT_EQ(body["chatModelId"].AsString(), "model-7");
    // The compact form pins names and order as well as values: question_msg_id becomes queryMsgId,
    // and the empty answerMsgId is still written out.
    EXPECT_EQ(body["options"].ToCompactString(),
              R"({"mainConversationInfo":{"cid":"main","queryMsgId":"q1",)"
              R"("answerMsgId":""}})");
    std::map<std::string, std::string> headers = Headers(*request);
    if (*c.input_type) {
      EXPECT_EQ(headers["x-event-input-type"], c.input_type);
    } else {
      // count() rather than operator[], which would insert the missing name and hide whether the
      // header was sent.
      EXPECT_EQ(headers.count("x-event-input-type"), 0u);
    }
    EXPECT_EQ(headers["x-event-chat-source"], "1");
    // Report data is for the stream's reports, never a header.
    for (const auto& [name, value] : headers) {
      EXPECT_EQ(value.find("tr-9"), std::string::npos) << name;
      EXPECT_EQ(value.find("page-1"), std::string::npos) << name;
    }
    std::optional<test::StreamReport> report = AgentChatReport(c.conv);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->params["MV50"], "page-1");
    EXPECT_EQ(report->params["MV56"], "ref-2");
    EXPECT_EQ(report->params["MV57"], "tr-9");
    EXPECT_EQ(report->params["MV59"], c.input_type);
  }
}

TEST_F(PhotoAnswerInputTest, StopQueryClosesTheStreamAndAsksTheServer) {
  ASSERT_TRUE(api_->peer.trusted());
  // An idle second conversation to switch to. It is the one that must read "false" while the other
  // is still generating.
  OpenConversation("other");
  void* input = Open(kInput);
  test::StateWatch& streaming = Watch(input, kStreaming);
  // Stopped while the server sends the answer, and while the request waits
  // for the answer's head: either way the request goes.
  struct StopCase {
    const char* conv;
    int head_delay_ms;
  };
  for (const StopCase& c : {StopCase{"s1", 0}, StopCase{"s2", 1500}}) {
    SCOPED_TRACE(c.conv);
    const std::string chat_path = std::string("/api/chat/") + c.conv;
    OpenConversation(c.conv);
    // Eight parts 1000 ms apart keep the answer running for about seven seconds, so the switches
    // and the stop land before it ends by itself. For s2 the head comes 1500 ms after the request,
    // so its stop has to come within that time.
    ScriptAnswer(c.conv, 8, 1000, c.head_delay_ms);
    Current(c.conv);
    Act(input, 1, Question("1", "long one"));
    ASSERT_TRUE(WaitForValue(streaming, "true")) << env_.log().Text();
    // A switch reads each conversation's generation state.
    Current("other");
    EXPECT_EQ(streaming.Values().back(), "false");
    Current(c.conv);
    EXPECT_EQ(streaming.Values().back(), "true");

    // A conversation is busy from the moment its question is accepted,
    // before the request is out: stop only once the server has it, so that
    // withdrawing it shows as the client leaving.
    ASSERT_TRUE(RequestFor(chat_path).has_value()) << env_.log().Text();
    // The stop names no conversation and acts on the current one, which is why the test switched
    // back first. Two effects are checked separately: a request to the server's stop path, and the
    // answer's own request closed early.
    Act(input, 2, "{}");
    EXPECT_TRUE(RequestFor(std::string("/api/stop/chat/") + c.conv).has_value())
        << env_.log().Text();
    EXPECT_TRUE(base::threading::test::WaitUntil(
        [&] {
          std::vector<std::string> closed = api_->peer.ClosedEarly();
          return std::find(closed.begin(), closed.end(), chat_path) !=
                 closed.end();
        },
        20000))
        << "the answer's request was not withdrawn\n"
        << env_.log().Text();
    // Ending on "false" also means that the next round's wait for "true" cannot be met by a value
    // left from this round.
    EXPECT_TRUE(WaitForValue(streaming, "false"));
  }
}

TEST_F(PhotoAnswerInputTest, NothingIsSentWithoutACurrentConversation) {
  OpenConversation("n1");
  ScriptAnswer("n1", 1, 0);
  void* input = Open(kInput);
  // The log may already hold such lines, so the checks count from here: the question and the stop
  // add one each, and the question after the empty announcement adds a third.
  const size_t lines = Logged("conversation_id_ is empty");
  Act(input, 1, Question("1", "hi"));
  Act(input, 2, "{}");
  EXPECT_EQ(Logged("conversation_id_ is empty"), lines + 2);
  // An empty announcement leaves it without one.
  Current("");
  Act(input, 1, Question("1", "hi"));
  EXPECT_EQ(Logged("conversation_id_ is empty"), lines + 3);
  // Absence can only be checked once pending work has had time to run; a wrongly sent question
  // would otherwise reach the peer after the look at its requests.
  Settle();
  // rfind with position 0 tests for a prefix, so a question to any conversation fails here, not
  // only one to n1.
  for (const JsonValue& request : api_->peer.Requests())
    EXPECT_EQ(request["path"].AsString().rfind("/api/chat/", 0),
              std::string::npos);
}

// One scenario: the steps run in order on a new input, then save_ids and inputs must equal all the
// values the two states took on after their initial ones.
struct SwitchCase {
  const char* name;
  // cur C | save C MODE TEXT ("-" for an empty id or text)
  std::vector<std::string> steps;
  std::vector<std::string> save_ids;
  std::vector<std::string> inputs;
  const char* log_line = nullptr;  // written exactly once by the steps
};

TEST_F(PhotoAnswerInputTest, SwitchesSaveAndRestoreEachConversationsInput) {
  // Traced for "A, B, A gives back each saved input": entering A gives mode 1. Leaving A asks for
  // "A", and B, never saved, takes A's mode 2 with empty text. Leaving B asks for "B" and brings
  // back A's mode 2 with "atext". A saved mode 0 counts as no mode: C keeps "abc" but takes mode 2
  // from A.
  const SwitchCase cases[] = {
      {"the first switch asks for nothing back and starts with mode 1",
       {"cur A"},
       {},
       {Input(1, "")}},
      {"a conversation never saved takes the mode of the one left",
       {"cur A", "save A 2 -", "cur B"},
       {Quoted("A")},
       {Input(1, ""), Input(2, "")}},
      {"A, B, A gives back each saved input",
       {"cur A", "save A 2 atext", "cur B", "save B 1 btext", "cur A"},
       {Quoted("A"), Quoted("B")},
       {Input(1, ""), Input(2, ""), Input(2, "atext")}},
      {"A, B, A reports the input on every switch, also unchanged",
       {"cur A", "cur B", "cur A"},
       {Quoted("A"), Quoted("B")},
       {Input(1, ""), Input(1, ""), Input(1, "")}},
      {"a saved mode 0 keeps its text and takes the mode of the one left",
       {"save C 0 abc", "cur A", "save A 2 -", "cur C"},
       {Quoted("A")},
       {Input(1, ""), Input(2, "abc")}},
      {"the same conversation announced twice only logs",
       {"cur A", "cur A"},
       {},
       {Input(1, "")},
       "[shoot answer input] new_conv_id:A old_conv_id:A"},
      {"an empty conversation announced only logs",
       {"cur A", "cur -"},
       {},
       {Input(1, "")},
       "[shoot answer input] new_conv_id: old_conv_id:A"},
      {"an input saved without a conversation id is refused",
       {"save - 2 x"},
       {},
       {},
       "conversation_id is empty"},
  };
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new input per case starts with no saved inputs and no conversation, even though
    // kPhotoAnswer still holds the one the previous case made current.
    void* input = Open(kInput);
    test::StateWatch& save_id = Watch(input, kSaveId);
    test::StateWatch& init = Watch(input, kInitInput);
    // These calls check the initial values and also consume them, so the later Fresh() calls
    // return only what the steps caused.
    ASSERT_EQ(save_id.Fresh(), std::vector<std::string>{Quoted("")});
    ASSERT_EQ(init.Fresh(), std::vector<std::string>{Input(0, "")});
    const size_t lines = c.log_line ? Logged(c.log_line) : 0;
    for (const std::string& step : c.steps) {
      std::istringstream in(step);
      // Fields are split at blanks, so a text cannot contain one, and an empty field has to be
      // written "-". A "cur" step leaves mode and text empty; a "save" step needs a mode, since it
      // is pasted in as a bare number.
      std::string verb, id, mode, text;
      in >> verb >> id >> mode >> text;
      if (id == "-")
        id.clear();
      if (text == "-")
        text.clear();
      if (verb == "cur") {
        Current(id);
      } else {
        Act(input, 3,
            R"({"conversation_id":")" + id + R"(","input_state":{"mode":)" +
                mode + R"(,"text":")" + text + R"("}})");
      }
    }
    EXPECT_EQ(save_id.Fresh(), c.save_ids);
    EXPECT_EQ(init.Fresh(), c.inputs);
    if (c.log_line) {
      EXPECT_EQ(Logged(c.log_line), lines + 1) << c.log_line;
    }
    // Released before the next case opens its own, so that a single input reacts to each switch
    // and the log line is counted once.
    Release(input);
  }
}

TEST_F(PhotoAnswerInputTest, StreamingFollowsTheCurrentConversationOnly) {
  kevda::ChatConversation* a = OpenConversation("A");
  kevda::ChatConversation* b = OpenConversation("B");
  void* input = Open(kInput);
  test::StateWatch& streaming = Watch(input, kStreaming);
  Current("A");
  // Drops the initial value and whatever the switch to A reported, leaving only the changes the
  // reports below cause.
  streaming.Fresh();
  const size_t b_lines = Logged("stream state changed conv_id:B");
  struct Report {
    kevda::ChatConversation* conversation;
    kevda::ChatConversationState state;
  };
  // B's two reports must leave no trace. A's first generating report gives "true" and the repeat
  // adds no value; idle gives "false", and init after it changes nothing. Hence exactly "true",
  // "false".
  const Report reports[] = {
      {b, kevda::kConvGenerating}, {a, kevda::kConvGenerating},
      {a, kevda::kConvGenerating}, {b, kevda::kConvIdle},
      {a, kevda::kConvIdle},       {a, kevda::kConvInit},
  };
  for (const Report& r : reports) {
    OnMain([&] {
      // Calls kChat's listener directly, so the states come in a fixed order without a question or
      // an answer from the peer.
      tv::TypeModelOf<kevda::IChatConversationListener>("kChat")
          .model->OnChatConversationStateChanged(r.conversation, r.state);
    });
  }
  EXPECT_EQ(streaming.Fresh(), (std::vector<std::string>{"true", "false"}));
  EXPECT_EQ(Logged("stream state changed conv_id:B"), b_lines);
  // Streaming turned true once and false once, yet this line appears twice: the log follows the
  // reports for A, also where the state stays as it was.
  EXPECT_EQ(Logged("[shoot answer input] stream state changed conv_id:A "
                   "is_streaming:2"),
            2u);
}

TEST_F(PhotoAnswerInputTest, CameraClickIsReportedWithThePagesContext) {
  SetReportData();
  void* input = Open(kInput);
  Act(input, 5, "{}");
  Current("A");
  Act(input, 5, "{}");
  std::vector<std::string> events;
  // Copied on the main thread, where the clicks are handled, and examined afterwards.
  OnMain([&] { events = test::AnalyticsRecord::Get().events; });
  ASSERT_EQ(events.size(), 2u);
  for (size_t i = 0; i < events.size(); ++i) {
    JsonValue event;
    ASSERT_EQ(event.ParseFromJson(events[i], events[i].size()), 0);
    // The page id set by SetReportData is the second part of the code; the other parts are fixed
    // for this click.
    EXPECT_EQ(event["splicing_code"].AsString(),
              "OnPageClick#page-1#main_mod#shootmore");
    // Before any conversation was announced the report names none.
    EXPECT_EQ(event["conversation_id"].AsString(), i == 0 ? "" : "A");
    // Stays empty although a trid was set: tr-9 is not carried into this event.
    EXPECT_EQ(event["trace_id"].AsString(), "");
  }
}

}  // namespace
}  // namespace photo_answer_input_view_model_impl_test
}  // namespace tv::PhotoAnswer
