#include "kevda/services/localization/localization_service.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {
namespace localization_service_test {
namespace {

using base::threading::LooperThread;

// Writes every tag it is told of to a shared journal.
class RecordingListener : public LocalizationChangeListener {
 public:
  RecordingListener(std::string name, std::vector<std::string>* journal)
      : name_(std::move(name)), journal_(journal) {}
  void OnLanguageChanged(const std::string& language_tag) override {
    journal_->push_back(name_ + " " + language_tag);
    if (on_change)
      on_change();
  }
  std::function<void()> on_change;

 private:
  std::string name_;
  std::vector<std::string>* journal_;
};

// A service whose main looper is the test's own thread, so that posted
// changes run only when the test lets the looper run.
class LocalizationServiceTest : public ::testing::Test {
 protected:
  LocalizationServiceTest() {
    base::threading::LooperOptions options{true, false, false, false,
                                           true, false, 1};
    LooperThread::InitializeLoopers("loctest", options);
    service_ = std::make_shared<LocalizationServiceImpl>();
  }
  ~LocalizationServiceTest() override {
    service_.reset();
    LooperThread::UnInitializeLoopers();
  }

  void RunMainLooper() {
    ASSERT_TRUE(
        base::threading::test::RunLooperUntilIdle(LooperThread::MainLooper()));
  }

  test::LogCaptureForTest log_;
  std::shared_ptr<LocalizationServiceImpl> service_;
  std::vector<std::string> journal_;
};

TEST_F(LocalizationServiceTest,
       ChangeIsAppliedOnTheMainLooperAndAnnouncedOnce) {
  RecordingListener a("a", &journal_), b("b", &journal_);
  std::string seen_inside;
  a.on_change = [&] { seen_inside = service_->GetCurrentLanguageTag(); };
  service_->AddLocalizationChangeListener(&a);
  service_->AddLocalizationChangeListener(&b);
  EXPECT_EQ(service_->GetCurrentLanguageTag(), "zh-CN");

  service_->SetCurrentLanguageTag("en-US");
  EXPECT_EQ(service_->GetCurrentLanguageTag(), "zh-CN");  // never synchronous
  EXPECT_TRUE(journal_.empty());
  RunMainLooper();
  EXPECT_EQ(service_->GetCurrentLanguageTag(), "en-US");
  EXPECT_EQ(seen_inside, "en-US");  // listeners already read the new tag
  ASSERT_EQ(journal_.size(), 2u);
  // Called in ascending pointer order.
  bool a_first = std::less<LocalizationChangeListener*>()(&a, &b);
  EXPECT_EQ(journal_[0], a_first ? "a en-US" : "b en-US");
  EXPECT_EQ(journal_[1], a_first ? "b en-US" : "a en-US");
  EXPECT_EQ(log_.Count("NotifyLanguageChange: en-US"), 1u);
  service_->RemoveLocalizationChangeListener(&a);
  service_->RemoveLocalizationChangeListener(&b);
}

TEST_F(LocalizationServiceTest, ChangesApplyInPostingOrderAndRepeatsAreQuiet) {
  RecordingListener a("a", &journal_);
  service_->AddLocalizationChangeListener(&a);
  const struct {
    std::vector<std::string> posted;
    std::vector<std::string> announced;
  } kCases[] = {
      {{"zh-CN"}, {}},
      {{"en-US", "zh-HK"}, {"a en-US", "a zh-HK"}},
      {{"en-US", "en-US"}, {"a en-US"}},
      // Byte comparison: a change of case alone is a change.
      {{"zh-cn", "zh-CN"}, {"a zh-cn", "a zh-CN"}},
      // Not validated: the empty tag is announced like any other.
      {{""}, {"a "}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.posted));
    auto fresh = std::make_shared<LocalizationServiceImpl>();
    fresh->AddLocalizationChangeListener(&a);
    journal_.clear();
    for (const auto& tag : c.posted)
      fresh->SetCurrentLanguageTag(tag);
    RunMainLooper();
    EXPECT_EQ(journal_, c.announced);
    EXPECT_EQ(fresh->GetCurrentLanguageTag(), c.posted.back());
  }
  EXPECT_EQ(log_.Count(
                "SetCurrentLanguageTag: zh-CN is same as current language tag"),
            1u);
  EXPECT_EQ(log_.Count(
                "SetCurrentLanguageTag: en-US is same as current language tag"),
            1u);
  service_->RemoveLocalizationChangeListener(&a);
}

TEST_F(LocalizationServiceTest, NullAndDuplicateListenersAreRefused) {
  RecordingListener a("a", &journal_);
  service_->AddLocalizationChangeListener(nullptr);
  service_->AddLocalizationChangeListener(&a);
  service_->AddLocalizationChangeListener(&a);
  EXPECT_EQ(log_.Count("listener is nullptr"), 1u);
  EXPECT_EQ(log_.Count("listener is already added"), 1u);
  service_->SetCurrentLanguageTag("en-US");
  RunMainLooper();
  EXPECT_EQ(journal_, (std::vector<std::string>{"a en-US"}));

  service_->RemoveLocalizationChangeListener(&a);
  service_->RemoveLocalizationChangeListener(&a);  // not registered: nothing
  service_->SetCurrentLanguageTag("ja-JP");
  RunMainLooper();
  EXPECT_EQ(journal_.size(), 1u);
}

TEST_F(LocalizationServiceTest,
       ListenerRemovedDuringANotificationIsNotCalledAfterwards) {
  RecordingListener a("a", &journal_), b("b", &journal_);
  // Whichever comes first removes both.
  auto remove_both = [&] {
    service_->RemoveLocalizationChangeListener(&a);
    service_->RemoveLocalizationChangeListener(&b);
  };
  a.on_change = remove_both;
  b.on_change = remove_both;
  service_->AddLocalizationChangeListener(&a);
  service_->AddLocalizationChangeListener(&b);
  service_->SetCurrentLanguageTag("en-US");
  RunMainLooper();
  EXPECT_EQ(journal_.size(), 1u);
}

TEST_F(LocalizationServiceTest, ChangePostedBeforeTheServiceIsGoneDoesNothing) {
  service_->SetCurrentLanguageTag("en-US");
  service_.reset();
  RunMainLooper();
  EXPECT_EQ(log_.Count("NotifyLanguageChange"), 0u);
}

TEST_F(LocalizationServiceTest, ChangesFromOtherThreadsArriveOnTheMainLooper) {
  RecordingListener a("a", &journal_);
  std::thread::id notified_on;
  a.on_change = [&] { notified_on = std::this_thread::get_id(); };
  service_->AddLocalizationChangeListener(&a);
  std::thread([&] { service_->SetCurrentLanguageTag("fr-FR"); }).join();
  RunMainLooper();
  EXPECT_EQ(journal_, (std::vector<std::string>{"a fr-FR"}));
  EXPECT_EQ(notified_on, std::this_thread::get_id());
  service_->RemoveLocalizationChangeListener(&a);
}

TEST(LocalizationUtilsTest, CurrentTagComesFromTheRegisteredServiceOrDefaults) {
  test::LogCaptureForTest log(/*start=*/false);
  EXPECT_EQ(utils::GetCurrentLanguageTag(), "zh-CN");  // no runtime

  RuntimePrepareConfig config;
  config.log_level = 7;
  config.log_dir = log.dir();
  Runtime::PrepareRuntime(config);
  auto* service =
      static_cast<LocalizationServiceImpl*>(QueryLocalizationService());
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(utils::GetCurrentLanguageTag(), "zh-CN");
  service->SetCurrentLanguageTag("en-US");
  EXPECT_TRUE(base::threading::test::WaitUntil(
      [] { return utils::GetCurrentLanguageTag() == "en-US"; }));
  Runtime::ShutdownRuntime();
  EXPECT_EQ(utils::GetCurrentLanguageTag(), "zh-CN");
}

}  // namespace
}  // namespace localization_service_test
}  // namespace kevda
