#include "kevda/services/analytics/analytics_biz_service_impl.h"

#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/services/common/common_config.h"

namespace kevda {
namespace {

struct Reported {
  int32_t type;
  std::string code;
  std::unordered_map<std::string, std::string> params;
};

// What reached the reporter's slots.
struct Reporter {
  std::vector<Reported> events;
  std::map<std::string, std::string> defaults;
  std::string lorvid36;
  int sampling_starts = 0;
  int sampling_stops = 0;
};
Reporter* g_reporter = nullptr;

class AnalyticsBizServiceTest : public ::testing::Test {
 protected:
  // Without `start_log` the case starts the logger with a runtime of its own.
  explicit AnalyticsBizServiceTest(bool start_log = true)
      : saved_(GetRuntimeHooks()), log_(start_log) {
    g_reporter = &reporter_;
    RuntimeHooks& hooks = MutableRuntimeHooks();
    hooks.report_event = [](int32_t type, const std::string& code,
                            std::unordered_map<std::string, std::string>&& p) {
      g_reporter->events.push_back({type, code, std::move(p)});
    };
    hooks.set_event_default_param = [](const std::string& key,
                                       const std::string& value) {
      g_reporter->defaults[key] = value;
    };
    hooks.set_event_lorvid36 = [](const std::string& id) {
      g_reporter->lorvid36 = id;
    };
    hooks.start_event_sampling = [] { ++g_reporter->sampling_starts; };
    hooks.stop_event_sampling = [] { ++g_reporter->sampling_stops; };
    hooks.current_lorvid36 = [] {
      return std::string("0123456789abcdef0123456789abcdef0123");
    };
  }
  ~AnalyticsBizServiceTest() override {
    service_.UnInitAnalyticsService();
    MutableRuntimeHooks() = saved_;
    g_reporter = nullptr;
  }

  RuntimeHooks saved_;
  test::LogCaptureForTest log_;
  Reporter reporter_;
  AnalyticsBizServiceImpl service_;
};

TEST_F(AnalyticsBizServiceTest, StartFillsDefaultsAndReportsTheStartEvent) {
  Config::Instance()->SetStringConfig("dkey_channel_id", "beta");
  service_.InitAnalyticsService();
  ASSERT_EQ(reporter_.events.size(), 1u);
  EXPECT_EQ(reporter_.events[0].type, 1);
  EXPECT_EQ(reporter_.events[0].code, "tavelin_init");
  const std::string id = "0123456789abcdef0123456789abcdef0123";
  for (const char* key : {"A2", "A3", "A153", "device_id"})
    EXPECT_EQ(reporter_.defaults[key], id) << key;
  EXPECT_EQ(reporter_.lorvid36, id);
  EXPECT_EQ(Config::Instance()->GetStringConfig("dkey_lorvid36"), id);
  EXPECT_EQ(reporter_.defaults["A23"], "beta");
  EXPECT_EQ(reporter_.defaults["MV994"], "1");
  EXPECT_EQ(reporter_.defaults["MV993"], "0");
  EXPECT_EQ(reporter_.defaults["MV992"], "prod");
}

// A restart after a stop samples again instead of reporting everything.
TEST_F(AnalyticsBizServiceTest, SamplingStartsOnEveryStart) {
  service_.InitAnalyticsService();
  service_.UnInitAnalyticsService();
  EXPECT_EQ(reporter_.sampling_stops, 1);
  service_.InitAnalyticsService();
  EXPECT_EQ(reporter_.sampling_starts, 2);
  EXPECT_EQ(reporter_.events.size(), 2u);
}

TEST_F(AnalyticsBizServiceTest, LoginsAndDataStringsFollowWhileStarted) {
  service_.InitAnalyticsService();
  Config* config = Config::Instance();
  const struct {
    const char* what;
    std::function<void()> change;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {"login",
       [&] { config->OnUserLogin(R"({"user_id":"42"})"); },
       {{"A1", "42"}, {"MV64", "42"}}},
      {"logout", [&] { config->OnUserLogout(); }, {{"A1", ""}, {"MV64", ""}}},
      {"package version",
       [&] { config->SetStringConfig("dkey_pkg_version", "3.1"); },
       {{"MV990", "3.1"}}},
      {"dynamic content",
       [&] { config->SetStringConfig("dkey_use_dynamic_content", "1"); },
       {{"MV991", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    for (const auto& [key, value] : c.expected)
      EXPECT_EQ(reporter_.defaults[key], value) << key;
  }
  service_.UnInitAnalyticsService();
  config->SetStringConfig("dkey_pkg_version", "4.0");
  EXPECT_EQ(reporter_.defaults["MV990"], "3.1");
}

TEST_F(AnalyticsBizServiceTest, ReportTypesPickTheirKindOrAreDropped) {
  const struct {
    int32_t type;
    bool reported;
  } cases[] = {{0, true}, {1, true}, {2, true}, {3, false}, {-1, false}};
  for (const auto& c : cases) {
    reporter_.events.clear();
    service_.LogEvent(c.type, "e", {{"k", "v"}});
    ASSERT_EQ(reporter_.events.size(), c.reported ? 1u : 0u) << c.type;
    if (c.reported) {
      EXPECT_EQ(reporter_.events[0].type, c.type);
      EXPECT_EQ(reporter_.events[0].params.at("k"), "v");
    }
  }
  EXPECT_EQ(log_.Count("report_type illegal: 3"), 1u);
  EXPECT_EQ(log_.Count("report_type illegal: -1"), 1u);
}

// The environment name is the service's own step: it reads the start-up
// configuration itself, and callers get it only as the "MV992" parameter.
template <typename T>
concept EnvNameFromOutside = requires(T& service) {
  service.GetEnvName();
};
template <typename T>
concept EnvNameOfANumber = requires {
  T::GetEnvName(0);
};
static_assert(!EnvNameFromOutside<AnalyticsBizServiceImpl>);
static_assert(!EnvNameOfANumber<AnalyticsBizServiceImpl>);

// The environment name comes from the runtime's start-up configuration.
class AnalyticsStartedRuntimeTest : public AnalyticsBizServiceTest {
 protected:
  AnalyticsStartedRuntimeTest()
      : AnalyticsBizServiceTest(/*start_log=*/false) {}
  ~AnalyticsStartedRuntimeTest() override { Runtime::ShutdownRuntime(); }

  void Start(int32_t server_env) {
    Runtime::ShutdownRuntime();
    RuntimePrepareConfig prepare;
    prepare.log_level = 7;
    prepare.log_dir = log_.dir();
    Runtime::PrepareRuntime(prepare);
    RuntimeStartupConfig startup;
    startup.app_directory = log_.temp().Path("app");
    startup.temp_directory = log_.temp().Path("tmp");
    startup.server_env = server_env;
    Runtime::StartupRuntime(startup);
  }
};

TEST_F(AnalyticsStartedRuntimeTest, ServerEnvironmentNames) {
  const std::pair<int32_t, const char*> cases[] = {
      {0, "prod"}, {1, "dev"}, {2, "dev"}, {3, "pre"}, {7, "other"}};
  for (const auto& [env, name] : cases) {
    SCOPED_TRACE(env);
    Start(env);
    reporter_.defaults.erase("MV992");
    service_.InitAnalyticsService();
    EXPECT_EQ(reporter_.defaults["MV992"], name);
    service_.UnInitAnalyticsService();
  }
}

}  // namespace
}  // namespace kevda
