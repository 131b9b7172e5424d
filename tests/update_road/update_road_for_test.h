// Tests only: what the end-to-end tests of the two update roads share. The
// installation made by scripts/install_user.sh in a root of the test's own,
// the package made from it (the next version) and its signatures by the
// run's key and by another key, the manifest the stand-in answers with, the
// launch page's "Check for updates" and "Install" clicked as a user clicks
// them, and what a refused and an installed package leave behind.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json_value.h"
#include "base/threading/test_time_factor.h"
#include "util/crypto/crypto.h"
#include "util/crypto/minisign_for_test.h"
#include "webshell/testing/child_process.h"
#include "webshell/testing/log_texts.h"
#include "window_harness.h"

namespace chat_window::update_road {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr char kNewVersion[] = "2.34.0";
inline constexpr char kPackage[] = "tavelin-2.34.0-linux-x86_64.zip";

// Asks `done` every `pause` until it holds (true) or `limit` (stretched by
// the build's test time factor) passes.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit,
                      std::chrono::milliseconds pause = 200ms) {
  const auto end = std::chrono::steady_clock::now() +
                   base::threading::test::ScaledForBuild(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end)
      return false;
    std::this_thread::sleep_for(pause);
  }
  return true;
}

inline std::string Tail(const std::string& text, size_t size = 4000) {
  return text.size() > size ? text.substr(text.size() - size) : text;
}

// Runs a tool to its end (at most 10 minutes); its exit status, its output
// in `said`.
inline int RunTool(const std::vector<std::string>& argv,
                   const std::string& output,
                   std::string* said) {
  const pid_t pid = webshell::testing::Spawn(argv, output);
  if (pid < 0)
    return -1;
  int status = webshell::testing::WaitExit(pid, 600s);
  if (status < 0)
    status = webshell::testing::EndChild(pid, 5s);
  *said = webshell::testing::ReadFile(output);
  return status;
}

// Every updater line of the application's logs, oldest file first. The
// waits ask for them every second or two: each file is decoded in this
// process, only what was written since the last look (the scratch folder
// is no longer needed for the log reader's output).
inline std::string UpdaterLines(const WindowRun& run,
                                const std::string& /*scratch*/) {
  static webshell::testing::LogTexts texts;
  std::string lines;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(run.root(), ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".dwelp")
      continue;
    std::istringstream in(texts.Text(it->path().string()));
    for (std::string line; std::getline(in, line);) {
      if (line.find("updat") != std::string::npos)
        lines += line.substr(0, 600) + "\n";
    }
  }
  return lines;
}

// Their last lines (what a failure shows).
inline std::string UpdaterLog(const WindowRun& run,
                              const std::string& scratch) {
  return Tail(UpdaterLines(run, scratch), 6000);
}

// A folder of the build tree (the installed copies are large: not in the
// shared temporary folder), removed with everything in it.
struct Scratch {
  std::string path;
  Scratch() {
    std::string pattern =
        std::string(TAVELIN_BINARY_DIR) + "/update-e2e-XXXXXX";
    if (::mkdtemp(pattern.data()))
      path = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    if (!path.empty())
      fs::remove_all(path, ignored);
  }
};

// The manifest the upgrade-info query answers: the package under the
// stand-in's own origin, with `signature` (the Base64 of the signature
// file) and the offer's "upgrade_policy" as a text, as the service sends it.
inline std::string PackageName(const std::string& version) {
  return "tavelin-" + version + "-linux-x86_64.zip";
}

inline std::string Manifest(const std::string& signature,
                            const std::string& policy,
                            const std::string& version = kNewVersion) {
  base::json::JsonValue entry(base::json::kJsonObject);
  entry.SetJsonObject(
      "url", std::string("{{origin}}/standin-updates/") + PackageName(version));
  entry.SetJsonObject("signature", signature);
  base::json::JsonValue platforms(base::json::kJsonObject);
  platforms.SetJsonObject("linux-x86_64", entry);
  base::json::JsonValue manifest(base::json::kJsonObject);
  manifest.SetJsonObject("version", version);
  manifest.SetJsonObject("upgrade_policy", policy);
  manifest.SetJsonObject("description", "A newer Tavelin");
  manifest.SetJsonObject("sub_description", "Built by the update road test");
  manifest.SetJsonObject("platforms", platforms);
  return manifest.ToCompactString();
}

// The processes whose program is `exe` (what /proc/<pid>/exe names).
inline std::vector<pid_t> ProcessesOf(const fs::path& exe) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() ||
        name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::error_code link_error;
    const fs::path program = fs::read_symlink(it->path() / "exe", link_error);
    const pid_t pid = std::atoi(name.c_str());
    if (!link_error && program == exe && ProcessRuns(pid))
      out.push_back(pid);
  }
  return out;
}

// The version folders and staging folders of the root (not the installs'
// lock file, which a start's tidy-up makes too).
inline std::vector<std::string> VersionFolders(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(root / "versions", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename() != ".install.lock")
      names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One installation with its update package, as both roads' tests make it.
struct InstalledRoot {
  Scratch scratch;
  fs::path root;
  fs::path old_link;  // what `current` named after the install
  fs::path old_dir;
  std::vector<std::string> installed;  // VersionFolders after the install
  fs::path updates;                    // the stand-in's recorded folder
  std::string good;        // the package's signature by the run's key (Base64)
  std::string forged;      // the same fields signed by another key
  std::string public_key;  // the run's public key (Base64)
  std::string other_public_key;  // the key that signed `forged` (Base64)
  util::crypto::test::MinisignKeyPair key;  // the run's key pair

  ~InstalledRoot() { ::unsetenv("TAVELIN_STANDIN_UPDATES"); }

  // The program of the installed `version` after `current` switched.
  fs::path NewProgram(const std::string& version = kNewVersion) const {
    return root / "versions" / version / "bin" / "tavelin";
  }
};

// Installs tavelin into a root of `out`'s scratch folder, packs the
// installed tree as kNewVersion into the stand-in's folder (named to
// TAVELIN_STANDIN_UPDATES) and signs it twice. Fatal failures on the way.
inline void MakeInstalledRoot(InstalledRoot* out) {
  using util::crypto::Encode64;
  using util::crypto::test::MinisignKeyPair;
  const std::string& scratch = out->scratch.path;
  ASSERT_FALSE(scratch.empty());
  out->root = fs::path(scratch) / "root";
  std::string said;
  const std::string tool_output = scratch + "/tool.out";
  ASSERT_EQ(
      RunTool(
          {"bash", std::string(TAVELIN_SOURCE_DIR) + "/scripts/install_user.sh",
           "--root", out->root.string(), "--build", TAVELIN_BINARY_DIR},
          tool_output, &said),
      0)
      << said;
  std::error_code ec;
  out->old_link = fs::read_symlink(out->root / "current", ec);
  ASSERT_FALSE(ec) << said;
  out->old_dir = out->root / out->old_link;
  ASSERT_TRUE(fs::is_regular_file(out->old_dir / "bin" / "tavelin")) << said;
  out->installed = VersionFolders(out->root);

  // The package: the installed tree, as the next version, signed as the
  // release platform's.
  out->updates = fs::path(scratch) / "updates";
  fs::create_directories(out->updates);
  const std::string package = (out->updates / kPackage).string();
  ASSERT_EQ(RunTool({"python3",
                     std::string(TAVELIN_SOURCE_DIR) +
                         "/tests/update_road/package_tree.py",
                     out->old_dir.string(), kNewVersion, package},
                    tool_output, &said),
            0)
      << said;
  MinisignKeyPair key = MinisignKeyPair::Make(scratch, "release");
  MinisignKeyPair other = MinisignKeyPair::Make(scratch, "other");
  ASSERT_TRUE(key.ok() && other.ok()) << "minisign made no keys";
  const std::string fields = std::string("version:") + kNewVersion +
                             "\tfile:" + kPackage + "\ttarget:linux-x86_64";
  out->good = Encode64(key.Sign(package, false, fields, scratch + "/good.sig"));
  out->forged =
      Encode64(other.Sign(package, false, fields, scratch + "/other.sig"));
  ASSERT_FALSE(out->good.empty() || out->forged.empty());
  out->public_key = Encode64(key.PublicText());
  out->other_public_key = Encode64(other.PublicText());
  out->key = key;
  ::setenv("TAVELIN_STANDIN_UPDATES", out->updates.c_str(), 1);
}

// Packs the installed folder `from` as `version` into the stand-in's folder
// and signs it with the run's key: the package's signature (Base64) in
// `signature`. Fatal failures on the way.
inline void MakeLaterPackage(const InstalledRoot& installed,
                             const fs::path& from,
                             const std::string& version,
                             std::string* signature) {
  const std::string& scratch = installed.scratch.path;
  const std::string name = PackageName(version);
  const std::string package = (installed.updates / name).string();
  std::string said;
  ASSERT_EQ(RunTool({"python3",
                     std::string(TAVELIN_SOURCE_DIR) +
                         "/tests/update_road/package_tree.py",
                     from.string(), version, package},
                    scratch + "/tool.out", &said),
            0)
      << said;
  const std::string fields =
      "version:" + version + "\tfile:" + name + "\ttarget:linux-x86_64";
  *signature = util::crypto::Encode64(installed.key.Sign(
      package, false, fields, scratch + "/" + version + ".sig"));
  ASSERT_FALSE(signature->empty());
}

// The manifest the stand-in answers from now on.
inline void Offer(const InstalledRoot& installed,
                  const std::string& signature,
                  const std::string& policy,
                  const std::string& version = kNewVersion) {
  util::crypto::test::WriteWholeFile(
      (installed.updates / "manifest.json").string(),
      Manifest(signature, policy, version));
}

// The library's update switch ("infra.upgrade.kevda_update_switch") as the
// stand-in serves the desktop's remote configuration: a switch item, 1 on
// and 2 off.
inline std::string UpdateSwitchDocument(bool on) {
  base::json::JsonValue value(base::json::kJsonObject);
  value.SetJsonObject("config_value_type", base::json::JsonValue(1));
  value.SetJsonObject("config_value", "");
  value.SetJsonObject("switch_state", base::json::JsonValue(on ? 1 : 2));
  base::json::JsonValue item(base::json::kJsonObject);
  item.SetJsonObject("key", "infra.upgrade.kevda_update_switch");
  item.SetJsonObject("op", base::json::JsonValue(1));
  item.SetJsonObject("value", value.ToCompactString());
  base::json::JsonValue configs(base::json::kJsonArray);
  configs.AddaJsonObject(item);
  base::json::JsonValue document(base::json::kJsonObject);
  document.SetJsonObject("configs", configs);
  document.SetJsonObject("context",
                         on ? "update-switch-on" : "update-switch-off");
  return document.ToCompactString();
}

// Starts the installed program against the stand-in, with the run's key and
// the library's update switch as `switch_on` says (served only to a build
// that pulls its remote configuration; any other reads the switch's
// default, on). `more` adds to the run's options (a page's probe, say);
// a fatal failure in it fails the start.
inline void StartInstalled(
    const InstalledRoot& installed,
    bool switch_on,
    WindowRun* run,
    const std::function<void(WindowRun::Options*)>& more = {}) {
  WindowRun::Options options;
  options.executable =
      (installed.root / "current" / "bin" / "tavelin").string();
  options.update_public_key = installed.public_key;
  options.remote_config = UpdateSwitchDocument(switch_on);
  if (more)
    more(&options);
  std::string error;
  ASSERT_TRUE(run->Start(options, &error)) << error;
  ASSERT_FALSE(::testing::Test::HasFatalFailure())
      << "the run's options could not be prepared";
}

inline std::function<bool(const AccessibleNode&)> Button(
    const std::string& name) {
  return [name](const AccessibleNode& t) {
    return FindNode(t, "push button", name) != nullptr;
  };
}

inline bool HasAboutLink(const AccessibleNode& t) {
  return FindNode(t, "link", "About") != nullptr;
}

// From the main window to the launch page with its "Check for updates".
inline void OpenLaunchPage(WindowRun* run) {
  std::optional<AccessibleNode> tree = run->WaitForTree(HasAboutLink, 120s);
  ASSERT_TRUE(tree && HasAboutLink(*tree))
      << "no About link\n"
      << (tree ? Describe(*tree) : "") << Tail(run->Output());
  // The first page may still be laying itself out when its tree is read:
  // a click that landed beside the link (the page is still the chat page)
  // is made again on the link where it is now, as a person would.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const AccessibleNode* about = FindNode(*tree, "link", "About");
    ASSERT_TRUE(about != nullptr) << Describe(*tree) << Tail(run->Output());
    ASSERT_TRUE(run->Click(*about));
    std::optional<AccessibleNode> next =
        run->WaitForTree(Button("Check for updates"), 20s);
    if (next && Button("Check for updates")(*next))
      return;
    tree = next;
    if (!tree || !HasAboutLink(*tree))
      break;
  }
  FAIL() << "no \"Check for updates\" after clicking About\n"
         << (tree ? Describe(*tree) : "") << Tail(run->Output());
}

// The ability the library told the shell ("0" or "1"; told some five
// seconds after the model's initialisation, and at each change of the
// switch): the last one the updater logged within `limit`, or empty.
inline std::string WaitForAbility(const WindowRun& run,
                                  const std::string& scratch,
                                  std::string* log,
                                  std::chrono::milliseconds limit = 120s) {
  constexpr char kAbility[] = "kevda_update_change_ability: ";
  std::string ability;
  WaitUntil(
      [&] {
        *log = UpdaterLines(run, scratch);
        const size_t at = log->rfind(kAbility);
        if (at != std::string::npos)
          ability = log->substr(at + sizeof(kAbility) - 1, 1);
        return !ability.empty();
      },
      limit, 2s);
  return ability;
}

inline bool ClickCheckForUpdates(WindowRun* run) {
  std::optional<AccessibleNode> now =
      run->WaitForTree(Button("Check for updates"), 10s);
  return now && run->Click(*FindNode(*now, "push button", "Check for updates"));
}

// With no manifest in the stand-in's folder: "Check for updates" ends with
// the page saying none was found, and nothing is offered.
inline void ExpectNoneFound(WindowRun* run,
                            const std::string& scratch,
                            const std::string& shot) {
  ASSERT_TRUE(ClickCheckForUpdates(run)) << Tail(run->Output());
  auto none = [](const AccessibleNode& t) {
    return FindNode(t, [](const AccessibleNode& n) {
             return TextOf(n) == "No update was found.";
           }) != nullptr;
  };
  std::optional<AccessibleNode> tree = run->WaitForTree(none, 60s);
  ASSERT_TRUE(tree && none(*tree))
      << "the check did not end\n"
      << (tree ? Describe(*tree) : "") << UpdaterLog(*run, scratch);
  EXPECT_EQ(FindNode(*tree, "push button", "Install"), nullptr);
  EXPECT_FALSE(run->Screenshot(shot).empty());
}

// Waits for the offer of `version` with "Install" enabled, takes the
// screenshot `shot` and clicks "Install".
inline bool InstallTheOffer(WindowRun* run,
                            const std::string& scratch,
                            const std::string& shot,
                            const std::string& version = kNewVersion) {
  std::optional<AccessibleNode> now = run->WaitForTree(
      [&](const AccessibleNode& t) {
        const AccessibleNode* install = FindNode(t, "push button", "Install");
        return install && install->Has("enabled") &&
               FindNode(t, [&](const AccessibleNode& n) {
                 return TextOf(n).find(version) != std::string::npos;
               });
      },
      60s);
  if (!now || !FindNode(*now, "push button", "Install")) {
    ADD_FAILURE() << "no offer\n"
                  << (now ? Describe(*now) : "") << "\n"
                  << UpdaterLog(*run, scratch);
    return false;
  }
  run->Screenshot(shot);
  return run->Click(*FindNode(*now, "push button", "Install"));
}

// Checks and installs: the offer, then what the page shows after Install.
inline bool CheckAndInstall(WindowRun* run,
                            const std::string& scratch,
                            const std::string& shot,
                            const std::string& version = kNewVersion) {
  return ClickCheckForUpdates(run) &&
         InstallTheOffer(run, scratch, shot, version);
}

// The page's failure, whose text after "The update failed: " begins with
// `reason`; then nothing is switched and the application runs on.
inline void ExpectRefused(WindowRun* run,
                          const InstalledRoot& installed,
                          pid_t old_pid,
                          const std::string& reason,
                          const std::string& shot) {
  const std::string text = "The update failed: " + reason;
  auto failure = [&](const AccessibleNode& t) {
    return FindNode(t, [&](const AccessibleNode& n) {
      return TextOf(n).rfind(text, 0) == 0;
    });
  };
  std::optional<AccessibleNode> tree = run->WaitForTree(
      [&](const AccessibleNode& t) { return failure(t) != nullptr; }, 180s);
  ASSERT_TRUE(tree && failure(*tree))
      << (tree ? Describe(*tree) : "") << Tail(run->Output()) << "\n"
      << UpdaterLog(*run, installed.scratch.path);
  EXPECT_FALSE(run->Screenshot(shot).empty());
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(installed.root / "current", ec),
            installed.old_link);
  EXPECT_EQ(VersionFolders(installed.root), installed.installed);
  EXPECT_TRUE(ProcessRuns(old_pid));
  EXPECT_EQ(run->WaitForShellExit(2s), -1) << "the application left";
}

// After "Install" of the genuine package of `version`: the old process
// leaves with 0, `current` names the new folder, the folder of the version
// that ran (`previous`; the first installed one when empty) stays, to go
// back to, and the new folder's program runs and shows its window
// (screenshot `shot`).
inline void ExpectRelaunched(WindowRun* run,
                             const InstalledRoot& installed,
                             pid_t old_pid,
                             const std::string& shot,
                             const std::string& version = kNewVersion,
                             fs::path previous = {},
                             const std::function<void()>& while_running = {}) {
  if (previous.empty())
    previous = installed.old_dir;
  const int status = run->WaitForShellExit(300s);
  ASSERT_NE(status, -1) << "the old version did not leave\n"
                        << Tail(run->Output()) << "\n"
                        << UpdaterLog(*run, installed.scratch.path);
  EXPECT_EQ(status, 0) << Tail(run->Output());
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(installed.root / "current", ec),
            fs::path("versions") / version);
  EXPECT_TRUE(fs::is_regular_file(previous / "bin" / "tavelin"));
  const fs::path new_program = installed.NewProgram(version);
  std::vector<pid_t> relaunched;
  WaitUntil(
      [&] {
        relaunched = ProcessesOf(new_program);
        return !relaunched.empty();
      },
      60s, 100ms);
  ASSERT_EQ(relaunched.size(), 1u) << "no process runs " << new_program;
  EXPECT_NE(relaunched.front(), old_pid);
  run->AdoptShell(relaunched.front());
  // A new version that ended shows no window later either.
  unsigned long window = 0;
  WaitUntil(
      [&] {
        window = run->MainWindow();
        return window != 0 || !ProcessRuns(relaunched.front());
      },
      120s, 100ms);
  ASSERT_NE(window, 0u) << "the new version shows no window; its process "
                        << (ProcessRuns(relaunched.front()) ? "runs" : "ended")
                        << "\n"
                        << Tail(run->Output());
  std::optional<AccessibleNode> tree = run->WaitForTree(HasAboutLink, 120s);
  EXPECT_TRUE(tree && HasAboutLink(*tree)) << (tree ? Describe(*tree) : "");
  EXPECT_FALSE(run->Screenshot(shot).empty());
  if (while_running)
    while_running();
  EXPECT_EQ(run->StopShell(), 0);
}

}  // namespace chat_window::update_road
