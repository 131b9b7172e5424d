// The update service as the registry makes it: the delayed first ability
// notification and check, switch changes heard once per value, and the
// configuration it refuses.
#include "kevda/services/update/update_biz_service.h"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/services/update/update_peer_for_test.h"
#include "kevda/services/update/update_test_fixture_for_test.h"

namespace kevda::test {
namespace {

constexpr char kSwitch[] = "infra.upgrade.kevda_update_switch";

// The service lives on the main looper, which runs on a thread of its own as
// in production: the cases call it there, and read the listener and the
// core once the main looper went idle.
class UpdateBizServiceTest : public UpdateTest {
 protected:
  UpdateBizServiceTest() : UpdateTest() {}

  void SetUp() override {
    UpdateTest::SetUp();
    OnMain([&] { service_ = QueryUpdateBizService(); });
    ASSERT_NE(service_, nullptr);
    OnMain([&] { service_->AddUpdateBizListener(&listener_); });
  }
  void TearDown() override {
    if (service_) {
      OnMain([&] {
        service_->RemoveUpdateBizListener(&listener_);
        service_->UninitUpdate();
      });
    }
    UpdateTest::TearDown();
  }
  // A change of the switch as the remote configuration reports it, from a
  // thread other than the main looper's.
  void Change(bool on) {
    adapters_.config->Set(kSwitch, base::variant::Variant(on));
    adapters_.config->Fire(kSwitch, kSwitch);
    RunMain();
  }
  bool Init(const UPDATE_CORE::Update::UpdateConfig& config) {
    bool done = false;
    OnMain([&] { done = service_->InitUpdate(config); });
    return done;
  }
  void Uninit() {
    OnMain([&] { service_->UninitUpdate(); });
  }
  bool Ability() {
    bool able = false;
    OnMain([&] { able = service_->GetUpdateAbility(); });
    return able;
  }

  UpdateBizService* service_ = nullptr;
  RecordingUpdateListener listener_;
};

TEST_F(UpdateBizServiceTest, FirstInitReportsTheSwitchOnceAndActsOnIt) {
  struct Case {
    const char* name;
    int switch_value;  // -1: the key is absent (default on)
    std::vector<std::string> heard;
    std::vector<std::string> core;
  } cases[] = {
      {"absent", -1, {std::string(kSwitch) + "=1"}, {"check 5"}},
      {"off", 0, {std::string(kSwitch) + "=0"}, {"stop"}},
      {"on", 1, {std::string(kSwitch) + "=1"}, {"check 5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.switch_value >= 0)
      adapters_.config->Set(kSwitch,
                            base::variant::Variant(c.switch_value == 1));
    listener_.heard.clear();
    core_->calls.clear();
    bool first = false, second = false, heard_at_once = true;
    // One task: the delayed check cannot come between.
    OnMain([&] {
      first = service_->InitUpdate(Config());
      // A second InitUpdate re-runs the entry object only.
      second = service_->InitUpdate(Config());
      heard_at_once = !listener_.heard.empty();
    });
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_FALSE(heard_at_once) << "heard before the delay";
    RunMain();
    EXPECT_EQ(listener_.heard, c.heard);
    EXPECT_EQ(core_->calls, c.core);
    EXPECT_EQ(Ability(), c.switch_value != 0);
    Uninit();
  }
  EXPECT_EQ(log_.Count("[TVUD] update has been init"), 3u);
}

TEST_F(UpdateBizServiceTest, EachNewSwitchValueIsHeardOnceAndOthersAreNot) {
  adapters_.config->Set(kSwitch, base::variant::Variant(true));
  ASSERT_TRUE(Init(Config()));
  RunMain();
  listener_.heard.clear();
  core_->calls.clear();

  Change(true);  // the value already acted on
  EXPECT_TRUE(listener_.heard.empty());
  Change(false);
  Change(false);
  Change(true);
  adapters_.config->Fire(kSwitch, "infra.upgrade.other");
  RunMain();
  EXPECT_EQ(listener_.heard,
            (std::vector<std::string>{std::string(kSwitch) + "=0",
                                      std::string(kSwitch) + "=1"}));
  EXPECT_EQ(core_->calls, (std::vector<std::string>{"stop", "check 5"}));

  // After UninitUpdate the service no longer follows the switch.
  Uninit();
  core_->calls.clear();
  Change(false);
  EXPECT_EQ(listener_.heard.size(), 2u);
}

TEST_F(UpdateBizServiceTest, ListenersAreKeptOnceAndRemovedOnce) {
  RecordingUpdateListener other;
  RecordingUpdateListener never_added;
  OnMain([&] {
    service_->AddUpdateBizListener(&other);
    service_->AddUpdateBizListener(&other);
    service_->RemoveUpdateBizListener(&other);
    service_->RemoveUpdateBizListener(&never_added);
  });
  ASSERT_TRUE(Init(Config()));
  RunMain();
  EXPECT_TRUE(other.heard.empty());
  EXPECT_EQ(listener_.heard.size(), 1u);
}

TEST_F(UpdateBizServiceTest, RefusesAnAddressOrFoldersFromOutsideItsRules) {
  struct Case {
    const char* name;
    std::string cgi_url;
    std::string data_path;
    std::string temp_path;
  } cases[] = {
      {"plain http", "http://a.test", DataPath(), TempPath()},
      {"no address", "", DataPath(), TempPath()},
      {"relative data", "https://a.test", "data", TempPath()},
      {"climbing temp", "https://a.test", DataPath(), TempPath() + "/../.."},
      {"empty temp", "https://a.test", DataPath(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UPDATE_CORE::Update::UpdateConfig config = Config();
    config.cgi_url = c.cgi_url;
    config.data_path = c.data_path;
    config.temp_path = c.temp_path;
    EXPECT_FALSE(Init(config));
  }
  RunMain();
  EXPECT_TRUE(listener_.heard.empty());
  EXPECT_TRUE(core_->calls.empty());

  // Accepted folders that do not exist yet are made private to the user.
  UPDATE_CORE::Update::UpdateConfig config = Config();
  config.data_path = log_.temp().Path("fresh/data");
  config.temp_path = log_.temp().Path("fresh/tmp");
  ASSERT_TRUE(Init(config));
  for (const std::string& dir : {config.data_path, config.temp_path}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  EXPECT_TRUE(std::filesystem::exists(config.data_path + "/update_db"));
}

}  // namespace
}  // namespace kevda::test

namespace kevda::test {
namespace {

// Without a configuration service (no runtime) the switch reads as off: the
// listeners hear 0 and the core is stopped. The service lives on the main
// looper, on a thread of its own as in production.
TEST(UpdateBizServiceAloneTest, NoConfigurationServiceMeansUpdatingIsOff) {
  using base::threading::test::RunOnMainLooper;
  LogCaptureForTest log;
  base::threading::test::LooperEnvironment loopers(/*manual_clock=*/false,
                                                   "kevda");
  kevda::UpdateBizServiceTestPeer::SetDelayCheckMs(0);
  auto core = std::make_shared<RecordingUpdateCore>();
  auto* entry =
      static_cast<UPDATE_CORE::UpdateImpl*>(UPDATE_CORE::Update::GetInstance());
  UPDATE_CORE::UpdateImplTestPeer::SetCore(*entry, core);
  {
    std::shared_ptr<UpdateBizServiceImpl> service;
    RecordingUpdateListener listener;
    UPDATE_CORE::Update::UpdateConfig config;
    config.cgi_url = "https://a.test";
    config.data_path = log.temp().Path("data");
    config.temp_path = log.temp().Path("tmp");
    bool initialised = false;
    bool able = true;
    // One task: the delayed first check cannot run between the two calls.
    ASSERT_TRUE(RunOnMainLooper([&] {
      service = std::make_shared<UpdateBizServiceImpl>();
      service->AddUpdateBizListener(&listener);
      initialised = service->InitUpdate(config);
      able = service->GetUpdateAbility();
    }));
    ASSERT_TRUE(initialised);
    EXPECT_FALSE(able);
    ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(
        base::threading::LooperThread::MainLooper()));
    EXPECT_EQ(listener.heard,
              std::vector<std::string>{std::string(kSwitch) + "=0"});
    EXPECT_EQ(core->calls, std::vector<std::string>{"stop"});
    ASSERT_TRUE(RunOnMainLooper([&] {
      service->UninitUpdate();
      service.reset();
    }));
  }
  UPDATE_CORE::UpdateImplTestPeer::SetCore(*entry, nullptr);
  kevda::UpdateBizServiceTestPeer::SetDelayCheckMs(5000);
}

}  // namespace
}  // namespace kevda::test
