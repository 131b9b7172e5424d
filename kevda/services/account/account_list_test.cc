#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/services/account/account_list_service_impl.h"
#include "kevda/services/agent_skill/agent_runtime_fixture_for_test.h"
#include "kevda/services/localization/localization_service.h"

namespace kevda::test {
namespace {

using base::variant::Variant;

CGIAccountListResult ReadList(const std::string& text) {
  base::json::JsonValue data;
  EXPECT_EQ(data.ParseFromJson(text, text.size()), 0) << text;
  CGIAccountListResult result;
  ReadAccountListData(data, result);
  return result;
}

TEST(AccountListReadTest, MembersAreCheckedWhereTheyMustBe) {
  LogCaptureForTest log;
  const CGIAccountListResult empty = ReadList("{}");
  EXPECT_TRUE(empty.accounts.empty());
  EXPECT_EQ(empty.show_entrance, 1);
  EXPECT_EQ(empty.expire_at, 0);
  EXPECT_TRUE(empty.create_team_info.url.empty());
  EXPECT_GE(log.Count("GetAccountList get data empty"), 1u);
  EXPECT_GE(log.Count("GetAccountList showEntrance is not a integer"), 1u);

  const CGIAccountListResult read = ReadList(
      R"({"accounts": [3, {"userId": "u1", "status": 2, "isCurrentUser": true,
                           "subToken": "st", "activeInfo": {"url": 5,
                           "stateToken": "tok", "env": "e"}}, "x",
                       {"userId": 9}],
          "expireAt": "123", "showEntrance": 0, "userRole": 4,
          "createTeamInfo": {"url": "c", "stateToken": "ct", "env": 1}})");
  ASSERT_EQ(read.accounts.size(), 2u);
  EXPECT_EQ(read.accounts[0].user_id, "u1");
  EXPECT_EQ(read.accounts[0].status, 2);
  EXPECT_TRUE(read.accounts[0].is_current_user);
  EXPECT_EQ(read.accounts[0].sub_token, "st");
  EXPECT_EQ(read.accounts[0].active_info.url, "");
  EXPECT_EQ(read.accounts[0].active_info.state_token, "tok");
  EXPECT_EQ(read.accounts[0].active_info.env, "e");
  // An unchecked member of another type reads as the JSON layer gives it.
  EXPECT_EQ(read.accounts[1].user_id, "9");
  EXPECT_EQ(read.expire_at, 0);
  EXPECT_EQ(read.show_entrance, 0);
  EXPECT_EQ(read.user_role, 4);
  EXPECT_EQ(read.create_team_info.state_token, "ct");
  EXPECT_EQ(read.create_team_info.env, "");
  EXPECT_GE(log.Count("GetAccountList activeInfo url is not a string"), 1u);
  EXPECT_GE(log.Count("GetAccountList createTeamInfo env is not a string"), 1u);

  base::json::JsonValue urls;
  const std::string text = R"({"managerTeamUrl": "m", "expireAt": 7})";
  ASSERT_EQ(urls.ParseFromJson(text, text.size()), 0);
  CGITeamManagerUrlResult url_result;
  ReadTeamManagerUrlData(urls, url_result);
  EXPECT_EQ(url_result.manager_team_url, "m");
  EXPECT_EQ(url_result.invite_url, "");
  EXPECT_EQ(url_result.expire_at, 7);
  EXPECT_GE(log.Count("GetManagerUrl inviteUrl is not a string"), 1u);
}

TEST(AccountListResultTest, ToStringMasksTheRunTimeTokens) {
  CGIAccountListResult read = ReadList(
      R"({"accounts": [{"userId": "u1", "subToken": "sub-secret-1",
           "activeInfo": {"stateToken": "state-secret-2"}}],
          "createTeamInfo": {"stateToken": "state-secret-3"}})");
  AccountListResult result;
  result.data = AccountListDataToVariant(read);
  const std::string text = result.ToString();
  EXPECT_EQ(text.find("sub-secret-1"), std::string::npos) << text;
  EXPECT_EQ(text.find("state-secret-2"), std::string::npos) << text;
  EXPECT_EQ(text.find("state-secret-3"), std::string::npos) << text;
  EXPECT_NE(text.find("u1"), std::string::npos) << text;
  // The data itself is handed on unchanged.
  EXPECT_EQ(result.data["accounts"].AsArray()[0]["sub_token"].AsStr(),
            "sub-secret-1");
}

class RecordingAccountListener : public AccountListBizListener {
 public:
  void OnLoginSucceeded() override { heard.push_back("login"); }
  void OnLogout() override { heard.push_back("logout"); }
  void OnAccountListInfoUpdate() override {
    heard.push_back("list");
    if (on_list)
      on_list();
  }
  void OnKickedOutTeam(const Variant params) override {
    heard.push_back("kicked " + params.GetString("title") + " " +
                    (params.Has("reason") ? params.GetString("reason") : "-"));
  }
  void OnUserInfoChanged() override { heard.push_back("user"); }

  std::vector<std::string> heard;
  std::function<void()> on_list;
};

class AccountListServiceTest : public AgentRuntimeTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Start()); }
  static AccountListService* Service() { return QueryAccountListBizService(); }
};

TEST_F(AccountListServiceTest, PushesAndAccountChangesReachListeners) {
  RecordingAccountListener listener;
  OnMain([&] {
    Service()->AddAccountListBizListener(&listener);
    Service()->AddAccountListBizListener(&listener);
  });
  // Registered while signed in: told at once, and only once.
  EXPECT_EQ(listener.heard, std::vector<std::string>{"login"});
  listener.heard.clear();

  std::string language;
  OnMain([&] { language = utils::GetCurrentLanguageTag(); });
  const std::string own = "{\"dialogs\": {\"" + language +
                          "\": {\"title\": \"own\", \"content\": \"c\", "
                          "\"buttonsTitle\": \"b\", \"reason\": 3}}}";
  const struct {
    uint32_t type;
    std::string content;
  } pushes[] = {
      {6, "{}"},
      {6, "not json"},
      {7, "{}"},
      {5, own},
      {5, R"({"dialogs": {"zz-ZZ": {"title": "x"},
                          "zh-CN": {"title": "fallback", "reason": "r"}}})"},
      {5, R"({"dialogs": {"zz-ZZ": {"title": "x"}}})"},
      {5, "{}"},
      {9, "{}"},
  };
  for (const auto& p : pushes)
    PushThroughService(p.type, p.content);
  // The second dialog is the fall-back one, or the own one when the
  // interface is in Chinese: the same either way.
  const std::vector<std::string> expected = {"list", "user", "kicked own -",
                                             "kicked fallback r"};
  EXPECT_EQ(listener.heard, expected);
  EXPECT_TRUE(WaitForLog("json parse failed!,data:not json"));

  listener.heard.clear();
  Logout();
  Login("u1");
  OnMain([] {});
  EXPECT_EQ(listener.heard, (std::vector<std::string>{"logout", "login"}));
  OnMain([&] { Service()->RemoveAccountListBizListener(&listener); });
}

TEST_F(AccountListServiceTest, ListenerRemovingOthersDuringAPushKeepsTheWalk) {
  RecordingAccountListener listeners[2];
  for (RecordingAccountListener& listener : listeners) {
    listener.on_list = [&] {
      for (RecordingAccountListener& l : listeners)
        Service()->RemoveAccountListBizListener(&l);
    };
  }
  OnMain([&] {
    for (RecordingAccountListener& listener : listeners)
      Service()->AddAccountListBizListener(&listener);
  });
  PushThroughService(6, "{}");
  size_t lists = 0;
  for (const RecordingAccountListener& listener : listeners) {
    for (const std::string& line : listener.heard)
      lists += line == "list" ? 1 : 0;
  }
  EXPECT_EQ(lists, 1u);
}

TEST_F(AccountListServiceTest, FetchesHandOverSnakeCaseMaps) {
  Script({{"api/v5/accountLogic/login/accountList",
           R"({"body": {"code": 200, "msg": "ok", "data": {"accounts": []}}})"},
          {"api/v5/accountLogic/vanid/getManagerUrl",
           R"({"status": 502, "body": {}})"}});
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<bool, AccountListResult>> got;
  OnMain([&] {
    Service()->FetchAccountList([&](bool ok, const AccountListResult r) {
      std::lock_guard lock(mutex);
      got.emplace_back(ok, r);
      cv.notify_all();
    });
    Service()->FetchTeamManagerUrl([&](bool ok, const TeamManagerUrlResult r) {
      std::lock_guard lock(mutex);
      got.emplace_back(ok, r);
      cv.notify_all();
    });
  });
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20),
                          [&] { return got.size() == 2; }));
  for (const auto& [ok, result] : got) {
    if (ok) {
      EXPECT_EQ(result.code, 200);
      EXPECT_TRUE(result.data["accounts"].IsArray());
      EXPECT_EQ(result.data["show_entrance"].AsInteger(), 1);
      EXPECT_TRUE(result.data.Has("create_team_info"));
    } else {
      EXPECT_EQ(result.code, 0);
      EXPECT_EQ(result.message, "http error");
      EXPECT_TRUE(result.data.IsNull());
    }
  }
  EXPECT_NE(got[0].first, got[1].first);
  lock.unlock();
  // Each request writes its address, its HTTPS flag and its body.
  EXPECT_TRUE(WaitForLog("Account List Service GetAccountList url: https://"));
  EXPECT_TRUE(WaitForLog("Account List Service GetManagerUrl url: https://"));
  EXPECT_TRUE(WaitForLog(", https_only :1, req_body: null", 2));
  for (const base::json::JsonValue& request : peer_.Requests())
    EXPECT_EQ(request["method"].AsString(), "GET");
}

}  // namespace
}  // namespace kevda::test
