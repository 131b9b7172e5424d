/*
 * Tests the listener table directly, then the watcher against a real sound server, then the
 * process-wide start and stop. A Recorder stands behind the listeners and keeps what they were
 * called with, so a test can compare the whole sequence. Watcher reports arrive on another thread,
 * so those tests poll for them before checking. The server tests talk only to a socket in a
 * temporary folder, with or without a server behind it.
 */
#include "quenmark/platform/desktop/devicechange/audio_device_monitor.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "quenmark/platform/desktop/devicechange/audio_device_monitor_for_test.h"
#include "quenmark/platform/desktop/devicechange/linux/audio_device_watcher.h"
#include "tests/peers/dbus/private_bus_for_test.h"

namespace {

using base::threading::test::WaitUntil;

// What the listeners of one monitor saw, in order: "<name>:<count>".
class Recorder {
 public:
  // The callback keeps a pointer to this recorder, so the recorder must outlive the last
  // notification. A call with 3 on the listener named "alpha" is stored as "alpha:3".
  AudioDeviceChangeCallback Listener(const std::string& name) {
    return [this, name](uint32_t count) {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(name + ":" + std::to_string(count));
    };
  }
  // Hands out a copy made under the lock, so that a test can compare it while the watcher's thread
  // goes on appending.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  size_t Size() { return Calls().size(); }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Each case acts on a fresh monitor and recorder, and the notifications run on the test's own
// thread, so the result is complete once act returns.
TEST(AudioDeviceMonitorTest, ListenerTable) {
  struct Case {
    const char* what;
    void (*act)(AudioDeviceMonitor&, Recorder&);
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"output change reaches every listener in name order",
       [](AudioDeviceMonitor& m, Recorder& r) {
         // Subscribed in reverse order on purpose: "alpha:3" coming first shows that the name
         // decides the order, not the time of subscription.
         m.Subscribe("zeta", r.Listener("zeta"));
         m.Subscribe("alpha", r.Listener("alpha"));
         m.OnDefaultDeviceChanged(AudioDeviceMonitor::kRender,
                                  AudioDeviceMonitor::kConsole, 3);
       },
       {"alpha:3", "zeta:3"}},
      {"a second subscription under a name replaces the first",
       [](AudioDeviceMonitor& m, Recorder& r) {
         // Both share the name "tts" in the table; the recorder labels differ, so the result tells
         // which callback was kept.
         m.Subscribe("tts", r.Listener("first"));
         m.Subscribe("tts", r.Listener("second"));
         m.OnDefaultDeviceChanged(AudioDeviceMonitor::kRender,
                                  AudioDeviceMonitor::kConsole, 1);
       },
       {"second:1"}},
      {"a recording device change calls nobody",
       [](AudioDeviceMonitor& m, Recorder& r) {
         m.Subscribe("tts", r.Listener("tts"));
         m.OnDefaultDeviceChanged(AudioDeviceMonitor::kCapture,
                                  AudioDeviceMonitor::kConsole, 2);
       },
       {}},
      {"unsubscribed listeners are not called; unknown names are harmless",
       [](AudioDeviceMonitor& m, Recorder& r) {
         m.Subscribe("a", r.Listener("a"));
         m.Subscribe("b", r.Listener("b"));
         m.UnSubscribe("a");
         m.UnSubscribe("never-there");
         // A count of 0 is still an output change and must reach the remaining listener, as "b:0".
         m.OnDefaultDeviceChanged(AudioDeviceMonitor::kRender,
                                  AudioDeviceMonitor::kConsole, 0);
       },
       {"b:0"}},
      {"an empty callback is refused",
       [](AudioDeviceMonitor& m, Recorder&) {
         // If this were stored, the notification below would call an empty std::function, which
         // throws std::bad_function_call.
         m.Subscribe("empty", AudioDeviceChangeCallback());
         m.OnDefaultDeviceChanged(AudioDeviceMonitor::kRender,
                                  AudioDeviceMonitor::kConsole, 1);
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AudioDeviceMonitor monitor;
    Recorder recorder;
    c.act(monitor, recorder);
    EXPECT_EQ(recorder.Calls(), c.expected);
  }
}

// A sound server of the test's own with two null outputs, reached through a
// socket in a temporary folder.
class PrivateSoundServer {
 public:
  PrivateSoundServer() {
    const std::string socket = dir_.Path("native");
    server_ = "unix:" + socket;
    // Server and pactl both get this environment, so their home, configuration, runtime and state
    // paths all lie in the temporary folder rather than in the user's session.
    env_ = {{"HOME", dir_.path()},
            {"XDG_RUNTIME_DIR", dir_.path()},
            {"XDG_CONFIG_HOME", dir_.Path("config")},
            {"PULSE_RUNTIME_PATH", dir_.Path("runtime")},
            {"PULSE_STATE_PATH", dir_.Path("state")},
            {"PULSE_SERVER", server_}};
    // With -n the default start-up script is skipped, so the only outputs are the two null sinks
    // loaded here; the counts expected below depend on that. The negative idle time keeps the
    // server up while no client is connected.
    process_ = std::make_unique<tavelin::test::ChildProcessForTest>(
        std::vector<std::string>{
            "pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1",
            "--use-pid-file=no", "--system=no", "--log-target=stderr",
            "--log-level=error", "-L",
            "module-native-protocol-unix auth-anonymous=1 socket=" + socket,
            "-L", "module-null-sink sink_name=one", "-L",
            "module-null-sink sink_name=two"},
        env_);
    // A started process may not have opened its socket yet, so pactl is repeated until the server
    // answers it.
    ready_ = process_->started() &&
             WaitUntil([&] { return Pactl({"info"}); }, 30000);
  }

  bool ready() const { return ready_; }
  const std::string& server() const { return server_; }

  // Puts the tool and the server address in front, so {"info"} runs as pactl -s
  // unix:<folder>/native info.
  bool Pactl(std::vector<std::string> args, std::string* output = nullptr) {
    args.insert(args.begin(), {"pactl", "-s", server_});
    return tavelin::test::RunCommandForTest(args, env_, output);
  }

 private:
  // Declared before process_, so the folder is destroyed after the process object that uses it.
  util::file::TempDirForTest dir_;
  std::string server_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<tavelin::test::ChildProcessForTest> process_;
  bool ready_ = false;
};

TEST(AudioDeviceWatcherTest, ReportsNewDefaultOutputsWithTheDeviceCount) {
  kevda::test::LogCaptureForTest log;
  PrivateSoundServer server;
  ASSERT_TRUE(server.ready());
  auto monitor = std::make_shared<AudioDeviceMonitor>();
  Recorder recorder;
  monitor->Subscribe("tts", recorder.Listener("tts"));
  std::atomic<int> lost{0};
  // Declared after the monitor, the recorder and the counter: its destructor ends the thread that
  // calls into them before they go.
  AudioDeviceWatcher watcher(monitor, server.server(), [&] { ++lost; });
  ASSERT_TRUE(watcher.Start());

  // The watcher takes the defaults it finds as its starting point, so the
  // first change must come after it asked for them.
  ASSERT_TRUE(WaitUntil(
      [&] { return log.Count("connected to the sound server") == 1; }));
  ASSERT_TRUE(server.Pactl({"set-default-sink", "two"}));
  ASSERT_TRUE(WaitUntil([&] { return recorder.Size() >= 1; }));
  // The sinks are "one" and "two", hence 2.
  EXPECT_EQ(recorder.Calls(), std::vector<std::string>{"tts:2"});

  // A new default recording device reaches no listener; the next output
  // change shows that nothing came in between.
  ASSERT_TRUE(server.Pactl({"set-default-source", "two.monitor"}));
  ASSERT_TRUE(server.Pactl({"set-default-sink", "one"}));
  ASSERT_TRUE(WaitUntil([&] { return recorder.Size() >= 2; }));

  // Setting the same default again changes nothing; a new device made
  // default is counted, and removing it moves the default back.
  ASSERT_TRUE(server.Pactl({"set-default-sink", "one"}));
  // Receives what pactl prints for the loaded module: its index, needed to unload it again.
  std::string module;
  ASSERT_TRUE(server.Pactl(
      {"load-module", "module-null-sink", "sink_name=three"}, &module));
  ASSERT_TRUE(server.Pactl({"set-default-sink", "three"}));
  ASSERT_TRUE(WaitUntil([&] { return recorder.Size() >= 3; }));
  // Cuts the output at the line end, so "17\n" becomes "17".
  ASSERT_TRUE(
      server.Pactl({"unload-module", module.substr(0, module.find('\n'))}));
  ASSERT_TRUE(WaitUntil([&] { return recorder.Size() >= 4; }));
  const auto calls = recorder.Calls();
  // Stops the test here if calls are missing, since the lines below index up to 3.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[1], "tts:2");
  EXPECT_EQ(calls[2], "tts:3");
  EXPECT_EQ(calls[3], "tts:2");
  // Four calls for the defaults two, one, three and the one after the removal: the recording
  // device and the repeated "one" added none.
  EXPECT_EQ(calls.size(), 4u);
  EXPECT_EQ(lost.load(), 0);
}

TEST(AudioDeviceWatcherTest, WithoutAServerItReportsOnceAndStaysQuiet) {
  kevda::test::LogCaptureForTest log;
  util::file::TempDirForTest dir;
  auto monitor = std::make_shared<AudioDeviceMonitor>();
  Recorder recorder;
  monitor->Subscribe("tts", recorder.Listener("tts"));
  std::atomic<int> lost{0};
  {
    // The inner scope destroys the watcher, and with it its thread, before the checks below, so no
    // late report can change the counts.
    AudioDeviceWatcher watcher(monitor, "unix:" + dir.Path("no-server"),
                               [&] { ++lost; });
    const bool started = watcher.Start();
    // The failure shows either at once or later through the lost report.
    if (started) {
      ASSERT_TRUE(WaitUntil([&] { return lost.load() == 1; }));
    }
  }
  // A failure inside Start is returned as false and leaves this at 0; a later one calls the lost
  // report once, giving 1.
  EXPECT_LE(lost.load(), 1);
  // Start logs a failure that happens while it connects, the state callback logs a later one; on
  // either path there must be exactly one line.
  EXPECT_EQ(log.Count("sound server unavailable"), 1u);
  EXPECT_TRUE(recorder.Calls().empty());
}

// The process-wide start and stop, with the client library pointed at a
// server that does not exist.
TEST(AudioDeviceChangeTest, StartsOncePerProcessAndStopsWithoutAStart) {
  kevda::test::LogCaptureForTest log;
  util::file::TempDirForTest dir;
  ::setenv("PULSE_SERVER", ("unix:" + dir.Path("no-server")).c_str(), 1);
  // A start by an earlier case would make this one's do nothing.
  ResetDeviceChangeForTest();
  using base::threading::LooperThread;
  LooperThread::InitializeLoopers("quenmark",
                                  {true, false, false, false, false, false, 1});
  auto main = LooperThread::MainLooper();

  // A stop before any start finds nothing to stop.
  KEVDADeviceChangeShutdown();
  // Start and stop do their work on the main looper, so it has to run until idle before the next
  // step means anything.
  ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(main));

  // Two starts in a row must lead to one connection attempt; a second attempt would log a second
  // failure, which the count of 1 below would show.
  KEVDADeviceChangeStartup();
  KEVDADeviceChangeStartup();
  ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(main));
  // A failure reported later drops the watcher through the main looper.
  ASSERT_TRUE(
      WaitUntil([&] { return log.Count("sound server unavailable") >= 1; }));
  // The line may have been logged on the watcher's thread, so the looper runs once more to let the
  // drop of the watcher finish before the count and the stop.
  ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(main));
  EXPECT_EQ(log.Count("sound server unavailable"), 1u);

  // This stop comes when the failed watcher may already be gone, and must cope with that.
  KEVDADeviceChangeShutdown();
  ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(main));
  // The loopers end first, because the reset below may only run while no main looper does.
  LooperThread::UnInitializeLoopers();
  ResetDeviceChangeForTest();
  ::unsetenv("PULSE_SERVER");
}

}  // namespace
