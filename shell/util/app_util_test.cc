/*
 * Tests the build constants, the PATH setup, the locale tags, the key-value JSON, the location
 * event and the message box. The PATH and locale cases change the real process environment, so
 * they hold their variables in ScopedEnv, which puts the old state back when a scope ends.
 * LogLines forgets earlier lines when it is constructed, so each test creates it before the call
 * whose lines it counts. The window tests need the main loop: one pumps it until the events
 * arrive, the other lets a second thread act while the message box blocks the main thread.
 */
#include "util/app_util.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/looper_test_util.h"
#include "util/app_test_fixture.h"
#include "util/core_test_support.h"

namespace tavelin::util {
namespace {

using base::json::JsonValue;
using tavelin::testing::LogLines;

// Sets (or, with null, unsets) variables for the object's life.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, because the pointer from getenv() may go stale
    // once setenv() or unsetenv() touches the variable.
    if (const char* old = getenv(name))
      old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    // A variable that did not exist is removed again, not set to "", since the code under test
    // treats unset and empty separately.
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  // No value means the variable was not set; an empty string means it was set to "".
  std::optional<std::string> old_;
};

TEST(BuildInfoTest, ConstantsAndTheLocalBranch) {
  EXPECT_STREQ(build_info::kAppVersion, "2.33.1");
  EXPECT_STREQ(build_info::kAppFullVersion, "2.33.1.612");
  EXPECT_STREQ(build_info::kPublishChannel, "tavelin_official");
  EXPECT_STREQ(build_info::kChannelId, "7001");
  EXPECT_STREQ(build_info::kBaseline, "0");
  EXPECT_STREQ(build_info::kPackageType, "publish_release");
  // Test builds are local builds unless the build system names a branch.
  if (getenv("TAVELIN_BUILD_BRANCH") == nullptr) {
    EXPECT_STREQ(build_info::kBranch, "local_branch");
    EXPECT_TRUE(is_local_build_branch());
  }
  EXPECT_TRUE(is_local_build_branch("${VORN_BRANCH}"));
  EXPECT_FALSE(is_local_build_branch("release/release_2.33.0"));
  // The whole name has to match; a mere prefix is not enough.
  EXPECT_FALSE(is_local_build_branch("local_branch2"));
}

TEST(PathEnvTest, FiltersOnlyThisProgramsVersionedFolders) {
  const std::vector<std::string> entries = {
      "/opt/app/2.30.0.100",
      "/opt/app/2.30.0.100/bin",
      "/opt/app/tools",
      "/OPT/APP/2.30.0.100",
      "/opt/app2/1.2.3.4",
      "",
      "/opt/app/1..2.3",
      "/opt/app/1.2.3",
      "/opt/app/1.2.3.4.5",
      "/opt/app/1.2.3.x",
      "/opt/app\\1.2.3.4",
      "/opt/app/...",
      "/usr/bin",
  };
  EXPECT_EQ(
      filter_versioned_paths(entries, "/opt/app"),
      (std::vector<std::string>{
          "/opt/app/2.30.0.100/bin", "/opt/app/tools", "/OPT/APP/2.30.0.100",
          "/opt/app2/1.2.3.4", "", "/opt/app/1.2.3", "/opt/app/1.2.3.4.5",
          "/opt/app/1.2.3.x", "/opt/app\\1.2.3.4", "/usr/bin"}));
}

TEST(PathEnvTest, VersionedFolderGoesFirstAndOldOnesLeave) {
  // The program folder is that of the running test binary, found through Linux's /proc, so the
  // expected paths depend on where the test was built.
  const std::string program =
      std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  LogLines lines;
  {
    // The entries are an old version, /usr/bin, an empty one and the current version. Both
    // versioned ones leave, the current one is put in front, and the kept empty entry shows as the
    // trailing colon of the expected value.
    const std::string path =
        program + "/2.33.1.611:/usr/bin::" + program + "/2.33.1.612";
    ScopedEnv env("PATH", path.c_str());
    setup_path_env();
    EXPECT_STREQ(getenv("PATH"), (program + "/2.33.1.612:/usr/bin:").c_str());
  }
  EXPECT_EQ(lines.With("Updated PATH").size(), 1u);
  // The leading "2 " is the log level that LogLines puts before each message. Two entries were
  // removed, yet a single line reports them.
  EXPECT_EQ(lines.With("2 Removed versioned paths under: " + program).size(),
            1u);
  {
    ScopedEnv env("PATH", nullptr);
    setup_path_env();
    // A missing PATH stays missing; it is not created with the versioned folder alone.
    EXPECT_EQ(getenv("PATH"), nullptr);
  }
  EXPECT_EQ(lines
                .With("4 Failed to get PATH environment variable, skipping "
                      "setup")
                .size(),
            1u);
}

TEST(LocaleNameTest, EnvironmentLocaleAsBcp47Tag) {
  // In each row nullptr leaves the variable unset and "" sets it empty; both pass the choice on to
  // the next variable. The encoding after "." and the modifier after "@" are cut, so
  // "zh_HK.UTF-8@stroke" gives "zh-HK", while ".UTF-8" has no name left and gives "".
  const struct {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* expected;
  } cases[] = {
      {nullptr, nullptr, "zh_CN.UTF-8", "zh-CN"},
      {nullptr, "en_GB.UTF-8", "zh_CN.UTF-8", "en-GB"},
      {"zh_HK.UTF-8@stroke", "en_GB", "de_DE", "zh-HK"},
      {"", nullptr, "sr_RS@latin", "sr-RS"},
      {nullptr, nullptr, "C", "en"},
      {nullptr, nullptr, "C.UTF-8", "en"},
      {"POSIX", nullptr, "zh_CN.UTF-8", "en"},
      {nullptr, nullptr, nullptr, "en"},
      {"", "", "", "en"},
      {nullptr, nullptr, "en_US/../x", ""},
      {nullptr, nullptr, ".UTF-8", ""},
  };
  for (const auto& c : cases) {
    // All three variables are fixed for every row, so the locale of the machine running the test
    // cannot leak in.
    ScopedEnv all("LC_ALL", c.lc_all);
    ScopedEnv messages("LC_MESSAGES", c.lc_messages);
    ScopedEnv lang("LANG", c.lang);
    EXPECT_EQ(get_user_locale_name(), c.expected)
        << (c.lang ? c.lang : "(none)");
  }
}

TEST(MemKvResultTest, CodeEmptyMessageAndData) {
  EXPECT_EQ(build_mem_kv_result(0, JsonValue("v")).ToCompactString(),
            R"({"code":0,"data":"v","message":""})");
  // A default JsonValue is written as null, and the "data" key stays present.
  EXPECT_EQ(build_mem_kv_result(-1, JsonValue()).ToCompactString(),
            R"({"code":-1,"data":null,"message":""})");
  EXPECT_EQ((Payload{"k", "v\"1"}).ToJson().ToCompactString(),
            R"({"key":"k","value":"v\"1"})");
}

class AppUtilWindowTest : public tavelin::testing::AppFixture {};

TEST_F(AppUtilWindowTest, LocationEventReachesEveryPage) {
  OpenWindow("main");
  OpenWindow("other");
  FillSlots();
  std::vector<std::string> got;
  for (const char* label : {"main", "other"}) {
    // The label is captured by value because the loop variable changes; `got` is shared by both
    // listeners.
    app_->Listen(label, "bridge_api://tavelin_location_event",
                 [&got, label](const webshell::Event& e) {
                   got.push_back(std::string(label) + " " + e.payload);
                 });
  }
  LogLines lines;
  emit_location_event(2, 0, 0, 2);
  // The listeners run from the main loop, so the test pumps it until both windows have answered.
  ASSERT_TRUE(
      webshell::testing::RunMainLoopUntil([&] { return got.size() == 2; }));
  for (const std::string& e : got) {
    // Only the start and the end of the payload are compared, which leaves open how the doubles
    // are printed.
    EXPECT_NE(e.find(R"({"access":2,"lat":0)"), std::string::npos) << e;
    EXPECT_NE(e.find(R"("callback_type":2})"), std::string::npos) << e;
  }
  EXPECT_EQ(lines.With("location handler: 2, ").size(), 1u);
}

// Answers every message box that is still open with "none": the test's way
// out when no key press closed it, so that it fails instead of hanging.
gboolean CloseOpenBoxes(gpointer closed) {
  // The list itself belongs to the caller and is freed below; the windows in it do not.
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it; it = it->next) {
    if (GTK_IS_MESSAGE_DIALOG(it->data)) {
      gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_NONE);
      static_cast<std::atomic<bool>*>(closed)->store(true);
    }
  }
  g_list_free(windows);
  // The idle source runs once and is then removed.
  return G_SOURCE_REMOVE;
}

TEST_F(AppUtilWindowTest, MessageBoxReturnsWhenTheUserPressesOk) {
  // A user at the keyboard: find the box by its caption, focus it, press
  // Return (through the X server's test extension) once it shows.
  std::atomic<bool> returned{false};
  std::atomic<bool> pressed{false};
  std::atomic<bool> forced{false};
  // show_message_box() blocks this thread until the box closes, so the key press has to come from
  // another one.
  std::thread user([&] {
    pressed = base::threading::test::WaitUntil(
        [] {
          // The command fails until a window with exactly this title exists, which makes WaitUntil
          // try again. --sync waits for the focus before Return is sent, so that the key goes to
          // the box.
          return std::system(
                     "id=$(xdotool search --name '^Resource check$' "
                     "2>/dev/null | head -1); [ -n \"$id\" ] && xdotool "
                     "windowfocus --sync \"$id\" key Return >/dev/null "
                     "2>&1") == 0;
        },
        20000);
    base::threading::test::WaitUntil([&] { return returned.load(); }, 10000);
    // GTK is used from the main thread only, so the forced close is queued as an idle callback for
    // the loop that the open box keeps running.
    if (!returned)
      g_idle_add(&CloseOpenBoxes, &forced);
  });
  show_message_box("Resource check", "Please reinstall the application.");
  returned = true;
  // The thread uses this function's locals by reference, so it must end before they are read for
  // the result or go out of scope.
  user.join();
  EXPECT_TRUE(pressed) << "the box never showed under its caption";
  EXPECT_FALSE(forced) << "the key press did not close the box";
  // Nothing of the box is left behind.
  while (gtk_events_pending())
    gtk_main_iteration();
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it; it = it->next)
    EXPECT_FALSE(GTK_IS_MESSAGE_DIALOG(it->data));
  g_list_free(windows);
}

}  // namespace
}  // namespace tavelin::util
