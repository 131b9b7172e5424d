// The question list's adapter (view-model type 35) driven as the page drives
// it, through the exported view-model functions, and the readers of the
// photo-question records it hands over.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "quenmark/generated/photo_answer/photo_answer_view_model_json.h"
#include "quenmark/include/quenmark_exports.h"
#include "quenmark/models/photo_answer/photo_answer_models_registration.h"
#include "quenmark/models/photo_answer/photo_answer_view_model_fixture_for_test.h"
#include "quenmark/module_runtime/model_registry.h"

namespace tv::PhotoAnswer {
namespace {

using base::json::JsonValue;
using test::OnMain;

// A text that does not parse fails the test without stopping it and is printed with the failure;
// the caller then goes on with whatever the value holds.
JsonValue Parse(const std::string& text) {
  JsonValue value;
  EXPECT_EQ(value.ParseFromJson(text, text.size()), base::json::kJsonParseOk)
      << text;
  return value;
}

// A question that the reader accepts as it stands; the cases below spoil one member of its params
// at a time. The quoted text "c1" must first occur as the conversation id, because the list tests
// find and replace exactly those four characters to make further questions.
constexpr char kQuestion[] =
    R"({"conversation_id":"c1","params":{"agent_id":"ag","model_id":"m",)"
    R"("display_prompt":"p","medias":{"type":1,"width":640,"height":480,)"
    R"("url":"https://img.test/q.png"},"skill_option":{"skill_id":"s"},)"
    R"("model_ext_info":{"model_id":"me","supportFunctions":["f"]},)"
    R"("main_conversation_info":{"cid":"main","question_msg_id":"q",)"
    R"("answer_msg_id":"a"},"edu_chat_options":{"right_answer_count":2,)"
    R"("is_oral_all_right":false},"imageQuestionSource":3,)"
    R"("image_question_scene":4}})";

// `question` with the member `key` of its params replaced by `value` (or
// removed when `value` is null).
std::string QuestionWith(const std::string& key, const char* value) {
  JsonValue question = Parse(kQuestion);
  JsonValue params = question["params"];
  // The params are rebuilt member by member, so a removed key is truly absent and not merely null.
  // Only keys that kQuestion already has are matched: for any other key the result is the
  // unchanged question.
  JsonValue out_params(base::json::kJsonObject);
  for (const auto& [k, v] : params) {
    if (k != key)
      out_params.SetJsonObject(k, v);
    else if (value)
      out_params.SetJsonObject(k, Parse(value));
  }
  question.SetJsonObject("params", std::move(out_params));
  return question.ToCompactString();
}

class PhotoQuestionJsonTest : public ::testing::Test {
 protected:
  // The body runs after env_ has been constructed, so the level is set with the capturing log
  // already in place.
  PhotoQuestionJsonTest() { base::log::SetLogLevel(6); }
  // Counts over everything logged so far in the test. The log is not emptied between cases, so
  // callers take a count before the step and compare the growth.
  size_t Logged(const std::string& needle) { return env_.log().Count(needle); }
  tv::test::BizModelEnvForTest env_;
};

TEST_F(PhotoQuestionJsonTest, QuestionReadsEveryKey) {
  Question question;
  // Everything below reads the filled record, so a refusal ends the test here.
  ASSERT_TRUE(FromJson(Parse(kQuestion), question));
  EXPECT_EQ(question.conversation_id, "c1");
  const ChatParams& p = question.params;
  EXPECT_EQ(p.agent_id, "ag");
  EXPECT_EQ(p.medias.type, 1);
  EXPECT_EQ(p.medias.width, 640u);
  EXPECT_EQ(p.medias.url, "https://img.test/q.png");
  EXPECT_EQ(p.skill_option.skill_id, "s");
  EXPECT_EQ(p.model_ext_info.supportFunctions, std::vector<std::string>{"f"});
  EXPECT_EQ(p.main_conversation_info.question_msg_id, "q");
  EXPECT_EQ(p.edu_chat_options.right_answer_count, 2);
  EXPECT_EQ(p.imageQuestionSource, 3);
  EXPECT_EQ(p.image_question_scene, 4);

  // A copy is a record of its own.
  Question copy = question;
  // One change replaces a nested string and the other grows a nested list, so a copy that shared
  // either with its source would show up in the two checks that follow.
  copy.params.medias.url = "changed";
  copy.params.model_ext_info.supportFunctions.push_back("g");
  EXPECT_EQ(question.params.medias.url, "https://img.test/q.png");
  EXPECT_EQ(question.params.model_ext_info.supportFunctions.size(), 1u);
}

// One member of a question's params, and what reading the question makes
// of it.
struct MemberCase {
  const char* key;
  const char* value;  // null: the key is absent
  bool accepted;
  // The innermost key comes first: a bad width gives "width", then "medias". The enclosing
  // "params" is not listed, as the loop adds it for every refused case.
  std::vector<const char*> key_errors;  // in order
  // A refused case may have a check too: it then shows what the reader left in the record despite
  // the refusal.
  const char* check;  // "<what>=<text>" of the read params, or null
};

// Turns one named value into text so that a table row can state it. An unknown name gives "?", so
// a misspelt check fails unless the row expects just that.
std::string Describe(const ChatParams& p, const std::string& what) {
  if (what == "source")
    return std::to_string(p.imageQuestionSource);
  if (what == "width")
    return std::to_string(p.medias.width);
  if (what == "type")
    return std::to_string(p.medias.type);
  // Every entry is followed by a semicolon, so "a" and "b" give "a;b;" and a single joined entry
  // "ab" could not pass for them.
  if (what == "functions") {
    std::string out;
    for (const std::string& f : p.model_ext_info.supportFunctions)
      out += f + ";";
    return out;
  }
  if (what == "prompt")
    return p.display_prompt;
  return "?";
}

TEST_F(PhotoQuestionJsonTest, MembersAcceptedOrRefused) {
  // The rows fix the reader's tolerance. Integers may come as numbers or as text holding a whole
  // number in range; 4294967295 still fits the unsigned width, while 4294967296 is too large for
  // the signed source. A boolean is no integer and 0 is no boolean. Entries of supportFunctions
  // that are not strings are dropped, yet a value that is not a list refuses the whole question.
  // With medias refused, display_prompt is still read.
  const MemberCase cases[] = {
      {"imageQuestionSource", R"("12")", true, {}, "source=12"},
      {"imageQuestionSource", "12", true, {}, "source=12"},
      {"imageQuestionSource", R"("-7")", true, {}, "source=-7"},
      // A text that only starts with a number is no number.
      {"imageQuestionSource",
       R"(" -7x")",
       false,
       {"imageQuestionSource"},
       nullptr},
      {"imageQuestionSource", "true", false, {"imageQuestionSource"}, nullptr},
      {"imageQuestionSource",
       R"("x1")",
       false,
       {"imageQuestionSource"},
       nullptr},
      {"imageQuestionSource",
       R"("4294967296")",
       false,
       {"imageQuestionSource"},
       nullptr},
      // An unsigned field takes no minus sign: -1 does not wrap round.
      {"medias",
       R"({"type":1,"width":"4294967295","height":0,"url":"u"})",
       true,
       {},
       "width=4294967295"},
      {"medias",
       R"({"type":1,"width":"-1","height":0,"url":"u"})",
       false,
       {"width", "medias"},
       nullptr},
      {"medias",
       R"({"type":1,"width":-1,"height":0,"url":"u"})",
       false,
       {"width", "medias"},
       nullptr},
      {"medias",
       R"({"type":"3","width":1,"height":0,"url":"u"})",
       true,
       {},
       "type=3"},
      {"medias",
       R"({"width":1,"height":0,"url":"u"})",
       false,
       {"type", "medias"},
       nullptr},
      {"medias", "null", false, {"medias"}, "prompt=p"},
      {"medias", "[]", false, {"medias"}, "prompt=p"},
      {"model_ext_info",
       R"({"model_id":"m","supportFunctions":["a",1,null,"b"]})",
       true,
       {},
       "functions=a;b;"},
      {"model_ext_info",
       R"({"model_id":"m","supportFunctions":"a"})",
       false,
       {"supportFunctions", "model_ext_info"},
       nullptr},
      {"skill_option", "{}", false, {"skill_id", "skill_option"}, nullptr},
      {"main_conversation_info",
       R"({"cid":"c","question_msg_id":"q"})",
       false,
       {"answer_msg_id", "main_conversation_info"},
       nullptr},
      {"edu_chat_options",
       R"({"right_answer_count":1,"is_oral_all_right":0})",
       false,
       {"is_oral_all_right", "edu_chat_options"},
       nullptr},
      {"image_question_scene",
       nullptr,
       false,
       {"image_question_scene"},
       nullptr},
  };
  for (const MemberCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + (c.value ? c.value : "absent"));
    // Counts per key are taken before the read because the same key fails in several rows. The
    // newline ends the needle, so a longer key that merely starts with this one is not counted.
    std::vector<size_t> before;
    for (const char* key : c.key_errors)
      before.push_back(Logged(std::string("key name:") + key + "\n"));
    const size_t errors = Logged("parser json key error,key name:");
    // A fresh record for every row, so that a check cannot be met by a value left from the row
    // before.
    Question question;
    const bool read = FromJson(Parse(QuestionWith(c.key, c.value)), question);
    EXPECT_EQ(read, c.accepted);
    // Each failing level writes its own key error, then "params".
    const size_t levels = c.key_errors.size() + (c.accepted ? 0 : 1);
    EXPECT_EQ(Logged("parser json key error,key name:"), errors + levels);
    for (size_t i = 0; i < c.key_errors.size(); ++i) {
      // The total is already exact, so one more line for each listed key leaves just one line
      // over, the one for "params".
      EXPECT_GE(Logged(std::string("key name:") + c.key_errors[i] + "\n"),
                before[i] + 1)
          << c.key_errors[i];
    }
    if (c.check) {
      std::string check = c.check;
      size_t eq = check.find('=');
      EXPECT_EQ(Describe(question.params, check.substr(0, eq)),
                check.substr(eq + 1));
    }
  }
}

TEST_F(PhotoQuestionJsonTest, ListsLeaveOutWhatDoesNotRead) {
  // Without model_id the params are refused, and with them this whole question.
  const std::string bad = QuestionWith("model_id", nullptr);
  struct Case {
    std::string text;
    bool accepted;
    std::vector<std::string> ids;
  };
  // A bad entry costs only itself: of the five entries in the first row the two whole questions
  // remain. A value of "questions" that is not a list refuses the list.
  const Case cases[] = {
      {std::string(R"({"questions":[)") + kQuestion + "," + bad + ",1,null," +
           kQuestion + "]}",
       true,
       {"c1", "c1"}},
      {R"({"questions":[]})", true, {}},
      {R"({"questions":{}})", false, {"kept"}},
      {R"({"questions":null})", false, {"kept"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    QuestionList list;
    // The list starts with one entry to tell two outcomes apart: an accepted empty list removes
    // it, while a refused text leaves the old contents untouched.
    list.questions.emplace_back();
    list.questions[0].conversation_id = "kept";
    EXPECT_EQ(FromJson(Parse(c.text), list), c.accepted);
    std::vector<std::string> ids;
    for (const Question& q : list.questions)
      ids.push_back(q.conversation_id);
    EXPECT_EQ(ids, c.ids);
  }
}

// The selection model with two messages selected in every conversation.
class TwoSelectedStandIn : public Chat::test::ChatSelectedStandIn {
 protected:
  // The arguments are ignored, so the count is 2 whichever conversation is asked about. The edit
  // state in the last test shows this number.
  GetSelectedMessagesCountResult OnInvokeCallGetSelectedMessagesCount(
      GetSelectedMessagesCountArgs&&) override {
    GetSelectedMessagesCountResult result;
    result.count = 2;
    return result;
  }
};

// The exported functions over view model 35 and its adapter, with the
// photo-answer models stood in for.
class BoundListAdapterTest : public ::testing::Test {
 protected:
  BoundListAdapterTest() {
    runtime_.bindings().BindTypeModel(
        RegisterTypeModel<test::PhotoAnswerStandIn>());
    runtime_.bindings().BindTypeModel(
        RegisterTypeModel<test::PhotoAnswerReportStandIn>());
    runtime_.bindings().BindTypeModel(
        RegisterTypeModel<test::ParentalVerifyStandIn>());
    runtime_.bindings().BindTypeModel(RegisterTypeModel<TwoSelectedStandIn>());
    // The library's own binding of the list; the stand-ins above stay
    // bound in place of the models it would bind.
    RegisterPhotoAnswerModels(runtime_.bindings());
    // Init comes once all bindings are in place.
    runtime_.Init("");
    base::log::SetLogLevel(6);
  }
  ~BoundListAdapterTest() override {
    OnMain([] {
      if (auto* model = test::PhotoAnswerStandIn::Get())
        model->AnswerLoads(true);
    });
  }
  // An empty call on the main looper returns only after the tasks queued before it have run. Tasks
  // which those tasks queue in turn need another call, so a release is followed by two.
  static void Settle() {
    OnMain([] {});
  }
  size_t Logged(const std::string& needle) { return env_.log().Count(needle); }
  std::vector<std::string> Loads() {
    std::vector<std::string> ids;
    OnMain([&] {
      for (const auto& r : test::PhotoAnswerStandIn::Get()->Requests())
        if (r.method == "load")
          ids.push_back(r.conversation_id);
    });
    return ids;
  }

  // Declared before runtime_ and so destroyed after it: the log capture outlasts whatever the
  // runtime writes while it goes down.
  tv::test::BizModelEnvForTest env_;
  tv::test::ScopedTestRuntime runtime_;
};

struct ActionCase {
  int action;
  std::string text;
  bool accepted;
  const char* log_line;  // a line written for it, or null
};

TEST_F(BoundListAdapterTest, ActionsAcceptedOrRefused) {
  // Replaces the four characters of "c1", quotes included, which gives each question an id of its
  // own.
  auto question = [](const char* cid) {
    std::string q = kQuestion;
    q.replace(q.find("\"c1\""), 4, std::string("\"") + cid + "\"");
    return q;
  };
  // A question with params but no conversation_id. Placed between q1 and q2 it is left out, so
  // three entries give a count of 2.
  const std::string no_id =
      R"({"params":)" + Parse(kQuestion)["params"].ToCompactString() + "}";
  const std::string prefix = "TV::PhotoAnswer::PhotoAnswerListViewModelStub::";
  // The rows run in order against one list, and later ones depend on earlier ones. The index rows
  // need the two questions set by the third row. Choosing index 1 a second time through action 2
  // is skipped, whereas action 4 on the same index goes ahead, as its "last index:1" shows. Action
  // 3 takes any object, even one with unknown keys, but not a list or null.
  const ActionCase cases[] = {
      {1, R"({"questions":{"questions":[]}})", false,
       "parser json key error,key name:preload_count"},
      {1, R"({"questions":[],"preload_count":1})", false,
       "parser json key error,key name:questions"},
      {1,
       R"({"questions":{"questions":[)" + question("q1") + "," + no_id + "," +
           question("q2") + R"(]},"preload_count":"5"})",
       true, "init questions with count:2"},
      {2, R"({"index":"1"})", true, "index:1, question size:2"},
      {2, R"({"index":1})", true,
       "index is same as current selected index, skip"},
      {2, R"({"index":true})", false, "parser json key error,key name:index"},
      {4, R"({"index":1})", false, "parser json key error,key name:media"},
      {4, R"({"index":1,"media":{"type":1,"width":1,"height":1}})", false,
       "parser json key error,key name:url"},
      {4, R"({"index":1,"media":{"type":1,"width":1,"height":1,"url":"u"}})",
       true, "reselect index:1, question size:2, last index:1"},
      {0,
       R"({"source":1,"agent_id":"a","chat_model_id":"m","page_id":"p",)"
       R"("refer_page_id":"r"})",
       false, "parser json key error,key name:trid"},
      {0,
       R"({"source":"1","agent_id":"a","chat_model_id":"m","page_id":"p",)"
       R"("refer_page_id":"r","trid":"t"})",
       true, nullptr},
      {5, R"({"is_temporary_mode":true})", true, nullptr},
      {6, R"({"enable_sensitive_atomic":"true"})", false,
       "parser json key error,key name:enable_sensitive_atomic"},
      {7, R"({"show_answer_mask":true})", true, nullptr},
      {3, "[]", false, nullptr},
      {3, "null", false, nullptr},
      {3, "{", false, "json parser failed"},
      {3, R"({"anything":1})", true, "clear"},
      {8, "{}", false, "can not find struct_name by action_id:8"},
  };
  void* list = KEVDAViewModelOf(35, 3);
  ASSERT_NE(list, nullptr);
  size_t refused = 0;
  for (const ActionCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.action) + " " + c.text);
    // An id outside 0 to 7 has no argument record, so it is refused before any parsing and no
    // parse error line may be expected for it.
    const bool known = c.action >= 0 && c.action <= 7;
    refused += c.accepted ? 0 : 1;
    // All three counts are taken before the call, because the log keeps the lines of earlier rows.
    const size_t errors = Logged("HandleVmActionInternal error;");
    const size_t lines = c.log_line ? Logged(c.log_line) : 0;
    const size_t record_errors = Logged(" error\n");
    KEVDAViewModelHandle(list, c.action, c.text.c_str());
    // The effects are only counted once the main looper has worked off what the call queued.
    Settle();
    // Checked for accepted rows as well: they must not add a refusal line.
    EXPECT_EQ(Logged("HandleVmActionInternal error;"),
              errors + (c.accepted ? 0 : 1));
    if (c.log_line) {
      EXPECT_EQ(Logged(c.log_line), lines + 1);
    }
    if (!c.accepted && known) {
      // At least one, since a nested record that fails can write a line besides that of the
      // arguments around it.
      EXPECT_GE(Logged(" error\n"), record_errors + 1);
    }
  }
  // The three refused texts for action 3: a list, null and the unclosed brace.
  EXPECT_EQ(Logged("parser json to " + prefix + "ClearArgs error"), 3u);
  EXPECT_EQ(Logged("HandleVmActionInternal error;"), refused);
  // The second question had no id: two conversations, the first preloaded
  // at once, the selected one while its own load was pending.
  EXPECT_EQ(Loads(), (std::vector<std::string>{"q1", "q2"}));
  OnMain([] {
    // Exactly one entry: the mask action reached this model once, and no other row did.
    EXPECT_EQ(test::ParentalVerifyStandIn::Get()->masks,
              std::vector<bool>{true});
    // The source was sent as the text "1" and arrives as a number.
    EXPECT_EQ(test::PhotoAnswerReportStandIn::Get()->data.source, 1);
    EXPECT_EQ(test::PhotoAnswerReportStandIn::Get()->data.trid, "t");
  });
  EXPECT_TRUE(KEVDAViewModelRelease(list));
  Settle();
  Settle();
}

TEST_F(BoundListAdapterTest, StatesReachThePageAsJson) {
  void* list = KEVDAViewModelOf(35, 3);
  ASSERT_NE(list, nullptr);
  tv::test::Recorder count, index, edit, unknown;
  // Each recorder must outlive its observation, so the list is released and settled before these
  // locals go.
  KEVDAViewModelObserveState(list, 0, &tv::test::Recorder::OnText,
                             count.Descriptor());
  KEVDAViewModelObserveState(list, 1, &tv::test::Recorder::OnText,
                             index.Descriptor());
  KEVDAViewModelObserveState(list, 2, &tv::test::Recorder::OnText,
                             edit.Descriptor());
  KEVDAViewModelObserveState(list, 3, &tv::test::Recorder::OnText,
                             unknown.Descriptor());
  Settle();
  // There is no state 3: its observer is let go at once and never gets a text.
  EXPECT_EQ(unknown.releases, 1);
  EXPECT_TRUE(unknown.Texts().empty());
  // Observing delivers the current value straight away, before any action: -1 stands for no
  // selection.
  ASSERT_EQ(index.Texts().size(), 1u);
  // Both sides are compared in compact form, so spacing in the delivered text does not matter. The
  // number travels as text next to its type name.
  EXPECT_EQ(Parse(index.Texts()[0]).ToCompactString(),
            R"({"current_selected_index":{"_value":"-1","_type":"int32"}})");
  ASSERT_EQ(edit.Texts().size(), 1u);
  EXPECT_EQ(Parse(edit.Texts()[0]).ToCompactString(),
            R"({"select_edit_data":{"is_editing":false,"edit_type":0,)"
            R"("selected_count":{"_value":"0","_type":"uint32"}}})");

  std::string questions;
  for (const char* cid : {"a", "b", "c", "d", "e"}) {
    std::string q = kQuestion;
    q.replace(q.find("\"c1\""), 4, std::string("\"") + cid + "\"");
    questions += (questions.empty() ? "" : ",") + q;
  }
  // The joined string is a temporary that lives until the end of this statement, so its characters
  // stay valid during the call only.
  KEVDAViewModelHandle(list, 1,
                       (R"({"questions":{"questions":[)" + questions +
                        R"(]},"preload_count":1})")
                           .c_str());
  Settle();
  // Calling back() on an empty vector is undefined, so the test stops here if nothing came. Only
  // the last text counts; earlier values may have been delivered on the way.
  ASSERT_FALSE(count.Texts().empty());
  EXPECT_EQ(Parse(count.Texts().back()).ToCompactString(),
            R"({"question_count":{"_value":"5","_type":"int32"}})");
  EXPECT_EQ(Parse(index.Texts().back()).ToCompactString(),
            R"({"current_selected_index":{"_value":"0","_type":"int32"}})");

  // The answer page shows a conversation that is in multi-select mode.
  OnMain([] {
    Chat::SelectMode mode;
    mode.in_select_mode = true;
    mode.select_type = 1;
    // The mode is set before the current conversation changes, so that the list finds it when it
    // looks up "cur".
    Chat::test::ChatSelectedStandIn::Get()->mode = mode;
    test::PhotoAnswerStandIn::Get()->SetCurrent("cur");
  });
  Settle();
  // The select type 1 becomes edit_type, and the count of 2 comes from TwoSelectedStandIn.
  EXPECT_EQ(Parse(edit.Texts().back()).ToCompactString(),
            R"({"select_edit_data":{"is_editing":true,"edit_type":1,)"
            R"("selected_count":{"_value":"2","_type":"uint32"}}})");

  EXPECT_TRUE(KEVDAViewModelRelease(list));
  Settle();
  Settle();
  // Releasing the list also ends its observations, each let go exactly once.
  EXPECT_EQ(count.releases, 1);
  EXPECT_EQ(index.releases, 1);
  EXPECT_EQ(edit.releases, 1);
}

}  // namespace
}  // namespace tv::PhotoAnswer
