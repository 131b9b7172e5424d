/*
 * Runs the automatic-start module against real entry files and a real store. Tests that call
 * setup_auto_launch each run in a child process, because the service slot can be filled only once
 * per process and a second set-up ends it. Results are read from three sides: the entry file, the
 * stored choice and the log lines.
 */
#include "auto_launch/auto_launch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "content/web_db.h"
#include "util/services_test_support.h"

namespace tavelin::auto_launch {
namespace {

using bridge::testing::RunInChildProcess;
using tavelin::testing::LogLines;
using tavelin::testing::ServicesChild;

// XDG_CONFIG_HOME must be set when this is called, since building a std::string from a null
// pointer is undefined.
std::string EntryPath() {
  return std::string(getenv("XDG_CONFIG_HOME")) +
         "/autostart/com.example.services.desktop";
}

// A missing file reads as empty text, so a search in it simply finds nothing.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteEntry(const std::string& exec) {
  // An output stream does not create folders, so the autostart folder has to exist first.
  std::filesystem::create_directories(
      std::filesystem::path(EntryPath()).parent_path());
  // The temporary stream is closed at the end of the statement, so the entry is on disk when the
  // function returns.
  std::ofstream(EntryPath()) << "[Desktop Entry]\nType=Application\n"
                                "Name=Tavelin\nExec="
                             << exec << "\n";
}

bool DesktopFileValid(const std::string& path) {
  // Needs the desktop-file-validate tool; where it is not installed the shell's status is not zero
  // and the check fails.
  return std::system(("desktop-file-validate '" + path + "'").c_str()) == 0;
}

TEST(AutoLaunchTest, EntryOfAnOlderVersionIsWrittenAgainOnce) {
  RunInChildProcess([] {
    ServicesChild child;
    // This Exec line has no arguments, which sends set-up into its rewriting branch.
    WriteEntry("/opt/tavelin/tavelin");
    LogLines lines;
    setup_auto_launch(child.app());

    const std::string entry = ReadAll(EntryPath());
    EXPECT_NE(entry.find("\"--autolaunch\" \"--hidden\""), std::string::npos)
        << entry;
    EXPECT_NE(entry.find("Name=Tavelin\n"), std::string::npos);
    EXPECT_TRUE(DesktopFileValid(EntryPath()));
    // The rewrite is one disable followed by one enable, hence one line for each.
    EXPECT_EQ(lines.With("enable autostart false, result: false").size(), 1u);
    EXPECT_EQ(lines.With("enable autostart true, result: true").size(), 1u);
    EXPECT_EQ(lines.With("Registry updated successfully").size(), 1u);
    EXPECT_EQ(content::global_kv_get("enable_auto_launch").value(), "true");
    // The test process was not started with "--autolaunch"; the stand-in
    // library turns the hide switch on.
    ASSERT_TRUE(child.WaitForCall("auto_launched"));
    const std::string report = child.CallsWith("auto_launched").front();
    EXPECT_NE(report.find("\"MV60\":\"0\""), std::string::npos) << report;
    EXPECT_NE(report.find("\"MV58\":\"1\""), std::string::npos) << report;

    // A complete entry is left as it is at the next start's check.
    LogLines again;
    // The service is enabled by now, so this takes the early return and the file must stay the
    // same byte for byte.
    EXPECT_TRUE(set_auto_launch(true));
    EXPECT_EQ(again.With("auto launch config is already true").size(), 1u);
    EXPECT_EQ(ReadAll(EntryPath()), entry);
  });
}

TEST(AutoLaunchTest, WithoutAnEntrySetUpChangesNothing) {
  RunInChildProcess([] {
    ServicesChild child;
    // Stores a choice that contradicts the missing entry, to show which of the two set-up
    // believes.
    ASSERT_TRUE(content::global_kv_set("enable_auto_launch", "true"));
    LogLines lines;
    setup_auto_launch(child.app());
    EXPECT_FALSE(std::filesystem::exists(EntryPath()));
    EXPECT_EQ(lines.With("注册表或plist中未找到 Tavelin 的启动项").size(), 1u);
    // The stored choice follows the service's real state.
    EXPECT_EQ(content::global_kv_get("enable_auto_launch").value(), "false");
    EXPECT_FALSE(get_auto_launch_config());
  });
}

TEST(AutoLaunchTest, CommandsFollowAndStoreTheServiceState) {
  RunInChildProcess([] {
    ServicesChild child;
    // Before the set-up nothing is touched.
    EXPECT_FALSE(set_auto_launch(true));
    EXPECT_FALSE(std::filesystem::exists(EntryPath()));

    setup_auto_launch(child.app());
    EXPECT_TRUE(set_auto_launch(true));
    EXPECT_TRUE(DesktopFileValid(EntryPath()));
    EXPECT_TRUE(get_auto_launch_config());
    EXPECT_TRUE(set_auto_launch(false));
    EXPECT_FALSE(std::filesystem::exists(EntryPath()));
    EXPECT_EQ(content::global_kv_get("enable_auto_launch").value(), "false");

    struct Stored {
      const char* value;
      bool answer;
    };
    for (const Stored& s : {Stored{"TRUE", true}, Stored{"True", true},
                            Stored{"", false}, Stored{"yes", false}}) {
      // Written straight to the store, so only the reading of the text is tested and the service
      // stays disabled.
      ASSERT_TRUE(content::global_kv_set("enable_auto_launch", s.value));
      EXPECT_EQ(get_auto_launch_config(), s.answer) << s.value;
    }

    // A folder that cannot hold the entry: the change fails and "false" is
    // stored.
    std::filesystem::remove_all(
        std::filesystem::path(EntryPath()).parent_path());
    // A plain file in the folder's place stops the write even for root, which permission bits
    // would not.
    std::ofstream(std::filesystem::path(EntryPath()).parent_path()) << "x";
    LogLines lines;
    EXPECT_FALSE(set_auto_launch(true));
    EXPECT_EQ(lines.With("Operation failed: ").size(), 1u);
    // The loop above left "yes" in the store, so "false" can only come from the failed change.
    EXPECT_EQ(content::global_kv_get("enable_auto_launch").value(), "false");
  });
}

TEST(AutoLaunchTest, OnlyTheExactArgumentCounts) {
  EXPECT_TRUE(has_autolaunch_argument({"tavelin", "--autolaunch", "--hidden"}));
  EXPECT_FALSE(has_autolaunch_argument({"tavelin", "--AUTOLAUNCH"}));
  EXPECT_FALSE(has_autolaunch_argument({"tavelin", "--autolaunch=1"}));
  // Reads the test runner's own command line; nothing here fills the service slot, so no child
  // process is needed.
  EXPECT_FALSE(is_auto_launch());
}

}  // namespace
}  // namespace tavelin::auto_launch
