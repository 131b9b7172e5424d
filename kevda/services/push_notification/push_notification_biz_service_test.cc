// The notification (type 3), messenger-association (type 7) and common
// notification (types 10 to 12) push services as the registry makes them,
// fed through the server push service.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/cgi/api_client_fixture_for_test.h"
#include "kevda/services/common/common_notification_biz_service.h"
#include "kevda/services/push_notification/directed_push_for_test.h"
#include "kevda/services/push_notification/push_notification_biz_service.h"
#include "kevda/services/velmo_associate/velmo_associate_push_biz_service.h"

namespace kevda::test {
namespace {

// One listener of all three services; each receipt is one line.
class RecordingListener : public PushNotificationBizListener,
                          public VelmoAssociateBizListener,
                          public CommonNotificationBizListener {
 public:
  void ReceivePushNotificationMsg(const PushNotificationMsgInfo& i) override {
    heard.push_back(std::to_string(i.msg_type) + "|" + i.notification_id + "|" +
                    i.agent_id + "|" + i.title + "|" + i.content + "|" +
                    i.url_scheme + "|" + i.intent + "|" + i.audience_type +
                    "|" + i.task_id + "|" + i.trace_id + "|" + i.event_from +
                    "|" + i.conversation_id + "|" + i.button_text + "|" +
                    i.display_time + "|" + i.project_id + "|" + i.icon + "|" +
                    std::to_string(i.remind_type) + "|" +
                    std::to_string(i.scene_id));
    if (on_heard)
      on_heard();
  }
  void ReceiveVelmoAssociatePushMsg(
      const VelmoAssociatePushMsgInfo& info) override {
    heard.push_back("action " + info.action);
    if (on_heard)
      on_heard();
  }
  void OnCommonNotification(int32_t type, const std::string& content) override {
    heard.push_back(std::to_string(type) + " " + content);
    if (on_heard)
      on_heard();
  }
  std::vector<std::string> heard;
  std::function<void()> on_heard;
};

// The services live on the main looper, which runs on a thread of its own as
// in production: they are looked up and called there, and pushes come from
// another thread as the long connection's do.
class PushServicesTest : public ApiClientTest {
 protected:
  PushServicesTest() : ApiClientTest() {}

  // Whether `lookup`, asked on the main looper, finds its service.
  template <typename Lookup>
  bool Found(Lookup lookup) {
    bool found = false;
    OnMain([&] { found = lookup() != nullptr; });
    return found;
  }
  // The lookups below are for the main looper.
  void Push(uint32_t type, const std::string& content) {
    ASSERT_TRUE(FeedDirectedPush(type, content));
    RunMain();
  }
  static PushNotificationBizService* Notifications() {
    return PushNotificationBizServiceInstance();
  }
  static VelmoAssociatePushBizService* Velmo() {
    return VelmoAssociatePushBizServiceInstance();
  }
  static CommonNotificationBizService* Common() {
    return QueryCommonNotificationBizService();
  }
};

TEST_F(PushServicesTest, NotificationsAreCheckedAndReadKeyByKey) {
  ASSERT_TRUE(Found(Notifications));
  RecordingListener listener;
  OnMain([&] { Notifications()->AddPushNotificationBizListener(&listener); });
  const std::string all =
      R"({"msgType":1,"notificationId":"n1","agentId":"a","title":"t",
          "content":"c","urlScheme":"u","intent":"i","audienceType":"au",
          "taskId":"tk","traceId":"tr","eventFrom":"ef",
          "conversationId":"cv","button_text":"b","display_time":"5",
          "project_id":"p","icon":"ic","remind_type":2,"scene_id":9})";
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> heard;
    const char* log;
  };
  const Case cases[] = {
      {"every key", all, {"1|n1|a|t|c|u|i|au|tk|tr|ef|cv|b|5|p|ic|2|9"}, ""},
      {"any message type passes",
       R"({"msgType":7,"notificationId":"n2"})",
       {"7|n2|||||||||||||||0|0"},
       ""},
      {"keys of the wrong type keep their defaults",
       R"({"msgType":1,"notificationId":"n3","title":5,"remind_type":"4",
           "buttonText":"camel","scene_id":1.5,"content":""})",
       {"1|n3|||||||||||||||0|0"},
       ""},
      {"msgType as a string",
       R"({"msgType":"1","notificationId":"n"})",
       {},
       "data is error"},
      {"numeric notificationId",
       R"({"msgType":1,"notificationId":4})",
       {},
       "data is error"},
      {"not JSON", "{msgType", {}, "data parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    listener.heard.clear();
    const size_t before = *c.log ? log_.Count(c.log) : 0;
    Push(3, c.content);
    EXPECT_EQ(listener.heard, c.heard);
    if (*c.log) {
      EXPECT_GT(log_.Count(c.log), before);
    }
  }
  OnMain(
      [&] { Notifications()->RemovePushNotificationBizListener(&listener); });

  // Without listeners the text is not even read.
  const size_t parse_errors = log_.Count("data parse error");
  Push(3, "{msgType");
  EXPECT_EQ(log_.Count("data parse error"), parse_errors);
  EXPECT_GE(log_.Count("no listeners"), 1u);
}

TEST_F(PushServicesTest, MessengerAssociationHandsOnTheAction) {
  ASSERT_TRUE(Found(Velmo));
  RecordingListener listener;
  OnMain([&] { Velmo()->AddConversationPushBizListener(&listener); });
  OnMain([&] { Velmo()->AddConversationPushBizListener(&listener); });
  struct Case {
    const char* content;
    std::vector<std::string> heard;
    const char* log;
  };
  const Case cases[] = {
      {R"({"action":"bind","x":1})", {"action bind"}, ""},
      {R"({"action":""})", {"action "}, ""},
      {R"({"action":3})", {}, "[velmo_partner] OnPushResult data is error"},
      {R"({"other":"bind"})", {}, "[velmo_partner] OnPushResult data is error"},
      {"bind", {}, "[velmo_partner] OnPushResult data parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    listener.heard.clear();
    const size_t before = *c.log ? log_.Count(c.log) : 0;
    Push(7, c.content);
    EXPECT_EQ(listener.heard, c.heard);
    if (*c.log) {
      EXPECT_EQ(log_.Count(c.log), before + 1);
    }
  }
  OnMain([&] { Velmo()->RemoveConversationPushBizListener(&listener); });
  listener.heard.clear();
  Push(7, R"({"action":"bind"})");
  EXPECT_TRUE(listener.heard.empty());
  EXPECT_GE(log_.Count("[velmo_partner] OnPushResult no listeners"), 1u);
}

TEST_F(PushServicesTest, CommonNotificationsPassByteForByte) {
  ASSERT_TRUE(Found(Common));
  RecordingListener first;
  RecordingListener second;
  OnMain([&] { Common()->AddCommonNotificationBizListener(&first); });
  OnMain([&] { Common()->AddCommonNotificationBizListener(&second); });
  OnMain([&] { Common()->AddCommonNotificationBizListener(&first); });
  // The push carries text: any UTF-8, a NUL included.
  const std::string binary("a\0b \xc3\xa9", 6);
  for (uint32_t type : {10u, 11u, 12u}) {
    for (const std::string& content :
         {std::string(R"({"k": [1, 2]})"), std::string("plain text"),
          std::string(), binary}) {
      first.heard.clear();
      second.heard.clear();
      Push(type, content);
      const std::vector<std::string> expected = {std::to_string(type) + " " +
                                                 content};
      EXPECT_EQ(first.heard, expected);
      EXPECT_EQ(second.heard, expected);
    }
  }
  first.heard.clear();
  Push(13, "x");
  EXPECT_TRUE(first.heard.empty());
  OnMain([&] { Common()->RemoveCommonNotificationBizListener(&first); });
  Push(10, "y");
  EXPECT_TRUE(first.heard.empty());
  OnMain([&] { Common()->RemoveCommonNotificationBizListener(&second); });
}

// A null listener is refused, not kept to crash the next push.
TEST_F(PushServicesTest, NullListenersAreRefused) {
  OnMain([&] { Notifications()->AddPushNotificationBizListener(nullptr); });
  OnMain([&] { Velmo()->AddConversationPushBizListener(nullptr); });
  OnMain([&] { Common()->AddCommonNotificationBizListener(nullptr); });
  Push(3, R"({"msgType":1,"notificationId":"n"})");
  Push(7, R"({"action":"bind"})");
  Push(10, "c");
  EXPECT_GE(log_.Count("no listeners"), 1u);
  EXPECT_GE(log_.Count("[velmo_partner] OnPushResult no listeners"), 1u);
}

// A listener that leaves while it is told (a model's UnInit from inside an
// event) and one that joins then: the push goes to those registered when it
// came, each once, and the walk goes on past the one that left.
TEST_F(PushServicesTest, ListenersMayLeaveAndJoinWhileAPushIsTold) {
  // The later ones lie above the first ones in the set's order.
  RecordingListener all[8];
  RecordingListener* const first = all;
  RecordingListener* const joining = all + 4;
  auto add = [](RecordingListener* listener) {
    Notifications()->AddPushNotificationBizListener(listener);
    Velmo()->AddConversationPushBizListener(listener);
    Common()->AddCommonNotificationBizListener(listener);
  };
  auto remove = [](RecordingListener* listener) {
    Notifications()->RemovePushNotificationBizListener(listener);
    Velmo()->RemoveConversationPushBizListener(listener);
    Common()->RemoveCommonNotificationBizListener(listener);
  };
  const struct {
    uint32_t type;
    const char* content;
  } pushes[] = {{3, R"({"msgType":2,"notificationId":"n"})"},
                {7, R"({"action":"bind"})"},
                {11, "c"}};
  for (const auto& push : pushes) {
    SCOPED_TRACE(push.type);
    for (int i = 0; i < 4; ++i) {
      first[i].heard.clear();
      joining[i].heard.clear();
      // Called on the main looper, inside the walk.
      first[i].on_heard = [&, i] {
        remove(&first[i]);
        add(&joining[i]);
      };
      OnMain([&] { add(&first[i]); });
    }
    Push(push.type, push.content);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(first[i].heard.size(), 1u) << i;
      EXPECT_TRUE(joining[i].heard.empty()) << i;
      OnMain([&] { remove(&joining[i]); });
    }
  }
}

}  // namespace
}  // namespace kevda::test
