// The tips service as the registry makes it: fetches and closes against the
// API peer, tips pushes fed through the server push service, sign-in and
// sign-out from the account service.
#include "kevda/services/tips/tips_biz_service.h"

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "kevda/cgi/api_client_fixture_for_test.h"
#include "kevda/services/push_notification/directed_push_for_test.h"
#include "kevda/services/tips/tips_request.h"
#include "kevda/util/domain/static_domains.h"

namespace kevda::test {
namespace tips_biz_service_test {
namespace {

using base::json::JsonValue;

constexpr char kGetPath[] = "/api/v5/msg-service/get-tips";
constexpr char kActionPath[] = "/api/v5/msg-service/action-on-tips";

// Each delivery is one line: "type=content/shown;..." or the other events.
class RecordingTipsListener : public TipsBizListener {
 public:
  void OnTipsInfoResponse(
      const std::map<std::string, TipsInfo>& tips) override {
    std::string line;
    for (const auto& [key, info] : tips) {
      line += key + "=" + info.content + "/" + (info.is_show ? "1" : "0") +
              "/" + info.tips_type + ";";
    }
    heard.push_back(line);
    if (on_tips)
      on_tips();
  }
  void OnResetResponse(int32_t error_code,
                       const std::string& error_msg,
                       const std::string& tips_type,
                       int64_t biz_code) override {
    heard.push_back("reset " + std::to_string(error_code) + " " + error_msg +
                    " " + tips_type + " " + std::to_string(biz_code));
  }
  void OnLoginSucceeded() override { heard.push_back("login"); }
  void OnLogout() override { heard.push_back("logout"); }

  std::vector<std::string> heard;
  std::function<void()> on_tips;
};

JsonValue Parsed(const std::string& text) {
  JsonValue value;
  value.ParseFromJson(text, text.size());
  return value;
}

std::string Compact(const std::string& text) {
  return Parsed(text).ToCompactString();
}

// The service lives on the main looper, which runs on a thread of its own as
// in production: the cases call it there, and read what the listeners heard
// once RunUntil saw it there.
class TipsServiceTest : public ApiClientTest {
 protected:
  TipsServiceTest() : ApiClientTest() {}

  void SetUp() override {
    ApiClientTest::SetUp();
    utils::domain::StaticDomainsInterceptorImpl::GetInstance()->SetDomain(
        utils::domain::kApi, "a.test:" + std::to_string(peer_.port()));
    OnMain([&] { service_ = QueryTipsBizService(); });
    ASSERT_NE(service_, nullptr);
    AddListener(&listener_);
  }
  void TearDown() override {
    if (service_)
      RemoveListener(&listener_);
    ApiClientTest::TearDown();
  }
  void AddListener(TipsBizListener* listener) {
    OnMain([&] { service_->AddTipsBizListener(listener); });
  }
  void RemoveListener(TipsBizListener* listener) {
    OnMain([&] { service_->RemoveTipsBizListener(listener); });
  }
  void Fetch(const std::vector<std::string>& types) {
    OnMain([&] { service_->GetTipsInfo(types); });
  }
  void Fetch(const std::string& type) {
    OnMain([&] { service_->GetTipsInfo(type); });
  }
  void Script(const std::string& path, int status, const std::string& body) {
    peer_.Script("{\"" + path + "\": {\"status\": " + std::to_string(status) +
                 ", \"body\": " + body + "}}");
  }
  std::vector<std::string> BodiesTo(const std::string& path) {
    std::vector<std::string> bodies;
    for (JsonValue& request : peer_.Requests()) {
      if (request["path"].AsString() == path)
        bodies.push_back(Compact(request["body"].AsString()));
    }
    return bodies;
  }
  bool WaitHeard(size_t count) {
    return RunUntil([&] { return listener_.heard.size() >= count; });
  }

  TipsBizService* service_ = nullptr;
  RecordingTipsListener listener_;
};

TEST_F(TipsServiceTest, FetchAnswersEveryAskedTypeFromTheReply) {
  SignIn("u1", "t1");
  listener_.heard.clear();
  struct Case {
    const char* name;
    int status;
    const char* data;
    std::string heard;
  };
  const Case cases[] = {
      {"one listed, one not", 200, R"([{"tips_type":"a","content":"x"}])",
       "a=x/1/a;b=/0/b;"},
      {"server error", 500, R"([{"tips_type":"a","content":"x"}])",
       "a=/0/a;b=/0/b;"},
      {"data not an array", 200, R"({"tips_type":"a","content":"x"})",
       "a=/0/a;b=/0/b;"},
      {"listed twice, and one not asked", 200,
       R"([{"tips_type":"a","content":"1"},{"tips_type":"c","content":"z"},
           {"tips_type":"a","content":"2"}])",
       "a=2/1/a;b=/0/b;c=z/1/c;"},
      {"without a type, and content not text", 200,
       R"([{"content":"n"},{"tips_type":"b","content":5}])",
       "=n/1/;a=/0/a;b=/1/b;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    listener_.heard.clear();
    peer_.ClearRequests();
    Script(kGetPath, c.status,
           std::string(R"({"code":0,"data":)") + c.data + "}");
    Fetch(std::vector<std::string>{"a", "b"});
    ASSERT_TRUE(WaitHeard(1));
    EXPECT_EQ(listener_.heard, std::vector<std::string>{c.heard});
    EXPECT_EQ(BodiesTo(kGetPath),
              std::vector<std::string>{R"({"tips_type":["a","b"]})"});
  }

  // The one-type form asks for a list of one.
  peer_.ClearRequests();
  listener_.heard.clear();
  Fetch("a");
  ASSERT_TRUE(WaitHeard(1));
  EXPECT_EQ(BodiesTo(kGetPath),
            std::vector<std::string>{R"({"tips_type":["a"]})"});
}

TEST_F(TipsServiceTest, ReplyRecordsFollowTheHttpStatusOnly) {
  struct Case {
    int status;
    const char* data;
    bool success;
    size_t items;
  };
  const Case cases[] = {
      {200, R"([{"tips_type":"a"},{}])", true, 2},
      {200, R"({"a":1})", true, 0},
      {500, R"([{"tips_type":"a"}])", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    cgi::HttpResponse response;
    response.status_code = c.status;
    response.code = 7;
    response.message = "m";
    response.data = Parsed(c.data);
    int calls = 0;
    TipsInfoRequest::HandleBizResponse(
        response, [&](int32_t status, const CGITipsInfoResult& result) {
          ++calls;
          EXPECT_EQ(status, c.status);
          EXPECT_EQ(result.success, c.success);
          EXPECT_EQ(result.code, c.status);
          EXPECT_EQ(result.biz_code, 7);
          EXPECT_EQ(result.message, "m");
          EXPECT_EQ(result.tips_info_list.size(), c.items);
        });
    EXPECT_EQ(calls, 1);
  }
}

TEST_F(TipsServiceTest, CloseSendsTheTypeAndHandsOnTheReply) {
  SignIn("u1", "t1");
  listener_.heard.clear();
  Script(kActionPath, 200, R"({"code":12,"message":"done"})");
  OnMain([&] { service_->CloseTips("a"); });
  ASSERT_TRUE(WaitHeard(1));
  EXPECT_EQ(listener_.heard, std::vector<std::string>{"reset 200 done a 12"});
  EXPECT_EQ(BodiesTo(kActionPath),
            std::vector<std::string>{R"({"tips_type":"a","action":"close"})"});
}

TEST_F(TipsServiceTest, PushesOfTypeFourFetchTheirTypes) {
  SignIn("u1", "t1");
  Script(kGetPath, 200, R"({"code":0,"data":[]})");
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> bodies;
    const char* log;
  };
  const Case cases[] = {
      {"one type", R"({"tips_type":["a"]})", {R"({"tips_type":["a"]})"}, ""},
      {"no type", R"({"tips_type":[]})", {R"({"tips_type":[]})"}, ""},
      {"not an array",
       R"({"tips_type":"a"})",
       {},
       "push_content not array, check data: "},
      {"not JSON", "{tips", {}, "json parse failed!,data:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.ClearRequests();
    listener_.heard.clear();
    const size_t before = *c.log ? log_.Count(c.log) : 0;
    ASSERT_TRUE(FeedDirectedPush(4, c.content));
    RunMain();
    // A fetch of its own after the push: once it is answered, whatever the
    // push sent has been recorded before it.
    Fetch("end");
    ASSERT_TRUE(WaitHeard(c.bodies.size() + 1));
    std::vector<std::string> bodies = c.bodies;
    bodies.push_back(R"({"tips_type":["end"]})");
    std::vector<std::string> sent = BodiesTo(kGetPath);
    std::sort(sent.begin(), sent.end());
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(sent, bodies);
    if (*c.log) {
      EXPECT_EQ(log_.Count(c.log), before + 1);
    }
  }
}

TEST_F(TipsServiceTest, AccountEventsReachTheListenersOnce) {
  AddListener(&listener_);
  RemoveListener(nullptr);
  listener_.heard.clear();
  SignIn("u1", "t1");
  // Reported from the shell's thread; heard on the main looper.
  PlatformLogout();
  RunMain();
  EXPECT_EQ(listener_.heard, (std::vector<std::string>{"login", "logout"}));
}

// Listeners that leave while the service tells them (models released from
// inside a page's answer): the walk goes on over the others, each told once.
TEST_F(TipsServiceTest, AListenerMayLeaveWhileItIsTold) {
  SignIn("u1", "t1");
  Script(kGetPath, 200, R"({"code":0,"data":[]})");
  RecordingTipsListener first;
  RecordingTipsListener second;
  for (RecordingTipsListener* leaving : {&first, &second}) {
    // Called on the main looper, inside the service's walk.
    leaving->on_tips = [this, leaving] {
      service_->RemoveTipsBizListener(leaving);
    };
    AddListener(leaving);
  }
  listener_.heard.clear();
  Fetch("a");
  ASSERT_TRUE(WaitHeard(1));
  RunMain();
  EXPECT_EQ(first.heard.size(), 1u);
  EXPECT_EQ(second.heard.size(), 1u);
  EXPECT_EQ(listener_.heard.size(), 1u);
}

}  // namespace
}  // namespace tips_biz_service_test
}  // namespace kevda::test
