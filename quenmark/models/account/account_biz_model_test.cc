#include "quenmark/models/account/account_biz_model.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_convert.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "quenmark/models/account/account_biz_model_for_test.h"
#include "quenmark/models/api_peer_as_base_for_test.h"
#include "quenmark/models/biz_model_env_for_test.h"

namespace tv {
namespace {

using kevda::Variant;
using Env = test::BizModelEnvForTest;

constexpr char kListPath[] = "/api/v5/accountLogic/login/accountList";
constexpr char kUrlPath[] = "/api/v5/accountLogic/vanid/getManagerUrl";
constexpr int64_t kNow = 1700000000;

struct Heard {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> lines;

  void Add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
    cv.notify_all();
  }
  bool Wait(size_t count) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(20),
                       [&] { return lines.size() >= count; });
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

std::string ListReply(int64_t expire_at) {
  return R"({"body": {"code": 0, "message": "ok", "data": {"accounts": [)"
         R"({"userId": "user-1", "subToken": "sub-SECRET-1", "activeInfo":)"
         R"( {"stateToken": "state-SECRET-2"}}], "expireAt": )" +
         std::to_string(expire_at) + "}}}";
}

std::string UrlReply(int64_t expire_at) {
  return R"({"body": {"code": 0, "data": {"managerTeamUrl": "https://m",)"
         R"( "inviteUrl": "https://i", "expireAt": )" +
         std::to_string(expire_at) + "}}}";
}

class AccountBizModelTest : public ::testing::Test {
 protected:
  AccountBizModelTest() {
    RunOnMainLooperAndWait(FROM_HERE, [] {
      Variant info(base::variant::kVariantTypeMap);
      info["user_id"] = "user-1";
      info["token"] = "token-1";
      kevda::PlatformLoginSucceeded(info);
    });
  }
  ~AccountBizModelTest() override {
    RunOnMainLooperAndWait(FROM_HERE, [this] {
      if (model_)
        model_->UnInit();
      kevda::PlatformLogout();
    });
  }

  // The model at the fixed time, subscribed to its three events.
  void Make() {
    model_ = std::make_shared<AccountBizModel>();
    model_->SetType("kAccount");
    AccountBizModelTestPeer::SetClock(*model_, [] { return kNow; });
    RunOnMainLooperAndWait(FROM_HERE, [this] {
      for (unsigned event : {1u, 2u, 3u}) {
        model_->Subscribe(event, 9, [this, event](const Variant* payload) {
          heard_.Add("event " + std::to_string(event) + " " +
                     (payload ? base::json::VariantToJsonStr(*payload) : ""));
        });
      }
      model_->Init();
    });
  }

  void Script(const std::string& list, const std::string& url) {
    api_.peer.Script(std::string("{\"") + kListPath + "\": " + list + ", \"" +
                     kUrlPath + "\": " + url + "}");
  }

  size_t RequestsTo(const std::string& path) {
    size_t n = 0;
    for (const base::json::JsonValue& request : api_.peer.Requests())
      n += request["path"].AsString() == path;
    return n;
  }

  // The answer of an asynchronous call, as JSON; "false" when refused.
  std::string AsyncCall(int method, const std::string& json) {
    Heard answer;
    Variant args =
        json.empty() ? Variant() : base::json::JsonStrToVariant(json);
    const bool accepted = CallOnMainLooper<bool>(
        FROM_HERE,
        [&] {
          return model_->AsyncCall(
              method, &args,
              [&answer](Variant&& reply) {
                answer.Add(base::json::VariantToJsonStr(reply));
              },
              nullptr);
        },
        false);
    if (!accepted)
      return "false";
    if (!answer.Wait(1))
      return "no answer";
    return answer.Take()[0];
  }

  Variant Cached() {
    Variant result;
    EXPECT_TRUE(Env::Call(*model_, 1, "", &result));
    return result["data"];
  }

  test::PeerAsApiBase api_;
  Env env_;
  std::shared_ptr<AccountBizModel> model_;
  Heard heard_;
};

TEST_F(AccountBizModelTest, InitWhileSignedInFetchesAndFiresEventOne) {
  Script(ListReply(kNow + 1800), UrlReply(kNow + 3000));
  Make();
  ASSERT_TRUE(heard_.Wait(1));
  const std::string event = heard_.Take()[0];
  EXPECT_EQ(event.rfind("event 1 ", 0), 0u) << event;
  const Variant payload = base::json::JsonStrToVariant(event.substr(8));
  EXPECT_TRUE(payload["suc"].AsBoolean());
  EXPECT_EQ(payload["code"].AsInteger(), 0);
  EXPECT_EQ(payload["msg"].AsStr(), "");
  EXPECT_EQ(payload["data"]["expire_at"].AsInteger(), kNow + 1800);
  EXPECT_EQ(RequestsTo(kListPath), 1u);
  // A throttled call right after it is answered from what it brought.
  const std::string answer = AsyncCall(1, R"({"frequency_limit": true})");
  EXPECT_NE(answer.find("\"msg\":\"success\""), std::string::npos) << answer;
  EXPECT_EQ(RequestsTo(kListPath), 1u);
  EXPECT_EQ(AccountBizModelTestPeer::AccountListLimitSec(*model_), 600);
  // Only a boolean true throttles: any other value asks the server.
  for (const char* args :
       {R"({"frequency_limit": 1})", R"({"frequency_limit": "true"})"}) {
    SCOPED_TRACE(args);
    const size_t sent = RequestsTo(kListPath);
    const std::string fetched = AsyncCall(1, args);
    EXPECT_NE(fetched.find("\"suc\":true"), std::string::npos) << fetched;
    EXPECT_EQ(RequestsTo(kListPath), sent + 1);
  }
  // The run-time tokens never reach the log.
  EXPECT_EQ(env_.log().Count("sub-SECRET-1"), 0u);
  EXPECT_EQ(env_.log().Count("state-SECRET-2"), 0u);
  EXPECT_GE(env_.log().Count("get account list success = 1response:"), 1u);
}

TEST_F(AccountBizModelTest, IntervalsFollowTheRecordsExpiry) {
  Script(ListReply(0), UrlReply(0));
  Make();
  ASSERT_TRUE(heard_.Wait(1));
  const struct {
    int64_t left;
    int64_t interval;
    size_t warnings;
  } cases[] = {
      {2, 0, 0},      {1803, 0, 1}, {1800, 600, 1},
      {1803, 600, 2}, {0, 600, 2},  {-5, 600, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left);
    Script(ListReply(kNow + c.left), UrlReply(kNow + 3000));
    const std::string answer = AsyncCall(1, "");
    EXPECT_NE(answer.find("\"suc\":true"), std::string::npos) << answer;
    EXPECT_EQ(AccountBizModelTestPeer::AccountListLimitSec(*model_),
              c.interval);
    EXPECT_EQ(env_.log().Count("update_limit_sec > "
                               "DEFAULT_REQUEST_ACCOUNT_LIST_FREQUENCY_LIMIT_"
                               "SEC, not allow update"),
              c.warnings);
  }
  // Team management: a third of the time left, without a cap.
  EXPECT_NE(AsyncCall(2, "").find("\"suc\":true"), std::string::npos);
  EXPECT_EQ(AccountBizModelTestPeer::TeamManagerUrlLimitSec(*model_), 1000);
  // And within it the address is answered from the cache, whatever the
  // arguments.
  const size_t sent = RequestsTo(kUrlPath);
  EXPECT_NE(AsyncCall(2, R"({"frequency_limit": false})").find("success"),
            std::string::npos);
  EXPECT_EQ(RequestsTo(kUrlPath), sent);
}

TEST_F(AccountBizModelTest, AFailedRequestEmptiesItsCache) {
  Script(ListReply(kNow + 1800), UrlReply(kNow + 3000));
  Make();
  ASSERT_TRUE(heard_.Wait(1));
  ASSERT_TRUE(Cached().IsMap());
  Script(R"({"status": 500, "body": {}})", UrlReply(kNow + 3000));
  const std::string failed = AsyncCall(1, R"({"frequency_limit": false})");
  EXPECT_NE(failed.find("\"suc\":false"), std::string::npos) << failed;
  EXPECT_NE(failed.find("\"data\":null"), std::string::npos) << failed;
  EXPECT_TRUE(Cached().IsNull());
  // With nothing cached a throttled call asks again.
  const size_t sent = RequestsTo(kListPath);
  Script(ListReply(kNow + 1800), UrlReply(kNow + 3000));
  AsyncCall(1, R"({"frequency_limit": true})");
  EXPECT_EQ(RequestsTo(kListPath), sent + 1);
}

TEST_F(AccountBizModelTest, ASignOutForgetsBothRecords) {
  Script(ListReply(kNow + 1800), UrlReply(kNow + 3000));
  Make();
  ASSERT_TRUE(heard_.Wait(1));
  AsyncCall(2, "");
  RunOnMainLooperAndWait(FROM_HERE, [] { kevda::PlatformLogout(); });
  EXPECT_TRUE(Cached().IsNull());
  // Not answered from the cache any more: it asks again, which without a
  // login token fails before reaching the server.
  const std::string answer = AsyncCall(2, "");
  EXPECT_NE(answer.find("\"suc\":false"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("\"msg\":\"success\""), std::string::npos) << answer;
  EXPECT_EQ(AccountBizModelTestPeer::TeamManagerUrlLimitSec(*model_), 1000);
  // No event on sign-out.
  EXPECT_EQ(heard_.Take().size(), 1u);
}

TEST_F(AccountBizModelTest, UnknownMethodsAreRefused) {
  Script(ListReply(kNow + 1800), UrlReply(kNow + 3000));
  Make();
  EXPECT_FALSE(Env::Call(*model_, 2, ""));
  EXPECT_EQ(AsyncCall(3, ""), "false");
}

}  // namespace
}  // namespace tv
