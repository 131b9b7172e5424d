// The library's update road as a user sees it, on the installation and
// packages of the shell updater's test (update_road_for_test.h): once the
// library offers its road (its update states built, the update switch on),
// the launch page's "Check for updates" becomes the library's check, which
// reaches the stand-in through the library's API client; the stand-in
// answers with the flat check answer of the same manifest (an optional
// update). "Install" is the user's acceptance; the library downloads the
// package over https, verifies it (size, MD5, the signature bound to the
// version, the file and the platform), installs it and relaunches. A package
// signed by another key fails its download's verification: the page shows
// "download failed:" with the library's result and nothing is switched.
// Screenshots go to artifacts/chat_window/update_model_*.png.
#include <gtest/gtest.h>

#include <fstream>

#include "update_road_for_test.h"

namespace chat_window::update_road {
namespace {

using base::json::JsonValue;

// The optional policy: announced, downloaded, installed once accepted.
constexpr char kOptional[] = "2";
// What the shell logs of each check result of the library.
constexpr char kCheckResult[] = "biz_model_subscribe callback result: ";

// The stand-in's record of the upgrade-info queries that came through the
// library's API client, oldest first.
std::vector<JsonValue> LibraryChecks(const WindowRun& run) {
  std::ifstream in(run.standin_dir() + "/requests.jsonl");
  std::vector<JsonValue> checks;
  for (std::string line; std::getline(in, line);) {
    JsonValue entry;
    if (entry.ParseFromJson(line.data(), line.size()) !=
            base::json::kJsonParseOk ||
        !entry.IsObject() || !entry["kind"].IsString() ||
        entry["kind"].AsString() != "update" || !entry["road"].IsString() ||
        entry["road"].AsString() != "library") {
      continue;
    }
    checks.push_back(std::move(entry));
  }
  return checks;
}

// The recorded query's value of `name`; nothing when the query has none.
std::optional<std::string> QueryValue(const JsonValue& check,
                                      const std::string& name) {
  const JsonValue& query = check["query"];
  for (size_t i = 0; query.IsArray() && i < query.Size(); ++i) {
    const JsonValue& pair = query[i];
    if (pair.IsArray() && pair.Size() == 2 && pair[0].IsString() &&
        pair[0].AsString() == name && pair[1].IsString()) {
      return pair[1].AsString();
    }
  }
  return std::nullopt;
}

std::string RecordText(const WindowRun& run) {
  std::ifstream in(run.standin_dir() + "/requests.jsonl");
  std::string text, line;
  while (std::getline(in, line)) {
    if (line.find("\"kind\": \"update\"") != std::string::npos)
      text += line + "\n";
  }
  return Tail(text);
}

// How many check results of the library the shell has heard.
size_t CheckResultsHeard(const WindowRun& run, const std::string& scratch) {
  const std::string lines = UpdaterLines(run, scratch);
  size_t count = 0;
  for (size_t at = lines.find(kCheckResult); at != std::string::npos;
       at = lines.find(kCheckResult, at + 1)) {
    ++count;
  }
  return count;
}

// Clicks "Check for updates" and waits for the library's check to reach
// the stand-in (the address of the shell's configuration with the user id
// and a fresh nonce of the library's) and its result to reach the shell:
// only then does the library hold the question "Install" answers (the
// page may show an offer of the shell's own start-up check before).
void CheckThroughTheLibrary(WindowRun* run,
                            const std::string& scratch,
                            std::string* last_nonce) {
  const size_t before = LibraryChecks(*run).size();
  const size_t heard = CheckResultsHeard(*run, scratch);
  ASSERT_TRUE(ClickCheckForUpdates(run)) << Tail(run->Output());
  ASSERT_TRUE(
      WaitUntil([&] { return LibraryChecks(*run).size() > before; }, 60s))
      << "the click did not reach the library's check\n"
      << RecordText(*run);
  ASSERT_TRUE(WaitUntil(
      [&] { return CheckResultsHeard(*run, scratch) > heard; }, 60s, 1s))
      << "the library's check result did not reach the shell\n"
      << UpdaterLog(*run, scratch);
  const JsonValue check = LibraryChecks(*run).back();
  EXPECT_EQ(QueryValue(check, "platform"), "linux");
  EXPECT_TRUE(QueryValue(check, "user_id").has_value());
  const std::optional<std::string> nonce = QueryValue(check, "nonce");
  ASSERT_TRUE(nonce.has_value());
  EXPECT_EQ(nonce->size(), 12u);
  EXPECT_EQ(nonce->find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
            std::string::npos)
      << *nonce;
  EXPECT_NE(*nonce, *last_nonce) << "the nonce was not drawn afresh";
  *last_nonce = *nonce;
}

TEST(UpdateModelRoadEndToEnd, InstallsThroughTheLibraryAndRefusesAnotherKeys) {
  InstalledRoot installed;
  ASSERT_NO_FATAL_FAILURE(MakeInstalledRoot(&installed));

  WindowRun run;
  ASSERT_NO_FATAL_FAILURE(StartInstalled(installed, /*switch_on=*/true, &run));
  const pid_t old_pid = run.shell_pid();
  ASSERT_NO_FATAL_FAILURE(OpenLaunchPage(&run));

  // The library tells the shell its ability some five seconds after the
  // model's initialisation; "Check for updates" goes its road from then on.
  const std::string& scratch = installed.scratch.path;
  std::string log;
  ASSERT_EQ(WaitForAbility(run, scratch, &log), "1")
      << "the library does not offer its road\n"
      << Tail(log);

  // Nothing offered yet: the library's "no newer version" ends the check.
  ASSERT_NO_FATAL_FAILURE(
      ExpectNoneFound(&run, scratch, "update_model_00_none"));

  // Another key's signature: the download's verification refuses the
  // package; the failure on the page, nothing switched.
  Offer(installed, installed.forged, kOptional);
  std::string nonce;
  ASSERT_NO_FATAL_FAILURE(CheckThroughTheLibrary(&run, scratch, &nonce));
  ASSERT_TRUE(InstallTheOffer(&run, scratch, "update_model_01_offer"))
      << Tail(run.Output());
  ASSERT_NO_FATAL_FAILURE(ExpectRefused(
      &run, installed, old_pid, "download failed:", "update_model_02_refused"));

  // The genuine package: a new check, its offer (which hides the failure),
  // "Install", and the library's relaunch into the new folder.
  Offer(installed, installed.good, kOptional);
  ASSERT_NO_FATAL_FAILURE(CheckThroughTheLibrary(&run, scratch, &nonce));
  auto failure_gone = [](const AccessibleNode& t) {
    return !FindNode(t, [](const AccessibleNode& n) {
      return TextOf(n).rfind("The update failed: ", 0) == 0;
    });
  };
  std::optional<AccessibleNode> tree = run.WaitForTree(failure_gone, 120s);
  ASSERT_TRUE(tree && failure_gone(*tree))
      << "the new offer was not shown\n"
      << (tree ? Describe(*tree) : "") << UpdaterLog(run, scratch);
  ASSERT_TRUE(InstallTheOffer(&run, scratch, "update_model_03_offer_again"))
      << Tail(run.Output());
  ExpectRelaunched(&run, installed, old_pid, "update_model_04_relaunched");
}

}  // namespace
}  // namespace chat_window::update_road
