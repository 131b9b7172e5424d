#include "kevda/services/conversation/chat_request_data.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "kevda/framework/runtime/log_capture_for_test.h"

namespace kevda {
namespace chat_request_data_test {
namespace {

using base::json::JsonValue;

JsonValue Parse(const std::string& text) {
  JsonValue value;
  EXPECT_EQ(value.ParseFromJson(text, text.size()), 0) << text;
  return value;
}

std::vector<std::string> Keys(const JsonValue& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object)
    keys.push_back(key);
  return keys;
}

TEST(ChatRequestDataTest, DefaultQuestionCarriesTheAlwaysPresentMembers) {
  ConversationChatOptions options;
  options.prompt = "why is the sky blue";
  const JsonValue body = Parse(MakeRequestData("c1", options));
  EXPECT_EQ(Keys(body),
            (std::vector<std::string>{"agentId",       "chatModelExtInfo",
                                      "chatModelId",   "disableAccessLocation",
                                      "prompt",        "displayPrompt",
                                      "hideConv",      "displayPromptType",
                                      "chatScene",     "imageQuestionSource",
                                      "imageSugId",    "inputGuideDeepRead",
                                      "isSkipHistory", "isTemporary",
                                      "plugin",        "questionId",
                                      "goodsTraceId",  "searchDeepMode",
                                      "stopLastChat",  "supportFunctions"}));
  struct Member {
    const char* key;
    JsonValue value;
  };
  const Member expected[] = {
      {"agentId", "naQivTmsDa"},
      {"chatModelExtInfo", ""},
      {"chatModelId", ""},
      {"disableAccessLocation", false},
      {"prompt", "why is the sky blue"},
      {"displayPrompt", "why is the sky blue"},
      {"hideConv", false},
      {"displayPromptType", 1},
      {"chatScene", 0},
      {"imageQuestionSource", 0},
      {"imageSugId", ""},
      {"inputGuideDeepRead", false},
      {"isSkipHistory", false},
      {"isTemporary", false},
      {"plugin", "Adaptive"},
      {"questionId", ""},
      {"goodsTraceId", ""},
      {"searchDeepMode", false},
      {"stopLastChat", false},
  };
  for (const auto& member : expected) {
    EXPECT_EQ(body[member.key].ToCompactString(),
              member.value.ToCompactString())
        << member.key;
  }
  EXPECT_TRUE(body["supportFunctions"].IsArray());
  EXPECT_EQ(body["supportFunctions"].Size(), 0u);
}

TEST(ChatRequestDataTest, ConditionalMembersFollowTheOptions) {
  ConversationChatOptions options;
  options.stop_last_chat = true;
  options.delete_last_message = true;
  options.hide_conv = true;
  options.chat_scene = 3;
  options.display_prompt_type = 2;
  options.prompt = "p";
  options.chat_model_ext_info = R"({"subModelId":"s"})";
  options.chat_model_id = "m";
  options.skill_id = "skill";
  options.options = R"({"a":[1,2]})";
  options.support_functions = {"f1", "f2"};
  Media first;
  first.width = 640;
  first.height = 480;
  first.size = 99999;
  first.type = "image";
  first.url = "https://img.test/1";
  Media second;
  second.width = 1;
  second.height = 2;
  second.type = "file";
  second.url = "https://img.test/2";
  options.multimedia = {first, second};
  options.image_question_source = 4;
  options.image_question_scene = 5;
  // Neither the headers nor the report parameters belong to the body.
  options.headers = {{"x-event-input-type", "text"}};
  options.report_params = {{"trId", "t"}};

  const JsonValue body = Parse(MakeRequestData("c1", options));
  const std::vector<std::string> keys = Keys(body);
  EXPECT_EQ(keys.size(), 25u);
  EXPECT_EQ(keys.back(), "deleteIndex");
  EXPECT_EQ(body["deleteIndex"].ToCompactString(), "[-1]");
  EXPECT_EQ(body["hideConv"].AsBoolean(), true);
  EXPECT_EQ(body["stopLastChat"].AsBoolean(), true);
  EXPECT_EQ(body["chatScene"].AsInteger(), 3);
  EXPECT_EQ(body["displayPromptType"].AsInteger(), 2);
  EXPECT_EQ(body["chatModelExtInfo"].AsString(), R"({"subModelId":"s"})");
  EXPECT_EQ(body["chatModelId"].AsString(), "m");
  EXPECT_EQ(body["skillId"].AsString(), "skill");
  EXPECT_EQ(body["options"].ToCompactString(), R"({"a":[1,2]})");
  EXPECT_EQ(body["supportFunctions"].ToCompactString(), R"(["f1","f2"])");
  EXPECT_EQ(body["imageQuestionSource"].AsInteger(), 4);
  EXPECT_EQ(body["imageQuestionScene"].AsInteger(), 5);
  EXPECT_EQ(body["agentId"].AsString(), "naQivTmsDa");
  // The size of an attachment is never sent.
  EXPECT_EQ(
      body["multimedia"].ToCompactString(),
      R"([{"width":640,"height":480,"type":"image",)"
      R"("url":"https://img.test/1"},)"
      R"({"width":1,"height":2,"type":"file","url":"https://img.test/2"}])");
  EXPECT_FALSE(body.Contain("conversationId"));
  EXPECT_FALSE(body.Contain("x-event-input-type"));
}

TEST(ChatRequestDataTest, OptionsTextThatIsNotJsonIsLeftOut) {
  test::LogCaptureForTest log;
  for (const char* text : {"{", "not json", "[1,"}) {
    ConversationChatOptions options;
    options.options = text;
    const JsonValue body = Parse(MakeRequestData("c1", options));
    EXPECT_FALSE(body.Contain("options")) << text;
  }
  EXPECT_EQ(log.Count("MakeRequestData options is not json, left out"), 3u);
  // Any JSON value is taken as it is.
  ConversationChatOptions options;
  options.options = "7";
  EXPECT_EQ(Parse(MakeRequestData("c1", options))["options"].AsInteger(), 7);
}

TEST(ChatRequestDataTest, ContinueBodyLeavesEmptyMembersOut) {
  ConversationContinueOptions options;
  options.msg_id = "srv-9";
  JsonValue body = Parse(MakeContinueRequestData("c1", options));
  EXPECT_EQ(Keys(body),
            (std::vector<std::string>{"agentId", "conversationId", "msgId"}));
  EXPECT_EQ(body["agentId"].AsString(), "naQivTmsDa");
  EXPECT_EQ(body["conversationId"].AsString(), "c1");
  EXPECT_EQ(body["msgId"].AsString(), "srv-9");

  options.agent_id = "own-agent";
  options.version = "v2";
  options.chat_model_id = "m";
  options.support_functions = {"f"};
  body = Parse(MakeContinueRequestData("c1", options));
  EXPECT_EQ(Keys(body), (std::vector<std::string>{
                            "agentId", "conversationId", "msgId", "version",
                            "chatModelId", "supportFunctions"}));
  EXPECT_EQ(body["agentId"].AsString(), "own-agent");
  EXPECT_EQ(body["supportFunctions"].ToCompactString(), R"(["f"])");
}

TEST(ConversationOptionsTest, Defaults) {
  const LoadOptions load;
  EXPECT_EQ(load.limit, 20);
  EXPECT_EQ(load.offset, 0);
  EXPECT_FALSE(load.skip_local_cache);
  EXPECT_EQ(load.order, "desc");
  EXPECT_EQ(load.agent_id, "naQivTmsDa");
  EXPECT_EQ(load.load_type, 1);

  const ConversationContinueOptions resume;
  EXPECT_EQ(resume.agent_id, "naQivTmsDa");
  EXPECT_TRUE(resume.conversation_id.empty() && resume.local_id.empty() &&
              resume.msg_id.empty() && resume.version.empty() &&
              resume.chat_model_id.empty() && resume.support_functions.empty());

  const ConversationChatOptions chat;
  EXPECT_EQ(chat.display_prompt_type, 1);
  EXPECT_EQ(
      chat.chat_scene + chat.image_question_source + chat.image_question_scene,
      0);
  const Media media;
  EXPECT_EQ(media.width + media.height + media.size, 0);
}

TEST(ConversationOptionsTest, MoveEmptiesTextsListsAndMapsButKeepsNumbers) {
  ConversationChatOptions source;
  source.prompt = "a prompt long enough to live outside the small buffer";
  source.chat_scene = 7;
  source.hide_conv = true;
  source.support_functions = {"f"};
  source.multimedia.resize(2);
  source.headers = {{"k", "v"}};
  source.report_params = {{"r", "p"}};

  const ConversationChatOptions copy = source;
  EXPECT_EQ(source.prompt, copy.prompt);
  EXPECT_EQ(source.headers, copy.headers);

  const ConversationChatOptions moved = std::move(source);
  EXPECT_EQ(moved.prompt, copy.prompt);
  EXPECT_EQ(moved.multimedia.size(), 2u);
  // NOLINTBEGIN(bugprone-use-after-move): the moved-from state is the point.
  EXPECT_TRUE(source.prompt.empty());
  EXPECT_TRUE(source.support_functions.empty());
  EXPECT_TRUE(source.multimedia.empty());
  EXPECT_TRUE(source.headers.empty());
  EXPECT_TRUE(source.report_params.empty());
  EXPECT_EQ(source.chat_scene, 7);
  EXPECT_TRUE(source.hide_conv);
  // NOLINTEND(bugprone-use-after-move)
}

}  // namespace
}  // namespace chat_request_data_test
}  // namespace kevda
