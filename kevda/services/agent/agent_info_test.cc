/*
 * Checks the reply reader on replies built in memory, with no service or network involved. Body
 * text is parsed into an HttpResponse and passed to ParseUserAgentDetail, and the resulting fields
 * are compared. A separate table covers how the HTTP status and the reply code together decide the
 * common result. Where a wrong type or a failed request is tested, the expected value is the
 * field's default.
 */
#include "kevda/services/agent/agent_info.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace kevda {
namespace {

// Code and message are those of a good reply, so the status alone decides success. EXPECT is used
// because gtest's ASSERT macros cannot stand in a function that returns a value.
UserAgentDetailResponse ParseBody(const std::string& text,
                                  int32_t status = 200) {
  cgi::HttpResponse reply;
  reply.status_code = status;
  reply.code = 0;
  reply.message = "success";
  EXPECT_EQ(reply.data.ParseFromJson(text, text.size()), 0) << text;
  return ParseUserAgentDetail(reply);
}

// With status 200 the codes 0 and 200 both mean success, while 7 fails but is still copied along
// with the message. With any other status in the table the code is ignored and the message becomes
// "http error".
TEST(FillResultFromHttpResponseTest, StatusDecidesWhatIsCopied) {
  const struct {
    int32_t status;
    int64_t code;
    bool success;
    int32_t biz_code;
    const char* msg;
  } cases[] = {
      {200, 0, true, 0, "m"},
      {200, 200, true, 200, "m"},
      {200, 7, false, 7, "m"},
      {500, 7, false, 41, "http error"},
      {-404, -1, false, 41, "http error"},
  };
  for (const auto& c : cases) {
    cgi::HttpResponse reply;
    reply.status_code = c.status;
    reply.code = c.code;
    reply.message = "m";
    ResponseCommonInfo head;
    head.biz_code = 41;  // left as it was on an HTTP failure
    // Starts as true so that the failing rows prove it is cleared and not merely left alone.
    head.success = true;
    FillResultFromHttpResponse(reply, head);
    EXPECT_EQ(head.status_code, c.status);
    EXPECT_EQ(head.success, c.success) << c.status << " " << c.code;
    EXPECT_EQ(head.biz_code, c.biz_code);
    EXPECT_EQ(head.msg, c.msg);
  }
}

// Each row pairs a body with the checks for it, covering right types, wrong types, and nested
// objects that are missing or malformed.
TEST(AgentDetailParseTest, EveryKeyIsTypeChecked) {
  const struct {
    const char* body;
    std::function<void(const AgentInfo&)> check;
  } cases[] = {
      {R"({"agentId": "a", "name": "N", "latestMsg": "hi", "unreadCount": 3,
           "topTime": 1700000000000, "supportCreateSession": true})",
       [](const AgentInfo& a) {
         EXPECT_EQ(a.agent_id, "a");
         EXPECT_EQ(a.name, "N");
         EXPECT_EQ(a.latest_msg, "hi");
         EXPECT_EQ(a.unread_count, 3);
         EXPECT_EQ(a.top_time, 1700000000000);
         EXPECT_TRUE(a.support_create_session);
       }},
      {R"({"agentId": 5, "unreadCount": "3", "isOfficial": 1,
           "isCherryPick": "true", "topTime": 1.5})",
       [](const AgentInfo& a) {
         // Near misses are not converted: a number for a string, "3" for a count, 1 and "true" for
         // flags and 1.5 for an integer each leave the default.
         EXPECT_EQ(a.agent_id, "");
         EXPECT_EQ(a.unread_count, 0);
         EXPECT_FALSE(a.is_official);
         EXPECT_FALSE(a.is_cherry_pick);
         EXPECT_EQ(a.top_time, 0);
       }},
      {R"({"mediaType": ["x"], "inputControl": {
             "fileUpload": {"enable": true, "mediaType": ["pdf", 3, "doc"],
                            "maxUploadImage": 9},
             "imageUpload": {"mediaType": "png"},
             "phone": null, "videoPhone": "on",
             "action": {"displayAction": "d", "iconUrl": "u"}}})",
       [](const AgentInfo& a) {
         // The top level wants one string, so the array ["x"] is ignored.
         EXPECT_EQ(a.media_type, "");
         const InputControl& c = a.input_control;
         EXPECT_TRUE(c.file_upload.enable);
         // The 3 between the two strings is dropped and the order of the others is kept.
         EXPECT_EQ(c.file_upload.media_type,
                   (std::vector<std::string>{"pdf", "doc"}));
         EXPECT_EQ(c.file_upload.max_upload_image, 9);
         // A lone "png" is not wrapped into a list of one.
         EXPECT_TRUE(c.image_upload.media_type.empty());
         // null and "on" are not objects, so neither entry is parsed and both stay disabled.
         EXPECT_FALSE(c.phone.enable);
         EXPECT_FALSE(c.video_phone.enable);
         EXPECT_EQ(c.action.display_action, "d");
         EXPECT_EQ(c.action.icon_url, "u");
       }},
      {R"({"source": "web", "ttsConfig": {"source": 2, "toneId": "t"},
           "appid": "top", "name": "agent",
           "components": [1, {"name": "a", "miniProgram": {"appid": "mp"},
                              "webLink": {"url": "w"}}],
           "tags": ["x", 2, "y"],
           "ovandiExtInfo": {"customProtocols": {"name": "p"},
                             "useCapsuleHead": true, "navbarStyle": 4}})",
       [](const AgentInfo& a) {
         EXPECT_EQ(a.source, "web");
         EXPECT_EQ(a.tts_config.source, 2);
         EXPECT_EQ(a.tts_config.tone_id, "t");
         EXPECT_EQ(a.appid, "top");
         EXPECT_EQ(a.name, "agent");
         // Fatal, because the lines below index into the vector. It leaves only this lambda; the
         // loop goes on with the next row.
         ASSERT_EQ(a.components.size(), 2u);
         // The element 1 is not an object but keeps its place as an empty component.
         EXPECT_EQ(a.components[0].name, "");
         EXPECT_EQ(a.components[1].name, "a");
         EXPECT_EQ(a.components[1].mini_program.appid, "mp");
         EXPECT_EQ(a.components[1].web_link.url, "w");
         EXPECT_EQ(a.tags, (std::vector<std::string>{"x", "y"}));
         EXPECT_EQ(a.ovandi_ext_info.custom_protocols.name, "p");
         EXPECT_TRUE(a.ovandi_ext_info.use_capsule_head);
         EXPECT_EQ(a.ovandi_ext_info.navbar_style, 4);
         // The top-level keys of the same names are their own.
         EXPECT_FALSE(a.use_capsule_head);
         EXPECT_EQ(a.navbar_style, 0);
       }},
      {R"({"ovandiExtInfo": {"customProtocols": [{"name": "p"}],
            "backgroundImage": {"brightness": 30, "chatStyle": "2"}}})",
       [](const AgentInfo& a) {
         // An array that holds the expected object is not looked into.
         EXPECT_EQ(a.ovandi_ext_info.custom_protocols.name, "");
         EXPECT_EQ(a.ovandi_ext_info.background_image.brightness, 30);
         // The string "2" is refused without harming its neighbour: brightness from the same
         // object is still read.
         EXPECT_EQ(a.ovandi_ext_info.background_image.chat_style, 0);
       }},
  };
  for (const auto& c : cases) {
    // Adds the body to any failure message, since the checks inside the lambdas do not say which
    // row they belong to.
    SCOPED_TRACE(c.body);
    const UserAgentDetailResponse response = ParseBody(c.body);
    EXPECT_TRUE(response.success);
    c.check(response.agent_info);
  }
}

// The body holds a valid agentId, so the empty id at the end shows that the reader stopped at the
// status.
TEST(AgentDetailParseTest, FailedReplyReadsNoAgentField) {
  const UserAgentDetailResponse response =
      ParseBody(R"({"agentId": "a"})", 500);
  EXPECT_FALSE(response.success);
  EXPECT_EQ(response.status_code, 500);
  EXPECT_EQ(response.msg, "http error");
  EXPECT_EQ(response.agent_info.agent_id, "");
}

}  // namespace
}  // namespace kevda
