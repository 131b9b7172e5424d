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
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json_value.h"
#include "util/crypto/crypto.h"
#include "util/crypto/minisign_for_test.h"
#include "webshell/testing/child_process.h"
#include "window_harness.h"

// The accessibility client keeps what its bus connection set up in glib's
// allocations for the life of the process; nothing else here uses glib.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libatspi.so\nleak:libdbus-1.so\n";
}

namespace chat_window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::crypto::Encode64;
using util::crypto::test::MinisignKeyPair;
using util::crypto::test::WriteWholeFile;

constexpr char kNewVersion[] = "2.34.0";
constexpr char kPackage[] = "tavelin-2.34.0-linux-x86_64.zip";

std::string Tail(const std::string& text, size_t size = 4000) {
  return text.size() > size ? text.substr(text.size() - size) : text;
}

// Runs a tool to its end (at most 10 minutes); its exit status, its output
// in `said`.
int RunTool(const std::vector<std::string>& argv,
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

// The updater's lines in the application's logs (what a failure shows).
std::string UpdaterLog(const WindowRun& run, const std::string& scratch) {
  std::string lines;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(run.root(), ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".dwelp")
      continue;
    std::string text;
    RunTool({DWELP_READER_FILE, it->path().string()}, scratch + "/log.out",
            &text);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.find("updat") != std::string::npos)
        lines += line.substr(0, 600) + "\n";
    }
  }
  return Tail(lines, 6000);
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
// file).
std::string Manifest(const std::string& signature) {
  base::json::JsonValue entry(base::json::kJsonObject);
  entry.SetJsonObject("url",
                      std::string("{{origin}}/standin-updates/") + kPackage);
  entry.SetJsonObject("signature", signature);
  base::json::JsonValue platforms(base::json::kJsonObject);
  platforms.SetJsonObject("linux-x86_64", entry);
  base::json::JsonValue manifest(base::json::kJsonObject);
  manifest.SetJsonObject("version", kNewVersion);
  manifest.SetJsonObject("upgrade_policy", "1");
  manifest.SetJsonObject("description", "A newer Tavelin");
  manifest.SetJsonObject("sub_description", "Built by the update road test");
  manifest.SetJsonObject("platforms", platforms);
  return manifest.ToCompactString();
}

// The processes whose program is `exe` (what /proc/<pid>/exe names).
std::vector<pid_t> ProcessesOf(const fs::path& exe) {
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

// The version folders and staging folders of the root.
std::vector<std::string> VersionFolders(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(root / "versions", ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(UpdateRoadEndToEnd, InstallsTheSignedPackageAndRefusesAnotherKeys) {
  Scratch scratch;
  ASSERT_FALSE(scratch.path.empty());
  const fs::path root = fs::path(scratch.path) / "root";
  std::string said;
  const std::string tool_output = scratch.path + "/tool.out";
  ASSERT_EQ(
      RunTool(
          {"bash", std::string(TAVELIN_SOURCE_DIR) + "/scripts/install_user.sh",
           "--root", root.string(), "--build", TAVELIN_BINARY_DIR},
          tool_output, &said),
      0)
      << said;
  std::error_code ec;
  const fs::path old_link = fs::read_symlink(root / "current", ec);
  ASSERT_FALSE(ec) << said;
  const fs::path old_dir = root / old_link;
  ASSERT_TRUE(fs::is_regular_file(old_dir / "bin" / "tavelin")) << said;
  const std::vector<std::string> installed = VersionFolders(root);

  // The package: the installed tree, as the next version, signed as the
  // release platform's.
  const fs::path updates = fs::path(scratch.path) / "updates";
  fs::create_directories(updates);
  const std::string package = (updates / kPackage).string();
  ASSERT_EQ(RunTool({"python3",
                     std::string(TAVELIN_SOURCE_DIR) +
                         "/tests/update_road/package_tree.py",
                     old_dir.string(), kNewVersion, package},
                    tool_output, &said),
            0)
      << said;
  MinisignKeyPair key = MinisignKeyPair::Make(scratch.path, "release");
  MinisignKeyPair other = MinisignKeyPair::Make(scratch.path, "other");
  ASSERT_TRUE(key.ok() && other.ok()) << "minisign made no keys";
  const std::string fields = std::string("version:") + kNewVersion +
                             "\tfile:" + kPackage + "\ttarget:linux-x86_64";
  const std::string good =
      Encode64(key.Sign(package, false, fields, scratch.path + "/good.sig"));
  const std::string forged =
      Encode64(other.Sign(package, false, fields, scratch.path + "/other.sig"));
  ASSERT_FALSE(good.empty() || forged.empty());
  WriteWholeFile((updates / "manifest.json").string(), Manifest(forged));
  ::setenv("TAVELIN_STANDIN_UPDATES", updates.c_str(), 1);

  WindowRun run;
  WindowRun::Options options;
  options.executable = (root / "current" / "bin" / "tavelin").string();
  options.update_public_key = Encode64(key.PublicText());
  std::string error;
  ASSERT_TRUE(run.Start(options, &error)) << error;
  const pid_t old_pid = run.shell_pid();

  auto button = [](const std::string& name) {
    return [name](const AccessibleNode& t) {
      return FindNode(t, "push button", name) != nullptr;
    };
  };
  std::optional<AccessibleNode> tree = run.WaitForTree(
      [](const AccessibleNode& t) {
        return FindNode(t, "link", "About") != nullptr;
      },
      120s);
  ASSERT_TRUE(tree && FindNode(*tree, "link", "About"))
      << "no About link\n"
      << (tree ? Describe(*tree) : "") << Tail(run.Output());
  ASSERT_TRUE(run.Click(*FindNode(*tree, "link", "About")));
  tree = run.WaitForTree(button("Check for updates"), 60s);
  ASSERT_TRUE(tree && button("Check for updates")(*tree))
      << (tree ? Describe(*tree) : "") << Tail(run.Output());

  // Checks and installs: the offer, then what the page shows after Install.
  auto check_and_install = [&](const std::string& shot) {
    std::optional<AccessibleNode> now =
        run.WaitForTree(button("Check for updates"), 10s);
    if (!now || !run.Click(*FindNode(*now, "push button", "Check for updates")))
      return false;
    auto shown = [&] {
      ADD_FAILURE() << "no offer\n"
                    << (now ? Describe(*now) : "") << "\n"
                    << UpdaterLog(run, scratch.path);
      return false;
    };
    now = run.WaitForTree(
        [&](const AccessibleNode& t) {
          const AccessibleNode* install = FindNode(t, "push button", "Install");
          return install && install->Has("enabled") &&
                 FindNode(t, [](const AccessibleNode& n) {
                   return TextOf(n).find(kNewVersion) != std::string::npos;
                 });
        },
        60s);
    if (!now || !FindNode(*now, "push button", "Install"))
      return shown();
    run.Screenshot(shot);
    return run.Click(*FindNode(*now, "push button", "Install"));
  };

  // Another key's signature: the failure on the page, nothing switched.
  ASSERT_TRUE(check_and_install("update_01_offer")) << Tail(run.Output());
  auto failure = [](const AccessibleNode& t) {
    return FindNode(t, [](const AccessibleNode& n) {
      return TextOf(n).rfind("The update failed: ", 0) == 0;
    });
  };
  tree = run.WaitForTree(
      [&](const AccessibleNode& t) { return failure(t) != nullptr; }, 180s);
  ASSERT_TRUE(tree && failure(*tree))
      << (tree ? Describe(*tree) : "") << Tail(run.Output());
  EXPECT_FALSE(run.Screenshot("update_02_refused").empty());
  EXPECT_EQ(fs::read_symlink(root / "current", ec), old_link);
  EXPECT_EQ(VersionFolders(root), installed);
  EXPECT_TRUE(ProcessRuns(old_pid));
  EXPECT_EQ(run.WaitForShellExit(2s), -1) << "the application left";

  // The genuine package: installed, the old process leaves with 0 and the
  // new folder's program takes over.
  WriteWholeFile((updates / "manifest.json").string(), Manifest(good));
  ASSERT_TRUE(check_and_install("update_03_offer_again")) << Tail(run.Output());
  const int status = run.WaitForShellExit(300s);
  ASSERT_NE(status, -1) << "the old version did not leave\n"
                        << Tail(run.Output());
  EXPECT_EQ(status, 0) << Tail(run.Output());
  EXPECT_EQ(fs::read_symlink(root / "current", ec),
            fs::path("versions") / kNewVersion);
  // The version it came from stays, to go back to.
  EXPECT_TRUE(fs::is_regular_file(old_dir / "bin" / "tavelin"));
  const fs::path new_program =
      root / "versions" / kNewVersion / "bin" / "tavelin";
  std::vector<pid_t> relaunched;
  for (int i = 0; i < 600 && relaunched.empty(); ++i) {
    relaunched = ProcessesOf(new_program);
    if (relaunched.empty())
      std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(relaunched.size(), 1u) << "no process runs " << new_program;
  EXPECT_NE(relaunched.front(), old_pid);
  run.AdoptShell(relaunched.front());
  unsigned long window = 0;
  for (int i = 0; i < 1200 && !window; ++i) {
    window = run.MainWindow();
    if (!window)
      std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(window, 0u) << "the new version shows no window";
  tree = run.WaitForTree(
      [](const AccessibleNode& t) {
        return FindNode(t, "link", "About") != nullptr;
      },
      120s);
  EXPECT_TRUE(tree && FindNode(*tree, "link", "About"))
      << (tree ? Describe(*tree) : "");
  EXPECT_FALSE(run.Screenshot("update_04_relaunched").empty());
  EXPECT_EQ(run.StopShell(), 0);
  ::unsetenv("TAVELIN_STANDIN_UPDATES");
}

}  // namespace
}  // namespace chat_window
