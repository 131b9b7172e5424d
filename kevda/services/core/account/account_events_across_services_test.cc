// Sign-ins and sign-outs from the shell's thread with every service of the
// library made and requests in flight: each listener hears every event on
// the main looper, once, in order. The services check their looper at their
// account entry points, so an event delivered elsewhere aborts the case.

#include <atomic>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "base/variant/variant.h"
#include "kevda/framework/src/runtime/service.h"
#include "kevda/framework/src/runtime/service_accessors.h"
#include "kevda/platform/Desktop/desktop_account_service.h"
#include "kevda/services/biz/favorite/favorite_service_fixture_for_test.h"
#include "kevda/services/core/account/account_service.h"

namespace kevda {
namespace {

using base::threading::LooperThread;

// Counts the events it hears and where it heard them.
class CountingListener : public AccountListener {
 public:
  void OnLoginSucceeded(const AccountInfo&) override {
    Note();
    ++logins;
  }
  void OnLogout() override {
    Note();
    ++logouts;
  }
  std::atomic<int> logins{0};
  std::atomic<int> logouts{0};
  std::atomic<int> off_main{0};

 private:
  void Note() {
    if (!LooperThread::IsCurrentLooper(LooperThread::MainLooper()))
      ++off_main;
  }
};

class AccountEventsAcrossServicesTest : public test::FavoriteServiceTest {
 protected:
  // The lines of one source file that say `text`.
  size_t LinesOf(const std::string& file, const std::string& text) {
    std::istringstream lines(log_.Text());
    size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(file) != std::string::npos &&
          line.find(text) != std::string::npos)
        ++count;
    }
    return count;
  }
};

TEST_F(AccountEventsAcrossServicesTest,
       TwentySignInsAndOutsFromTheShellThreadReachEveryServiceOnTheMainLooper) {
  // Every service of the registry's table, made on the main looper as the
  // models make them.
  OnMain([] {
#define KEVDA_SERVICE(category, id, ns, Interface, Accessor) \
  QueryService(category, id);
#define KEVDA_SERVICE_NO_ACCESSOR(category, id, ns, Interface) \
  QueryService(category, id);
#include "idl/services/service_table.inc"
#undef KEVDA_SERVICE
#undef KEVDA_SERVICE_NO_ACCESSOR
  });
  CountingListener counter;
  OnMain([&] { QueryAccountService()->AddAccountListener(&counter); });
  const char* kResetBy[] = {"project_biz_service_impl",
                            "project_knowledge_biz_service_impl",
                            "project_novice_guidance_biz_service_impl",
                            "recommend_biz_service_impl",
                            "favorite_biz_service_impl",
                            "conversation_data_biz_service_impl",
                            "memory_biz_service_impl"};
  std::vector<size_t> resets_before;
  for (const char* file : kResetBy)
    resets_before.push_back(LinesOf(file, "user logout"));

  // Favorites pages answered late, so that each sign-out finds one in
  // flight; the memory service asks for its settings at every sign-in.
  Script(test::kListPath, Page(50, 2, 200));
  test::ListCalls pages;
  constexpr int kRounds = 20;
  std::thread shell([&] {
    for (int i = 0; i < kRounds; ++i) {
      base::variant::Variant info(base::variant::kVariantTypeMap);
      info["user_id"] = "user-" + std::to_string(i);
      info["token"] = "token-" + std::to_string(i);
      PlatformLoginSucceeded(info);
      LooperThread::MainLooper()->PostTask(FROM_HERE, [this, &pages] {
        favorites_->FetchFavoriteList(true, 1, 2, pages.Callback());
      });
      PlatformLogout();
    }
  });
  shell.join();
  OnMain([] {});
  OnMain([&] { QueryAccountService()->RemoveAccountListener(&counter); });

  EXPECT_EQ(counter.logins.load(), kRounds);
  EXPECT_EQ(counter.logouts.load(), kRounds);
  EXPECT_EQ(counter.off_main.load(), 0);
  for (size_t i = 0; i < std::size(kResetBy); ++i) {
    EXPECT_EQ(LinesOf(kResetBy[i], "user logout"), resets_before[i] + kRounds)
        << kResetBy[i];
  }
  // The last sign-out left no list behind.
  EXPECT_EQ(CachedSeqs(), "");
}

}  // namespace
}  // namespace kevda
