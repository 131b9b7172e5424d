// The shell's own update road against a local peer serving manifests and
// packages signed in the test.
#include "update_tasks/plugin_road.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/looper_test_util.h"
#include "update_tasks/updater_state_for_test.h"
#include "util/core_test_support.h"
#include "util/crypto/crypto.h"
#include "util/crypto/minisign_for_test.h"
#include "util/file/temp_dir_for_test.h"
#include "webshell/plugins/http_peer_for_test.h"

namespace tavelin::update_tasks {
namespace plugin_road_test {
namespace util = ::util;
namespace {

namespace fs = std::filesystem;
using base::json::JsonValue;
using tavelin::testing::LogLines;
using util::crypto::Encode64;
using util::crypto::test::MinisignKeyPair;
using util::crypto::test::ReadWholeFile;
using util::crypto::test::RunProgram;
using util::crypto::test::WriteWholeFile;
using webshell::updater::ErrorKind;

// The name ties three things together: the file under served_, the URL in the manifest and the
// "file:" field that is signed. Keep all three on this constant, or the accepted case no longer
// describes one package.
constexpr char kPackage[] = "tavelin-2.0.0-linux-x86_64.zip";

// A report as "<code> <key>=<value>,...".
std::string ReportText(std::string_view code, const ReportParams& params) {
  std::string text(code);
  // A space sets off the first parameter and commas the later ones, so check_update with
  // MV501=false and MV505=plugin reads "check_update MV501=false,MV505=plugin". With no parameters
  // the bare code remains.
  for (size_t i = 0; i < params.size(); ++i)
    text += (i ? "," : " ") + params[i].first + "=" + params[i].second;
  return text;
}

// Gives each test a temporary directory with a served folder, two signing keys and a small
// installation, plus a peer process that answers from the served folder. Tests steer the peer by
// writing files there: u.json is the body, u.json.status the status code and u.json.hold keeps the
// answer back. The hooks built by Env record what a run did, for the test to compare afterwards.
class PluginRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // UpdaterState is one object for the whole process. It is reset here and again in TearDown,
    // because a leftover kevda_update_ability would make the next test's loop skip its check.
    reset_updater_state_for_test(UpdaterState::Get());
    ASSERT_FALSE(dir_.path().empty());
    served_ = dir_.Path("served");
    fs::create_directories(served_);
    // The served folder has to exist before the peer is pointed at it, and URLs can be built only
    // once the peer has its port.
    peer_ = std::make_unique<webshell::plugins::test::PeerProcess>(
        "tests/peers/updater/updater_peer.py",
        std::vector<std::string>{"--root", served_});
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a peer
    // or keys.
    ASSERT_GT(peer_->port(), 0) << "the updater peer did not start";
    // The release key is the one Env hands out as the public key; the other pair exists to sign a
    // package that must be refused.
    key_ = MinisignKeyPair::Make(dir_.path(), "release");
    other_ = MinisignKeyPair::Make(dir_.path(), "other");
    ASSERT_TRUE(key_.ok() && other_.ok()) << "minisign made no keys";

    root_ = dir_.Path("root");
    fs::create_directories(root_ + "/versions/1.0.0/bin");
    WriteWholeFile(root_ + "/versions/1.0.0/bin/tavelin", "old");
    // The link target is relative, and the test later compares that exact text: "versions/1.0.0"
    // before an install, "versions/2.0.0" after it.
    fs::create_symlink("versions/1.0.0", root_ + "/current");
    const std::string layout = dir_.Path("layout.json");
    // JSON has no octal numbers, so the mode is written in decimal: 493 is 0755, an executable
    // file. The packaged program is a script that touches "$0.ran", which leaves a trace beside it
    // once it has been started.
    WriteWholeFile(layout,
                   std::string("{\"out\": \"") + served_ + "/" + kPackage +
                       "\", \"entries\": ["
                       "{\"name\": \"tavelin-2.0.0/bin/tavelin\", \"mode\": "
                       "493, \"data\": \"#!/bin/sh\\ntouch $0.ran\\n\"}]}");
    // The script reads its layout from standard input, so a shell is needed for the redirection.
    ASSERT_TRUE(RunProgram({"sh", "-c",
                            std::string(TAVELIN_PYTHON) + " -W ignore " +
                                TAVELIN_SOURCE_DIR +
                                "/platform/desktop/app_update/testdata/"
                                "make_package.py < " +
                                layout}));
    // The bytes are kept in memory because Sign needs them again for each signature.
    package_ = ReadWholeFile(served_ + "/" + kPackage);
  }
  void TearDown() override {
    reset_updater_state_for_test(UpdaterState::Get());
  }

  // The hooks capture the fixture, so a run that uses this environment must have ended before the
  // fixture goes. `exe` places the running program, which decides whether an install can be done
  // in place.
  PluginRoadEnv Env(const std::string& exe) {
    PluginRoadEnv env;
    env.current_version = "1.0.0";
    env.public_key = [this] { return Encode64(key_.PublicText()); };
    env.report = [this](std::string_view code, ReportParams params) {
      // The loop tests run the road on another thread, so reports_ and emitted_ are written under
      // the mutex.
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.push_back(ReportText(code, params));
    };
    env.emit = [this](const UpgradeInfo& info) {
      std::lock_guard<std::mutex> lock(mutex_);
      emitted_.push_back(info);
    };
    // Counting stands in for leaving, since a real exit would end the test process.
    env.exit_hook = [this] { ++exits_; };
    env.exe_path = exe;
    env.process_args = std::vector<std::string>{"tavelin"};
    env.allow_loopback_http = true;
    return env;
  }

  // Signs the package's bytes from a scratch file. That file is called signed.bin, so the
  // package's real name reaches the signature only through `fields`.
  std::string Sign(const std::string& fields, const MinisignKeyPair& key) {
    const std::string path = dir_.Path("signed.bin");
    WriteWholeFile(path, package_);
    return Encode64(key.Sign(path, false, fields));
  }

  // A manifest with `extra` members ("\"upgrade_policy\": \"1\", ...").
  std::string Manifest(const std::string& extra,
                       const std::string& signature,
                       const std::string& platform = "linux-x86_64") {
    // The comma after `extra` is added only when there is something before it; an empty `extra`
    // would otherwise leave ", ," and make the manifest invalid JSON.
    return "{\"version\": \"2.0.0\", " + extra + (extra.empty() ? "" : ", ") +
           "\"platforms\": {\"" + platform + "\": {\"url\": \"" +
           peer_->Url(std::string("/") + kPackage) + "\", \"signature\": \"" +
           signature + "\"}}}";
  }

  // Members are destroyed in reverse order, so with dir_ declared first the peer object is gone
  // before the directory it serves.
  util::file::TempDirForTest dir_;
  std::string served_;
  std::string root_;
  std::string package_;
  std::unique_ptr<webshell::plugins::test::PeerProcess> peer_;
  MinisignKeyPair key_;
  MinisignKeyPair other_;
  std::mutex mutex_;
  std::vector<std::string> reports_;
  std::vector<UpgradeInfo> emitted_;
  std::atomic<int> exits_{0};
};

TEST_F(PluginRoadTest, RunsReportAnnounceOrInstall) {
  const std::string good = Sign(
      "version:2.0.0\tfile:" + std::string(kPackage) + "\ttarget:linux-x86_64",
      key_);
  // The signed fields equal those of `good`; the key is the one difference, so a refusal can come
  // from nothing else.
  const std::string foreign = Sign(
      "version:2.0.0\tfile:" + std::string(kPackage) + "\ttarget:linux-x86_64",
      other_);
  const std::string texts =
      "\"description\": \"Faster\", \"sub_description\": \"<b>bold</b>\"";
  const std::string build_tree = "/opt/build/bin/tavelin";
  const std::string installed = root_ + "/versions/1.0.0/bin/tavelin";

  // One run and all it should leave behind. `reports` omits the opening "check_update" line that
  // each run makes. An absent `emitted` means the pages hear nothing, while a default UpgradeInfo
  // means they are told there is no new version. An `error` of "*" stands for a kMinisign failure
  // whose wording is not compared.
  struct Case {
    const char* name;
    std::string manifest;  // empty: the address answers "status:<n>"
    int status;
    bool execute;
    std::string exe;
    std::vector<std::string> reports;  // after "check_update ..."
    std::optional<UpgradeInfo> emitted;
    std::optional<std::string> error;
    int exits = 0;
  };
  const std::string p = "MV501=false,MV505=plugin";
  const std::string x = "MV501=true,MV505=plugin";
  UpgradeInfo announced;
  announced.update_policy = "1";
  announced.version = "2.0.0";
  announced.main_description = "Faster";
  announced.description = "<b>bold</b>";
  // A policy given as the JSON number 3 is not taken as the text "3": the offer is still
  // announced, but with an empty policy.
  UpgradeInfo numeric = announced;
  numeric.update_policy = "";
  // The cases share one installation and run in order. "accepted" has to stay last, since it moves
  // the current link to versions/2.0.0 and the cases without an exit expect it at versions/1.0.0.
  const Case cases[] = {
      // "check_update" once more, and the pages hear there is none. A
      // failure is the caller's to tell.
      {"up to date",
       "",
       204,
       false,
       build_tree,
       {"check_update " + p},
       UpgradeInfo(),
       std::nullopt},
      {"server error",
       "",
       500,
       false,
       build_tree,
       {"check_update_failed " + p +
        ",MV504=" + webshell::updater::kReleaseNotFoundText},
       std::nullopt,
       webshell::updater::kReleaseNotFoundText},
      {"no entry for linux-x86_64",
       Manifest("\"upgrade_policy\": \"1\"", good, "windows-x86_64"),
       200,
       false,
       build_tree,
       {"check_update_failed " + p +
        ",MV504=the platform `linux-x86_64` was not found on the response "
        "`platforms` object"},
       std::nullopt,
       "the platform `linux-x86_64` was not found on the response "
       "`platforms` object"},
      {"announced",
       Manifest("\"upgrade_policy\": \"1\", " + texts, good),
       200,
       false,
       build_tree,
       {"check_update_success " + p,
        "trigger_update_event " + p + ",MV502=1,MV503=2.0.0"},
       announced,
       std::nullopt},
      // Only the text "3" installs at once.
      {"number 3",
       Manifest("\"upgrade_policy\": 3, " + texts, good),
       200,
       false,
       build_tree,
       {"check_update_success " + p,
        "trigger_update_event " + p + ",MV502=,MV503=2.0.0"},
       numeric,
       std::nullopt},
      {"no policy",
       Manifest(texts, good),
       200,
       false,
       build_tree,
       {"check_update_success " + p},
       std::nullopt,
       "Failed to parse"},
      {"policy 3 in a build tree",
       Manifest("\"upgrade_policy\": \"3\", " + texts, good),
       200,
       false,
       build_tree,
       {"check_update_success " + p,
        "start_download_update " + p + ",MV502=3,MV503=2.0.0",
        "download_success " + p + ",MV502=3,MV503=2.0.0",
        "download_update_failed " + p +
            ",MV502=3,MV503=2.0.0,MV504=this installation cannot be "
            "updated in place"},
       std::nullopt,
       "this installation cannot be updated in place"},
      // The download ends before the check refuses it.
      {"another key",
       Manifest("\"upgrade_policy\": \"1\", " + texts, foreign),
       200,
       true,
       installed,
       {"check_update_success " + x,
        "start_download_update " + x + ",MV502=1,MV503=2.0.0",
        "download_success " + x + ",MV502=1,MV503=2.0.0"},
       std::nullopt,
       "*"},
      {"accepted",
       Manifest("\"upgrade_policy\": \"1\", " + texts, good),
       200,
       true,
       installed,
       {"check_update_success " + x,
        "start_download_update " + x + ",MV502=1,MV503=2.0.0",
        "download_success " + x + ",MV502=1,MV503=2.0.0"},
       std::nullopt,
       std::nullopt,
       1},
  };
  for (const Case& c : cases) {
    // Both files go before each case, so that a status left by an earlier one cannot answer for a
    // later manifest. Removing a file that is not there is no error.
    fs::remove(served_ + "/u.json");
    fs::remove(served_ + "/u.json.status");
    if (c.manifest.empty())
      WriteWholeFile(served_ + "/u.json.status", std::to_string(c.status));
    else
      WriteWholeFile(served_ + "/u.json", c.manifest);
    reports_.clear();
    emitted_.clear();
    exits_ = 0;
    // A new collector for each case keeps the counts of 1 below about a single run.
    LogLines log;
    auto error = check_update_by_plugin(Env(c.exe), peer_->Url("/u.json?a=1"),
                                        c.execute);
    // MV501 follows the caller's `execute`, not what the run ends up doing: the policy "3" case
    // downloads a package and still reports MV501=false.
    std::vector<std::string> expected = {"check_update " + (c.execute ? x : p)};
    expected.insert(expected.end(), c.reports.begin(), c.reports.end());
    if (c.error && *c.error == "*") {
      // The verifier's own words follow.
      ASSERT_TRUE(error) << c.name;
      EXPECT_EQ(error->kind, ErrorKind::kMinisign) << c.name;
      // The failure report is the one line beyond the expected list: four expected lines make five
      // here. It is matched by its beginning and then removed, so the exact comparison below
      // covers the rest.
      ASSERT_EQ(reports_.size(), expected.size() + 1) << c.name;
      EXPECT_EQ(
          reports_.back().rfind(
              "download_update_failed " + x + ",MV502=1,MV503=2.0.0,MV504=", 0),
          0u)
          << reports_.back();
      reports_.pop_back();
    } else if (c.error) {
      ASSERT_TRUE(error) << c.name;
      EXPECT_EQ(error->Display(), *c.error) << c.name;
    } else {
      EXPECT_FALSE(error) << c.name << ": " << error->Debug();
    }
    EXPECT_EQ(reports_, expected) << c.name;
    // The count is asserted, not just expected, because the first element is read next.
    ASSERT_EQ(emitted_.size(), c.emitted ? 1u : 0u) << c.name;
    if (c.emitted) {
      const UpgradeInfo& got = emitted_[0];
      EXPECT_EQ(got.update_type, "0");
      EXPECT_EQ(got.update_policy, c.emitted->update_policy) << c.name;
      EXPECT_EQ(got.version, c.emitted->version) << c.name;
      EXPECT_EQ(got.main_description, c.emitted->main_description) << c.name;
      EXPECT_EQ(got.description, c.emitted->description) << c.name;
      EXPECT_TRUE(got.show_version);
    }
    EXPECT_EQ(exits_.load(), c.exits) << c.name;
    // The logged address still carries "?a=1", which shows that the query string was kept.
    EXPECT_EQ(log.With("request url" + peer_->Url("/u.json?a=1")).size(), 1u);
    if (std::string(c.name) == "no policy") {
      EXPECT_EQ(
          log.With("5 Failed to parse upgrade_policy from raw json").size(),
          1u);
    }
    // Only an accepted install switches the installation.
    EXPECT_EQ(fs::read_symlink(root_ + "/current"),
              c.exits ? "versions/2.0.0" : "versions/1.0.0")
        << c.name;
  }
  // The relaunched version ran.
  const std::string ran = root_ + "/versions/2.0.0/bin/tavelin.ran";
  // The relaunched program is a process of its own and may start after the run has returned, so
  // its trace is awaited for up to five seconds.
  EXPECT_TRUE(
      base::threading::test::WaitUntil([&] { return fs::exists(ran); }, 5000));
}

// A service that takes the query and never answers: the check ends with
// its failure at its own time-out, reported as any failed check, and the
// pages hear of no offer (the caller tells them why).
TEST_F(PluginRoadTest, ASilentServiceEndsTheCheckAtItsTimeOut) {
  WriteWholeFile(served_ + "/u.json",
                 Manifest("\"upgrade_policy\": \"1\"", ""));
  // With the hold file in place the peer takes the request, leaves a u.json.waiting file and does
  // not answer.
  WriteWholeFile(served_ + "/u.json.hold", "");
  PluginRoadEnv env = Env("/opt/build/bin/tavelin");
  // The short limit replaces the 30 seconds of kUpdateCheckTimeout; the call below blocks until it
  // has passed.
  env.check_timeout = std::chrono::milliseconds(300);
  auto error = check_update_by_plugin(env, peer_->Url("/u.json"), false);
  // The query did reach the service.
  EXPECT_TRUE(fs::exists(served_ + "/u.json.waiting"));
  // The peer is let go before the first assertion that could leave the test early.
  fs::remove(served_ + "/u.json.hold");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, ErrorKind::kHttpRequest) << error->Debug();
  EXPECT_FALSE(error->Display().empty());
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_TRUE(emitted_.empty());
  // The opening check_update and the failure. The size is asserted first because the second entry
  // is indexed right after.
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_EQ(reports_[1].rfind(
                "check_update_failed MV501=false,MV505=plugin,MV504=", 0),
            0u)
      << reports_[1];
}

TEST_F(PluginRoadTest, LoopParksWhileTheModelRoadCanUpdate) {
  WriteWholeFile(served_ + "/u.json.status", "204");
  UpdaterState& state = UpdaterState::Get();
  // Set before the thread starts, so that the first cycle already finds the model road usable.
  state.kevda_update_ability = true;
  // Counts the calls of `keep_going`: the values 0 and 1 answer true and 2 answers false, which
  // gives one parked cycle and one that checks.
  std::atomic<int> cycles{0};
  std::thread loop([&] {
    plugin_update_check_loop(
        Env("/opt/build/bin/tavelin"), [&] { return peer_->Url("/u.json"); },
        std::chrono::milliseconds(0), [&] { return cycles++ < 2; });
  });
  // The first cycle skips its check and parks.
  EXPECT_TRUE(base::threading::test::WaitUntil(
      [&] { return state.ability_changed.Waiters() == 1; }, 5000));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_TRUE(reports_.empty());
  }
  // The model road withdrew: the next cycle checks.
  state.kevda_update_ability = false;
  // Both flags change before the notice, because the woken loop reads them. Were the wait flag
  // still set, the loop could park again and the join would never return.
  state.wait_for_ability_change = false;
  state.ability_changed.Notify();
  loop.join();
  std::lock_guard<std::mutex> lock(mutex_);
  // Both lines belong to one run: an answer of 204 reports check_update at the start and once more
  // when nothing newer is found.
  EXPECT_EQ(reports_, (std::vector<std::string>{
                          "check_update MV501=false,MV505=plugin",
                          "check_update MV501=false,MV505=plugin"}));
}

// The exit joins the periodic check wherever it waits: in its pause
// between checks, or parked while the model road can update. A check left
// running would start and end threads while the process ends.
TEST_F(PluginRoadTest, TheExitEndsThePeriodicCheckWhereverItWaits) {
  WriteWholeFile(served_ + "/u.json.status", "204");
  struct Case {
    const char* name;
    bool model_road_can_update;
    std::chrono::milliseconds pause;
  };
  // Eight hours cannot pass during the test, so in the first case only the stop can end the wait.
  // The zero pause of the second takes the loop straight to its parked wait.
  const Case cases[] = {
      {"in its pause", false, std::chrono::hours(8)},
      {"parked on the model road", true, std::chrono::milliseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterState& state = UpdaterState::Get();
    reset_updater_state_for_test(state);
    state.kevda_update_ability = c.model_road_can_update;
    LogLines log;
    start_periodic_update_check(Env("/opt/build/bin/tavelin"),
                                peer_->Url("/u.json"), c.pause);
    if (c.model_road_can_update) {
      ASSERT_TRUE(base::threading::test::WaitUntil(
          [&] { return state.ability_changed.Waiters() == 1; }, 10000));
    } else {
      // Its first check has ended; the next is hours away.
      ASSERT_TRUE(base::threading::test::WaitUntil(
          [&] { return !log.With("check update finished").empty(); }, 10000));
    }
    std::atomic<bool> stopped{false};
    // The stop runs on a thread of its own, so that a join that hangs shows up as a failure after
    // ten seconds and does not block the whole test program.
    std::thread stop([&] {
      stop_plugin_road();
      stopped = true;
    });
    const bool ended =
        base::threading::test::WaitUntil([&] { return stopped.load(); }, 10000);
    EXPECT_TRUE(ended) << "the periodic check was not ended";
    if (!ended) {
      stop.detach();  // it still waits: the process cannot join it
      return;
    }
    stop.join();
    // A count back at zero shows that the loop left its wait and was not merely abandoned there.
    EXPECT_EQ(state.ability_changed.Waiters(), 0);
    EXPECT_EQ(log.With("periodic update check stopped").size(), 1u);
    // One check at most, and none while the model road can update.
    EXPECT_EQ(log.With("check update by the shell's own updater").size(),
              c.model_road_can_update ? 0u : 1u);
  }
}

// Zero time-outs turn each wait into a poll, so the test needs no second thread. The first poll
// also shows that a new permit holds no notice.
TEST(SinglePermitTest, KeepsOneNoticeForTheNextWait) {
  SinglePermit permit;
  EXPECT_FALSE(permit.WaitFor(std::chrono::milliseconds(0)));
  permit.Notify();
  permit.Notify();
  EXPECT_TRUE(permit.WaitFor(std::chrono::milliseconds(0)));
  // Two notices before a wait are one.
  EXPECT_FALSE(permit.WaitFor(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace plugin_road_test
}  // namespace tavelin::update_tasks
