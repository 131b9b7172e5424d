#include "util/system/system.h"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "tests/peers/dbus/private_bus_for_test.h"
#include "util/file/temp_dir_for_test.h"
#include "util/scoped_env_for_test.h"

namespace util::system {
namespace {

using base::threading::LooperThread;
using base::threading::test::RunLooperUntilIdle;
using base::threading::test::WaitUntil;

TEST(GetSystemLanguageTest, ReadsTheLocaleEnvironmentAsTheCLibraryDoes) {
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* tag;
  };
  const Case cases[] = {
      {nullptr, nullptr, "zh_HK.UTF-8", "zh-HK"},
      {nullptr, nullptr, "zh_CN.GB18030", "zh-CN"},
      {nullptr, nullptr, "de_DE.UTF-8@euro", "de-DE"},
      {nullptr, nullptr, "sr_RS@latin", "sr-Latn-RS"},
      {nullptr, nullptr, "es_419.UTF-8", "es-419"},
      {nullptr, nullptr, "fr", "fr"},
      {nullptr, nullptr, "ast_ES.UTF-8", "ast-ES"},
      // LC_ALL beats LC_MESSAGES beats LANG; empty values do not count.
      {"ja_JP.UTF-8", "ko_KR.UTF-8", "fr_FR.UTF-8", "ja-JP"},
      {"", "ko_KR.UTF-8", "fr_FR.UTF-8", "ko-KR"},
      {nullptr, "", "pt_BR.UTF-8", "pt-BR"},
      // The C locale and names that are not locales leave programs in
      // English; the first variable set decides even then.
      {nullptr, nullptr, nullptr, "en-US"},
      {"C", nullptr, "zh_HK.UTF-8", "en-US"},
      {nullptr, "POSIX", "zh_HK.UTF-8", "en-US"},
      {nullptr, nullptr, "C.UTF-8", "en-US"},
      {nullptr, nullptr, "../../etc/passwd", "en-US"},
      {nullptr, nullptr, "zh_HKG.UTF-8", "en-US"},
      {nullptr, nullptr, "x", "en-US"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lc_all ? c.lc_all : "-") + " " +
                 (c.lc_messages ? c.lc_messages : "-") + " " +
                 (c.lang ? c.lang : "-"));
    ScopedEnvForTest all("LC_ALL", c.lc_all);
    ScopedEnvForTest messages("LC_MESSAGES", c.lc_messages);
    ScopedEnvForTest lang("LANG", c.lang);
    EXPECT_EQ(GetSystemLanguage(), c.tag);
  }
}

TEST(IsDebuggerConnectedTest, SeesATracerInProc) {
  EXPECT_FALSE(IsDebuggerConnected());

  // A child that asks its parent to trace it: exit code 1 when it sees the
  // tracer, 0 when not, 2 when tracing was refused.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
      ::_exit(2);
    ::_exit(IsDebuggerConnected() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(TerminateTest, EndsAtOnceWithTheCodeAndRunsNoExitHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] { fputs("exit handler ran", stderr); });
        Terminate(7);
      },
      ::testing::ExitedWithCode(7),
      ::testing::Not(::testing::HasSubstr("ran")));
}

// Runs Open and waits for its answer on a looper of the test's own.
bool OpenAndWait(const std::string& address) {
  auto looper = LooperThread::Create("open-test");
  std::promise<std::pair<bool, bool>> answer;
  looper->PostTask(FROM_HERE, [&] {
    Open(address, [&, looper](bool ok) {
      answer.set_value({ok, looper->IsCurrent()});
    });
  });
  auto future = answer.get_future();
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    looper->Quit();
    return false;
  }
  auto [ok, on_caller_looper] = future.get();
  EXPECT_TRUE(on_caller_looper);
  looper->Quit();
  return ok;
}

// A desktop of the test's own: the default handler of http, https and mailto
// is a script that writes the address it got to a file, and also the handler
// of every other scheme a refused address could reach.
TEST(OpenTest, HandsWebAddressesToTheDefaultHandlerAndRefusesTheRest) {
  file::TempDirForTest dir;
  const std::string out = dir.Path("opened");
  const std::string script = dir.Write(
      "handler.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + out + "'\n");
  ::chmod(script.c_str(), 0755);
  dir.Write(
      "data/applications/tvtest.desktop",
      "[Desktop Entry]\nType=Application\nName=Test handler\nExec=" + script +
          " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;"
          "x-scheme-handler/mailto;x-scheme-handler/file;"
          "x-scheme-handler/x-custom;application/x-desktop;"
          "application/x-shellscript;text/plain;\n");
  dir.Write("config/mimeapps.list",
            "[Default Applications]\n"
            "x-scheme-handler/http=tvtest.desktop\n"
            "x-scheme-handler/https=tvtest.desktop\n"
            "x-scheme-handler/mailto=tvtest.desktop\n"
            "x-scheme-handler/file=tvtest.desktop\n"
            "x-scheme-handler/x-custom=tvtest.desktop\n"
            "application/x-desktop=tvtest.desktop\n"
            "application/x-shellscript=tvtest.desktop\n"
            "text/plain=tvtest.desktop\n");
  ScopedEnvForTest data_home("XDG_DATA_HOME", dir.Path("data"));
  ScopedEnvForTest data_dirs("XDG_DATA_DIRS", dir.Path("none"));
  ScopedEnvForTest config_home("XDG_CONFIG_HOME", dir.Path("config"));
  ScopedEnvForTest config_dirs("XDG_CONFIG_DIRS", dir.Path("none"));
  ScopedEnvForTest session_bus("DBUS_SESSION_BUS_ADDRESS",
                               "unix:path=/nonexistent/tavelin-test-bus");

  const std::string refused[] = {
      "",
      "example.test",
      "--help",
      "/usr/bin/xterm",
      "file:///usr/bin/xterm",
      "file://" + script,
      "x-custom:run",
      "javascript:alert(1)",
      "https://",
      "https:///path",
      "https://example.test/a\nb",
      "mailto:",
  };
  for (const auto& address : refused) {
    SCOPED_TRACE(address);
    EXPECT_FALSE(IsOpenable(address));
    EXPECT_FALSE(OpenAndWait(address));
  }

  const std::vector<std::string> accepted = {
      "https://example.test/a?b=c d&e=$(id)`id`;id",
      "HTTP://example.test/",
      "mailto:someone@example.test",
  };
  for (const auto& address : accepted) {
    SCOPED_TRACE(address);
    EXPECT_TRUE(IsOpenable(address));
    EXPECT_TRUE(OpenAndWait(address));
  }
  auto lines = [&] {
    std::ifstream in(out);
    std::vector<std::string> got;
    for (std::string line; std::getline(in, line);)
      got.push_back(line);
    return got;
  };
  ASSERT_TRUE(WaitUntil([&] { return lines().size() >= accepted.size(); }));
  // Each address reached the handler as one argument, untouched by a shell;
  // nothing refused reached it.
  EXPECT_THAT(lines(), ::testing::UnorderedElementsAreArray(accepted));
}

TEST(OpenTest, AnswersACallerThatHasNoLooper) {
  std::promise<bool> answer;
  Open("file:///etc/passwd", [&](bool ok) { answer.set_value(ok); });
  auto future = answer.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  EXPECT_FALSE(future.get());
}

constexpr char kLogin[] = "org.freedesktop.login1";
constexpr char kMockInterface[] = "org.freedesktop.DBus.Mock";

// A login manager mock on a private bus with the sessions "c1" (ours) and
// "c2" (someone else's).
class SystemMessageWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.ok());
    ASSERT_TRUE(bus_.StartMock("logind", kLogin));
    for (const char* id : {"c1", "c2"}) {
      Unref(bus_.Call(
          kLogin, "/org/freedesktop/login1", kMockInterface, "AddSession",
          g_variant_new("(ssusb)", id, "seat0", 1000u, "user", TRUE)));
    }
  }

  static void Unref(GVariant* v) {
    if (v != nullptr)
      g_variant_unref(v);
  }

  void Send(const char* session, const char* method) {
    Unref(bus_.Call(kLogin,
                    std::string("/org/freedesktop/login1/session/") + session,
                    "org.freedesktop.login1.Session", method, nullptr));
  }

  tavelin::test::PrivateBusForTest bus_;
  ScopedEnvForTest system_bus_{"DBUS_SYSTEM_BUS_ADDRESS", bus_.address()};
  ScopedEnvForTest session_{"XDG_SESSION_ID", "c1"};
};

// What each observer saw, in order.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> events;
  std::atomic<int> off_looper{0};

  SystemMessageWindow::Handler Record(
      std::string what,
      std::shared_ptr<base::threading::Looper> expected_looper = nullptr) {
    return [this, what, expected_looper](uint64_t wparam, int64_t lparam) {
      if (expected_looper && !expected_looper->IsCurrent())
        ++off_looper;
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(what + ":" + std::to_string(wparam) + ":" +
                       std::to_string(lparam));
    };
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(events, {});
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mutex);
    return events.size();
  }
};

TEST_F(SystemMessageWindowTest,
       LockAndUnlockOfThisSessionReachTheObserversOfTheirKind) {
  auto looper = LooperThread::Create("window-test");
  SystemMessageWindow window;
  EXPECT_FALSE(window.IsListening());
  Journal journal;
  int owner_a = 0;
  int owner_b = 0;
  looper->PostTask(FROM_HERE, [&] {
    window.AddObserver(&owner_a, kScreenLocked,
                       journal.Record("a-lock", looper));
    window.AddObserver(&owner_a, kScreenUnlocked,
                       journal.Record("a-unlock", looper));
  });
  ASSERT_TRUE(RunLooperUntilIdle(looper));
  // Owner b has no looper: its handler runs on the window's thread.
  window.AddObserver(&owner_b, kScreenLocked, journal.Record("b-lock"));
  ASSERT_TRUE(WaitUntil([&] { return window.IsListening(); }));

  // Another session's lock is not ours.
  Send("c2", "Lock");
  Send("c1", "Lock");
  ASSERT_TRUE(WaitUntil([&] { return journal.Size() == 2; }));
  Send("c1", "Unlock");
  ASSERT_TRUE(WaitUntil([&] { return journal.Size() == 3; }));
  ASSERT_TRUE(RunLooperUntilIdle(looper));
  auto seen = journal.Take();
  EXPECT_THAT(std::vector<std::string>(seen.begin(), seen.begin() + 2),
              ::testing::UnorderedElementsAre("a-lock:0:0", "b-lock:0:0"));
  EXPECT_EQ(seen[2], "a-unlock:0:0");
  EXPECT_EQ(journal.off_looper, 0);

  // A removed owner hears nothing more; a replaced handler is the only one.
  window.RemoveObservers(&owner_a);
  window.AddObserver(&owner_b, kScreenLocked, journal.Record("b-lock-2"));
  Send("c1", "Unlock");
  Send("c1", "Lock");
  ASSERT_TRUE(WaitUntil([&] { return journal.Size() == 1; }));
  ASSERT_TRUE(RunLooperUntilIdle(looper));
  EXPECT_EQ(journal.Take(), std::vector<std::string>{"b-lock-2:0:0"});

  // Without observers the window stops listening, and starts again.
  window.RemoveObserver(&owner_b, kScreenLocked);
  EXPECT_FALSE(window.IsListening());
  window.AddObserver(&owner_b, kScreenUnlocked, journal.Record("b-unlock"));
  ASSERT_TRUE(WaitUntil([&] { return window.IsListening(); }));
  Send("c1", "Unlock");
  ASSERT_TRUE(WaitUntil([&] { return journal.Size() == 1; }));
  EXPECT_EQ(journal.Take(), std::vector<std::string>{"b-unlock:0:0"});
  looper->Quit();
}

TEST_F(SystemMessageWindowTest, AHandlerMayRemoveItselfAndLaterOnesNeverRun) {
  SystemMessageWindow window;
  int owner = 0;
  std::atomic<int> calls{0};
  window.AddObserver(&owner, kScreenLocked, [&](uint64_t, int64_t) {
    ++calls;
    window.RemoveObservers(&owner);
  });
  ASSERT_TRUE(WaitUntil([&] { return window.IsListening(); }));
  Send("c1", "Lock");
  ASSERT_TRUE(WaitUntil([&] { return calls == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return !window.IsListening(); }));
  Send("c1", "Lock");
  // A new observer after the self-removal proves the second lock was seen by
  // nobody: it only counts locks sent after it listens.
  std::atomic<int> later{0};
  window.AddObserver(&owner, kScreenUnlocked,
                     [&](uint64_t, int64_t) { ++later; });
  ASSERT_TRUE(WaitUntil([&] { return window.IsListening(); }));
  Send("c1", "Unlock");
  ASSERT_TRUE(WaitUntil([&] { return later == 1; }));
  EXPECT_EQ(calls, 1);
}

TEST(SystemMessageWindowWithoutBusTest, ObserversAreKeptButNothingListens) {
  ScopedEnvForTest system_bus("DBUS_SYSTEM_BUS_ADDRESS",
                              "unix:path=/nonexistent/tavelin-test-bus");
  SystemMessageWindow window;
  int owner = 0;
  window.AddObserver(&owner, kScreenLocked, [](uint64_t, int64_t) {});
  // The listener gives up on its own; the window still ends cleanly.
  EXPECT_FALSE(WaitUntil([&] { return window.IsListening(); }, 300));
  window.RemoveObservers(&owner);
  EXPECT_EQ(GetSystemMessageWindow(), GetSystemMessageWindow());
}

}  // namespace
}  // namespace util::system
