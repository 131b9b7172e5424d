#include "kevda/services/account/account_service.h"

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "base/variant/variant.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/platform/desktop/desktop_account_service.h"

namespace kevda {
namespace account_service_test {
namespace {

base::variant::Variant Login(const std::string& user_id,
                             const std::string& token = "tok") {
  base::variant::Variant info(base::variant::kVariantTypeMap);
  info["user_id"] = user_id;
  info["token"] = token;
  info["status"] = 2;
  return info;
}

// Writes every event it gets to a shared journal.
class RecordingListener : public AccountListener {
 public:
  RecordingListener(std::string name, std::vector<std::string>* journal)
      : name_(std::move(name)), journal_(journal) {}
  void OnLoginSucceeded(const AccountInfo& info) override {
    journal_->push_back(name_ + " login " + info.user_id());
    if (on_login)
      on_login();
  }
  void OnLogout() override {
    journal_->push_back(name_ + " logout");
    if (on_logout)
      on_logout();
  }
  void OnAuthStateChanged(const AccountInfoState* state) override {
    journal_->push_back(name_ + " state " +
                        std::to_string(state->GetAuthState()));
  }
  std::function<void()> on_login;
  std::function<void()> on_logout;

 private:
  std::string name_;
  std::vector<std::string>* journal_;
};

// An account service started as the registry would start it: listening to
// the platform hooks.
class AccountServiceTest : public ::testing::Test {
 protected:
  AccountServiceTest() {
    PlatformLogout();
    service_ = std::make_shared<AccountServiceImpl>();
    service_->OnInit();
  }
  ~AccountServiceTest() override {
    service_->OnUnInit();
    PlatformLogout();
    SetAccountChangeRequestCanceller(nullptr);
  }

  test::LogCaptureForTest log_;
  std::shared_ptr<AccountServiceImpl> service_;
  std::vector<std::string> journal_;
};

TEST_F(AccountServiceTest, LoginIsStoredSealedAndReportedInRegistrationOrder) {
  RecordingListener a("a", &journal_), b("b", &journal_);
  service_->AddAccountListener(&a);
  service_->AddAccountListener(&b);
  EXPECT_EQ(service_->GetAccountInfoState(), kAuthStateUnknown);

  PlatformLoginSucceeded(Login("u1"));
  EXPECT_EQ(journal_, (std::vector<std::string>{"a login u1", "a state 2",
                                                "b login u1", "b state 2"}));
  EXPECT_EQ(service_->GetAccountInfoState(), kAuthStateSignedIn);
  std::optional<AccountInfo> info = service_->GetAccountInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->user_id(), "u1");
  EXPECT_EQ(info->token(), "tok");
  EXPECT_EQ(info->status(), 2);
  EXPECT_FALSE(info->is_registered());
  // The copy handed out is the caller's own, not sealed.
  EXPECT_TRUE(info->EnsureNotSealed());
  service_->RemoveAccountListener(&a);
  service_->RemoveAccountListener(&b);
}

TEST_F(AccountServiceTest,
       LogoutCancelsRequestsAndUnauthenticatedKeepsTheRecord) {
  static std::atomic<int> cancels{0};
  cancels = 0;
  SetAccountChangeRequestCanceller([] { cancels.fetch_add(1); });
  RecordingListener a("a", &journal_);
  service_->AddAccountListener(&a);

  PlatformLoginSucceeded(Login("u1"));
  journal_.clear();
  PlatformUnauthenticated();
  EXPECT_EQ(journal_, (std::vector<std::string>{"a state 1"}));
  EXPECT_EQ(service_->GetAccountInfoState(), kAuthStateSignedOut);
  EXPECT_TRUE(service_->GetAccountInfo());
  EXPECT_EQ(cancels.load(), 0);
  EXPECT_EQ(log_.Count("account_info_ is not null"), 1u);

  journal_.clear();
  PlatformLogout();
  PlatformLogout();
  EXPECT_EQ(journal_, (std::vector<std::string>{"a logout", "a state 1",
                                                "a logout", "a state 1"}));
  EXPECT_FALSE(service_->GetAccountInfo());
  EXPECT_EQ(cancels.load(), 2);
  service_->RemoveAccountListener(&a);
}

TEST_F(AccountServiceTest, RemovalDuringTheWalkSkipsOnlyTheRemovedAndCompacts) {
  RecordingListener a("a", &journal_), b("b", &journal_), c("c", &journal_);
  a.on_login = [&] {
    service_->RemoveAccountListener(&a);
    service_->RemoveAccountListener(&b);
  };
  service_->AddAccountListener(&a);
  service_->AddAccountListener(&b);
  service_->AddAccountListener(&c);
  PlatformLoginSucceeded(Login("u1"));
  EXPECT_EQ(journal_, (std::vector<std::string>{"a login u1", "a state 2",
                                                "c login u1", "c state 2"}));
  journal_.clear();
  PlatformLogout();
  EXPECT_EQ(journal_, (std::vector<std::string>{"c logout", "c state 1"}));
  service_->RemoveAccountListener(&c);
}

TEST_F(AccountServiceTest, ListenerAddedDuringTheWalkWaitsForTheNextEvent) {
  RecordingListener a("a", &journal_), late("late", &journal_);
  a.on_logout = [&] {
    if (!late.on_logout) {
      late.on_logout = [] {};
      service_->AddAccountListener(&late);
    }
  };
  service_->AddAccountListener(&a);
  PlatformLogout();
  EXPECT_EQ(journal_, (std::vector<std::string>{"a logout", "a state 1"}));
  journal_.clear();
  PlatformLoginSucceeded(Login("u2"));
  EXPECT_EQ(journal_,
            (std::vector<std::string>{"a login u2", "a state 2",
                                      "late login u2", "late state 2"}));
  service_->RemoveAccountListener(&a);
  service_->RemoveAccountListener(&late);
}

TEST_F(AccountServiceTest, NestedEventIsRefusedAndTheOuterRecordStaysValid) {
  RecordingListener a("a", &journal_), b("b", &journal_);
  std::string b_saw;
  a.on_login = [&] { PlatformLogout(); };  // frees the stored record
  b.on_login = [&] { b_saw = "seen"; };
  service_->AddAccountListener(&a);
  service_->AddAccountListener(&b);
  PlatformLoginSucceeded(Login("u1"));
  // b still gets a valid record of the login it is told about, and the
  // state that login left.
  EXPECT_EQ(journal_, (std::vector<std::string>{"a login u1", "a state 2",
                                                "b login u1", "b state 2"}));
  EXPECT_EQ(log_.Count("Iterating account listeners is not allowed!"), 1u);
  EXPECT_FALSE(service_->GetAccountInfo());
  service_->RemoveAccountListener(&a);
  service_->RemoveAccountListener(&b);
}

TEST_F(AccountServiceTest,
       ReadersOnOtherThreadsGetCopiesWhileLoginsReplaceTheRecord) {
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      if (auto info = service_->GetAccountInfo()) {
        EXPECT_EQ(info->token().rfind("token-", 0), 0u);
      }
    }
  });
  for (int i = 0; i < 200; ++i)
    PlatformLoginSucceeded(
        Login("u" + std::to_string(i), "token-" + std::to_string(i)));
  stop = true;
  reader.join();
}

TEST_F(AccountServiceTest, ServiceStartedAfterLoginLearnsOfItFromThePlatform) {
  PlatformLoginSucceeded(Login("early"));
  auto late = std::make_shared<AccountServiceImpl>();
  service_->OnUnInit();
  late->OnInit();
  ASSERT_TRUE(late->GetAccountInfo());
  EXPECT_EQ(late->GetAccountInfo()->user_id(), "early");
  late->OnUnInit();
  service_->OnInit();
}

TEST_F(AccountServiceTest, LoginLogLineMasksIdentifyingFields) {
  base::variant::Variant info = Login("user-4711", "secret-token-xyz");
  info["nickname"] = "Ada";
  PlatformLoginSucceeded(info);
  std::string text = log_.Text();
  EXPECT_NE(text.find("platform login info: "), std::string::npos);
  for (const char* secret : {"secret-token-xyz", "user-4711", "Ada"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;

  // The server's object as the shell passes it on.
  base::variant::Variant server;
  server["mv_user"] = "user-0815";
  server["mv_token"] = "session-token-abc";
  PlatformLoginSucceeded(server);
  text = log_.Text();
  for (const char* secret : {"session-token-abc", "user-0815"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// The shell signs in and out from its own thread while the services live
// on the main looper: the record changes before the call returns, and the
// listeners hear every event there, in the order of the calls.
TEST_F(AccountServiceTest,
       EventsFromAnotherThreadReachListenersOnTheMainLooper) {
  base::threading::test::LooperEnvironment loopers;
  static std::atomic<int> cancels_off_main{0};
  cancels_off_main = 0;
  SetAccountChangeRequestCanceller([] {
    if (!base::threading::LooperThread::IsCurrentLooper(
            base::threading::LooperThread::MainLooper()))
      cancels_off_main.fetch_add(1);
  });
  RecordingListener a("a", &journal_);
  std::atomic<int> off_main{0};
  a.on_login = a.on_logout = [&] {
    if (!base::threading::LooperThread::IsCurrentLooper(
            base::threading::LooperThread::MainLooper()))
      off_main.fetch_add(1);
  };
  service_->AddAccountListener(&a);

  std::vector<std::string> expected;
  std::thread shell([&] {
    for (int i = 0; i < 20; ++i) {
      const std::string user = "u" + std::to_string(i);
      PlatformLoginSucceeded(Login(user));
      ASSERT_TRUE(service_->GetAccountInfo());
      EXPECT_EQ(service_->GetAccountInfo()->user_id(), user);
      PlatformLogout();
      EXPECT_FALSE(service_->GetAccountInfo());
      expected.insert(expected.end(), {"a login " + user, "a state 2",
                                       "a logout", "a state 1"});
    }
  });
  shell.join();
  // An event sent on the main looper while one from another thread is still
  // on its way comes after it.
  std::promise<void> sent;
  base::threading::LooperThread::MainLooper()->PostTask(
      FROM_HERE, [&, wait = sent.get_future().share()] {
        wait.wait();
        PlatformLogout();
      });
  PlatformLoginSucceeded(Login("last"));
  sent.set_value();
  expected.insert(expected.end(),
                  {"a login last", "a state 2", "a logout", "a state 1"});
  ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(
      base::threading::LooperThread::MainLooper()));
  EXPECT_EQ(journal_, expected);
  EXPECT_EQ(off_main.load(), 0);
  EXPECT_EQ(cancels_off_main.load(), 0);
  service_->RemoveAccountListener(&a);
}

// On the main looper a listener's own event is not refused: it comes once
// every listener heard the one it was raised in.
TEST_F(AccountServiceTest, NestedEventOnTheMainLooperComesAfterTheWalk) {
  base::threading::test::LooperEnvironment loopers;
  RecordingListener a("a", &journal_), b("b", &journal_);
  a.on_login = [&] { PlatformLogout(); };
  service_->AddAccountListener(&a);
  service_->AddAccountListener(&b);
  auto main = base::threading::LooperThread::MainLooper();
  main->PostTask(FROM_HERE, [] { PlatformLoginSucceeded(Login("u1")); });
  ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(main));
  EXPECT_EQ(journal_, (std::vector<std::string>{
                          "a login u1", "a state 2", "b login u1", "b state 2",
                          "a logout", "a state 1", "b logout", "b state 1"}));
  EXPECT_EQ(log_.Count("Iterating account listeners is not allowed!"), 0u);
  EXPECT_FALSE(service_->GetAccountInfo());
  service_->RemoveAccountListener(&a);
  service_->RemoveAccountListener(&b);
}

// A service made while a sign-in is on its way to the main looper reads
// the record itself; it is not told of the sign-in later as if it were new.
TEST_F(AccountServiceTest,
       AListenerAddedWhileAnEventIsOnItsWayWaitsForTheNext) {
  base::threading::test::LooperEnvironment loopers;
  auto main = base::threading::LooperThread::MainLooper();
  std::promise<void> go;
  main->PostTask(FROM_HERE, [wait = go.get_future().share()] { wait.wait(); });
  PlatformLoginSucceeded(Login("u1"));
  RecordingListener late("late", &journal_);
  service_->AddAccountListener(&late);
  go.set_value();
  ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(main));
  EXPECT_TRUE(journal_.empty());
  main->PostTask(FROM_HERE, [] { PlatformLogout(); });
  ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(main));
  EXPECT_EQ(journal_,
            (std::vector<std::string>{"late logout", "late state 1"}));
  service_->RemoveAccountListener(&late);
}

TEST(AccountInfoTest, SealingRules) {
  test::LogCaptureForTest log;
  int owner = 0, other = 0;
  AccountInfo info;
  EXPECT_EQ(info.status(), 1);
  info.SetUserId("u1");
  info.Seal(&owner);
  info.SetUserId("u2");
  EXPECT_FALSE(info.SetStatus(5));
  EXPECT_EQ(info.user_id(), "u1");
  info.Seal(&owner);
  info.Unseal(&other);
  EXPECT_FALSE(info.EnsureNotSealed());
  EXPECT_EQ(log.Count("AccountInfo is sealed and cannot be modified!"), 3u);
  EXPECT_EQ(log.Count("AccountInfo has been sealed by another owner!"), 1u);
  EXPECT_EQ(log.Count("AccountInfo is sealed by another owner!"), 1u);
  info.Unseal(&owner);
  EXPECT_TRUE(info.SetStatus(5));

  AccountInfo from_variant;
  base::variant::Variant map(base::variant::kVariantTypeMap);
  map["user_id"] = "u1";
  from_variant.UpdateFromVariant(map);
  EXPECT_EQ(from_variant.user_id(), "u1");
  EXPECT_EQ(from_variant.token(), "");
  EXPECT_FALSE(from_variant.is_registered());
  EXPECT_EQ(from_variant.status(), 0);
}

}  // namespace
}  // namespace account_service_test
}  // namespace kevda
