/*
 * Runs the real service against scripted server replies supplied by the fixture. Calls are made on
 * the main looper through OnMain, while the test thread waits for the answers and then checks
 * them. The tests cover how the kind of body decides the outcome, what is kept out of the log, and
 * how sign-out treats listeners that are removed during the call.
 */
#include "kevda/services/agent/agent_service_impl.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "kevda/services/agent_skill/agent_runtime_fixture_for_test.h"

namespace kevda::test {
namespace {

constexpr char kPath[] = "api/user/agent/detail";

// Collects responses under a mutex, because the callback may run on another thread than the
// waiting test. The callback captures `this`, so the object has to outlive the request.
struct DetailAnswers {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<UserAgentDetailResponse> list;

  AgentService::DetailCallback Callback() {
    return [this](const UserAgentDetailResponse& response) {
      std::lock_guard lock(mutex);
      list.push_back(response);
      cv.notify_all();
    };
  }
  bool Wait(size_t count) {
    std::unique_lock lock(mutex);
    // Returns false if the answers have not come within 20 seconds, so a lost callback fails the
    // test instead of hanging it.
    return cv.wait_for(lock, std::chrono::seconds(20),
                       [&] { return list.size() >= count; });
  }
};

class CountingListener : public AgentServiceListener {
 public:
  void OnLogout() override {
    ++calls;
    if (on_logout)
      on_logout();
  }
  int calls = 0;
  std::function<void()> on_logout;
};

class AgentServiceTest : public AgentRuntimeTest {
 protected:
  // A fatal failure inside Start only leaves Start itself; the wrapper makes SetUp stop as well.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Start()); }

  UserAgentDetailResponse Fetch(const std::string& agent) {
    DetailAnswers answers;
    OnMain([&] {
      QueryAgentService()->FetchUserAgentDetail(agent, answers.Callback());
    });
    EXPECT_TRUE(answers.Wait(1));
    std::lock_guard lock(answers.mutex);
    return answers.list.empty() ? UserAgentDetailResponse() : answers.list[0];
  }
};

// Any JSON object is a success, even an empty one, and a `code` of 7 inside it does not become the
// biz_code. An array, null or HTML arrives with status 200 but ends as a parse error with biz_code
// -1.
TEST_F(AgentServiceTest, BodyKindsDecideTheOutcome) {
  const struct {
    const char* name;
    const char* reply;
    bool success;
    int32_t status;
    int32_t biz_code;
    const char* msg;
  } cases[] = {
      {"empty object", R"({"body": {}})", true, 200, 0, "success"},
      {"agent object", R"({"body": {"agentId": "a1", "code": 7}})", true, 200,
       0, "success"},
      {"array", R"({"body": []})", false, 200, -1, "parse json error"},
      {"null", R"({"text": "null"})", false, 200, -1, "parse json error"},
      {"not json", R"({"text": "<html>"})", false, 200, -1, "parse json error"},
      {"status 500", R"({"status": 500, "body": {"agentId": "a1"}})", false,
       500, 0, "http error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script({{kPath, c.reply}});
    const UserAgentDetailResponse response = Fetch("a1");
    EXPECT_EQ(response.success, c.success);
    EXPECT_EQ(response.status_code, c.status);
    EXPECT_EQ(response.biz_code, c.biz_code);
    EXPECT_EQ(response.msg, c.msg);
  }
  const std::vector<base::json::JsonValue> bodies = BodiesTo(kPath);
  // One request per row although the agent id is the same each time: answers are neither cached
  // nor merged. Fatal because bodies[0] is read next.
  ASSERT_EQ(bodies.size(), std::size(cases));
  EXPECT_EQ(bodies[0].ToCompactString(), R"({"agentId":"a1"})");
  // An empty id is not refused locally; the next line shows that it was sent as it is.
  EXPECT_EQ(Fetch("").agent_info.agent_id, "");
  EXPECT_EQ(BodiesTo(kPath).back().ToCompactString(), R"({"agentId":""})");
}

TEST_F(AgentServiceTest, ReplyBodyStaysOutOfTheTraceLevel) {
  // At level 6 the level-7 line with the conversation ids and the latest message must not be
  // written.
  base::log::SetLogLevel(6);
  Script({{kPath,
           R"({"body": {"agentId": "a1", "latestMsg": "private-words-42",
                        "conversationId": "conv-secret-7"}})"}});
  const UserAgentDetailResponse response = Fetch("a1");
  base::log::SetLogLevel(7);
  EXPECT_EQ(response.agent_info.latest_msg, "private-words-42");
  // Waits for a line known to be logged for this reply, so that the zero counts below are not just
  // taken too early.
  EXPECT_TRUE(WaitForLog("UserAgentDetailResponseBodyParser body size: "));
  EXPECT_EQ(log_.Count("private-words-42"), 0u);
  EXPECT_EQ(log_.Count("conv-secret-7"), 0u);
}

TEST_F(AgentServiceTest, SignOutReachesEachListenerOnceAndSurvivesRemovals) {
  CountingListener once;
  CountingListener leaving;
  CountingListener removed_by_other;
  AgentService* service = nullptr;
  OnMain([&] { service = QueryAgentService(); });
  ASSERT_NE(service, nullptr);
  // Whichever of the two runs first removes both; the other is not called.
  leaving.on_logout = [&] {
    service->RemoveListener(&leaving);
    service->RemoveListener(&removed_by_other);
  };
  removed_by_other.on_logout = leaving.on_logout;
  OnMain([&] {
    service->AddListener(&once);
    // Added twice on purpose; the count of 1 below shows that only one entry is kept.
    service->AddListener(&once);
    service->AddListener(&leaving);
    service->AddListener(&removed_by_other);
  });
  Logout();
  // An empty task on the main looper lets the work queued there before it finish before the counts
  // are read.
  OnMain([] {});
  EXPECT_EQ(once.calls, 1);
  // The set is ordered by address, so which of the two runs first is not fixed; only the sum can
  // be checked.
  EXPECT_EQ(leaving.calls + removed_by_other.calls, 1);
  // Signs in again so that there is a session to end; otherwise the unchanged count would prove
  // nothing about the removal.
  Login("u1");
  OnMain([&] { service->RemoveListener(&once); });
  Logout();
  OnMain([] {});
  EXPECT_EQ(once.calls, 1);
}

}  // namespace
}  // namespace kevda::test
