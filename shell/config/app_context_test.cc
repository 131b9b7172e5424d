#include "config/app_context.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/internal/panic.h"

namespace tavelin::config {
namespace {

class AppContextTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ConfigThreadResult built = run_on_config_thread(&build_app_context);
    ASSERT_EQ(built.outcome, ConfigThreadResult::Outcome::kBuilt);
    context_ = new AppContext(std::move(*built.context));
  }
  static void TearDownTestSuite() {
    delete context_;
    context_ = nullptr;
  }
  static AppContext* context_;
};

AppContext* AppContextTest::context_ = nullptr;

TEST_F(AppContextTest, IdentityAndSettings) {
  const ShellConfig& config = context_->config;
  EXPECT_EQ(config.product_name, "Tavelin");
  EXPECT_EQ(config.main_program_name, "tavelin");
  EXPECT_EQ(config.version, "2.33.1");
  EXPECT_EQ(config.identifier, "com.halvenor.tavelin");
  EXPECT_FALSE(config.schema.has_value());

  EXPECT_TRUE(config.app.windows.empty());
  EXPECT_TRUE(config.app.page_global);
  EXPECT_TRUE(config.app.macos_private_api);
  EXPECT_FALSE(config.app.gtk_application_id);
  const SecurityConfig& security = config.app.security;
  EXPECT_FALSE(security.content_security_policy.has_value());
  EXPECT_FALSE(security.dev_content_security_policy.has_value());
  EXPECT_FALSE(security.freeze_prototype);
  EXPECT_FALSE(security.disable_asset_csp_rewriting);
  EXPECT_EQ(security.pattern, SecurityConfig::PagePattern::kPlain);
  EXPECT_TRUE(security.capabilities.empty());
  EXPECT_FALSE(security.asset_protocol.enabled);
  EXPECT_EQ(security.asset_protocol.scope, std::vector<std::string>{"**/*"});

  const BundleConfig& bundle = config.bundle;
  EXPECT_TRUE(bundle.active);
  EXPECT_EQ(bundle.icons, (std::vector<std::string>{"assets/icons/tavelin.png",
                                                    "assets/icons/icon.icns",
                                                    "assets/icons/icon.ico"}));
  EXPECT_FALSE(bundle.create_updater_artifacts);
  EXPECT_EQ(bundle.windows.webview_install_mode.kind,
            WebviewInstallMode::Kind::kDownloadBootstrapper);
  EXPECT_TRUE(bundle.windows.webview_install_mode.silent);
  // No fixed runtime folder, so the start-up sets none.
  EXPECT_FALSE(bundle.windows.webview_install_mode.fixed_runtime_path);
  EXPECT_TRUE(bundle.windows.allow_downgrades);
}

TEST_F(AppContextTest, UpdaterConfiguration) {
  const auto& plugins = context_->config.plugins;
  ASSERT_EQ(plugins.size(), 1u);
  const base::json::JsonValue& updater = plugins.at("updater");
  std::vector<std::string> keys;
  for (const auto& [key, value] : updater)
    keys.push_back(key);
  // No key is built in: it comes with the network settings.
  EXPECT_EQ(keys, (std::vector<std::string>{"dialog", "endpoints", "windows"}));
  EXPECT_TRUE(updater["dialog"].IsBoolean());
  EXPECT_FALSE(updater["dialog"].AsBoolean());
  EXPECT_EQ(updater["windows"]["installMode"].AsString(), "passive");
  EXPECT_EQ(updater["windows"].Size(), 1u);

  ASSERT_EQ(updater["endpoints"].Size(), 1u);
  const std::string endpoint = updater["endpoints"][0].AsString();
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/static-json/updater.json")) << endpoint;
}

TEST_F(AppContextTest, PackageInformation) {
  const ShellPackageInfo& info = context_->package_info;
  EXPECT_EQ(info.name, "Tavelin");
  EXPECT_EQ(info.version, (SemVer{2, 33, 1, "", ""}));
  EXPECT_TRUE(info.version.pre_release.empty());
  EXPECT_TRUE(info.version.build.empty());
  EXPECT_EQ(info.authors, "Halvenor Tavelin Team");
  EXPECT_EQ(info.description, "Tavelin App");
  EXPECT_EQ(info.package_name, "tavelin");
}

TEST_F(AppContextTest, AssetsIconsAndScripts) {
  for (const char* path : {"index.html", "/index.html", "", "assets/app.js"})
    EXPECT_EQ(context_->assets.FindFile(path), nullptr) << path;
  EXPECT_TRUE(context_->assets.global_hashes.empty());
  EXPECT_TRUE(context_->assets.page_hashes.empty());

  ASSERT_TRUE(context_->default_window_icon.has_value());
  const RgbaImage& icon = *context_->default_window_icon;
  EXPECT_EQ(icon.width, 256u);
  EXPECT_EQ(icon.height, 256u);
  ASSERT_EQ(icon.rgba.size(), 262144u);
  // Transparent corners, an opaque middle.
  EXPECT_EQ(icon.rgba[3], 0);
  EXPECT_EQ(icon.rgba[(128 * 256 + 128) * 4 + 3], 255);
  EXPECT_FALSE(context_->app_icon.has_value());
  EXPECT_FALSE(context_->tray_icon.has_value());

  ASSERT_EQ(context_->page_scripts.size(), 10u);
  EXPECT_EQ(context_->page_scripts.front().plugin_key, "autostart");
  EXPECT_EQ(context_->page_scripts.back().plugin_key, "updater");

  EXPECT_TRUE(context_->authority
                  .Decide("main", "main", PageOrigin::Local(), "plugin:log|log")
                  .allowed);
}

TEST(SemVerTest, ParsesVersions) {
  struct Case {
    const char* text;
    bool ok;
    SemVer version;
  };
  const Case kCases[] = {
      {"2.33.1", true, {2, 33, 1, "", ""}},
      {"0.0.0", true, {0, 0, 0, "", ""}},
      {"1.2.3-rc.1", true, {1, 2, 3, "rc.1", ""}},
      {"1.2.3-alpha-2+build.7", true, {1, 2, 3, "alpha-2", "build.7"}},
      {"1.2.3+20240101", true, {1, 2, 3, "", "20240101"}},
      {"1.2", false, {}},
      {"1.2.3.4", false, {}},
      {"01.2.3", false, {}},
      {"1.2.x", false, {}},
      {"1..3", false, {}},
      {"1.2.3-", false, {}},
      {"1.2.3+", false, {}},
      {"1.2.3-rc..1", false, {}},
      {"99999999999999999999.0.0", false, {}},
      {"18446744073709551616.0.0", false, {}},
      {"18446744073709551615.18446744073709551615.18446744073709551615",
       true,
       {UINT64_MAX, UINT64_MAX, UINT64_MAX, "", ""}},
      {"1.2.3-01", false, {}},
      {"1.2.3-rc.007", false, {}},
      {"1.2.3-0.a+007", true, {1, 2, 3, "0.a", "007"}},
      {"", false, {}},
  };
  for (const Case& c : kCases) {
    std::string error;
    std::optional<SemVer> v = ParseSemVer(c.text, &error);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*v, c.version) << c.text;
      EXPECT_EQ(v->build, c.version.build) << c.text;
    } else {
      EXPECT_NE(error.find(c.text), std::string::npos) << error;
    }
  }
}

// The runner keeps every failure of the build on its thread and says which
// it was; the start-up turns each into its own end of the process.
TEST(ConfigThreadTest, ReportsWhatBecameOfTheBuild) {
  using Outcome = ConfigThreadResult::Outcome;
  const struct {
    const char* name;
    std::function<AppContext()> build;
    size_t stack;
    Outcome outcome;
    std::string failure;
    std::string stderr_text;
  } cases[] = {
      {"built", &build_app_context, kConfigThreadStackSize, Outcome::kBuilt, "",
       ""},
      {"unwrap panic",
       []() -> AppContext { internal::PanicOnUnwrap("bad constant"); },
       kConfigThreadStackSize, Outcome::kFailed, "",
       "called `Result::unwrap()` on an `Err` value: bad constant\n"},
      {"exception with text",
       []() -> AppContext { throw std::runtime_error("no memory left"); },
       kConfigThreadStackSize, Outcome::kFailed, "no memory left", ""},
      {"exception without text", []() -> AppContext { throw 7; },
       kConfigThreadStackSize, Outcome::kFailed, "", ""},
      // More than the address space holds: no thread can have this stack.
      {"stack too large", &build_app_context, size_t{1} << 47,
       Outcome::kCannotStart, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    ConfigThreadResult result = run_on_config_thread(c.build, c.stack);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_text);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.context.has_value(), c.outcome == Outcome::kBuilt);
    EXPECT_EQ(result.failure, c.failure);
    EXPECT_EQ(result.start_error != 0, c.outcome == Outcome::kCannotStart);
  }
}

}  // namespace
}  // namespace tavelin::config
