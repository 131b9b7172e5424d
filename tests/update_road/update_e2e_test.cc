// The application updating itself as a user sees it: tavelin installed by
// scripts/install_user.sh into a root of the test's own, against the service
// stand-in whose upgrade-info query offers a package made here from the
// installed tree (with a newer version) and signed with the key of the
// run's settings document. The launch page's "Check for updates" and
// "Install" are clicked through the X server. A package signed by another
// key is refused on the page and changes nothing; the genuine one switches
// `current` to the new folder, the old process leaves with 0 and the new
// one runs from that folder and shows its window. Screenshots go to
// test-artifacts/chat_window/update_*.png.
#include <gtest/gtest.h>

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
  Offer(installed, installed.forged, "1");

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

  // Another key's signature: the failure on the page, nothing switched.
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

}  // namespace
}  // namespace chat_window::update_road
