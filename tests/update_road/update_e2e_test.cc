// The application updating itself as a user sees it: tavelin installed by
// scripts/install_user.sh into a root of the test's own, against the service
// stand-in whose upgrade-info query offers a package made here from the
// installed tree (with a newer version) and signed with the key of the
// run's settings document. The launch page's "Check for updates" and
// "Install" are clicked through the X server. A package signed by another
// key is refused on the page and changes nothing; the genuine one switches
// `current` to the new folder, the old process leaves with 0 and the new
// one runs from that folder and shows its window. Screenshots go to
// artifacts/chat_window/update_*.png.
#include <gtest/gtest.h>

#include "trust_probe_for_test.h"
#include "update_road_for_test.h"

// The accessibility client keeps what its bus connection set up in glib's
// allocations for the life of the process; nothing else here uses glib.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libatspi.so\nleak:libdbus-1.so\n";
}

namespace chat_window::update_road {
namespace {

TEST(UpdateRoadEndToEnd, InstallsTheSignedPackageAndRefusesAnotherKeys) {
  InstalledRoot installed;
  ASSERT_NO_FATAL_FAILURE(MakeInstalledRoot(&installed));

  WindowRun run;
  ASSERT_NO_FATAL_FAILURE(StartInstalled(installed, /*switch_on=*/false, &run));
  const pid_t old_pid = run.shell_pid();
  ASSERT_NO_FATAL_FAILURE(OpenLaunchPage(&run));
  // The shell takes its own road only while the library offers none; with
  // the library's road offered every click below would test that one. A
  // build that pulls no remote configuration cannot turn the library's
  // update switch off (it defaults to on); the test presets give the
  // stand-in's texts, so such a build is another one and says so.
  ASSERT_TRUE(WindowRun::BuildPullsRemoteConfig())
      << "this build pulls no remote configuration, so the library's update "
         "road cannot be turned off: build with the stand-in's remote "
         "configuration texts (the test presets do) to reach the shell "
         "updater's road";
  std::string log;
  const std::string ability = WaitForAbility(run, installed.scratch.path, &log);
  ASSERT_EQ(ability, "0") << "the library offers its road although its "
                             "update switch is served off\n"
                          << Tail(log);

  // Nothing offered yet: the check ends and says so.
  ASSERT_NO_FATAL_FAILURE(
      ExpectNoneFound(&run, installed.scratch.path, "update_00_none"));

  // Another key's signature: the failure on the page, nothing switched.
  Offer(installed, installed.forged, "1");
  ASSERT_TRUE(CheckAndInstall(&run, installed.scratch.path, "update_01_offer"))
      << Tail(run.Output());
  ASSERT_NO_FATAL_FAILURE(
      ExpectRefused(&run, installed, old_pid, "", "update_02_refused"));

  // The genuine package: installed, the old process leaves with 0 and the
  // new folder's program takes over.
  Offer(installed, installed.good, "1");
  ASSERT_TRUE(
      CheckAndInstall(&run, installed.scratch.path, "update_03_offer_again"))
      << Tail(run.Output());
  ExpectRelaunched(&run, installed, old_pid, "update_04_relaunched");
}

// The road with an attacker first: a page of the application tries to
// write its own update key (the one that signed the forged package) and
// origin, and is refused; the forged package is refused as well, which it
// would not be had the page's key been taken. The build's own package
// installs and the new version starts; that version, started again as a
// user reopens it, installs a third, whose start leaves only itself and the
// version before it among the versions.
TEST(UpdateRoadTrustEndToEnd, RefusesAPagesKeyThenKeepsTheLastTwoVersions) {
  ASSERT_TRUE(WindowRun::BuildPullsRemoteConfig())
      << "the shell updater's road needs a build that pulls the remote "
         "configuration (the test presets make one)";
  InstalledRoot installed;
  ASSERT_NO_FATAL_FAILURE(MakeInstalledRoot(&installed));
  const std::string& scratch = installed.scratch.path;
  Offer(installed, installed.forged, "1");

  std::vector<guarded_keys::Attempt> attempts;
  guarded_keys::AttemptsOn("dkey_update_public_key", installed.other_public_key,
                           &attempts);
  guarded_keys::AttemptsOn("dkey_ow_env", guarded_keys::kAttackerOrigin,
                           &attempts);
  const fs::path content = installed.old_dir / "share" / "tavelin" / "content";
  ASSERT_TRUE(fs::is_directory(content)) << content;
  // The page's probe goes into the content package the shell finds first,
  // before the installed version's first start.
  WindowRun run;
  ASSERT_NO_FATAL_FAILURE(StartInstalled(
      installed, /*switch_on=*/false, &run, [&](WindowRun::Options* options) {
        options->package_source = content.string();
        options->prepare_package = [&](const std::string&) {
          guarded_keys::InstallProbe(content, attempts);
        };
      }));
  std::string error;
  ASSERT_TRUE(WaitUntil(
      [&] { return !run.LogLines("trust_probe_done").empty(); }, 180s, 1s))
      << Tail(run.Output()) << Tail(run.LogLines("trust_probe"));
  EXPECT_FALSE(run.Screenshot("update_trust_01_page_refused").empty());
  guarded_keys::ExpectOutcomes(
      attempts,
      guarded_keys::ReadOutcomes(run.LogLines("trust_probe_outcome")));
  const pid_t old_pid = run.shell_pid();

  // The forged package: the build's key stays, so its signature is
  // another key's.
  ASSERT_NO_FATAL_FAILURE(OpenLaunchPage(&run));
  std::string log;
  ASSERT_EQ(WaitForAbility(run, scratch, &log), "0") << Tail(log);
  ASSERT_TRUE(CheckAndInstall(&run, scratch, "update_trust_02_forged_offer"))
      << Tail(run.Output());
  ASSERT_NO_FATAL_FAILURE(ExpectRefused(&run, installed, old_pid,
                                        "the signature was made with another "
                                        "key",
                                        "update_trust_03_forged_refused"));

  // The build's own package: installed, and the new version takes over.
  Offer(installed, installed.good, "1");
  ASSERT_TRUE(CheckAndInstall(&run, scratch, "update_trust_04_offer"))
      << Tail(run.Output());
  ASSERT_NO_FATAL_FAILURE(
      ExpectRelaunched(&run, installed, old_pid, "update_trust_05_relaunched"));
  const fs::path second = installed.root / "versions" / kNewVersion;
  EXPECT_EQ(VersionFolders(installed.root),
            (std::vector<std::string>{installed.old_link.filename().string(),
                                      kNewVersion}));

  // A third version, made from the second and signed with the build's key,
  // installed by the second started as a user reopens it.
  constexpr char kThirdVersion[] = "2.35.0";
  std::string third;
  ASSERT_NO_FATAL_FAILURE(
      MakeLaterPackage(installed, second, kThirdVersion, &third));
  Offer(installed, third, "1", kThirdVersion);
  const std::string abilities_before = UpdaterLines(run, scratch);
  ASSERT_TRUE(run.StartShell(&error)) << error;
  const pid_t second_pid = run.shell_pid();
  ASSERT_NO_FATAL_FAILURE(OpenLaunchPage(&run));
  // The reopened version's own ability, not the first process's.
  auto abilities = [](const std::string& lines) {
    size_t count = 0;
    for (size_t at = lines.find("kevda_update_change_ability: 0");
         at != std::string::npos;
         at = lines.find("kevda_update_change_ability: 0", at + 1))
      ++count;
    return count;
  };
  ASSERT_TRUE(WaitUntil(
      [&] {
        return abilities(UpdaterLines(run, scratch)) >
               abilities(abilities_before);
      },
      120s, 2s))
      << UpdaterLog(run, scratch);
  ASSERT_TRUE(CheckAndInstall(&run, scratch, "update_trust_06_third_offer",
                              kThirdVersion))
      << Tail(run.Output());
  // The third version's start removes the first: the running version and
  // the one before it remain, and the log says what went. Both are awaited
  // while that version runs: the removal is a task of its start that may
  // still be under way when its window shows, and a stop would drop it, or
  // end the library's log before its line.
  const std::string first = installed.old_link.filename().string();
  auto tidied = [&] {
    EXPECT_TRUE(WaitUntil(
        [&] {
          return VersionFolders(installed.root) ==
                 std::vector<std::string>{kNewVersion, kThirdVersion};
        },
        120s))
        << ::testing::PrintToString(VersionFolders(installed.root));
    EXPECT_TRUE(WaitUntil(
        [&] {
          return UpdaterLines(run, scratch)
                     .find("removed the older version " + first) !=
                 std::string::npos;
        },
        60s, 1s))
        << UpdaterLog(run, scratch);
  };
  ASSERT_NO_FATAL_FAILURE(ExpectRelaunched(&run, installed, second_pid,
                                           "update_trust_07_third_relaunched",
                                           kThirdVersion, second, tidied));
  EXPECT_FALSE(fs::exists(installed.old_dir));

  // No log line names what the page tried to write.
  const std::string logs = run.LogLines("");
  for (const std::string& value : {std::string(guarded_keys::kAttackerOrigin),
                                   installed.other_public_key}) {
    EXPECT_EQ(logs.find(value), std::string::npos) << value;
  }
}

}  // namespace
}  // namespace chat_window::update_road
