// The platform's account hooks as the account service hears them: events in
// the order they happened, none told while the hooks' own lock is held (the
// listener looks services up, and the service registry calls in here under
// its own locks), and no call to a listener once its removal returned.
#include "kevda/platform/desktop/desktop_account_service.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/variant/variant.h"

namespace kevda {
namespace {

using namespace std::chrono_literals;

base::variant::Variant Login(const std::string& user) {
  base::variant::Variant info(base::variant::kVariantTypeMap);
  info["user_id"] = user;
  info["token"] = "token-" + user;
  return info;
}

// Records what it hears; a login can be held in its call until released.
class HeldListener : public PlatformAccountListener {
 public:
  void OnLoginSucceeded(const AccountInfo& info) override {
    Record("login " + info.user_id());
    std::unique_lock lock(mutex_);
    if (!hold_)
      return;
    in_call_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_; });
    in_call_ = false;
    call_ended_ = true;
  }
  void OnLogout() override { Record("logout"); }
  void OnUnauthenticated() override { Record("unauthenticated"); }

  void Hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }
  bool WaitInCall() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return in_call_; });
  }
  bool CallEnded() {
    std::lock_guard lock(mutex_);
    return call_ended_;
  }
  std::vector<std::string> Heard() {
    std::lock_guard lock(mutex_);
    return heard_;
  }

 private:
  void Record(std::string event) {
    std::lock_guard lock(mutex_);
    heard_.push_back(std::move(event));
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  bool in_call_ = false;
  bool call_ended_ = false;
  std::vector<std::string> heard_;
};

class DesktopAccountServiceTest : public ::testing::Test {
 protected:
  // The service is the process's: an earlier case may have left a login,
  // which a new listener would hear first.
  DesktopAccountServiceTest() {
    SetPlatformAccountListener(nullptr);
    PlatformLogout();
  }
  ~DesktopAccountServiceTest() override {
    SetPlatformAccountListener(nullptr);
    PlatformLogout();
  }
};

// While the listener is in a call on one thread, an event from another
// thread neither waits for that call nor overtakes it.
TEST_F(DesktopAccountServiceTest, AnEventDuringACallElsewhereIsToldAfterIt) {
  HeldListener listener;
  SetPlatformAccountListener(&listener);
  listener.Hold();
  std::thread login([] { PlatformLoginSucceeded(Login("u-1")); });
  ASSERT_TRUE(listener.WaitInCall());

  auto logout = std::async(std::launch::async, [] { PlatformLogout(); });
  const bool returned = logout.wait_for(10s) == std::future_status::ready;
  listener.Release();
  login.join();
  logout.get();
  EXPECT_TRUE(returned) << "the logout waited for the listener's call";
  EXPECT_EQ(listener.Heard(),
            (std::vector<std::string>{"login u-1", "logout"}));
}

// An event the listener raises from inside its own call is told at once,
// within that call, in the order raised.
TEST_F(DesktopAccountServiceTest, EventsRaisedByTheListenerAreToldAtOnce) {
  struct Nesting : PlatformAccountListener {
    void OnLoginSucceeded(const AccountInfo& info) override {
      heard.push_back("login " + info.user_id() + " begins");
      if (info.user_id() == "u-1") {
        PlatformUnauthenticated();
        PlatformLoginSucceeded(Login("u-2"));
      }
      heard.push_back("login " + info.user_id() + " ends");
    }
    void OnLogout() override { heard.push_back("logout"); }
    void OnUnauthenticated() override { heard.push_back("unauthenticated"); }
    std::vector<std::string> heard;
  } listener;
  SetPlatformAccountListener(&listener);
  PlatformLoginSucceeded(Login("u-1"));
  EXPECT_EQ(listener.heard,
            (std::vector<std::string>{"login u-1 begins", "unauthenticated",
                                      "login u-2 begins", "login u-2 ends",
                                      "login u-1 ends"}));
}

// A listener set while someone is signed in hears that login at once; one
// removed while in a call elsewhere is not called once the removal returned,
// and the removal returns only after that call; a later event reaches only
// the listener of its time.
TEST_F(DesktopAccountServiceTest, ListenersHearOnlyTheEventsOfTheirTime) {
  PlatformLoginSucceeded(Login("u-1"));
  HeldListener first;
  SetPlatformAccountListener(&first);
  EXPECT_EQ(first.Heard(), std::vector<std::string>{"login u-1"});

  first.Hold();
  std::thread login([] { PlatformLoginSucceeded(Login("u-2")); });
  ASSERT_TRUE(first.WaitInCall());
  auto removal = std::async(std::launch::async, [&] {
    SetPlatformAccountListener(nullptr);
    return first.CallEnded();
  });
  first.Release();
  EXPECT_TRUE(removal.get()) << "the removal returned during the call";
  login.join();

  PlatformLogout();
  HeldListener second;
  SetPlatformAccountListener(&second);
  PlatformUnauthenticated();
  EXPECT_EQ(first.Heard(),
            (std::vector<std::string>{"login u-1", "login u-2"}));
  EXPECT_EQ(second.Heard(), std::vector<std::string>{"unauthenticated"});
}

}  // namespace
}  // namespace kevda
