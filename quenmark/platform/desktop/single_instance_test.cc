#include "quenmark/platform/desktop/single_instance.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "quenmark/platform/desktop/single_instance_for_test.h"
#include "quenmark/platform/desktop/single_instance_payload.h"
#include "util/file/temp_dir_for_test.h"
#include "util/scoped_env_for_test.h"

extern char** environ;

namespace tv {
namespace {

using Fields = std::vector<std::string>;

TEST(HandOverPayloadTest, FieldsSurviveTheRoundTrip) {
  const struct {
    const char* name;
    std::string dir;
    Fields args;
  } cases[] = {
      {"plain", "/home/u", {"/opt/tavelin", "--hidden"}},
      {"bar inside an argument", "/home/u", {"/opt/tavelin", "a|b", "|", "x|"}},
      {"backslashes", "/home/u\\v", {"c:\\dir\\", "\\|", "\\\\"}},
      {"empty fields", "", {"", "a", ""}},
      {"no arguments", "/home/u", {}},
      {"non-ASCII",
       "/home/\xc3\xa9t\xc3\xa9",
       {"tavelin://launch?q=\xe4\xb8\xad"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fields expected = {c.dir};
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(DecodeHandOverPayload(EncodeHandOverPayload(c.dir, c.args)),
              expected);
  }
}

TEST(HandOverPayloadTest, DecodesPlainAndEscapedText) {
  EXPECT_EQ(EncodeHandOverPayload("/d", {"a|b", "c\\d"}), "/d|a\\|b|c\\\\d");
  EXPECT_EQ(DecodeHandOverPayload(""), Fields{""});
  EXPECT_EQ(DecodeHandOverPayload("a||b"), (Fields{"a", "", "b"}));
  // A backslash that escapes nothing stands for itself.
  EXPECT_EQ(DecodeHandOverPayload("a\\x|b\\"), (Fields{"a\\x", "b\\"}));
}

// ---- The guard inside this process, served on a private main context.

std::vector<std::string>* g_received = nullptr;
void Record(const char* data, uint32_t size) {
  g_received->emplace_back(data, size);
}

class SingleInstanceGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.Path("run");
    std::filesystem::create_directories(dir_);
    chmod(dir_.c_str(), 0700);
    g_received = &received_;
    context_ = g_main_context_new();
    ASSERT_TRUE(CheckSingleInstanceAt(dir_, &Record, context_));
  }
  void TearDown() override {
    ReleaseSingleInstance();
    g_main_context_unref(context_);
    g_received = nullptr;
  }

  // Runs `work` on another thread while this one serves the context.
  void ServeWhile(const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      work();
      done = true;
      // Ends the wait below even when nothing else is pending.
      g_main_context_wakeup(context_);
    });
    while (!done)
      g_main_context_iteration(context_, TRUE);
    worker.join();
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }

  // Connects by hand and writes `bytes`, then closes.
  void SendRaw(const std::string& bytes) {
    ServeWhile([&] {
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr = {};
      addr.sun_family = AF_UNIX;
      std::string path = dir_ + "/com.halvenor.tavelin-sic.sock";
      std::strcpy(addr.sun_path, path.c_str());
      ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)),
                0);
      ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(bytes.size()));
      // The peer leaves; wait until the guard has closed its side too.
      shutdown(fd, SHUT_WR);
      char c;
      while (recv(fd, &c, 1, 0) > 0) {
      }
      close(fd);
    });
  }

  static std::string Header(uint32_t code, uint32_t size) {
    std::string h(8, '\0');
    std::memcpy(h.data(), &code, 4);
    std::memcpy(h.data() + 4, &size, 4);
    return h;
  }

  util::file::TempDirForTest temp_;
  std::string dir_;
  GMainContext* context_ = nullptr;
  std::vector<std::string> received_;
};

TEST_F(SingleInstanceGuardTest, DeliversHandOversOfItsCodeAndAnswersEveryCode) {
  const struct {
    const char* name;
    uint32_t code;
    std::string payload;
    bool delivered;
  } cases[] = {
      {"hand-over", kHandOverCode,
       EncodeHandOverPayload("/w", {"/bin/t", "a|b"}), true},
      {"empty payload", kHandOverCode, "", true},
      {"other code", kHandOverCode + 1, "ignored", false},
      {"large payload", kHandOverCode, std::string(kMaxHandOverBytes, 'x'),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    received_.clear();
    bool answered = false;
    ServeWhile([&] { answered = SendHandOver(dir_, c.code, c.payload); });
    EXPECT_TRUE(answered);
    EXPECT_EQ(received_, c.delivered ? std::vector<std::string>{c.payload}
                                     : std::vector<std::string>{});
  }
}

TEST_F(SingleInstanceGuardTest, DropsOversizedAndIncompleteMessages) {
  SendRaw(Header(kHandOverCode, kMaxHandOverBytes + 1) + "abc");
  SendRaw(Header(kHandOverCode, 10) + "short");
  SendRaw("\x06\x06");
  EXPECT_TRUE(received_.empty());
  // The guard still serves afterwards.
  bool answered = false;
  ServeWhile([&] { answered = SendHandOver(dir_, kHandOverCode, "after"); });
  EXPECT_TRUE(answered);
  EXPECT_EQ(received_, std::vector<std::string>{"after"});
  // The sender refuses to send more than the receiver takes.
  EXPECT_FALSE(SendHandOver(dir_, kHandOverCode,
                            std::string(kMaxHandOverBytes + 1, 'x')));
}

// A hand-over callback that shows a modal dialog: it runs the context in a
// nested loop for longer than a connection may take.
GMainContext* g_nested_context = nullptr;
void RecordAfterNestedLoop(const char* data, uint32_t size) {
  std::string payload(data, size);
  // The dialog closes on a timer of the same context, as a user's click
  // would come in through it: the nested loop sleeps in the context's poll.
  GMainLoop* nested = g_main_loop_new(g_nested_context, FALSE);
  GSource* closes = g_timeout_source_new(400);
  g_source_set_callback(
      closes,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      nested, nullptr);
  g_source_attach(closes, g_nested_context);
  g_source_unref(closes);
  g_main_loop_run(nested);
  g_main_loop_unref(nested);
  g_received->push_back(payload);
}

TEST_F(SingleInstanceGuardTest, ACallbackThatOutlastsTheTimeOutStillAnswers) {
  ReleaseSingleInstance();
  SetSingleInstanceReceiveTimeoutForTest(50);
  g_nested_context = context_;
  ASSERT_TRUE(CheckSingleInstanceAt(dir_, &RecordAfterNestedLoop, context_));
  bool answered = false;
  ServeWhile([&] { answered = SendHandOver(dir_, kHandOverCode, "modal"); });
  SetSingleInstanceReceiveTimeoutForTest(0);
  g_nested_context = nullptr;
  EXPECT_TRUE(answered);
  EXPECT_EQ(received_, std::vector<std::string>{"modal"});
}

// Sixteen peers that connect and say nothing hold every place: the next one
// is closed at once. Once they leave, and once a silent peer has been timed
// out, hand-overs are served again.
TEST_F(SingleInstanceGuardTest, SilentPeersAreLimitedAndTimedOut) {
  const std::string path = dir_ + "/com.halvenor.tavelin-sic.sock";
  auto connect_raw = [&path] {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    return fd;
  };
  auto serve_until_closed = [&](int fd) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(context_, FALSE);
      struct pollfd p = {fd, POLLIN, 0};
      char c;
      if (poll(&p, 1, 1) > 0 && recv(fd, &c, 1, MSG_DONTWAIT) == 0)
        return true;
    }
    return false;
  };
  auto is_open = [](int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  };

  // Accepted one by one: the listen queue is shorter than the limit.
  std::vector<int> silent;
  for (int i = 0; i < 16; ++i) {
    silent.push_back(connect_raw());
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }
  const int extra = connect_raw();
  EXPECT_TRUE(serve_until_closed(extra)) << "the seventeenth was kept";
  close(extra);
  for (int fd : silent) {
    EXPECT_TRUE(is_open(fd));
    close(fd);
  }
  // The guard sees them leave before the next peer knocks.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  bool answered = false;
  ServeWhile([&] { answered = SendHandOver(dir_, kHandOverCode, "freed"); });
  EXPECT_TRUE(answered);

  SetSingleInstanceReceiveTimeoutForTest(100);
  const int stalled = connect_raw();
  EXPECT_TRUE(serve_until_closed(stalled)) << "the silent peer was kept";
  close(stalled);
  SetSingleInstanceReceiveTimeoutForTest(0);
  ServeWhile([&] { answered = SendHandOver(dir_, kHandOverCode, "next"); });
  EXPECT_TRUE(answered);
  EXPECT_EQ(received_, (std::vector<std::string>{"freed", "next"}));
}

TEST_F(SingleInstanceGuardTest,
       LaterCheckHandsThisProcessOverAndReportsAnotherInstance) {
  bool alone = true;
  ServeWhile([&] { alone = CheckSingleInstanceAt(dir_, &Record, context_); });
  EXPECT_FALSE(alone);
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0], BuildOwnHandOverPayload());
  Fields fields = DecodeHandOverPayload(received_[0]);
  ASSERT_GE(fields.size(), 2u);
  EXPECT_EQ(fields[0], std::filesystem::current_path().string());
}

TEST_F(SingleInstanceGuardTest, ReleaseLetsTheNextCheckBecomeFirst) {
  ReleaseSingleInstance();
  EXPECT_FALSE(
      std::filesystem::exists(dir_ + "/com.halvenor.tavelin-sic.sock"));
  EXPECT_TRUE(CheckSingleInstanceAt(dir_, &Record, context_));
  bool answered = false;
  ServeWhile([&] { answered = SendHandOver(dir_, kHandOverCode, "again"); });
  EXPECT_TRUE(answered);
}

TEST_F(SingleInstanceGuardTest, RefusesPeersOfAnotherUser) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs to switch users";
  // Open the folders and socket so that another user can reach them at all.
  chmod(temp_.path().c_str(), 0755);
  chmod(dir_.c_str(), 0755);
  std::string path = dir_ + "/com.halvenor.tavelin-sic.sock";
  chmod(path.c_str(), 0777);
  std::string message = Header(kHandOverCode, 4) + "evil";
  pid_t child = fork();
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    if (setuid(65534) != 0)
      _exit(10);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
      _exit(11);
    if (send(fd, message.data(), message.size(), MSG_NOSIGNAL) < 0)
      _exit(0);
    char ack;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 30000) > 0 && recv(fd, &ack, 1, 0) == 1)
      _exit(12);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ServeWhile([&] { waitpid(child, &status, 0); });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(received_.empty());
}

// ---- Where the guard lives.

TEST(SingleInstanceDirTest, UsesPrivateRuntimeFolderElseOwnTempFolder) {
  // The cases below set both; the program's own come back at the end (the
  // later cases, and GoogleTest's own files, make theirs in TMPDIR).
  const util::ScopedEnvForTest runtime_back("XDG_RUNTIME_DIR",
                                            std::getenv("XDG_RUNTIME_DIR"));
  const util::ScopedEnvForTest tmp_back("TMPDIR", std::getenv("TMPDIR"));
  util::file::TempDirForTest temp;
  std::string runtime = temp.Path("runtime");
  std::string tmp = temp.Path("tmp");
  std::filesystem::create_directories(runtime);
  std::filesystem::create_directories(tmp);
  std::string own = tmp + "/com.halvenor.tavelin-" + std::to_string(getuid());
  const struct {
    const char* name;
    int runtime_mode;  // -1: variable unset
    bool plant_link;   // a link under the temp folder's name
    std::string expected;
  } cases[] = {
      {"private runtime folder", 0700, false, runtime},
      {"runtime folder open to others", 0755, false, own},
      {"no runtime folder", -1, false, own},
      {"planted link", -1, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(own);
    if (c.plant_link)
      std::filesystem::create_directory_symlink(runtime, own);
    if (c.runtime_mode >= 0) {
      chmod(runtime.c_str(), static_cast<mode_t>(c.runtime_mode));
      setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    setenv("TMPDIR", tmp.c_str(), 1);
    EXPECT_EQ(SingleInstanceDir(), c.expected);
    if (c.expected == own) {
      struct stat st;
      ASSERT_EQ(lstat(own.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
  }
}

// ---- Two real processes.

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output
};

Child Start(const std::vector<std::string>& args, const std::string& cwd) {
  int pipe_fds[2];
  Child child;
  if (pipe2(pipe_fds, O_CLOEXEC) != 0)
    return child;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  if (!cwd.empty())
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(),
                  environ) != 0) {
    child.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  child.out = pipe_fds[0];
  return child;
}

// Reads until `marker` appeared or the stream ended (bounded).
std::string ReadUntil(int fd, const std::string& marker) {
  std::string text;
  char buf[4096];
  while (text.find(marker) == std::string::npos) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0)
      break;
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0)
      break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

int Wait(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

class SingleInstanceProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = temp_.Path("runtime");
    std::filesystem::create_directories(runtime_);
    chmod(runtime_.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override { unsetenv("XDG_RUNTIME_DIR"); }

  util::file::TempDirForTest temp_;
  std::string runtime_;
};

TEST_F(SingleInstanceProcessTest,
       SecondStartHandsItsFolderAndArgumentsToTheFirstAndExits) {
  Child first = Start({QDP_SINGLE_INSTANCE_PROBE, "first", "2"}, "");
  ASSERT_GT(first.pid, 0);
  ASSERT_NE(ReadUntil(first.out, "ready\n").find("ready"), std::string::npos);

  std::string cwd = temp_.Path("d\xc3\xa9j\xc3\xa0 vu");
  std::filesystem::create_directories(cwd);
  const Fields second_args = {QDP_SINGLE_INSTANCE_PROBE,
                              "tavelin://launch?a=1|2", "x\\|y", ""};
  Child second = Start(second_args, cwd);
  EXPECT_EQ(Wait(second.pid), 0);
  close(second.out);
  // A third start is handled after the second.
  Child third = Start({QDP_SINGLE_INSTANCE_PROBE, "third"}, "/");
  EXPECT_EQ(Wait(third.pid), 0);
  close(third.out);

  std::string text =
      ReadUntil(first.out, "end\nfield:/\nfield:" QDP_SINGLE_INSTANCE_PROBE
                           "\nfield:third\nend\n");
  close(first.out);
  EXPECT_EQ(Wait(first.pid), 0);
  std::string expected = "field:" + cwd + "\n";
  for (const std::string& a : second_args)
    expected += "field:" + a + "\n";
  expected +=
      "end\nfield:/\nfield:" QDP_SINGLE_INSTANCE_PROBE "\nfield:third\nend\n";
  EXPECT_EQ(text, expected);

  // The first has released the guard: a new start is the first again.
  Child next = Start({QDP_SINGLE_INSTANCE_PROBE, "next"}, "");
  EXPECT_EQ(ReadUntil(next.out, "alone\n"), "alone\n");
  close(next.out);
  EXPECT_EQ(Wait(next.pid), 3);
}

TEST_F(SingleInstanceProcessTest, StartAfterAKilledFirstInstanceBecomesFirst) {
  Child first = Start({QDP_SINGLE_INSTANCE_PROBE, "first", "1"}, "");
  ASSERT_GT(first.pid, 0);
  ASSERT_NE(ReadUntil(first.out, "ready\n").find("ready"), std::string::npos);
  kill(first.pid, SIGKILL);
  int status;
  waitpid(first.pid, &status, 0);
  close(first.out);
  // Its socket file is left behind; the lock went with the process.
  Child next = Start({QDP_SINGLE_INSTANCE_PROBE, "next"}, "");
  EXPECT_EQ(ReadUntil(next.out, "alone\n"), "alone\n");
  close(next.out);
  EXPECT_EQ(Wait(next.pid), 3);
}

// Two login sessions of one user on one data folder: each has its own
// runtime folder. A start on the first's display is handed over to it; one
// on another display is told that the data is in use. The lock goes with
// the first instance.
TEST_F(SingleInstanceProcessTest, TheDataFolderHasOneInstanceAcrossSessions) {
  const std::string data = temp_.Path("data");
  std::filesystem::create_directories(data);
  setenv("PROBE_DATA_DIR", data.c_str(), 1);
  setenv("DISPLAY", ":41", 1);
  Child first = Start({QDP_SINGLE_INSTANCE_PROBE, "first", "1"}, "");
  ASSERT_GT(first.pid, 0);
  ASSERT_NE(ReadUntil(first.out, "ready\n").find("ready"), std::string::npos);

  const std::string other_runtime = temp_.Path("runtime2");
  std::filesystem::create_directories(other_runtime);
  chmod(other_runtime.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", other_runtime.c_str(), 1);
  const struct {
    const char* display;
    int status;
    const char* said;
  } cases[] = {
      {":42", 6, "in use\n"},  // another session's screen
      {":41", 0, ""},          // the first's screen: handed over
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    setenv("DISPLAY", c.display, 1);
    Child second = Start({QDP_SINGLE_INSTANCE_PROBE, "second"}, "/");
    std::string said = ReadUntil(second.out, "\n");
    close(second.out);
    EXPECT_EQ(Wait(second.pid), c.status);
    EXPECT_EQ(said, c.said);
  }
  EXPECT_EQ(ReadUntil(first.out, "end\n"),
            "field:/\nfield:" QDP_SINGLE_INSTANCE_PROBE
            "\nfield:second\nend\n");
  close(first.out);
  EXPECT_EQ(Wait(first.pid), 0);

  // The first is gone: a start of the other session has the data now.
  setenv("DISPLAY", ":42", 1);
  Child next = Start({QDP_SINGLE_INSTANCE_PROBE, "next"}, "");
  EXPECT_EQ(ReadUntil(next.out, "alone\n"), "alone\n");
  close(next.out);
  EXPECT_EQ(Wait(next.pid), 3);
  unsetenv("PROBE_DATA_DIR");
  unsetenv("DISPLAY");
}

}  // namespace
}  // namespace tv
