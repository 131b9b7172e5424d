#include "theme_manager/theme_manager.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "util/app_test_fixture.h"
#include "util/core_test_support.h"

namespace tavelin::theme {
namespace {

using tavelin::testing::LogLines;
using webshell::testing::RunMainLoopFor;
using webshell::testing::RunMainLoopUntil;

TEST(ThemeSettingTest, OnlyTheExactTextFormsLoad) {
  const struct {
    ShellResult<std::string> stored;
    ThemeSetting expected;
  } cases[] = {
      {std::string("light"), ThemeSetting::kLight},
      {std::string("dark"), ThemeSetting::kDark},
      {std::string("system"), ThemeSetting::kSystem},
      {std::string("Dark"), ThemeSetting::kSystem},
      {std::string("DARK"), ThemeSetting::kSystem},
      {std::string(""), ThemeSetting::kSystem},
      {std::string("dark "), ThemeSetting::kSystem},
      {ShellError::NotFound(), ThemeSetting::kSystem},
  };
  for (const auto& c : cases) {
    LogLines lines;
    EXPECT_EQ(theme_setting_from_stored(c.stored), c.expected);
    EXPECT_EQ(lines.With("initial theme setting: ").size(), 1u);
    EXPECT_EQ(lines.With("initial theme setting: ")[0],
              std::string("3 initial theme setting: ") + ToDebug(c.expected));
  }
  EXPECT_EQ(ThemeSettingFromText("light"), ThemeSetting::kLight);
  EXPECT_EQ(ThemeSettingFromText("Light"), std::nullopt);
  EXPECT_STREQ(ToText(ThemeSetting::kSystem), "system");
}

class ThemeWindowTest : public tavelin::testing::AppFixture {
 protected:
  void TearDown() override {
    g_object_set(gtk_settings_get_default(),
                 "gtk-application-prefer-dark-theme", FALSE, nullptr);
    AppFixture::TearDown();
  }
  bool PrefersDark() {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(),
                 "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark;
  }
};

TEST_F(ThemeWindowTest, DarkReachesEveryWindowOnceAndTheSameValueNothing) {
  const std::vector<std::string> labels = {"main", "launchbox", "sysmenu"};
  std::vector<std::string> got;
  for (const std::string& label : labels) {
    OpenWindow(label);
    app_->Listen(label, "bridge_api://tavelin_theme_setting_changed",
                 [&got, label](const webshell::Event& e) {
                   got.push_back(label + " " + e.payload);
                 });
  }
  FillSlots();
  util::PoisonedLock<ThemeSetting> setting(ThemeSetting::kLight);
  LogLines lines;
  EXPECT_EQ(apply_theme_setting(*app_, setting, ThemeSetting::kDark)
                .ToCompactString(),
            R"({"code":0,"data":{},"message":""})");
  ASSERT_TRUE(RunMainLoopUntil([&] { return got.size() == 3; }));
  EXPECT_TRUE(PrefersDark());
  std::vector<std::string> window_lines = lines.With("] old theme: ");
  ASSERT_EQ(window_lines.size(), 3u);
  for (const std::string& label : labels) {
    EXPECT_EQ(lines
                  .With("3 window[" + label +
                        "] old theme: Ok(Light) new theme: Ok(Dark) ret: "
                        "Ok(())")
                  .size(),
              1u)
        << label;
  }
  EXPECT_EQ(lines.With("3 new theme setting: Dark").size(), 1u);
  EXPECT_EQ(get_theme_setting(setting).ToCompactString(),
            R"({"code":0,"data":"dark","message":""})");

  LogLines again;
  apply_theme_setting(*app_, setting, ThemeSetting::kDark);
  RunMainLoopFor(100);
  EXPECT_EQ(got.size(), 3u);
  for (const std::string& label : labels) {
    EXPECT_EQ(std::count(got.begin(), got.end(), label + " \"dark\""), 1)
        << label;
  }
  EXPECT_EQ(again.With("4 theme setting not changed, still: Dark").size(), 1u);
  EXPECT_TRUE(again.With("] old theme: ").empty());

  // Light takes the preference away again; a poisoned lock is gone
  // through.
  try {
    auto held = setting.lock();
    throw std::runtime_error("left midway");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(setting.poisoned());
  apply_theme_setting(*app_, setting, ThemeSetting::kLight);
  ASSERT_TRUE(RunMainLoopUntil([&] { return got.size() == 6; }));
  EXPECT_FALSE(PrefersDark());
}

// The windows hear of the toolkit's change while the setting is applied,
// on the same thread, and read the setting (as the shell's window events
// do): applying must not hold it then, or the application stops.
TEST_F(ThemeWindowTest, WindowsReadTheSettingWhileItIsApplied) {
  OpenWindow("main");
  FillSlots();
  util::PoisonedLock<ThemeSetting> setting(ThemeSetting::kSystem);
  std::vector<ThemeSetting> seen;
  app_->AddWindowEventHandler(
      [&](webshell::Window&, const webshell::WindowEvent& event) {
        if (event.kind == webshell::WindowEventKind::kThemeChanged)
          seen.push_back(*setting.lock_ignoring_poison());
      });
  for (ThemeSetting wanted : {ThemeSetting::kDark, ThemeSetting::kLight}) {
    EXPECT_EQ(apply_theme_setting(*app_, setting, wanted).ToCompactString(),
              R"({"code":0,"data":{},"message":""})");
    ASSERT_TRUE(RunMainLoopUntil([&] { return !seen.empty(); }));
    EXPECT_EQ(seen.back(), wanted);
    seen.clear();
  }
}

}  // namespace
}  // namespace tavelin::theme
