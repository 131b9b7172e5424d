#include "quenmark/platform/desktop/application.h"

#include <stdlib.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_convert.h"
#include "base/log/log.h"
#include "base/net/dns/dns_resolver.h"
#include "kevda/framework/mvvm/model_provider.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_factory.h"
#include "quenmark/module_runtime/app_module_runtime.h"
#include "quenmark/module_runtime/model_bindings_for_test.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/earlier_log_lines_for_test.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/module_runtime_access_for_test.h"
#include "util/scoped_env_for_test.h"

namespace tv {
namespace application_test {
namespace {

using base::variant::Variant;

using ScopedEnv = util::ScopedEnvForTest;

// What the start-up models saw, in order.
std::vector<std::string>* g_journal = nullptr;

void Note(const std::string& event) {
  if (g_journal != nullptr)
    g_journal->push_back(event);
}

// Whether kevda's runtime is up, without the log line of an absent one.
std::string RuntimeState() {
  return kevda::Runtime::PrepareConfig().log_prefix.empty() ? "runtime down"
                                                            : "runtime up";
}

class JournalBizModel : public kevda::BaseModel {
 public:
  ~JournalBizModel() override {
    Note("gone " + std::string(type()) + ", " + RuntimeState());
  }
  void Init() override {
    Note("init " + std::string(type()) + ", " + RuntimeState());
    BaseModel::Init();
  }
  bool OnCall(int, const kevda::Variant*, kevda::Variant*) override {
    return false;
  }
};

class JournalTypeModel : public kevda::TypeModel {
 public:
  ~JournalTypeModel() override {
    Note("gone " + std::string(type()) + ", " + RuntimeState());
  }

 protected:
  void OnInitialize() override {
    Note("init " + std::string(type()) + ", " + RuntimeState());
  }
  std::unique_ptr<kevda::TypedActionResult> OnInvokeCall(
      int,
      kevda::TypedActionArgs&&) override {
    return nullptr;
  }
};

Variant Json(const std::string& text) {
  return base::json::JsonStrToVariant(text);
}

class ApplicationTest : public ::testing::Test {
 protected:
  ApplicationTest()
      : log_(/*start=*/false),
        data_home_("XDG_DATA_HOME", log_.temp().Path("data")),
        config_home_("XDG_CONFIG_HOME", log_.temp().Path("config")),
        cache_home_("XDG_CACHE_HOME", log_.temp().Path("cache")),
        runtime_dir_("XDG_RUNTIME_DIR", log_.temp().Path("run")) {
    g_journal = &journal_;
    // The hooks are filled once per process, at the first runtime start: a
    // table saved before that and put back would leave every later start
    // without them.
    kevda::RegisterBuiltinServices();
    saved_hooks_ = kevda::GetRuntimeHooks();
  }
  ~ApplicationTest() override {
    runtime_.reset();
    kevda::Runtime::ShutdownRuntime();
    kevda::MutableRuntimeHooks() = saved_hooks_;
    base::net::DnsResolver::SetGlobal(nullptr);
    g_journal = nullptr;
  }

  void BindAllStartupModels() {
    for (const char* name :
         {"kNetworkDetect", "kDataCollector", "kCommonNotification"})
      ASSERT_TRUE(bindings_.BindBizModel(
          tv::test::StandInBizModel<JournalBizModel>(name)))
          << name;
    for (const char* name : {"kLog", "kFailOver", "kMemory"})
      ASSERT_TRUE(bindings_.BindTypeModel(
          tv::test::StandInTypeModel<JournalTypeModel>(name)))
          << name;
  }

  std::string PrepareJson() const {
    return R"({"log_config":{"log_debug_enable":false,"log_level":7,"log_dir":")" +
           log_.dir() +
           R"(","log_prefix":"tavelin"},"build_config":{"package_type":"full",)"
           R"("branch":"release/2.1","commit_id":"0123abc"}})";
  }
  std::string StartupJson() const {
    return R"({"app_config":{"app_version":"2.1.0.7","channel":"beta","app_bundle_id":"",)"
           R"("is_release_version":false,"is_baseline":true},)"
           R"("dir_config":{"app_directory":")" +
           log_.temp().Path("data/tavelin") + R"(","temp_directory":")" +
           log_.temp().Path("run/tavelin") +
           R"("},"net_config":{"server_env":2},"app_module_config":{"res_dir":")" +
           log_.temp().Path("run/tavelin") + R"("}})";
  }

  tv::test::EarlierLogLinesDropped earlier_lines_;
  kevda::test::LogCaptureForTest log_;
  ScopedEnv data_home_;
  ScopedEnv config_home_;
  ScopedEnv cache_home_;
  ScopedEnv runtime_dir_;
  kevda::RuntimeHooks saved_hooks_;
  std::vector<std::string> journal_;
  ModelBindings bindings_;
  std::unique_ptr<AppModuleRuntime> runtime_ =
      std::make_unique<AppModuleRuntime>(&bindings_);
};

TEST_F(ApplicationTest, StartsAndStopsTheRuntimeAndTheModulesInOrder) {
  BindAllStartupModels();
  Application().Prepare(Json(PrepareJson()));
  ASSERT_NE(kevda::Runtime::SharedInstance(), nullptr);
  EXPECT_EQ(kevda::Runtime::PrepareConfig().log_prefix, "tavelin");
  EXPECT_EQ(kevda::Runtime::PrepareConfig().build_config.branch, "release/2.1");

  std::shared_ptr<base::net::DnsResolver> before =
      base::net::DnsResolver::GetGlobal();
  Application(runtime_.get()).Startup(Json(StartupJson()));
  const kevda::RuntimeStartupConfig& started = kevda::Runtime::StartupConfig();
  EXPECT_EQ(started.app_version, "2.1.0.7");
  EXPECT_EQ(started.app_directory, log_.temp().Path("data/tavelin"));
  EXPECT_TRUE(started.has_server_env);
  EXPECT_EQ(started.server_env, 2);
  // The module runtime answers on kevda's main looper only; from this
  // (host) thread it refuses and says so instead of racing.
  EXPECT_NE(CallOnMainLooper<kevda::ModelProvider*>(
                FROM_HERE, [this] { return runtime_->GetBizModelProvider(); },
                nullptr),
            nullptr);
  EXPECT_EQ(runtime_->GetBizModelProvider(), nullptr);
  EXPECT_NE(log_.Text().find("module runtime called off kevda's main looper, "
                             "refused: GetBizModelProvider"),
            std::string::npos);
  // Start-up installed a resolver of its own.
  EXPECT_NE(base::net::DnsResolver::GetGlobal(), before);

  EXPECT_EQ(journal_, (std::vector<std::string>{
                          "init kNetworkDetect, runtime up",
                          "init kDataCollector, runtime up",
                          "init kLog, runtime up",
                          "init kCommonNotification, runtime up",
                          "init kFailOver, runtime up",
                          "init kMemory, runtime up",
                      }));
  std::string text = log_.Text();
  EXPECT_NE(
      text.find(
          "is_publish_release[0] is_prod_env[0] is_pre_env[0] is_dev_env[1]"),
      std::string::npos);
  EXPECT_NE(text.find("application prepare end: "), std::string::npos);
  EXPECT_NE(text.find("application startup end"), std::string::npos);
  journal_.clear();

  Application(runtime_.get()).Shutdown();
  EXPECT_EQ(runtime_->GetBizModelProvider(), nullptr);
  EXPECT_EQ(runtime_->GetTypeModelProvider(), nullptr);
  EXPECT_EQ(kevda::Runtime::PrepareConfig().log_prefix, "");
  // Every model went while kevda was still up.
  ASSERT_EQ(journal_.size(), 6u);
  for (const std::string& event : journal_)
    EXPECT_NE(event.find(", runtime up"), std::string::npos) << event;
}

TEST_F(ApplicationTest,
       ModulesStartWithoutTheirConfigAndMissingModelsAreLoggedAndSkipped) {
  base::log::SetLogLevel(7);
  base::log::SetLogDir(log_.dir());
  base::log::InitializeLogger();
  for (const char* name : {"kNetworkDetect", "kCommonNotification"})
    ASSERT_TRUE(bindings_.BindBizModel(
        tv::test::StandInBizModel<JournalBizModel>(name)));
  ASSERT_TRUE(bindings_.BindTypeModel(
      tv::test::StandInTypeModel<JournalTypeModel>("kMemory")));

  Application(runtime_.get()).InitAppModuleRuntime(Variant());
  EXPECT_NE(runtime_->GetBizModelProvider(), nullptr);
  EXPECT_EQ(journal_,
            (std::vector<std::string>{"init kNetworkDetect, runtime down",
                                      "init kCommonNotification, runtime down",
                                      "init kMemory, runtime down"}));
  EXPECT_EQ(
      log_.Count("business model not available at start-up: kDataCollector"),
      1u);
  EXPECT_EQ(log_.Count("type model not available at start-up: kLog"), 1u);
  EXPECT_EQ(log_.Count("type model not available at start-up: kFailOver"), 1u);
  Application(runtime_.get()).Shutdown();
  EXPECT_EQ(runtime_->GetBizModelProvider(), nullptr);
}

TEST_F(ApplicationTest, TestHostsRuntimeIsTheOneStartedAndStopped) {
  ASSERT_TRUE(bindings_.BindBizModel(
      tv::test::StandInBizModel<JournalBizModel>("kNetworkDetect")));
  SetAppModuleRuntimeForTest(runtime_.get());
  Application().InitAppModuleRuntime(Variant());
  EXPECT_NE(runtime_->GetBizModelProvider(), nullptr);
  EXPECT_EQ(journal_,
            (std::vector<std::string>{"init kNetworkDetect, runtime down"}));
  Application().Shutdown();
  EXPECT_EQ(runtime_->GetBizModelProvider(), nullptr);
  SetAppModuleRuntimeForTest(nullptr);
}

TEST(ApplicationRecordsTest, PrepareRecordFillsLogAndBuildFields) {
  struct Case {
    const char* json;
    kevda::RuntimePrepareConfig want;
  };
  kevda::RuntimePrepareConfig full;
  full.log_debug_enable = true;
  full.log_level = 7;
  full.log_dir = "/l";
  full.log_prefix = "tavelin";
  full.build_config = {"full", "main", "abc", "11", "22", "33"};
  kevda::RuntimePrepareConfig no_build = full;
  no_build.build_config = {};
  kevda::RuntimePrepareConfig optional_build_missing = full;
  optional_build_missing.build_config.build_job_id.clear();
  optional_build_missing.build_config.build_id.clear();
  optional_build_missing.build_config.build_no.clear();
  const std::string log =
      R"("log_config":{"log_debug_enable":true,"log_level":7,"log_dir":"/l","log_prefix":"tavelin"})";
  const Case cases[] = {
      {"{}", kevda::RuntimePrepareConfig{}},
      {"null", kevda::RuntimePrepareConfig{}},
      {nullptr, full},
      {nullptr, no_build},
      {nullptr, no_build},
      {nullptr, optional_build_missing},
  };
  const std::string texts[] = {
      "{}",
      "null",
      "{" + log +
          R"(,"build_config":{"package_type":"full","branch":"main","commit_id":"abc",)"
          R"("build_job_id":"11","build_id":"22","build_no":"33"}})",
      "{" + log + "}",
      "{" + log + R"(,"build_config":null})",
      "{" + log +
          R"(,"build_config":{"package_type":"full","branch":"main","commit_id":"abc"}})",
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    kevda::RuntimePrepareConfig got =
        Application::MakePrepareConfig(Json(texts[i]));
    const kevda::RuntimePrepareConfig& want = cases[i].want;
    EXPECT_EQ(got.log_debug_enable, want.log_debug_enable) << texts[i];
    EXPECT_EQ(got.log_level, want.log_level) << texts[i];
    EXPECT_EQ(got.log_dir, want.log_dir) << texts[i];
    EXPECT_EQ(got.log_prefix, want.log_prefix) << texts[i];
    EXPECT_EQ(got.build_config.package_type, want.build_config.package_type)
        << texts[i];
    EXPECT_EQ(got.build_config.branch, want.build_config.branch) << texts[i];
    EXPECT_EQ(got.build_config.commit_id, want.build_config.commit_id)
        << texts[i];
    EXPECT_EQ(got.build_config.build_job_id, want.build_config.build_job_id)
        << texts[i];
    EXPECT_EQ(got.build_config.build_id, want.build_config.build_id)
        << texts[i];
    EXPECT_EQ(got.build_config.build_no, want.build_config.build_no)
        << texts[i];
  }
}

TEST(ApplicationRecordsTest, StartupRecordFillsAppDirAndNetFields) {
  const struct {
    std::string json;
    bool release;
    bool baseline;
    bool has_env;
    int32_t env;
  } cases[] = {
      {R"({"net_config":{"server_env":0}})", true, false, false, 0},
      {R"({"net_config":{"server_env":2}})", true, false, true, 2},
      {R"({"app_config":{"is_release_version":false,"is_baseline":true}})",
       false, true, false, 0},
      {R"({"app_config":{"is_release_version":true},"net_config":{"server_env":"3"}})",
       true, false, false, 0},
      {"{}", true, false, false, 0},
  };
  for (const auto& c : cases) {
    kevda::RuntimeStartupConfig got =
        Application::MakeStartupConfig(Json(c.json));
    EXPECT_EQ(got.is_release_version, c.release) << c.json;
    EXPECT_EQ(got.is_baseline, c.baseline) << c.json;
    EXPECT_EQ(got.has_server_env, c.has_env) << c.json;
    EXPECT_EQ(got.server_env, c.env) << c.json;
  }
  kevda::RuntimeStartupConfig full = Application::MakeStartupConfig(Json(
      R"({"app_config":{"app_version":"1.2","channel":"c","app_bundle_id":"b"},)"
      R"("dir_config":{"app_directory":"/a","temp_directory":"/t"}})"));
  EXPECT_EQ(full.app_version, "1.2");
  EXPECT_EQ(full.channel, "c");
  EXPECT_EQ(full.app_bundle_id, "b");
  EXPECT_EQ(full.app_directory, "/a");
  EXPECT_EQ(full.temp_directory, "/t");
}

// Fakes of kevda's DNS pieces, counted.
struct DnsFakes {
  static inline int http_made = 0;
  static inline int combined = 0;
  static inline std::vector<int32_t> keys;
  static inline std::shared_ptr<base::net::DnsResolver> http;
  static inline std::shared_ptr<base::net::DnsResolver> multiple;

  static std::shared_ptr<base::net::DnsResolver> Http() {
    ++http_made;
    return http;
  }
  static std::shared_ptr<base::net::DnsResolver> Combine(
      std::map<int32_t, std::shared_ptr<base::net::DnsResolver>> resolvers) {
    ++combined;
    keys.clear();
    for (const auto& [key, resolver] : resolvers)
      keys.push_back(key);
    EXPECT_EQ(resolvers[1], base::net::DnsResolver::GetLocal());
    EXPECT_EQ(resolvers[2], http);
    return multiple;
  }
};

class ApplicationDnsTest : public ::testing::Test {
 protected:
  ApplicationDnsTest() {
    // The hooks are filled once per process, at the first runtime start: a
    // table saved before that and put back would leave every later start
    // without them.
    kevda::RegisterBuiltinServices();
    saved_hooks_ = kevda::GetRuntimeHooks();
    DnsFakes::http_made = 0;
    DnsFakes::combined = 0;
    DnsFakes::http =
        base::net::CreateStaticDnsResolver(base::net::DnsResolver::GetLocal());
    DnsFakes::multiple =
        base::net::CreateStaticDnsResolver(base::net::DnsResolver::GetLocal());
  }
  ~ApplicationDnsTest() override {
    kevda::MutableRuntimeHooks() = saved_hooks_;
    base::net::DnsResolver::SetGlobal(nullptr);
    DnsFakes::http.reset();
    DnsFakes::multiple.reset();
  }
  void UseFakes() {
    kevda::MutableRuntimeHooks().http_dns_resolver = &DnsFakes::Http;
    kevda::MutableRuntimeHooks().create_multiple_dns_resolver =
        &DnsFakes::Combine;
  }

  tv::test::EarlierLogLinesDropped earlier_lines_;
  kevda::test::LogCaptureForTest log_;
  kevda::RuntimeHooks saved_hooks_;
};

TEST_F(ApplicationDnsTest, ModeFourInstallsTheMultipleResolverOnce) {
  UseFakes();
  Application app;
  EXPECT_EQ(app.http_dns_mode(), 3);
  app.SetHttpDnsMode(4);
  EXPECT_EQ(base::net::DnsResolver::GetGlobal(), DnsFakes::multiple);
  EXPECT_EQ(DnsFakes::keys, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(app.http_dns_mode(), 4);

  base::net::DnsResolver::SetGlobal(nullptr);
  app.SetHttpDnsMode(4);
  EXPECT_EQ(DnsFakes::combined, 1);
  EXPECT_EQ(base::net::DnsResolver::GetGlobal(),
            base::net::DnsResolver::GetLocal());
  EXPECT_EQ(log_.Count("mode = 4"), 2u);
}

TEST_F(ApplicationDnsTest,
       EveryModeInstallsAResolverAndTheSameModeAgainNothing) {
  UseFakes();
  const struct {
    int32_t mode;
    int http_made;
    bool unexpected;
  } cases[] = {{1, 1, false}, {2, 1, false}, {7, 0, true}, {0, 0, true}};
  for (const auto& c : cases) {
    Application app;
    DnsFakes::http_made = 0;
    base::net::DnsResolver::SetGlobal(nullptr);
    app.SetHttpDnsMode(c.mode);
    std::shared_ptr<base::net::DnsResolver> installed =
        base::net::DnsResolver::GetGlobal();
    EXPECT_NE(installed, base::net::DnsResolver::GetLocal()) << c.mode;
    EXPECT_EQ(DnsFakes::http_made, c.http_made) << c.mode;
    EXPECT_EQ(app.http_dns_mode(), c.mode);
    app.SetHttpDnsMode(c.mode);
    EXPECT_EQ(base::net::DnsResolver::GetGlobal(), installed) << c.mode;
    EXPECT_EQ(log_.Count("unexpected mode: " + std::to_string(c.mode)),
              c.unexpected ? 1u : 0u);
  }
  // Mode 3 is where every object starts: nothing to install.
  base::net::DnsResolver::SetGlobal(nullptr);
  Application().SetHttpDnsMode(3);
  EXPECT_EQ(base::net::DnsResolver::GetGlobal(),
            base::net::DnsResolver::GetLocal());
  EXPECT_EQ(DnsFakes::combined, 0);
}

TEST_F(ApplicationDnsTest, WithoutHttpDnsTheLocalResolverIsInstalled) {
  kevda::MutableRuntimeHooks().http_dns_resolver = nullptr;
  Application app;
  app.SetHttpDnsMode(4);
  std::shared_ptr<base::net::DnsResolver> installed =
      base::net::DnsResolver::GetGlobal();
  EXPECT_NE(installed, base::net::DnsResolver::GetLocal());
  EXPECT_EQ(app.http_dns_mode(), 4);
  EXPECT_EQ(log_.Count("no HTTP DNS resolver, mode 4 uses the local resolver"),
            1u);
}

}  // namespace
}  // namespace application_test
}  // namespace tv
