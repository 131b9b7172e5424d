// The partner binding service as the registry makes it, on a started runtime
// whose main looper runs on its own thread, against the HTTPS API peer.
#include "kevda/services/project/project_velmo_partner_biz_service_impl.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/services/agent_skill/agent_runtime_fixture_for_test.h"

namespace kevda::test {
namespace {

using project::CommonProjectResult;
using project::ProjectVelmoPartnerBizServiceImpl;

constexpr char kGray[] = "api/v5/projectLogic/velmoContact/gray";
constexpr char kLink[] = "api/v5/accountLogic/auth/link";
constexpr char kUnlink[] = "api/v5/accountLogic/auth/unlink";
constexpr char kGrayLine[] = "get corbelin gray result:";

std::string GrayReply(bool gray, int code = 0) {
  return std::string(R"({"body": {"code": )") + std::to_string(code) +
         R"(, "msg": "ok", "data": {"gray": )" + (gray ? "true" : "false") +
         "}}}";
}

class Connectivity : public util::networkinfo::INetworkInfo {
 public:
  explicit Connectivity(bool connected) : connected_(connected) {}
  util::networkinfo::NetworkType GetNetworkType() const override {
    return util::networkinfo::kNetworkTypeWifi;
  }
  bool IsConnected() const override { return connected_; }
  bool IsAvailable() const override { return connected_; }
  bool HasDetail() const override { return false; }
  int32_t GetInterfaceIndex() const override { return 0; }
  int32_t GetIPStack() const override { return 1; }

 private:
  bool connected_;
};

class PartnerServiceTest : public AgentRuntimeTest {
 protected:
  // Starts signed in with `gray` as the server's first answer, and waits
  // for that answer.
  void Begin(const std::string& gray) {
    Script({{kGray, gray}});
    ASSERT_NO_FATAL_FAILURE(Start(true));
    OnMain([this] {
      service_ = dynamic_cast<ProjectVelmoPartnerBizServiceImpl*>(
          QueryProjectVelmoPartnerBizService());
    });
    ASSERT_NE(service_, nullptr);
    ASSERT_TRUE(WaitForLog(kGrayLine));
    OnMain([] {});
  }

  void Listen() {
    OnMain([this] {
      service_->RegisterVelmoPartnerEntryNotify([this](bool visible) {
        std::lock_guard lock(mutex_);
        heard_.push_back(visible);
      });
    });
  }
  std::vector<bool> Heard() {
    OnMain([] {});
    std::lock_guard lock(mutex_);
    return heard_;
  }
  bool Visible() {
    bool visible = false;
    OnMain([&] { visible = service_->GetVelmoPartnerBindEntryVisibility(); });
    return visible;
  }
  size_t GrayAsked() { return BodiesTo(kGray).size(); }
  // Runs `trigger` on the main looper and waits for the gray answer it
  // starts.
  void AskAgain(const std::function<void()>& trigger) {
    const size_t answers = log_.Count(kGrayLine);
    OnMain(trigger);
    ASSERT_TRUE(WaitForLog(kGrayLine, answers + 1));
    OnMain([] {});
  }

  struct Answer {
    bool called = false;
    bool success = false;
    CommonProjectResult result;
  };
  Answer Bind(bool bind) {
    Answer answer;
    std::mutex mutex;
    OnMain([&] {
      auto done = [&](bool success, const CommonProjectResult& result) {
        std::lock_guard lock(mutex);
        answer.called = true;
        answer.success = success;
        answer.result = result;
      };
      if (bind)
        service_->BindVelmoPartner(done);
      else
        service_->UnBindVelmoPartner(done);
    });
    EXPECT_TRUE(base::threading::test::WaitUntil(
        [&] {
          std::lock_guard lock(mutex);
          return answer.called;
        },
        20000));
    std::lock_guard lock(mutex);
    return answer;
  }

  ProjectVelmoPartnerBizServiceImpl* service_ = nullptr;
  std::mutex mutex_;
  std::vector<bool> heard_;
};

TEST_F(PartnerServiceTest, AGrayAnswerShowsTheEntryOnceUntilTheNextLogin) {
  ASSERT_NO_FATAL_FAILURE(Begin(GrayReply(false)));
  Listen();
  EXPECT_FALSE(Visible());
  // Answered for this sign-in: no second request.
  OnMain([this] { service_->AsyncCheckVelmoPartnerBindEntry(); });
  EXPECT_TRUE(WaitForLog("has checked, skip"));
  EXPECT_EQ(GrayAsked(), 1u);
  EXPECT_TRUE(Heard().empty());

  // The ability body is the text of an empty value, not an empty body.
  std::vector<base::json::JsonValue> requests = peer_.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_FALSE(requests[0]["body"].AsString().empty());

  Script({{kGray, GrayReply(true)}});
  ASSERT_NO_FATAL_FAILURE(
      AskAgain([this] { service_->OnLoginSucceeded(AccountInfo()); }));
  EXPECT_TRUE(Visible());
  EXPECT_EQ(Heard(), std::vector<bool>{true});
  // The same answer again changes nothing and tells nobody.
  ASSERT_NO_FATAL_FAILURE(
      AskAgain([this] { service_->OnLoginSucceeded(AccountInfo()); }));
  EXPECT_EQ(Heard(), std::vector<bool>{true});
  EXPECT_EQ(GrayAsked(), 3u);

  // A sign-out hides a shown entry once.
  Logout();
  EXPECT_TRUE(
      base::threading::test::WaitUntil([&] { return !Visible(); }, 20000));
  EXPECT_EQ(Heard(), (std::vector<bool>{true, false}));
  OnMain([this] { service_->OnLogout(); });
  EXPECT_EQ(Heard(), (std::vector<bool>{true, false}));
}

TEST_F(PartnerServiceTest, ALateListenerHearsOnlyTheNextChange) {
  ASSERT_NO_FATAL_FAILURE(Begin(GrayReply(true)));
  EXPECT_TRUE(Visible());
  Listen();
  EXPECT_TRUE(Heard().empty());
  OnMain([this] { service_->OnLogout(); });
  EXPECT_EQ(Heard(), std::vector<bool>{false});
  // An empty function removes the listener.
  OnMain([this] { service_->RegisterVelmoPartnerEntryNotify(nullptr); });
  Script({{kGray, GrayReply(true)}});
  ASSERT_NO_FATAL_FAILURE(
      AskAgain([this] { service_->OnLoginSucceeded(AccountInfo()); }));
  EXPECT_TRUE(Visible());
  EXPECT_EQ(Heard(), std::vector<bool>{false});
}

TEST_F(PartnerServiceTest, AFailedAnswerIsAskedAgainWhenTheNetworkReturns) {
  struct Case {
    const char* name;
    std::string reply;
  } failures[] = {
      {"http 500", R"({"status": 500, "text": "down"})"},
      {"envelope code 1", GrayReply(true, 1)},
  };
  ASSERT_NO_FATAL_FAILURE(Begin(failures[0].reply));
  Listen();
  size_t asked = GrayAsked();
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    Script({{kGray, c.reply}});
    ASSERT_NO_FATAL_FAILURE(
        AskAgain([this] { service_->OnLoginSucceeded(AccountInfo()); }));
    EXPECT_EQ(GrayAsked(), ++asked);
    EXPECT_FALSE(Visible());
  }
  // A lost network asks nothing.
  Connectivity down(false);
  service_->OnConnectivityChanged(&down);
  service_->OnConnectivityChanged(nullptr);
  EXPECT_TRUE(WaitForLog("network is not connected, skip", 2));
  EXPECT_EQ(GrayAsked(), asked);

  // A restored network asks while this sign-in has no answer, from the
  // adapter's thread as the base library calls it.
  Script({{kGray, GrayReply(true)}});
  Connectivity up(true);
  const size_t answers = log_.Count(kGrayLine);
  service_->OnConnectivityChanged(&up);
  ASSERT_TRUE(WaitForLog(kGrayLine, answers + 1));
  EXPECT_TRUE(Visible());
  EXPECT_EQ(Heard(), std::vector<bool>{true});
  EXPECT_EQ(GrayAsked(), ++asked);
  // Answered: another restored network asks nothing.
  service_->OnConnectivityChanged(&up);
  OnMain([] {});
  OnMain([] {});
  EXPECT_EQ(GrayAsked(), asked);
}

TEST_F(PartnerServiceTest, TheServiceListensToTheNetworkWhileInitialised) {
  ASSERT_NO_FATAL_FAILURE(Begin(GrayReply(false)));
  // Adding a listener twice fails: the service already is one.
  bool added_again = true;
  OnMain([&] {
    added_again = util::networkinfo::AddNetworkListener(service_);
    if (added_again)
      util::networkinfo::RemoveNetworkListener(service_);
  });
  EXPECT_FALSE(added_again);
  OnMain([&] {
    service_->OnUnInit();
    added_again = util::networkinfo::AddNetworkListener(service_);
    if (added_again)
      util::networkinfo::RemoveNetworkListener(service_);
  });
  EXPECT_TRUE(added_again);
}

TEST_F(PartnerServiceTest, BindAndUnbindReportTheServersAnswer) {
  ASSERT_NO_FATAL_FAILURE(Begin(GrayReply(true)));
  Script({{kLink, R"({"body": {"code": 200, "msg": "linked",
                      "data": {"nickName": "Ada"}}})"},
          {kUnlink, R"({"body": {"code": 0, "msg": "unlinked"}})"}});
  Answer bound = Bind(true);
  EXPECT_TRUE(bound.success);
  EXPECT_EQ(bound.result.code, 200);
  EXPECT_EQ(bound.result.message, "linked");
  EXPECT_EQ(bound.result.data.GetString("nick_name"), "Ada");
  Answer unbound = Bind(false);
  EXPECT_TRUE(unbound.success);
  EXPECT_EQ(unbound.result.code, 0);
  EXPECT_TRUE(unbound.result.data.IsNull());
  for (const char* path : {kLink, kUnlink}) {
    const std::vector<base::json::JsonValue> bodies = BodiesTo(path);
    ASSERT_EQ(bodies.size(), 1u) << path;
    EXPECT_EQ(bodies[0]["linkType"].AsString(), "corbelin");
  }

  Script({{kLink, R"({"status": 500, "text": "down"})"},
          {kUnlink, R"({"body": {"code": 40001, "msg": "not linked"}})"}});
  bound = Bind(true);
  EXPECT_FALSE(bound.success);
  EXPECT_EQ(bound.result.code, -1);
  EXPECT_EQ(bound.result.message, "操作失败");
  EXPECT_TRUE(bound.result.data.IsNull());
  unbound = Bind(false);
  EXPECT_FALSE(unbound.success);
  EXPECT_EQ(unbound.result.code, 40001);
  EXPECT_EQ(unbound.result.message, "not linked");
  // Neither touches the entry.
  EXPECT_TRUE(Visible());
}

}  // namespace
}  // namespace kevda::test
