#include "quenmark/models/photo_answer/photo_answer_conversation.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "quenmark/models/photo_answer/photo_answer_view_model_fixture_for_test.h"

namespace tv::PhotoAnswer {
namespace {

using base::json::JsonValue;
using test::OnMain;
using test::QuestionOf;

// A parse failure is reported together with the offending text but does not stop the test, so
// later expectations on the returned value may fail as well.
JsonValue Parse(const std::string& text) {
  JsonValue value;
  EXPECT_EQ(value.ParseFromJson(text, text.size()), base::json::kJsonParseOk)
      << text;
  return value;
}

// Runs one question through three scenes. What varies is whether eduChatOptions appears; the other
// fields must come out the same whichever scene or media type is given.
TEST(PhotoAnswerConversationOptionsTest, OptionsFollowTheQuestion) {
  struct Case {
    int32_t scene;
    int64_t media_type;
    bool edu_expected;
  };
  // Scene 4 expects the edu block, 0 and 3 do not. The last case also sets media type 0 instead of
  // 1, yet the entity's type must still be "image".
  const Case cases[] = {{4, 1, true}, {0, 1, false}, {3, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scene);
    Question question = QuestionOf("c1");
    question.params.image_question_scene = c.scene;
    question.params.medias.type = c.media_type;
    question.params.model_ext_info.model_id = "m-ext";
    question.params.model_ext_info.supportFunctions = {"a", "b"};
    // Resets the whole record first, so nothing preset by QuestionOf can reach the exact JSON
    // comparison below.
    question.params.main_conversation_info = {};
    question.params.main_conversation_info.cid = "main";
    question.params.main_conversation_info.question_msg_id = "q";
    question.params.main_conversation_info.answer_msg_id = "a";
    question.params.edu_chat_options.right_answer_count = 3;
    question.params.edu_chat_options.is_oral_all_right = true;

    ChatOptions options =
        PhotoAnswerConversation::BuildChatOptions(question.params);
    EXPECT_EQ(options.chat_model_id, "model");
    EXPECT_EQ(options.prompt, "what is x");
    EXPECT_EQ(options.image_question_scene, c.scene);
    // The source, the event headers and the report parameters are added by the request path after
    // BuildChatOptions, so they must still be at their defaults here.
    EXPECT_EQ(options.image_question_source, 0);
    EXPECT_TRUE(options.external_header.event_input_type.empty());
    EXPECT_TRUE(options.custom_params.empty());
    ASSERT_EQ(options.multimedia.size(), 1u);
    EXPECT_EQ(options.multimedia[0].type, "image");
    EXPECT_EQ(options.multimedia[0].url, "https://img.test/q.png");
    EXPECT_EQ(options.multimedia[0].width, 640);
    EXPECT_EQ(options.multimedia[0].height, 480);

    JsonValue ext = Parse(options.chat_model_ext_info);
    EXPECT_EQ(ext["modelId"].AsString(), "m-ext");
    EXPECT_EQ(ext["supportFunctions"].ToCompactString(), R"(["a","b"])");

    JsonValue extra = Parse(options.options);
    // Compared as compact text, which pins the key names and their order as well as the values.
    EXPECT_EQ(extra["mainConversationInfo"].ToCompactString(),
              R"({"cid":"main","queryMsgId":"q","answerMsgId":"a"})");
    // The edu values are set in all three cases, so a missing block proves that the scene decides
    // and not the data.
    EXPECT_EQ(extra.Contain("eduChatOptions"), c.edu_expected);
    if (c.edu_expected) {
      EXPECT_EQ(extra["eduChatOptions"].ToCompactString(),
                R"({"rightAnswerNum":3,"isOralAllRight":true})");
    }
  }
}

// Fixes the exact log line, including the comma after the last function and the empty model_id,
// which is the ext info's own and not the "model" printed earlier. Type 0 has to print as
// kUnknown.
TEST(PhotoAnswerConversationOptionsTest, ParamsLineNamesFunctionsAndType) {
  Question question = QuestionOf("c1");
  question.params.model_ext_info.supportFunctions = {"a", "b", "c"};
  question.params.skill_option.skill_id = "sk";
  question.params.imageQuestionSource = 7;
  question.params.medias.type = 0;
  EXPECT_EQ(PhotoAnswerConversation::ParamsToString(question.params),
            "agent_id:agent, model_id: model, medias:[ url:"
            "https://img.test/q.png, w:640, h:480, type:kUnknown], "
            "model_ext_info:[ model_id: , supportFunctions: a,b,c,], "
            "skill_option:sk, imageQuestionSource:7");
}

class PhotoAnswerConversationTest : public test::PhotoAnswerViewModelTest {
 protected:
  // The conversation is destroyed on main like its other calls, and before the base fixture is
  // torn down, since its destructor still talks to the models.
  ~PhotoAnswerConversationTest() override {
    OnMain([&] { conversation_.reset(); });
  }
  void Make(Question question) {
    OnMain([&] {
      conversation_ =
          std::make_unique<PhotoAnswerConversation>(std::move(question));
    });
  }
  // Takes the parameterless operations as member pointers; ReSelectQuestion has an argument and is
  // called through OnMain directly.
  void Do(void (PhotoAnswerConversation::*op)()) {
    OnMain([&] { (conversation_.get()->*op)(); });
  }

  std::unique_ptr<PhotoAnswerConversation> conversation_;
};

// A selection that arrives while the preload's history load is unanswered
// sends nothing: the service would refuse a second load and the first one's
// upload would be replaced, so that the question were never asked.
TEST_F(PhotoAnswerConversationTest, SelectionWhileLoadingSendsNoSecondLoad) {
  // Three triggers arrive before any answer. The first sends the load and the other two find it
  // pending, hence one load and two log lines.
  Make(QuestionOf("c1"));
  Do(&PhotoAnswerConversation::Preload);
  Do(&PhotoAnswerConversation::OnSelected);
  Do(&PhotoAnswerConversation::ResumeWhenNetworkConnected);
  EXPECT_EQ(model()->Count("load"), 1u);
  EXPECT_EQ(Logged(" is still loading, no second request"), 2u);

  OnMain([&] { model()->AnswerLoads(true); });
  EXPECT_EQ(Logged(" InitialOrLoadConversation:c1 complete success: 1"), 1u);
  // Answered: the next selection loads again.
  Do(&PhotoAnswerConversation::OnSelected);
  EXPECT_EQ(model()->Count("load"), 2u);
  // A refusal is a value too: the job completed.
  OnMain([&] { model()->AnswerLoads(false); });
  // The count is cumulative: one line from the accepted load and one from the refused load.
  EXPECT_EQ(Logged(" InitialOrLoadConversation:c1 complete success: 1"), 2u);
  EXPECT_TRUE(conversation_->active());
}

TEST_F(PhotoAnswerConversationTest, LoadCarriesEventHeadersAndReportParams) {
  // The report data must be in place before OnSelected, because the load reads it while building
  // its request.
  OnMain([] {
    test::PhotoAnswerReportStandIn::Get()->data.trid = "tr-1";
    test::PhotoAnswerReportStandIn::Get()->data.refer_page_id = "ref";
    test::PhotoAnswerReportStandIn::Get()->data.page_id = "page";
  });
  Question question = QuestionOf("c1");
  question.params.imageQuestionSource = 5;
  Make(question);
  Do(&PhotoAnswerConversation::OnSelected);
  auto requests = model()->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const ChatOptions& options = requests[0].options;
  EXPECT_EQ(requests[0].conversation_id, "c1");
  EXPECT_EQ(options.external_header.event_input_type, "14");
  EXPECT_EQ(options.external_header.event_chat_source, "1");
  EXPECT_EQ(options.image_question_source, 5);
  // Exactly three entries, so a parameter added to the load has to be added here too.
  ASSERT_EQ(options.custom_params.size(), 3u);
  EXPECT_EQ(options.custom_params.at("trId"), "tr-1");
  EXPECT_EQ(options.custom_params.at("refer"), "ref");
  EXPECT_EQ(options.custom_params.at("reportPageId"), "page");
  OnMain([&] { model()->AnswerLoads(true); });
}

// Follows one conversation through three pictures: the second is only stored, then goes out with
// the first load, and the third triggers a request of its own.
TEST_F(PhotoAnswerConversationTest, NewPictureWaitsForActivationThenReasks) {
  Make(QuestionOf("c1"));
  MultiMedia media;
  media.url = "https://img.test/second.png";
  media.width = 10;
  media.height = 20;
  // Not active yet, so this logs and sends nothing, but the picture must be remembered for the
  // load below.
  OnMain([&] { conversation_->ReSelectQuestion(media); });
  EXPECT_EQ(Logged(" conversation_id: c1 is not active"), 1u);
  EXPECT_TRUE(model()->Requests().empty());

  Do(&PhotoAnswerConversation::OnSelected);
  // Answering the load is not what activates the conversation; active() is already true once the
  // request has been made.
  OnMain([&] { model()->AnswerLoads(true); });
  auto requests = model()->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].options.multimedia.at(0).url,
            "https://img.test/second.png");

  media.url = "https://img.test/third.png";
  OnMain([&] { conversation_->ReSelectQuestion(media); });
  requests = model()->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "reselect");
  EXPECT_EQ(requests[1].options.multimedia.at(0).url,
            "https://img.test/third.png");
  // The re-ask shares the event headers with the load but not the report parameters or the
  // question source, which InitializeConversation alone sets.
  EXPECT_EQ(requests[1].options.external_header.event_input_type, "14");
  EXPECT_EQ(requests[1].options.external_header.event_chat_source, "1");
  EXPECT_TRUE(requests[1].options.custom_params.empty());
  EXPECT_EQ(requests[1].options.image_question_source, 0);
}

TEST_F(PhotoAnswerConversationTest, DestroyingClearsAndCancelsThePendingLoad) {
  Make(QuestionOf("c1"));
  Do(&PhotoAnswerConversation::Preload);
  OnMain([&] { conversation_.reset(); });
  auto requests = model()->Requests();
  // The load comes first and the clear second: the destructor issues the clear before it drops the
  // scope, so the request is recorded although the scope ends right after.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "clear");
  EXPECT_EQ(requests[1].conversation_id, "c1");
  OnMain([] {
    EXPECT_EQ(Chat::test::ChatMsgItemContentStandIn::Get()->cleared,
              std::vector<std::string>{"c1"});
  });
  // Resetting the scope cancels the load, and its cancel callback still logs the id from its own
  // copy.
  EXPECT_EQ(Logged(" InitialOrLoadConversation:c1 canceled"), 1u);
  // The stand-in still holds the load's completion; answering it now
  // reaches nobody.
  OnMain([&] { model()->AnswerLoads(true); });
  EXPECT_EQ(Logged("complete success"), 0u);
}

// Passing false to the base fixture leaves the photo answer model unavailable, so Create() yields
// no proxy and InitializeConversation returns early.
class PhotoAnswerConversationUnboundTest
    : public test::PhotoAnswerViewModelTest {
 protected:
  PhotoAnswerConversationUnboundTest() : PhotoAnswerViewModelTest(false) {}
};

// Selecting, re-selecting and destroying must all get by without the model.
TEST_F(PhotoAnswerConversationUnboundTest, WithoutTheModelNothingIsSent) {
  std::unique_ptr<PhotoAnswerConversation> conversation;
  OnMain([&] {
    conversation = std::make_unique<PhotoAnswerConversation>(QuestionOf("c1"));
    conversation->OnSelected();
    EXPECT_FALSE(conversation->active());
    conversation->ReSelectQuestion(MultiMedia());
    conversation.reset();
  });
  // The single line comes from ReSelectQuestion, which stops at the active check before it looks
  // for the model.
  EXPECT_EQ(Logged(" is not active"), 1u);
}

}  // namespace
}  // namespace tv::PhotoAnswer
