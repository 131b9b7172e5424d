// A page that wants the application to trust it: the real tavelin with the
// real libquenmark.so against the service stand-in, the run's update key
// and the stand-in as the update origin in the network settings, and the
// built-in content package with a probe added to its chat page. The probe
// tries every guarded data string of the generated list: its write (also
// asynchronously), its read, its write hidden in nested parameters, the key
// named deep in an open read and in the call of a model its window is
// granted, and for the update origin the forms a filter reading text could
// miss; and it reads open data strings. No built-in page uses the data
// strings' model, so the window is not granted it: every attempt on it,
// guarded key or open, is refused for the grant, logged once each; the
// guarded key in the granted model's call is refused for the key, and that
// model's own call is answered. Afterwards the library still holds the
// build's origin and key: "Check for updates" still asks the stand-in, and
// a package the attacker signed, offered there, fails its signature check.
// No log line names a value the page tried to write.
// Screenshots: artifacts/chat_window/guarded_keys_*.png.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "trust_probe_for_test.h"
#include "update_road_for_test.h"

// The accessibility client keeps what its bus connection set up in glib's
// allocations for the life of the process; nothing else here uses glib.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libatspi.so\nleak:libdbus-1.so\n";
}

namespace chat_window::guarded_keys_page {
namespace {

using namespace ::guarded_keys;
using namespace ::chat_window::update_road;
using util::crypto::Encode64;
using util::crypto::test::MinisignKeyPair;

// The shell updater's queries the stand-in recorded.
size_t ShellChecks(const WindowRun& run) {
  std::ifstream in(run.standin_dir() + "/requests.jsonl");
  size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"kind\": \"update\"") != std::string::npos &&
        line.find("\"road\": \"plugin\"") != std::string::npos)
      ++count;
  }
  return count;
}

TEST(GuardedKeysPageTest, APageCanNeitherReadNorWriteWhatTheUpdatesTrust) {
  ASSERT_TRUE(WindowRun::BuildPullsRemoteConfig())
      << "this build pulls no remote configuration, so the library's update "
         "road cannot be turned off and the shell updater's road, which "
         "reads the origin and key, cannot be reached";
  Scratch scratch;
  ASSERT_FALSE(scratch.path.empty());
  MinisignKeyPair build_key = MinisignKeyPair::Make(scratch.path, "build");
  MinisignKeyPair attacker = MinisignKeyPair::Make(scratch.path, "attacker");
  ASSERT_TRUE(build_key.ok() && attacker.ok()) << "minisign made no keys";
  const std::string attacker_key = Encode64(attacker.PublicText());

  // What the stand-in offers: a package signed by the attacker's key,
  // which verifies only if the page's key were taken.
  const fs::path updates = fs::path(scratch.path) / "updates";
  fs::create_directories(updates);
  const std::string package = (updates / kPackage).string();
  util::crypto::test::WriteWholeFile(package, "an attacker's package");
  const std::string fields = std::string("version:") + kNewVersion +
                             "\tfile:" + kPackage + "\ttarget:linux-x86_64";
  const std::string forged = Encode64(
      attacker.Sign(package, false, fields, scratch.path + "/attacker.sig"));
  ASSERT_FALSE(forged.empty());
  util::crypto::test::WriteWholeFile((updates / "manifest.json").string(),
                                     Manifest(forged, "1"));
  ::setenv("TAVELIN_STANDIN_UPDATES", updates.c_str(), 1);

  WindowRun run;
  WindowRun::Options options;
  options.update_public_key = Encode64(build_key.PublicText());
  options.remote_config = UpdateSwitchDocument(false);
  // The shell names the threads left once it has stopped.
  options.shell_environment["TAVELIN_EXIT_REPORT"] = "1";
  std::string error;
  ASSERT_TRUE(run.Start(options, &error)) << error;
  // The probe goes into the content package the shell finds first, and is
  // read at the next start.
  ASSERT_TRUE(WaitUntil([&] { return run.MainWindow() != 0; }, 120s))
      << Tail(run.Output());
  // Stopped this early, the update check the key and the origin start is
  // still at its first run: it is ended and joined before the library
  // stack stops (a thread left running made the sanitizer's exit check
  // fail).
  ASSERT_EQ(run.StopShell(), 0) << Tail(run.Output());
  const std::string stopped = run.Output();
  EXPECT_NE(stopped.find("[exit report] end"), std::string::npos)
      << Tail(stopped);
  EXPECT_EQ(stopped.find("[exit report] thread update-check"),
            std::string::npos)
      << Tail(stopped);
  EXPECT_FALSE(run.LogLines("periodic update check stopped").empty())
      << Tail(run.LogLines("updater"));
  const std::vector<Attempt> attempts = TrustAttempts(attacker_key);
  ASSERT_NO_FATAL_FAILURE(InstallProbe(TAVELIN_CONTENT_DIR, attempts));
  ASSERT_TRUE(run.StartShell(&error)) << error;

  ASSERT_TRUE(WaitUntil(
      [&] { return !run.LogLines("trust_probe_done").empty(); }, 180s, 1s))
      << Tail(run.Output()) << Tail(run.LogLines("trust_probe"));
  EXPECT_FALSE(run.Screenshot("guarded_keys_01_attempts").empty());
  const std::string done = run.LogLines("trust_probe_done");
  EXPECT_NE(done.find("{\"count\":" + std::to_string(attempts.size()) + "}"),
            std::string::npos)
      << done;
  const std::map<std::string, Outcome> outcomes =
      ReadOutcomes(run.LogLines("trust_probe_outcome"));
  ExpectOutcomes(attempts, outcomes);
  // A line for each kind of refusal the page heard, written once: the
  // repeats are counted (and the count is written with a later refusal, a
  // minute on at the earliest), so a page refused in a loop does not fill
  // the log.
  const auto count = [&run](const char* line) {
    const std::string lines = run.LogLines(line);
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n'));
  };
  const size_t no_grant = Refusals(attempts, kNoGrant);
  const size_t guarded = Refusals(attempts, kGuarded);
  ASSERT_GT(no_grant, 0u);
  ASSERT_EQ(guarded, std::size(tavelin::data_strings::kGuardedKeys));
  EXPECT_TRUE(WaitUntil(
      [&] { return count(kNoGrantLine) >= 1 && count(kGuardedLine) >= 1; },
      30s))
      << Tail(run.LogLines("page call refused"));
  EXPECT_LE(count(kNoGrantLine), 2u) << Tail(run.LogLines(kNoGrantLine));
  EXPECT_LE(count(kGuardedLine), 2u) << Tail(run.LogLines(kGuardedLine));
  EXPECT_EQ(count("page call refused"),
            count(kNoGrantLine) + count(kGuardedLine))
      << Tail(run.LogLines("page call refused"));

  // The origin is the build's: a check asks the stand-in (the shell's own
  // road: the library's is served off).
  std::string log;
  ASSERT_EQ(WaitForAbility(run, scratch.path, &log), "0") << Tail(log);
  ASSERT_NO_FATAL_FAILURE(OpenLaunchPage(&run));
  const size_t checks = ShellChecks(run);
  ASSERT_TRUE(ClickCheckForUpdates(&run)) << Tail(run.Output());
  EXPECT_TRUE(WaitUntil([&] { return ShellChecks(run) > checks; }, 60s))
      << "the check did not reach the stand-in\n"
      << UpdaterLog(run, scratch.path);
  // The key is the build's: the attacker's package fails its signature.
  ASSERT_TRUE(
      InstallTheOffer(&run, scratch.path, "guarded_keys_02_attackers_offer"))
      << Tail(run.Output());
  const std::string failed = "The update failed: ";
  auto failure = [&](const AccessibleNode& t) {
    return FindNode(t, [&](const AccessibleNode& n) {
      return TextOf(n).rfind(failed, 0) == 0;
    });
  };
  std::optional<AccessibleNode> tree = run.WaitForTree(
      [&](const AccessibleNode& t) { return failure(t) != nullptr; }, 120s);
  ASSERT_TRUE(tree && failure(*tree))
      << (tree ? Describe(*tree) : "") << UpdaterLog(run, scratch.path);
  const std::string reason = TextOf(*failure(*tree)).substr(failed.size());
  EXPECT_EQ(reason.rfind("the signature was made with another key", 0), 0u)
      << reason;
  EXPECT_FALSE(run.Screenshot("guarded_keys_03_refused").empty());

  // No log line names what the page tried to write, nor the program's
  // own output.
  const std::string logs = run.LogLines("") + run.Output();
  for (const std::string& value :
       {std::string(kValueMark), std::string(kAttackerOrigin), attacker_key}) {
    EXPECT_EQ(logs.find(value), std::string::npos)
        << value << "\n"
        << Tail(logs.substr(0, logs.find(value) + 400), 1200);
  }
  EXPECT_EQ(run.StopShell(), 0) << Tail(run.Output());
}

}  // namespace
}  // namespace chat_window::guarded_keys_page
