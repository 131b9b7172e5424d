#include "kevda/av/vomrex_engine.h"
#include "vomrex/vomrex_test_hooks.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "kevda/av/av_events_for_test.h"
#include "kevda/av/event_dispatchers.h"
#include "util/file/temp_dir_for_test.h"
#include "util/time/time_util.h"

namespace kevda::av {
namespace {

using namespace test;  // NOLINT: the fixture's builders

// The fixture has started the library already; these cases read what the
// start left and start again after a reset.
class VomrexEngineTest : public AvEventsTest {
 protected:
  static std::string Property(const char* path) {
    vomrex::vomrex_data value(vomrex_get_property(path));
    return Dump(value.handle());
  }
};

TEST_F(VomrexEngineTest, TheStartDictionaryNamesTheLogFilesAndTheProduct) {
  vomrex::vomrex_data settings(vomrex_test_startup_settings());
  const std::string dir = base::log::GetLogDir();
  const std::string log_path =
      vomrex::vomrex_data(
          vomrex_variant_dict_get(settings.handle(), "log-path"))
          .ToString();
  // The path is the one of the hour of the start (or of the next, when the
  // start crossed the hour).
  const int64_t now = util::time::GetTimestamp();
  EXPECT_TRUE(log_path == VomrexLogPathFor(now) ||
              log_path == VomrexLogPathFor(now - 3600))
      << log_path;
  EXPECT_EQ(Dump(settings.handle()),
            "{\"mode\": \"worker\", \"appdata-path\": \"" + dir +
                "\", \"log-path\": \"" + log_path +
                "\", \"product-id\": \"TV_Product_App\", "
                "\"audio-profile\": 2}");
  EXPECT_EQ(log_.Count("start up = 0"), 1u);
}

TEST_F(VomrexEngineTest, TheLogPathIsTheLoggersDirectoryAndHourlyName) {
  // 0 s is 08:00 on 1 January 1970 in Beijing.
  EXPECT_EQ(VomrexLogPathFor(0),
            base::log::GetLogDir() + "/vomrex_1970010108.dwelp");
  EXPECT_EQ(VomrexLogPathFor(16 * 3600 + 59),
            base::log::GetLogDir() + "/vomrex_1970010200.dwelp");
}

// The fixed preferences are set whatever the start answered.
TEST_F(VomrexEngineTest, PreferencesAreSetEvenWhenTheStartFails) {
  for (int32_t forced : {0, -42}) {
    SCOPED_TRACE(forced);
    vomrex_test_reset();
    if (forced != 0)
      vomrex_test_fail_startup(forced);
    EXPECT_EQ(StartUp(), forced);
    EXPECT_EQ(Property("preference.audio.startup-mute-frames"), "75");
    EXPECT_EQ(Property("preference.audio.volume-callback-gap"), "3");
    EXPECT_EQ(Property("preference.net.manual-reconnect"), "true");
    EXPECT_EQ(Property("driver.sys_info.gpu-stat"), "false");
  }
  EXPECT_EQ(log_.Count("start up = -42"), 1u);
}

TEST_F(VomrexEngineTest, TracerFieldsAreSentInKeyOrderUnderInsightBasics) {
  const struct {
    std::map<std::string, std::string> fields;
    const char* sent;
  } cases[] = {
      {{}, R"({"insight-basics": 0})"},
      {{{"version", "1.2"}, {"machine", "m"}, {"os_ver", "6"}},
       R"({"insight-basics": {"machine": "m", "os_ver": "6", "version": "1.2"}})"},
  };
  for (const auto& c : cases) {
    vomrex_test_reset();
    EXPECT_TRUE(SetVomrexTracerReporterSetting(c.fields));
    EXPECT_EQ(Property("preference.tracer-reporter.setting"), c.sent);
  }
}

TEST_F(VomrexEngineTest, TheLogPathCanBeMovedLater) {
  // The library really moves its log there: a folder of the case's own.
  util::file::TempDirForTest dir;
  const std::string path = dir.Path("elsewhere/vomrex_2.dwelp");
  EXPECT_EQ(SetEngineLogPath(path), 0);
  EXPECT_EQ(Property("logger.log-path"), "\"" + path + "\"");
  // Back to where the start put it before the folder goes.
  vomrex_test_reset();
}

// What the stream dispatcher passed on, on the main looper.
class StreamEvents : public IStreamEventListener {
 public:
  StreamEvents() { StreamEventDispatcher::GetInstance()->AddListener(this); }
  ~StreamEvents() override {
    StreamEventDispatcher::GetInstance()->RemoveListener(this);
  }
  void OnStreamEvent(vomrex::vomrex_data& event) override {
    seen.push_back(Dump(event.handle()));
  }
  std::vector<std::string> seen;
};

// kevda's stop ends the library (its start, its values) and the next start
// finds it ready again, with the handlers of the first start still in
// place: an event of the new start reaches kevda's dispatchers.
TEST_F(VomrexEngineTest, ShutDownEndsTheLibraryAndStartUpStartsItAgain) {
  ShutDown();
  EXPECT_EQ(vomrex::vomrex_data(vomrex_test_startup_settings()).handle(),
            nullptr);
  EXPECT_EQ(Property("preference.audio.startup-mute-frames"), "nullptr");
  EXPECT_EQ(log_.Count("shut down = 0"), 1u);

  EXPECT_EQ(StartUp(), 0);
  EXPECT_NE(vomrex::vomrex_data(vomrex_test_startup_settings()).handle(),
            nullptr);
  EXPECT_EQ(Property("preference.audio.startup-mute-frames"), "75");
  // Listeners come and go on the main looper, where the events arrive.
  std::unique_ptr<StreamEvents> streams;
  ASSERT_TRUE(base::threading::test::RunOnMainLooper(
      [&] { streams = std::make_unique<StreamEvents>(); }));
  Raise("event.stream", D({{"type", I32(1)}, {"source", S("after")}}));
  Deliver();
  std::vector<std::string> seen;
  ASSERT_TRUE(base::threading::test::RunOnMainLooper([&] {
    seen = streams->seen;
    streams.reset();
  }));
  EXPECT_EQ(seen,
            std::vector<std::string>{R"({"type": 1, "source": "after"})"});
}

// The handler calls the callback with the event and its user data and
// leaves the event's reference alone. The library's own threads (the sound
// devices') make and free variants meanwhile, so the process's live count is
// no measure across the call: a reference the handler dropped shows as the
// event read after it is freed, one it took as the event outliving the case
// (the fixture's count after the reset).
TEST_F(VomrexEngineTest, TheFireHandlerOnlyForwards) {
  static void* seen_user_data = nullptr;
  static vomrex_variant_t* seen_event = nullptr;
  vomrex::vomrex_data event(D({{"type", I32(1)}}));
  int user_data = 0;
  EXPECT_EQ(FireVomrexEvent(
                [](void* u, vomrex_variant_t* e) {
                  seen_user_data = u;
                  seen_event = e;
                },
                event.handle(), &user_data),
            0);
  EXPECT_EQ(seen_user_data, &user_data);
  EXPECT_EQ(seen_event, event.handle());
  EXPECT_EQ(FireVomrexEvent(nullptr, event.handle(), nullptr), 0);
  EXPECT_EQ(Dump(event.handle()), R"({"type": 1})");
}

}  // namespace
}  // namespace kevda::av
