#include "kevda/services/conversation/conversation_push_biz_service_impl.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/services/conversation/conversation_fixture_for_test.h"
#include "kevda/services/server_push/pb/directed.pb.h"
#include "kevda/services/server_push/server_push_service_impl.h"

namespace kevda::test {
namespace {

class RecordingPushListener : public ConversationPushBizListener {
 public:
  void ReceiveConversationPushMsg(
      const ConversationPushMsgInfo& info) override {
    received.push_back(info.url + " " + info.template_key);
  }
  std::vector<std::string> received;
};

// The service as the registry makes it, fed through the server push service
// as the long connection would: from a thread other than the main looper's,
// which runs on a thread of its own as in production. The service is reached
// on the main looper.
class ConversationPushTest : public ConversationTest {
 protected:
  ConversationPushTest() : ConversationTest() {}

  void SetUp() override {
    ConversationTest::SetUp();
    OnMain([&] {
      service_ = ConversationPushBizServiceInstance();
      push_ = dynamic_cast<server_push::ServerPushServiceImpl*>(
          server_push::QueryServerPushService());
    });
    ASSERT_NE(service_, nullptr);
    ASSERT_NE(push_, nullptr);
  }

  void Add(ConversationPushBizListener* listener) {
    OnMain([&] { service_->AddConversationPushBizListener(listener); });
  }
  void Remove(ConversationPushBizListener* listener) {
    OnMain([&] { service_->RemoveConversationPushBizListener(listener); });
  }

  // The listeners are read once RunMain saw the main looper idle.
  void Push(uint32_t type, const std::string& content) {
    vrpc::tavelin_conn::push::DirectedPush push;
    push.set_type(type);
    push.set_content(content);
    push_->OnLongConnectionPush("directed", push.SerializeAsString());
    RunMain();
  }

  ConversationPushBizService* service_ = nullptr;
  server_push::ServerPushServiceImpl* push_ = nullptr;
};

TEST_F(ConversationPushTest, UpdatesReachEveryListenerOnce) {
  RecordingPushListener first;
  RecordingPushListener second;
  Add(&first);
  Add(&second);

  struct Case {
    uint32_t type;
    const char* content;
    bool delivered;
  };
  const Case cases[] = {
      {9, R"({"url":"u1","req_param":{"template_key":"k1","x":1},"y":2})",
       true},
      {9, R"({"url":"u1","req_param":{"template_key":7}})", false},
      {9, R"({"url":"u1","req_param":"k1"})", false},
      {9, R"({"url":5,"req_param":{"template_key":"k1"}})", false},
      {9, R"({"req_param":{"template_key":"k1"}})", false},
      {9, R"([{"url":"u1"}])", false},
      {9, "not json", false},
      {9, "", false},
      {8, R"({"url":"u1","req_param":{"template_key":"k1"}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    first.received.clear();
    second.received.clear();
    Push(c.type, c.content);
    const std::vector<std::string> expected =
        c.delivered ? std::vector<std::string>{"u1 k1"}
                    : std::vector<std::string>{};
    EXPECT_EQ(first.received, expected);
    EXPECT_EQ(second.received, expected);
  }
  Remove(&first);
  Remove(&second);
}

TEST_F(ConversationPushTest, ListenersAreASet) {
  const std::string update = R"({"url":"u","req_param":{"template_key":"k"}})";
  RecordingPushListener listener;
  RecordingPushListener stranger;
  Add(&listener);
  Add(&listener);
  Remove(&stranger);
  Push(9, update);
  EXPECT_EQ(listener.received, std::vector<std::string>{"u k"});

  Remove(&listener);
  Push(9, update);
  EXPECT_EQ(listener.received.size(), 1u);
  EXPECT_EQ(log_.Count("conversation push no listeners"), 1u);
}

}  // namespace
}  // namespace kevda::test
