#include "kevda/services/performance/web_process_list_info_maintenance.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>

#include "kevda/services/performance/performance_fixture_for_test.h"

extern char** environ;

namespace kevda {
namespace {

using base::threading::test::OnMainLooper;
using base::threading::test::RunOnMainLooper;
using base::threading::test::WaitUntil;

using performance::ProcessEntry;

TEST(CollectProcessTreeTest, WalksBreadthFirstAndPicksTheFirstDirectManager) {
  // root 10: children 11 (manager name), 12 (manager name), 13; 13 has 14
  // (manager name, a grandchild); 15 is someone else's.
  const std::vector<ProcessEntry> entries = {
      {11, 10, kWebEngineManagerName},
      {12, 10, kWebEngineManagerName},
      {13, 10, "sh"},
      {14, 13, kWebEngineManagerName},
      {15, 1, kWebEngineManagerName},
      {16, 14, "renderer"},
  };
  ChildProcessPIDs tree = CollectProcessTree(10, entries);
  EXPECT_EQ(tree.child_pids, (std::vector<uint32_t>{11, 12, 13, 14, 16}));
  EXPECT_EQ(tree.webview_pid, 11u);

  // Only a grandchild bears the name: no manager.
  EXPECT_EQ(
      CollectProcessTree(30, {{31, 30, "sh"}, {32, 31, kWebEngineManagerName}})
          .webview_pid,
      0u);
  // A reused id that makes the root its own descendant is walked once.
  ChildProcessPIDs cycle =
      CollectProcessTree(20, {{21, 20, "a"}, {20, 21, "b"}});
  EXPECT_EQ(cycle.child_pids, (std::vector<uint32_t>{21, 20}));
  EXPECT_TRUE(CollectProcessTree(99, entries).child_pids.empty());
}

TEST(CollectProcessTreeTest, WebProcessesAreTheDescendantsOfTheirName) {
  // root 10: the manager 11, a web process 12 of its own, a sandbox 13
  // holding web process 14; 15 bears the name under another root.
  const std::vector<ProcessEntry> entries = {
      {11, 10, kWebEngineManagerName},
      {12, 10, kWebProcessName},
      {13, 10, "bwrap"},
      {14, 13, kWebProcessName},
      {15, 1, kWebProcessName},
      {16, 14, "helper"},
  };
  ChildProcessPIDs tree = CollectProcessTree(10, entries);
  EXPECT_EQ(tree.web_process_pids, (std::vector<uint32_t>{12, 14}));
  EXPECT_EQ(tree.webview_pid, 11u);
  EXPECT_TRUE(CollectProcessTree(1, {{2, 1, "sh"}}).web_process_pids.empty());
}

TEST(ProcStatTest, TakesTheCommUpToTheLastParenthesis) {
  uint32_t parent = 0;
  std::string comm;
  uint64_t ticks = 0;
  ASSERT_TRUE(performance::ParseProcStat(
      "42 (a) b (c)) S 7 1 1 0 -1 0 0 0 0 0 30 12 0 0 20 0 1 0", &parent, &comm,
      &ticks));
  EXPECT_EQ(parent, 7u);
  EXPECT_EQ(comm, "a) b (c)");
  EXPECT_EQ(ticks, 42u);
  for (const char* bad : {"", "42 (x", "42 (x) S", "42 (x) S 7 1 2"}) {
    EXPECT_FALSE(performance::ParseProcStat(bad, &parent, &comm, &ticks))
        << bad;
  }
}

// A process tree of the test's own: a shell root with two helpers named as
// the web engine's manager and a sub-shell holding a third as a grandchild.
class ProcessTreeTest : public test::PerformanceTest {
 protected:
  void SetUp() override {
    test::PerformanceTest::SetUp();
    helper_ = log_.temp().Path(kWebEngineManagerName);
    std::filesystem::copy_file("/bin/sleep", helper_);
    std::filesystem::permissions(helper_, std::filesystem::perms::owner_all);
    const std::string script =
        "\"$0\" 60 & sleep 0.2; \"$0\" 60 & sleep 0.2; "
        "sh -c '\"$0\" 60 & wait' \"$0\" & wait";
    std::vector<std::string> args = {"/bin/sh", "-c", script, helper_};
    std::vector<char*> argv;
    for (std::string& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    ASSERT_EQ(
        posix_spawn(&root_, "/bin/sh", nullptr, &attr, argv.data(), environ),
        0);
    posix_spawnattr_destroy(&attr);
    ASSERT_TRUE(base::threading::test::WaitUntil(
        [&] { return GetChildProcessPIDs(root_).child_pids.size() >= 4; },
        10000));
  }
  void TearDown() override {
    if (root_ > 0) {
      kill(-root_, SIGKILL);
      waitpid(root_, nullptr, 0);
    }
    test::PerformanceTest::TearDown();
  }

  std::string helper_;
  pid_t root_ = 0;
};

TEST_F(ProcessTreeTest, ListsEveryDescendantOnceAndTheFirstDirectManager) {
  auto maintainer = std::make_shared<WebProcessMaintainer>(root_);
  ASSERT_TRUE(RunOnMainLooper([&] {
    maintainer->UpdateWebProcessMetric();
    maintainer->UpdateWebProcessMetric();  // dropped: one walk in flight
  }));
  ASSERT_TRUE(WaitUntil(
      [&] { return OnMainLooper([&] { return maintainer->idle(); }); }, 20000));
  EXPECT_EQ(OnMainLooper([&] { return maintainer->walks(); }), 1u);
  const std::vector<uint32_t> pids =
      OnMainLooper([&] { return maintainer->child_pids(); });
  const uint32_t manager =
      OnMainLooper([&] { return maintainer->webview_pid(); });

  std::set<uint32_t> unique(pids.begin(), pids.end());
  EXPECT_EQ(unique.size(), pids.size());
  ASSERT_EQ(pids.size(), 4u);
  // Breadth first: the three children come before the grandchild.
  std::vector<ProcessEntry> all = performance::ListProcesses();
  auto parent_of = [&](uint32_t pid) {
    for (const ProcessEntry& e : all) {
      if (e.pid == pid)
        return e.parent_pid;
    }
    return 0u;
  };
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(parent_of(pids[i]), static_cast<uint32_t>(root_));
  EXPECT_NE(parent_of(pids[3]), static_cast<uint32_t>(root_));
  // The manager is the first helper started, never the grandchild.
  std::vector<uint32_t> direct_helpers;
  for (const ProcessEntry& e : all) {
    if (e.parent_pid == static_cast<uint32_t>(root_) &&
        e.name == kWebEngineManagerName)
      direct_helpers.push_back(e.pid);
  }
  ASSERT_EQ(direct_helpers.size(), 2u);
  EXPECT_EQ(manager, direct_helpers[0]);

  // The same tree as ps sees it.
  std::string text;
  if (FILE* ps = popen("ps -e -o pid=,ppid=", "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), ps)) > 0)
      text.append(buffer, n);
    pclose(ps);
  }
  std::istringstream lines(text);
  std::vector<ProcessEntry> from_ps;
  uint32_t pid = 0;
  uint32_t ppid = 0;
  while (lines >> pid >> ppid)
    from_ps.push_back({pid, ppid, ""});
  std::vector<uint32_t> expected =
      CollectProcessTree(static_cast<uint32_t>(root_), from_ps).child_pids;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(std::vector<uint32_t>(unique.begin(), unique.end()), expected);
}

}  // namespace
}  // namespace kevda
