// The update service as the registry makes it: the delayed first ability
// notification and check, switch changes heard once per value, and the
// configuration it refuses.
#include "kevda/services/biz/update/update_biz_service.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/services/biz/update/update_test_fixture_for_test.h"

namespace kevda::test {
namespace {

// Serves both as the configuration key and as the start of the text the listener records, such as
// "infra.upgrade.kevda_update_switch=1".
constexpr char kSwitch[] = "infra.upgrade.kevda_update_switch";

// Registers the listener before any InitUpdate, so the first notification cannot be missed.
// TearDown takes it off again before the fixture goes, because service_ is a plain pointer to a
// service the fixture does not own and listener_ dies with the fixture.
class UpdateBizServiceTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    service_ = QueryUpdateBizService();
    ASSERT_NE(service_, nullptr);
    service_->AddUpdateBizListener(&listener_);
  }
  void TearDown() override {
    service_->RemoveUpdateBizListener(&listener_);
    service_->UninitUpdate();
    UpdateTest::TearDown();
  }
  // A change of the switch as the remote configuration reports it.
  void Change(bool on) {
    // Set only changes the stored value; Fire announces the change, and RunMain lets the work it
    // posted reach the listener and the core.
    adapters_.config->Set(kSwitch, base::variant::Variant(on));
    adapters_.config->Fire(kSwitch, kSwitch);
    RunMain();
  }

  UpdateBizService* service_ = nullptr;
  RecordingUpdateListener listener_;
};

// Runs the whole init and uninit cycle for an absent, an off and an on switch, and expects one
// notification and one core call from each.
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
    // The absent case has to come first: once a later case has set the key, nothing in the loop
    // removes it again.
    if (c.switch_value >= 0)
      adapters_.config->Set(kSwitch,
                            base::variant::Variant(c.switch_value == 1));
    listener_.heard.clear();
    core_->calls.clear();
    ASSERT_TRUE(service_->InitUpdate(Config()));
    // A second InitUpdate re-runs the entry object only.
    ASSERT_TRUE(service_->InitUpdate(Config()));
    // Both InitUpdate calls have returned by now, but the notification waits on the main looper
    // until RunMain.
    EXPECT_TRUE(listener_.heard.empty()) << "heard before the delay";
    RunMain();
    EXPECT_EQ(listener_.heard, c.heard);
    EXPECT_EQ(core_->calls, c.core);
    // Both -1 and 1 count as on here, which is the default for an absent key.
    EXPECT_EQ(service_->GetUpdateAbility(), c.switch_value != 0);
    // Ends the cycle so that the next case's InitUpdate is a first one again and notifies anew.
    service_->UninitUpdate();
  }
  // Each of the three cases calls InitUpdate twice, and only the second call logs this line.
  EXPECT_EQ(log_.Count("[TVUD] update has been init"), 3u);
}

// Starts from a switch already reported as on. Of the four changes on, off, off, on, only the
// first off and the last on differ from the value before them, so exactly =0 and =1 are heard.
TEST_F(UpdateBizServiceTest, EachNewSwitchValueIsHeardOnceAndOthersAreNot) {
  adapters_.config->Set(kSwitch, base::variant::Variant(true));
  ASSERT_TRUE(service_->InitUpdate(Config()));
  RunMain();
  listener_.heard.clear();
  core_->calls.clear();

  Change(true);  // the value already acted on
  EXPECT_TRUE(listener_.heard.empty());
  Change(false);
  Change(false);
  Change(true);
  // The second argument names another key, so this must not be taken for a change of the switch.
  adapters_.config->Fire(kSwitch, "infra.upgrade.other");
  RunMain();
  EXPECT_EQ(listener_.heard,
            (std::vector<std::string>{std::string(kSwitch) + "=0",
                                      std::string(kSwitch) + "=1"}));
  EXPECT_EQ(core_->calls, (std::vector<std::string>{"stop", "check 5"}));

  // After UninitUpdate the service no longer follows the switch.
  service_->UninitUpdate();
  core_->calls.clear();
  Change(false);
  // Still the two entries from before UninitUpdate; the change to off added none.
  EXPECT_EQ(listener_.heard.size(), 2u);
}

// Adding twice and removing once must leave nothing behind: had the second add been stored, other
// would still hear the first notification. Removing a listener that was never added must not
// disturb listener_, which hears its one notification as usual.
TEST_F(UpdateBizServiceTest, ListenersAreKeptOnceAndRemovedOnce) {
  RecordingUpdateListener other;
  service_->AddUpdateBizListener(&other);
  service_->AddUpdateBizListener(&other);
  service_->RemoveUpdateBizListener(&other);
  RecordingUpdateListener never_added;
  service_->RemoveUpdateBizListener(&never_added);
  ASSERT_TRUE(service_->InitUpdate(Config()));
  RunMain();
  EXPECT_TRUE(other.heard.empty());
  EXPECT_EQ(listener_.heard.size(), 1u);
}

// Each case spoils one member of an otherwise valid configuration. The climbing folder starts from
// an absolute path, so it is the ".." parts that must get it refused.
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
    EXPECT_FALSE(service_->InitUpdate(config));
  }
  // Runs whatever might have been posted, so the empty lists show that a refused InitUpdate
  // schedules nothing.
  RunMain();
  EXPECT_TRUE(listener_.heard.empty());
  EXPECT_TRUE(core_->calls.empty());

  // Accepted folders that do not exist yet are made private to the user.
  UPDATE_CORE::Update::UpdateConfig config = Config();
  config.data_path = log_.temp().Path("fresh/data");
  config.temp_path = log_.temp().Path("fresh/tmp");
  // The same service accepts a good configuration after five refusals, so a refusal leaves no
  // state that blocks a later init.
  ASSERT_TRUE(service_->InitUpdate(config));
  for (const std::string& dir : {config.data_path, config.temp_path}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    // The mask keeps the nine permission bits and drops the file type; 0700 leaves nothing for
    // group or others.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  EXPECT_TRUE(std::filesystem::exists(config.data_path + "/update_db"));
}

}  // namespace
}  // namespace kevda::test

namespace kevda::test {
namespace {

// Without a configuration service (no runtime) the switch reads as off: the
// listeners hear 0 and the core is stopped.
TEST(UpdateBizServiceAloneTest, NoConfigurationServiceMeansUpdatingIsOff) {
  LogCaptureForTest log;
  base::threading::LooperOptions options;
  // The test thread acts as the main looper, which lets the test drain it by hand further down.
  options.main_on_calling_thread = true;
  options.create_io = options.create_file = options.create_compute = false;
  base::threading::LooperThread::InitializeLoopers("kevda", options);
  // With no delay, the first notification and check are due as soon as the looper runs.
  SetUpdateDelayCheckMsForTest(0);
  auto core = std::make_shared<RecordingUpdateCore>();
  // The entry object is a process-wide instance, so the recording core put in here has to be taken
  // out again at the end.
  auto* entry =
      static_cast<UPDATE_CORE::UpdateImpl*>(UPDATE_CORE::Update::GetInstance());
  entry->SetUpdateCoreForTest(core);
  {
    // The inner block destroys the service before the core is reset and the loopers are shut down.
    auto service = std::make_shared<UpdateBizServiceImpl>();
    RecordingUpdateListener listener;
    service->AddUpdateBizListener(&listener);
    UPDATE_CORE::Update::UpdateConfig config;
    config.cgi_url = "https://a.test";
    config.data_path = log.temp().Path("data");
    config.temp_path = log.temp().Path("tmp");
    ASSERT_TRUE(service->InitUpdate(config));
    // The ability already reads as off before the looper has delivered anything.
    EXPECT_FALSE(service->GetUpdateAbility());
    ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(
        base::threading::LooperThread::MainLooper()));
    EXPECT_EQ(listener.heard,
              std::vector<std::string>{std::string(kSwitch) + "=0"});
    EXPECT_EQ(core->calls, std::vector<std::string>{"stop"});
    service->UninitUpdate();
  }
  entry->SetUpdateCoreForTest(nullptr);
  SetUpdateDelayCheckMsForTest(5000);
  base::threading::LooperThread::UnInitializeLoopers();
}

}  // namespace
}  // namespace kevda::test
