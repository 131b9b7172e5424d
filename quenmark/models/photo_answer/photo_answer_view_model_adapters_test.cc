// The JSON adapters of the conversation pane (type 8) and the input bar
// (type 11) as a page meets them: through the exported view-model functions,
// over the real view models.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "quenmark/models/adapter_texts_for_test.h"
#include "quenmark/models/photo_answer/photo_answer_page_fixture_for_test.h"

namespace tv::PhotoAnswer {
namespace {

using test::OnMain;

// Start of the line logged when an action's arguments cannot be decoded; a row adds the struct's
// name and " error", as in "ActiveArgs error".
constexpr char kPaneArgs[] =
    "parser json to TV::PhotoAnswer::PhotoAnswerConversationViewModelStub::";
constexpr char kInputArgs[] =
    "parser json to TV::PhotoAnswer::PhotoAnswerInputViewModelStub::";

// mode_json is pasted in as it stands, so the caller picks the JSON type: 1 gives a number, "2"
// with its quotes a text, null a null.
std::string Question(const std::string& mode_json) {
  return R"({"mode":)" + mode_json +
         R"(,"text":"hi","main_conversation_info":{"cid":"c",)"
         R"("question_msg_id":"q","answer_msg_id":"a"}})";
}

// An action (its text) or a state (its first JSON, null when the adapter
// observes nothing and releases the page's context at once).
struct Row {
  int type;
  bool is_state;
  int id;
  // The JSON handed to Act. An empty text is a case of its own, refused by the parser; state rows
  // leave it empty.
  std::string text;
  // Read for actions only; State merely derives it from json.
  bool accepted;
  // Lines the row writes, each once, separated by '|'.
  std::string log;
  // The received text goes through CompactJson first, so this is written in compact form.
  const char* json = nullptr;
};

// With an empty log the row checks only whether the action is accepted or refused. A log may go
// with an accepted action as well: saving an input state for an empty conversation_id is decoded,
// and the empty id is logged.
Row Action(int type,
           int id,
           std::string text,
           bool accepted,
           std::string log = "") {
  return {type, false, id, std::move(text), accepted, std::move(log)};
}

Row State(int type, int id, const char* json) {
  return {type, true, id, "", json != nullptr, "", json};
}

class PhotoAnswerAdaptersTest : public test::PhotoAnswerPageTest {};

// Two view models serve the whole table, so a row meets what the earlier rows left behind, and a
// new row belongs where the states expected after it still hold.
TEST_F(PhotoAnswerAdaptersTest, ActionsAndStatesThroughTheExports) {
  const std::string pane = kPaneArgs;
  const std::string input = kInputArgs;
  const std::string key = "parser json key error,key name:";
  // A failure inside a nested object is logged at each level: without answer_msg_id the lines name
  // answer_msg_id, main_conversation_info and StartQueryArgs. The id -1 is logged as 4294967295,
  // its 32 bits read as unsigned. The mode text "4294967296" is 2^32, one more than 32 bits can
  // hold, and is refused.
  const Row rows[] = {
      // Conversation pane.
      Action(8, 0, R"({"conversation_id":""})", true),
      Action(8, 0, R"({"conversation_id":"c1","other":[1]})", true),
      Action(8, 0, R"({"conversation_id":5})", false,
             key + "conversation_id|" + pane + "ActiveArgs error"),
      Action(8, 0, R"({"conversation_id":null})", false,
             key + "conversation_id"),
      Action(8, 0, "{}", false, key + "conversation_id"),
      Action(8, 1, "{}", true),
      Action(8, 2, "{}", true),
      Action(8, 3, "[]", false, pane + "ErrToastCloseArgs error"),
      Action(8, 4, "null", false, pane + "LikeFeedbackWndCloseArgs error"),
      Action(8, 5, "7", false, pane + "DislikeFeedbackWndCloseArgs error"),
      Action(
          8, 5, "", false,
          "json parser failed|" + pane + "DislikeFeedbackWndCloseArgs error"),
      Action(8, 6, "{}", false, "can not find struct_name by action_id:6"),
      Action(8, -1, "{}", false,
             "can not find struct_name by action_id:4294967295"),
      State(8, 0, R"({"is_streaming":false})"),
      State(8, 1, R"({"is_loading":false})"),
      State(8, 2,
            R"({"err_toast":{"type":0,"visible":false,"error_code":)"
            R"({"_value":"0","_type":"int32"},"error_message":""}})"),
      State(8, 3,
            R"({"like_feedback_wnd":{"visible":false,"server_index":)"
            R"({"_value":"-1","_type":"int64"},"content_index":)"
            R"({"_value":"-1","_type":"int32"},"trace_id":"",)"
            R"("conversation_id":""}})"),
      State(8, 5,
            R"({"detail_view_touch":{"x":{"_value":"0.000000","_type":)"
            R"("double"},"y":{"_value":"0.000000","_type":"double"},)"
            R"("content_top_y":{"_value":"0.000000","_type":"double"}}})"),
      State(8, 6, R"({"is_recording":false})"),
      State(8, 7, nullptr),
      State(8, -1, nullptr),
      // Input bar.
      Action(11, 0, R"({"chat_model_id":"m"})", true),
      Action(11, 0, "{}", false,
             key + "chat_model_id|" + input + "InitChatOptionsArgs error"),
      Action(11, 1, Question("1"), true),
      Action(11, 1, Question(R"("2")"), true),
      Action(11, 1, Question(R"("2x")"), false, key + "mode"),
      Action(11, 1, Question(R"("x")"), false,
             key + "mode|" + input + "StartQueryArgs error"),
      Action(11, 1, Question("1.5"), false, key + "mode"),
      Action(11, 1, Question(R"("4294967296")"), false, key + "mode"),
      Action(11, 1, Question("null"), false, key + "mode"),
      Action(11, 1,
             R"({"mode":1,"text":"hi","main_conversation_info":)"
             R"({"cid":"c","question_msg_id":"q"}})",
             false,
             key + "answer_msg_id|" + key + "main_conversation_info|" + input +
                 "StartQueryArgs error"),
      Action(11, 1, R"({"mode":1,"main_conversation_info":{}})", false,
             key + "text"),
      Action(11, 3,
             R"({"conversation_id":"","input_state":{"mode":0,"text":""}})",
             true, "conversation_id is empty"),
      Action(11, 3, R"({"conversation_id":"c","input_state":null})", false,
             key + "input_state|" + input + "SaveInputStateArgs error"),
      Action(11, 4, R"({"is_recording":1})", false,
             key + "is_recording|" + input + "UpdateVoiceStateArgs error"),
      Action(11, 4, R"({"is_recording":true})", true),
      Action(11, 4, R"({"is_recording":false})", true),
      Action(11, 2, "{}", true),
      Action(11, 5, "{}", true),
      Action(11, 2, "[]", false, input + "StopQueryArgs error"),
      Action(11, 5, "null", false, input + "ClickCameraButtonArgs error"),
      Action(11, 5, "", false, "json parser failed"),
      Action(11, 6, "{}", false, "can not find struct_name by action_id:6"),
      Action(11, -1, "{}", false,
             "can not find struct_name by action_id:4294967295"),
      State(11, 0, R"({"is_streaming":false})"),
      State(11, 1, R"({"save_input_state_conversation_id":""})"),
      State(11, 2, R"({"init_input_state":{"mode":0,"text":""}})"),
      State(11, 3, nullptr),
  };
  void* pane_vm = Open(8);
  void* input_vm = Open(11);
  // Tallied so that the end of the test can compare the log with the number of action rows and
  // make sure that the table holds refusals.
  size_t refused = 0;
  size_t actions = 0;
  // Recorders outlive the loop because an open observation is released only with its view model,
  // further down; unique_ptr keeps each one at the same address while the vector grows.
  std::vector<std::unique_ptr<tv::test::Recorder>> recorders;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.type) + (row.is_state ? " state " : " ") +
                 std::to_string(row.id) + " " + row.text);
    void* handle = row.type == 8 ? pane_vm : input_vm;
    if (row.is_state) {
      auto recorder = std::make_unique<tv::test::Recorder>();
      KEVDAViewModelObserveState(handle, row.id, &tv::test::Recorder::OnText,
                                 recorder->Descriptor());
      Settle();
      std::vector<std::string> texts = recorder->Texts();
      if (row.json) {
        // ASSERT ends the test here, since texts[0] needs an element; asking for exactly one also
        // rules out a repeated first value.
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(tv::test::CompactJson(texts[0]), row.json);
        // The observation is still open; its release is due only with the view model.
        EXPECT_EQ(recorder->releases, 0);
      } else {
        EXPECT_TRUE(texts.empty());
        EXPECT_EQ(recorder->releases, 1);
      }
      recorders.push_back(std::move(recorder));
      continue;
    }
    // State rows have left the loop body above, so this counts actions only.
    ++actions;
    refused += row.accepted ? 0 : 1;
    std::vector<std::string> needles;
    std::istringstream split(row.log);
    // Splits at '|': key + "mode|" + input + "StartQueryArgs error" gives two needles, an empty
    // log none.
    for (std::string needle; std::getline(split, needle, '|');)
      needles.push_back(needle);
    // The log keeps the lines of earlier rows, and several rows expect the same line, so each
    // needle is judged by its growth during this one action.
    std::vector<size_t> before;
    for (const std::string& needle : needles)
      before.push_back(Logged(needle));
    const size_t errors = Logged("HandleVmActionInternal error;");
    Act(handle, row.id, row.text);
    EXPECT_EQ(Logged("HandleVmActionInternal error;"),
              errors + (row.accepted ? 0 : 1));
    for (size_t i = 0; i < needles.size(); ++i)
      EXPECT_EQ(Logged(needles[i]), before[i] + 1) << needles[i];
  }
  // After every action that reached an adapter, refused or not (the table
  // has both).
  EXPECT_GT(refused, 0u);
  // Rows with an unknown id, such as 6 or -1, write this line as well, so the count equals the
  // number of actions and not that of the accepted ones.
  EXPECT_EQ(Logged("find TypedActionArgs sucess"), actions);
  // Ends the observations still open, hence before the release counts are read.
  Release(pane_vm);
  Release(input_vm);
  // One release for each recorder: those given back early must not be released again with the view
  // model.
  for (const auto& recorder : recorders)
    EXPECT_EQ(recorder->releases, 1);
}

// An input mode is a JSON integer or a text holding one decimal number,
// white space around it allowed; a refused one gives its conversation no input
// state (the mode of the one left, no text), and a decoding that failed leaves
// nothing behind for the next action.
TEST_F(PhotoAnswerAdaptersTest, InputModesAsTheInputBarSeesThem) {
  void* pane = Open(8);
  void* input = Open(11);
  // State 2 of the input bar is init_input_state, as in the table above.
  test::StateWatch& init = Watch(input, 2);
  // Discards what the subscription itself delivered, so that the first case sees only its own
  // text.
  init.Fresh();
  struct ModeCase {
    const char* conv;
    const char* mode_json;
    const char* input_json;  // init_input_state once `conv` is current
  };
  // The order matters, because a refused mode shows the mode of the conversation before it: m2x
  // comes after m1 and so expects mode 1. Its empty text tells the refusal apart from a state
  // saved with the same mode. The number 4294967297 is 2^32 + 1 and comes out as 1, its low 32
  // bits.
  const ModeCase cases[] = {
      {"m1", "1", R"({"mode":1,"text":"t"})"},
      {"m2x", R"("2x")", R"({"mode":1,"text":""})"},
      {"m2s", R"(" 2")", R"({"mode":2,"text":"t"})"},
      {"m2", R"("2")", R"({"mode":2,"text":"t"})"},
      {"big", "4294967297", R"({"mode":1,"text":"t"})"},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.conv);
    // Saved before the conversation becomes current, so that the state is there to be picked up
    // when it does.
    Act(input, 3,
        std::string(R"({"conversation_id":")") + c.conv +
            R"(","input_state":{"mode":)" + c.mode_json + R"(,"text":"t"}})");
    Act(pane, 0, std::string(R"({"conversation_id":")") + c.conv + "\"}");
    Act(pane, 2, "{}");
    // One text for each conversation entered; a second one, or none, fails too.
    EXPECT_EQ(init.Fresh(), std::vector<std::string>{c.input_json});
  }
  // Refused halfway through (the text is read, the mode is not), then a
  // clean one for another conversation: only the clean one was handed over.
  Act(input, 3,
      R"({"conversation_id":"half","input_state":{"text":"left","mode":"x"}})");
  Act(input, 3,
      R"({"conversation_id":"clean","input_state":{"mode":2,"text":""}})");
  // clean goes first, so half is entered from mode 2.
  for (const char* conv : {"clean", "half"}) {
    Act(pane, 0, std::string(R"({"conversation_id":")") + conv + "\"}");
    Act(pane, 2, "{}");
  }
  // The two are equal for different reasons: clean shows its saved state, half has none and takes
  // over mode 2 from clean. Had the half-read text survived, "left" would appear in one of them.
  EXPECT_EQ(init.Fresh(),
            (std::vector<std::string>{R"({"mode":2,"text":""})",
                                      R"({"mode":2,"text":""})"}));
}

}  // namespace
}  // namespace tv::PhotoAnswer
