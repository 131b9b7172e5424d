// The update core against the API peer: the check address, the queue of
// checks asked for during a check, the answers and the stored times, the
// timed check and stopping.
#include "kevda/services/update/update_core/update_core.h"

#include <climits>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/services/update/update_core/update_core_peer_for_test.h"
#include "kevda/services/update/update_core/update_helper/update_zkv_helper.h"
#include "kevda/services/update/update_core/update_policy/scripted_update_state_for_test.h"
#include "kevda/services/update/update_core/update_policy/update_policy.h"
#include "kevda/services/update/update_test_fixture_for_test.h"
#include "util/time/time_util.h"

namespace kevda::test {
namespace update_core_test {
namespace {

using UPDATE_CORE::Update;
using UPDATE_CORE::UpdateCore;
namespace keys = UPDATE_CORE::zkv_keys;

constexpr char kCheckPath[] = "/api/upgrade/check";

class CheckDelegate : public Update::IUpdateDelegate {
 public:
  void OnCheckComplete(const Update::UpdateInfo& info,
                       std::function<void(bool)>&&) override {
    calls.push_back(std::string("check ") + (info.success ? "1 " : "0 ") +
                    info.version);
    errors.push_back(info.error_message);
  }
  void OnUpdateProgress(Update::ProgressType,
                        int,
                        Update::ProgressStatus) override {}
  void OnDownloadComplete(int, const std::string&) override {}
  void OnUpdateComplete(const Update::UpdatePolicy&,
                        const Update::UpdateResult&,
                        std::function<void(bool)>&&) override {}
  void OnBeforeAutoRestart(int, std::function<void(bool)>&&) override {}
  void OnNewVersionFeature(const Update::NewVersionFeature&) override {}
  std::vector<std::string> calls;
  std::vector<std::string> errors;  // of each check heard
};

// The main looper on a thread of its own, as in production: the core, the
// entry object and the stored values are made, driven and read there; the
// delegate, written there, is read once RunUntil or RunMain saw it done.
class UpdateCoreTest : public UpdateTest {
 protected:
  UpdateCoreTest() : UpdateTest() {}

  void SetUp() override {
    UpdateTest::SetUp();
    Update::UpdateConfig config = Config(&delegate_);
    config.cgi_url = "https://a.test:" + std::to_string(peer_.port()) +
                     kCheckPath + "?nonce=abc&user_id=";
    bool ready = false;
    OnMain([&] {
      ready = Entry()->Init(config);
      core_under_test_ = UPDATE_CORE::CreateUpdateCore();
    });
    ASSERT_TRUE(ready);
  }
  void TearDown() override {
    OnMain([&] { core_under_test_.reset(); });
    UPDATE_CORE::UpdateCoreTestPeer::SetDelayDivisor(1);
    UpdateTest::TearDown();
  }
  void Answer(const std::string& reply) {
    peer_.Script(std::string("{\"") + kCheckPath + "\":" + reply + "}");
  }
  size_t Checks() const {
    size_t n = 0;
    for (const auto& request : peer_.Requests()) {
      if (request["path"].AsString().rfind(kCheckPath, 0) == 0)
        ++n;
    }
    return n;
  }
  bool HasPolicy() {
    return FromMain([&] {
      return UPDATE_CORE::UpdateCoreTestPeer::policy(*core_under_test_) !=
             nullptr;
    });
  }
  // Runs one check and waits until its answer was handled.
  void CheckAndWait(Update::CheckUpdateFrom from = Update::kCheckFromMenu) {
    const size_t before = log_.Count("request response, code:");
    OnMain([&] { core_under_test_->CheckUpdate(from); });
    ASSERT_TRUE(RunUntil(
        [&] { return log_.Count("request response, code:") > before; }));
  }

  CheckDelegate delegate_;
  std::shared_ptr<UpdateCore> core_under_test_;
};

TEST(UpdateCheckUrlTest, UserIdAndNonceAreSetInEachAddressForm) {
  struct Case {
    const char* base;
    const char* user_id;
    const char* want;
  } cases[] = {
      {"https://h/c?nonce=abc&user_id=", "42",
       "https://h/c?nonce=NONCE&user_id=42"},
      {"https://h/c?user_id=7&v=1&user_id=8", "42",
       "https://h/c?user_id=42&v=1&user_id=42"},
      {"https://h/c", "42", "https://h/c?user_id=42"},
      {"https://h/c?v=1", "", "https://h/c?v=1&user_id="},
      // Replacement text is literal: "$&" is no back reference.
      {"https://h/c?user_id=1&nonce=", "$&x",
       "https://h/c?user_id=$&x&nonce=NONCE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(UPDATE_CORE::MakeCheckUrl(c.base, c.user_id, "NONCE"), c.want);
  }
  const std::string first = UPDATE_CORE::GenerateNonce();
  EXPECT_TRUE(std::regex_match(first, std::regex("[A-Za-z]{12}"))) << first;
  EXPECT_NE(first, UPDATE_CORE::GenerateNonce());
}

TEST(UpgradeQueueTest, HoldsTwentyAndThrottlesAnOriginJustTaken) {
  UPDATE_CORE::UpgradeQueue queue;
  EXPECT_EQ(queue.Front(), INT32_MIN);
  for (int i = 0; i < 20; ++i)
    EXPECT_TRUE(queue.TryPush(static_cast<Update::CheckUpdateFrom>(100 + i)));
  EXPECT_FALSE(queue.TryPush(static_cast<Update::CheckUpdateFrom>(500)));
  EXPECT_EQ(queue.Front(), 100);
  queue.Pop();
  // 100 was just taken: refused for a second; another origin is not.
  EXPECT_FALSE(queue.TryPush(static_cast<Update::CheckUpdateFrom>(100)));
  EXPECT_TRUE(queue.TryPush(static_cast<Update::CheckUpdateFrom>(501)));
  queue.Pop();
  EXPECT_FALSE(queue.TryPush(static_cast<Update::CheckUpdateFrom>(100)));
  // Stopping forgets the take times, not the entries.
  queue.ClearTakenTimes();
  EXPECT_EQ(queue.Size(), 19u);
  EXPECT_TRUE(queue.TryPush(static_cast<Update::CheckUpdateFrom>(100)));
}

TEST_F(UpdateCoreTest, TheAddressCarriesTheUserAndAFreshNonce) {
  Answer(R"({"body":{"upgrade_policy":0}})");
  SignIn("42", "token-42");
  CheckAndWait();
  CheckAndWait();
  std::vector<std::string> nonces;
  for (const auto& request : peer_.Requests()) {
    std::smatch m;
    const std::string path = request["path"].AsString();
    if (std::regex_match(path, m,
                         std::regex(".*\\?nonce=([A-Za-z]{12})&user_id=42")))
      nonces.push_back(m[1]);
  }
  ASSERT_EQ(nonces.size(), 2u);
  EXPECT_NE(nonces[0], nonces[1]);
}

TEST_F(UpdateCoreTest, TheSwitchOriginOnlyArmsTheFirstTimedCheck) {
  struct Case {
    const char* name;
    int64_t stored_ahead_s;
    const char* want;
  } cases[] = {
      {"nothing stored", 0, "first time upgrade = 28800000"},
      {"30 h ahead", 30 * 3600, "first time upgrade = 108000000"},
      {"2 h ahead", 2 * 3600, "first time upgrade = 28800000"},
      // A damaged time far ahead would hold every timed check back for
      // years: it is ignored.
      {"ten years ahead", 10ll * 365 * 24 * 3600,
       "first time upgrade = 28800000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = log_.Count(c.want);
    size_t after = 0;
    bool armed = false;
    OnMain([&] {
      const int64_t now = util::time::GetTimestamp();
      UPDATE_CORE::WriteZkvValue(
          keys::kNextTime, base::variant::Variant(
                               c.stored_ahead_s ? now + c.stored_ahead_s : 0));
      core_under_test_->CheckUpdate(Update::kCheckFromSwitch);
      after = log_.Count(c.want);
      armed = UPDATE_CORE::UpdateCoreTestPeer::timer_armed(*core_under_test_);
    });
    EXPECT_EQ(after, before + 1);
    EXPECT_TRUE(armed);
  }
  RunMain();
  EXPECT_EQ(Checks(), 0u);
  EXPECT_TRUE(EventsOf("e#upgrade_check_update").empty());
}

TEST_F(UpdateCoreTest, ChecksDuringACheckQueueAndOnlyTheLastAnswerCounts) {
  Answer(R"({"body":{"upgrade_policy":0},"delay_ms":400})");
  // Asked in one turn, as a busy main looper would: the first answer cannot
  // come in between.
  bool checking = false;
  size_t waiting = 0;
  OnMain([&] {
    core_under_test_->CheckUpdate(Update::kCheckFromMenu);
    checking = UPDATE_CORE::UpdateCoreTestPeer::checking(*core_under_test_);
    for (int i = 0; i < 3; ++i)
      core_under_test_->CheckUpdate(Update::kCheckFromMenu);
    waiting = UPDATE_CORE::UpdateCoreTestPeer::waiting(*core_under_test_);
  });
  ASSERT_TRUE(checking);
  EXPECT_EQ(log_.Count("add request from where:3"), 3u);
  EXPECT_EQ(waiting, 3u);
  // The first answer drains the queue: three checks start in turn, each
  // replacing the one before.
  ASSERT_TRUE(RunUntil(
      [&] { return log_.Count("start by dequeue, from_where:3") == 3; }));
  // Within a second of its take the origin is refused.
  OnMain([&] {
    waiting = UPDATE_CORE::UpdateCoreTestPeer::waiting(*core_under_test_);
    checking = UPDATE_CORE::UpdateCoreTestPeer::checking(*core_under_test_);
    core_under_test_->CheckUpdate(Update::kCheckFromMenu);
  });
  EXPECT_EQ(waiting, 0u);
  EXPECT_TRUE(checking);
  EXPECT_EQ(log_.Count("no need add request3"), 1u);
  ASSERT_TRUE(RunUntil([&] {
    return !UPDATE_CORE::UpdateCoreTestPeer::checking(*core_under_test_);
  }));
  base::threading::test::WaitUntil(
      [&] {
        RunMain();
        return false;
      },
      900);
  EXPECT_EQ(log_.Count("request response, code:"), 2u);
  EXPECT_EQ(EventsOf("e#upgrade_check_update_result").size(), 2u);
  EXPECT_EQ(EventsOf("e#upgrade_check_update").size(), 5u);
}

TEST_F(UpdateCoreTest, AnswersAreHandledByTheirKind) {
  struct Case {
    const char* name;
    std::string reply;
    bool usable;
    std::vector<std::string> heard;
    const char* log;
    std::string error = "";  // of the check heard
  } cases[] = {
      {"empty body",
       R"({"text":""})",
       false,
       {"check 0 "},
       "check response unexpected",
       "the update service sent an empty answer"},
      {"server error",
       R"({"status":503,"text":"{}"})",
       false,
       {"check 0 "},
       "check response unexpected",
       "the update service answered with HTTP status 503"},
      {"not json", R"({"text":"<html>"})", false, {}, "json parse error:"},
      {"offer without package",
       R"({"body":{"upgrade_policy":2}})",
       false,
       {},
       "upgrade_info unexpected"},
      // The already-new state tells that the running version is current.
      {"nothing new",
       R"({"body":{"upgrade_policy":0}})",
       true,
       {"check 1 "},
       "init upgrade_policy_, policy:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delegate_.calls.clear();
    const size_t reports = EventsOf("e#upgrade_check_update_result").size();
    const size_t logged = log_.Count(c.log);
    Answer(c.reply);
    CheckAndWait();
    RunMain();
    EXPECT_EQ(delegate_.calls, c.heard);
    if (!c.heard.empty()) {
      ASSERT_FALSE(delegate_.errors.empty());
      EXPECT_EQ(delegate_.errors.back(), c.error);
    }
    EXPECT_EQ(log_.Count(c.log), logged + 1);
    const auto results = EventsOf("e#upgrade_check_update_result");
    ASSERT_EQ(results.size(), reports + 1);
    EXPECT_EQ(HasPolicy(), c.usable);
  }
  ASSERT_TRUE(HasPolicy());
  EXPECT_EQ(FromMain([&] {
              return UPDATE_CORE::UpdateCoreTestPeer::policy(*core_under_test_)
                  ->GetPolicyType();
            }),
            7);
}

TEST_F(UpdateCoreTest, AnswerAgesAreStoredWithinTheirBounds) {
  struct Case {
    const char* name;
    const char* ages;
    int64_t next_age;
    int64_t try_later_age;
  } cases[] = {
      {"small", R"("upgrade_next_age":3600,"upgrade_try_later_age":100)", 14400,
       14400},
      {"absent", "", 14400, 14400},
      {"as given", R"("upgrade_next_age":86400,"upgrade_try_later_age":20000)",
       86400, 20000},
      // A negative age reads as a huge unsigned one: it must neither wrap
      // the next time nor arm a timer that never fires.
      {"negative", R"("upgrade_next_age":-5,"upgrade_try_later_age":-5)",
       2592000, 2592000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(std::string(R"({"body":{"upgrade_policy":0)") +
           (*c.ages ? "," : "") + c.ages + "}}");
    const int64_t now = util::time::GetTimestamp();
    CheckAndWait();
    int64_t next_age = 0, try_later_age = 0, next_time = 0;
    OnMain([&] {
      next_age = UPDATE_CORE::ReadZkvInt64(keys::kNextAge, -1);
      try_later_age = UPDATE_CORE::ReadZkvInt64(keys::kTryLaterAge, -1);
      next_time = UPDATE_CORE::ReadZkvInt64(keys::kNextTime, -1);
    });
    EXPECT_EQ(next_age, c.next_age);
    EXPECT_EQ(try_later_age, c.try_later_age);
    EXPECT_NEAR(next_time, now + c.next_age, 2);
    EXPECT_GE(
        log_.Count("update package check timer " + std::to_string(c.next_age)),
        1u);
  }
  EXPECT_EQ(log_.Count("upgrade_try_later_age is too small, "
                       "upgrade_try_later_age=100"),
            1u);
}

TEST_F(UpdateCoreTest, StopDuringACheckDropsItsAnswerThePolicyAndTheTimer) {
  Answer(R"({"body":{"upgrade_policy":0}})");
  CheckAndWait();
  ASSERT_TRUE(HasPolicy());
  Answer(R"({"body":{"upgrade_policy":0},"delay_ms":300})");
  // Checks and the stop in one turn: the stop finds the first one running.
  bool checking = true, policy = true, armed = true;
  size_t waiting = 0;
  OnMain([&] {
    core_under_test_->CheckUpdate(Update::kCheckFromMenu);
    core_under_test_->CheckUpdate(Update::kCheckFromPage);
    core_under_test_->StopUpdate();
    checking = UPDATE_CORE::UpdateCoreTestPeer::checking(*core_under_test_);
    policy =
        UPDATE_CORE::UpdateCoreTestPeer::policy(*core_under_test_) != nullptr;
    armed = UPDATE_CORE::UpdateCoreTestPeer::timer_armed(*core_under_test_);
    waiting = UPDATE_CORE::UpdateCoreTestPeer::waiting(*core_under_test_);
  });
  EXPECT_FALSE(checking);
  EXPECT_FALSE(policy);
  EXPECT_FALSE(armed);
  EXPECT_EQ(waiting, 1u);
  base::threading::test::WaitUntil(
      [&] {
        RunMain();
        return false;
      },
      700);
  EXPECT_EQ(log_.Count("request response, code:"), 1u);
  // The next answer drains what waited.
  Answer(R"({"body":{"upgrade_policy":0}})");
  CheckAndWait();
  EXPECT_EQ(log_.Count("start by dequeue, from_where:1"), 1u);
}

TEST_F(UpdateCoreTest, AnEmptyBaseAddressSendsNothing) {
  Update::UpdateConfig config = Config(&delegate_);
  config.cgi_url.clear();
  bool ready = false, checking = true;
  OnMain([&] {
    ready = Entry()->Init(config);
    if (!ready)
      return;
    core_under_test_->CheckUpdate(Update::kCheckFromMenu);
    checking = UPDATE_CORE::UpdateCoreTestPeer::checking(*core_under_test_);
  });
  ASSERT_TRUE(ready);
  EXPECT_EQ(log_.Count("check update cgi base url empty"), 1u);
  EXPECT_FALSE(checking);
  RunMain();
  EXPECT_EQ(Checks(), 0u);
}

TEST_F(UpdateCoreTest, TheTimedCheckRunsWhenDueAndReArms) {
  Answer(R"({"body":{"upgrade_policy":0}})");
  // A next time in the past: the timed check is due at its first expiry.
  OnMain([&] {
    UPDATE_CORE::UpdateCoreTestPeer::SetDelayDivisor(1'000'000);
    UPDATE_CORE::WriteZkvValue(keys::kNextTime,
                               base::variant::Variant(int64_t{1}));
    core_under_test_->CheckUpdate(Update::kCheckFromSwitch);
  });
  ASSERT_TRUE(RunUntil([&] { return Checks() >= 1; }));
  ASSERT_TRUE(
      RunUntil([&] { return log_.Count("request response, code:") >= 1; }));
  EXPECT_GE(EventsOf("e#upgrade_check_update").size(), 1u);
  EXPECT_EQ(EventsOf("e#upgrade_check_update")[0].params.count("MV501"), 1u);
  // The answer stored a next time 14,400 s ahead: later expiries stay quiet.
  ASSERT_TRUE(RunUntil(
      [&] { return log_.Count("cur_time < upgrade_next_time") >= 1; }));
  ASSERT_TRUE(RunUntil([&] {
    return !UPDATE_CORE::UpdateCoreTestPeer::checking(*core_under_test_);
  }));
  const size_t sent = Checks();
  ASSERT_TRUE(RunUntil(
      [&] { return log_.Count("cur_time < upgrade_next_time") >= 4; }));
  EXPECT_EQ(Checks(), sent);
  OnMain([&] { core_under_test_->StopUpdate(); });
}

TEST_F(UpdateCoreTest, AWaitedRelaunchHoldsTheTimedCheckUntilTheTryLaterTime) {
  ScopedScriptedUpdateStates states;
  // Announce, prepare and install succeed: the silent run waits for the
  // relaunch.
  states.script = {{102, 0}, {101, 0}, {105, 0}};
  Answer(R"({"body":{"upgrade_policy":4,"version":"2.1.0",)"
         R"("package_url":"https://h/p.zip","md5":"m","size":3}})");
  CheckAndWait();
  RunMain();
  ASSERT_TRUE(HasPolicy());
  ASSERT_EQ(FromMain([&] {
              return UPDATE_CORE::UpdateCoreTestPeer::policy(*core_under_test_)
                  ->current_state();
            }),
            9);
  const size_t sent = Checks();

  OnMain([&] {
    const int64_t now = util::time::GetTimestamp();
    UPDATE_CORE::WriteZkvValue(keys::kNextTime,
                               base::variant::Variant(int64_t{0}));
    UPDATE_CORE::WriteZkvValue(keys::kTryLaterTime,
                               base::variant::Variant(now + 3600));
    UPDATE_CORE::UpdateCoreTestPeer::SetDelayDivisor(1'000'000);
    core_under_test_->CheckUpdate(Update::kCheckFromSwitch);
  });
  ASSERT_TRUE(
      RunUntil([&] { return log_.Count("< upgrade_try_later_time") >= 2; }));
  EXPECT_EQ(Checks(), sent);
  EXPECT_TRUE(FromMain([&] {
    return UPDATE_CORE::UpdateCoreTestPeer::timer_armed(*core_under_test_);
  }));

  OnMain([] {
    UPDATE_CORE::WriteZkvValue(keys::kTryLaterTime,
                               base::variant::Variant(int64_t{0}));
  });
  ASSERT_TRUE(RunUntil([&] { return Checks() > sent; }));
  OnMain([&] { core_under_test_->StopUpdate(); });
}

}  // namespace
}  // namespace update_core_test
}  // namespace kevda::test
