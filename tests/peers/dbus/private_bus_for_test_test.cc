#include "tests/peers/dbus/private_bus_for_test.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVELIN_LEAK_CHECK 1
#include <sanitizer/lsan_interface.h>
#endif
#endif

namespace tavelin::test {
namespace {

constexpr char kChildVariable[] = "TAVELIN_IDS_COME_ROUND_CHILD";

#if TAVELIN_LEAK_CHECK
int PidMax() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  int max = 0;
  in >> max;
  return max;
}

// Threads that have ended, their kernel ids in one short run.
std::vector<pid_t> EndManyThreads(int count) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<pid_t> ids(count, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      std::unique_lock<std::mutex> lock(mu);
      ids[i] = static_cast<pid_t>(::syscall(SYS_gettid));
      cv.wait(lock, [&] { return release; });
    });
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& thread : threads)
    thread.join();
  return ids;
}

// Takes process ids (a child that ends at once) until the system is about
// to hand out the ended threads' ids again. On a busy machine other
// programs take ids too and may still hold the few just before the ended
// ones: one of the ended ids itself means the round is done as well, the
// rest of them follow.
::testing::AssertionResult TakeIdsUntilJustBefore(
    const std::vector<pid_t>& ended,
    int bound) {
  const pid_t first = *std::min_element(ended.begin(), ended.end());
  const pid_t last = *std::max_element(ended.begin(), ended.end());
  int refused = 0;
  pid_t highest = 0;
  pid_t lowest = 0;
  for (int i = 0; i < bound; ++i) {
    const pid_t child = ::vfork();
    if (child == 0)
      ::_exit(0);
    if (child < 0) {
      // A limit on the number of tasks refuses while other programs are
      // busy; our own children are reaped before the next is made.
      if (errno == EAGAIN && ++refused < bound / 4) {
        std::this_thread::yield();
        continue;
      }
      return ::testing::AssertionFailure()
             << "no child after " << i << " (" << refused
             << " refused): " << std::strerror(errno);
    }
    ::waitpid(child, nullptr, 0);
    highest = std::max(highest, child);
    lowest = lowest == 0 ? child : std::min(lowest, child);
    if (child < first && child >= first - 16)
      return ::testing::AssertionSuccess();
    if (child >= first && child <= last &&
        std::find(ended.begin(), ended.end(), child) != ended.end())
      return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "the ids " << first << " to " << last << " did not come round in "
         << bound << " children, which had ids from " << lowest << " to "
         << highest << " (" << refused << " refused)";
}

void RunInChild() {
  std::vector<pid_t> ended = EndManyThreads(256);
  ASSERT_TRUE(TakeIdsUntilJustBefore(ended, 3 * PidMax()));
  // The bus, its daemon and a call on it: GLib's threads are busy now, on
  // ids that are likely the ended threads' own, unless they were started
  // before.
  PrivateBusForTest bus;
  ASSERT_TRUE(bus.ok());
  GVariant* reply = bus.Call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "GetId", nullptr);
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
}
#endif

// The kernel ids of this program's threads.
std::vector<std::string> ThreadIds() {
  std::vector<std::string> ids;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.')
        ids.emplace_back(entry->d_name);
    }
    ::closedir(dir);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A thread started late, after ids came round, is one the exit's leak check
// may not read: running a command and reading what it printed starts none.
TEST(RunCommandForTestTest, ReadsWhatACommandPrintsOnTheCallersThread) {
  const std::vector<std::string> before = ThreadIds();
  std::string printed;
  EXPECT_TRUE(RunCommandForTest(
      {"sh", "-c", "head -c 100000 /dev/zero | tr '\\0' x; echo; echo end"}, {},
      &printed));
  EXPECT_EQ(printed, std::string(100000, 'x') + "\nend\n");
  std::string refused = "kept";
  EXPECT_FALSE(
      RunCommandForTest({"sh", "-c", "echo no; exit 3"}, {}, &refused));
  EXPECT_EQ(refused, "no\n");
  // No thread of the process is new; one an earlier case left winding down
  // may have ended meanwhile.
  for (const std::string& id : ThreadIds())
    EXPECT_NE(std::find(before.begin(), before.end(), id), before.end())
        << "thread " << id << " started";
}

// The exit's leak check must read the threads GLib keeps until exit even
// when the system hands out thread ids again that the program's ended
// threads had. The ids are used up in a child of its own: the threads of
// later cases would get them too.
TEST(LongLivedThreadsTest, TheLeakCheckReadsGlibThreadsOnceIdsComeRound) {
#if !TAVELIN_LEAK_CHECK
  GTEST_SKIP() << "only the leak checker's builds";
#else
  // A large id space takes longer to come round than a case may run.
  if (PidMax() > (1 << 17))
    GTEST_SKIP() << "process ids come round too slowly here";
  if (std::getenv(kChildVariable) != nullptr) {
    RunInChild();
    return;
  }
  std::string output;
  EXPECT_TRUE(
      RunCommandForTest({"/proc/self/exe",
                         "--gtest_filter=LongLivedThreadsTest."
                         "TheLeakCheckReadsGlibThreadsOnceIdsComeRound"},
                        {{kChildVariable, "1"}}, &output))
      << output;
#endif
}

}  // namespace
}  // namespace tavelin::test
