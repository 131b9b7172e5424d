// The installer operation against temporary updatable installations and
// packages made and signed here (python's zipfile, the minisign tool), the
// install step on the base library's worker, the runtime's terminate slot
// recording, and the lock files held by `flock` processes.
#include "kevda/services/update/update_core/update_operation/update_install_operation/update_install_operation.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/looper_test_util.h"
#include "kevda/services/update/update_core/update_helper/update_zkv_helper.h"
#include "kevda/services/update/update_core/update_operation/update_install_operation/install_locks.h"
#include "kevda/services/update/update_core/update_operation/update_install_operation/update_install_fixture_for_test.h"
#include "util/crypto/minisign_for_test.h"
#include "util/scoped_env_for_test.h"

namespace kevda::test {
namespace {

namespace fs = std::filesystem;
using UPDATE_CORE::InstallResult;
using UPDATE_CORE::LockProbe;
using UPDATE_CORE::UpdateInstallOperation;
using util::crypto::test::ReadWholeFile;

constexpr const char* kNew = kInstallTestVersion;

// A `flock` process holding the lock files named until it is ended.
class Holder {
 public:
  explicit Holder(const std::vector<std::string>& paths) : paths_(paths) {
    // `flock -x A flock -x B sleep 60`: each flock runs the next as its
    // command, so no shell quoting nests. Everything the child needs is
    // made before the fork: a child of a threaded process must not
    // allocate before it execs.
    std::vector<std::string> words;
    for (const std::string& path : paths) {
      words.push_back("flock");
      words.push_back("-x");
      words.push_back(path);
    }
    words.push_back("sleep");
    words.push_back("60");
    std::vector<char*> argv;
    for (std::string& word : words)
      argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Its own group: `flock` hands its lock on to the command it runs,
      // and both must go.
      ::setpgid(0, 0);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Holder() { End(); }
  // Returns once every file is free again: the commands each `flock` runs
  // inherit its lock and may still be dying after the first `flock` is
  // reaped, so an install started at once could still find one held.
  void End() {
    if (pid_ <= 0)
      return;
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    for (const std::string& path : paths_) {
      const fs::path file(path);
      EXPECT_TRUE(base::threading::test::WaitUntil(
          [&] {
            return UPDATE_CORE::ProbeInstallLock(file.parent_path().string(),
                                                 file.filename().c_str()) !=
                   LockProbe::kHeld;
          },
          5000))
          << path << " still held after its holder ended";
    }
  }

 private:
  std::vector<std::string> paths_;
  pid_t pid_ = -1;
};

// Waits until `path` is held by someone (a Holder started).
bool WaitHeld(const std::string& dir, const char* name) {
  return base::threading::test::WaitUntil(
      [&] {
        return UPDATE_CORE::ProbeInstallLock(dir, name) == LockProbe::kHeld;
      },
      5000);
}

class UpdateInstallOperationTest : public UpdateInstallTest {
 public:
  void TearDown() override {
    FreeOperation();
    UpdateInstallTest::TearDown();
  }

  // Starts the install on the main looper; results and progress are
  // recorded there (RunUntil reads them there too).
  void Install(const UPDATE_CORE::UpdateInfo& info) {
    bool started = false;
    OnMain([&] {
      op_ = std::make_shared<UpdateInstallOperation>(used_settings());
      UPDATE_CORE::InstallRequest request;
      request.info = info;
      started = op_->Install(
          request, [this](uint32_t p) { progress_.push_back(p); },
          [this](const InstallResult& r) { results_.push_back(r); });
    });
    EXPECT_TRUE(started);
  }
  void FreeOperation() {
    OnMain([&] { op_.reset(); });
  }
  std::vector<InstallResult> Results() {
    return FromMain([&] { return results_; });
  }
  std::vector<uint32_t> Ticks() {
    return FromMain([&] { return progress_; });
  }
  void ClearResults() {
    OnMain([&] { results_.clear(); });
  }
  UpdateInstallOperation::SilentUpdateState SilentState() {
    return FromMain([&] { return op_->silent_update_state(); });
  }
  static std::string StoredString(const char* key) {
    return FromMain([&] { return UPDATE_CORE::ReadZkvString(key); });
  }
  static int64_t StoredInt(const char* key) {
    return FromMain([&] { return UPDATE_CORE::ReadZkvInt64(key); });
  }

  std::shared_ptr<UpdateInstallOperation> op_;
  std::vector<InstallResult> results_;
  std::vector<uint32_t> progress_;
};

TEST_F(UpdateInstallOperationTest, NormalAndSyncEndTheProcessOnlyAfterSuccess) {
  struct Case {
    const char* name;
    bool sync;
    std::function<void(UPDATE_CORE::UpdateInfo&, UpdateInstallOperationTest*)>
        change;
    bool switched;
    bool relaunched;
    // -1: the process goes on.
    int terminated;
    // The result's text; nullopt: no result.
    std::optional<std::string> result;
  };
  const auto set = [](const char* key, base::variant::Variant value) {
    return [key, value](UPDATE_CORE::UpdateInfo& info, auto*) {
      info.Set(key, value);
    };
  };
  const Case cases[] = {
      {"normal, good package", false, [](auto&, auto*) {}, true, true, 0,
       std::nullopt},
      {"sync, good package", true, [](auto&, auto*) {}, true, true, 0,
       std::nullopt},
      {"normal, signed for another version", false,
       [](UPDATE_CORE::UpdateInfo& info, UpdateInstallOperationTest* t) {
         info.Set("signature", t->Package("2.0.9").GetString("signature"));
       },
       false, false, -1, "2.0.9"},
      {"sync, signed for another version", true,
       [](UPDATE_CORE::UpdateInfo& info, UpdateInstallOperationTest* t) {
         info.Set("signature", t->Package("2.0.9").GetString("signature"));
       },
       false, false, -1, "2.0.9"},
      {"normal, package missing", false,
       set("package_path", base::variant::Variant(std::string("/nope.zip"))),
       false, false, -1, UPDATE_CORE::kInstallerMissingText},
      {"sync, package missing", true,
       set("package_path", base::variant::Variant(std::string("/nope.zip"))),
       false, false, -1, std::nullopt},
      {"normal, installation not writable", false,
       [](auto&, UpdateInstallOperationTest* t) {
         t->MakeInstallationNotWritable();
       },
       false, false, -1, UPDATE_CORE::kNotWritableText},
      {"normal, package type 1", false, set("package_type", 1), true, false, -1,
       std::nullopt},
      {"sync, package type 1", true, set("package_type", 1), true, false, -1,
       std::nullopt},
      {"sync, no restart wanted, package type 1", true,
       [](UPDATE_CORE::UpdateInfo& info, auto*) {
         info.Set("package_type", 1);
         info.Set("need_restart_app", false);
       },
       true, false, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetInstallation();
    ClearResults();
    UPDATE_CORE::UpdateInfo info = Package();
    info.Set("install_sync", c.sync);
    c.change(info, this);
    // The main looper stays free while the worker unpacks.
    std::promise<void> go;
    std::shared_future<void> gone = go.get_future().share();
    UPDATE_CORE::InstallSettings env = env_;
    env.on_entry_unpacked = [gone](size_t) {
      gone.wait_for(std::chrono::seconds(5));
    };
    UseInstallSettings(env);
    Install(info);
    EXPECT_EQ(Current(), "versions/2.0.0") << "installed on the main looper";
    go.set_value();
    RunUntil([&] {
      return !results_.empty() || TerminateCalls() > 0 ||
             (!c.switched && !c.result && c.terminated < 0) ||
             (c.switched && c.terminated < 0 && Current() != "versions/2.0.0");
    });
    RunFor(300);
    if (c.relaunched) {
      ASSERT_TRUE(RunUntil([&] { return fs::exists(marker_); }));
    }
    EXPECT_EQ(Current(), c.switched ? "versions/2.1.0" : "versions/2.0.0");
    EXPECT_EQ(fs::exists(marker_), c.relaunched);
    if (c.relaunched) {
      EXPECT_EQ(ReadWholeFile(marker_),
                "--restart_wait_pid=" + std::to_string(::getpid()) + "\n");
    }
    EXPECT_EQ(Terminated().load(), c.terminated);
    EXPECT_LE(TerminateCalls().load(), 1);
    const std::vector<InstallResult> results = Results();
    if (c.result) {
      ASSERT_EQ(results.size(), 1u);
      EXPECT_FALSE(results[0].success);
      EXPECT_EQ(results[0].code, 0);
      EXPECT_NE(results[0].description.find(*c.result), std::string::npos)
          << results[0].description;
    } else {
      EXPECT_TRUE(results.empty());
    }
    FreeOperation();
    RunMain();
  }
  EXPECT_GE(log_.Count("package cmd: root=" + root_), 1u);
}

TEST_F(UpdateInstallOperationTest, InstalledVersionThatCannotStartIsToldOnce) {
  struct Case {
    const char* name;
    bool sync;
    // Spoils the installed program, once the switch is made.
    std::function<void(const std::string&)> spoil;
    // What the start's error names.
    const char* reason;
  };
  const Case cases[] = {
      {"normal, program gone", false,
       [](const std::string& program) { fs::remove(program); }, "No such file"},
      {"sync, program gone", true,
       [](const std::string& program) { fs::remove(program); }, "No such file"},
      {"normal, program not executable", false,
       [](const std::string& program) { ::chmod(program.c_str(), 0644); },
       "Permission denied"},
  };
  // The update component's own relaunch, from inside the installation.
  program_path_ = root_ + "/versions/2.0.0/bin/tavelin";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetInstallation();
    ClearResults();
    OnMain([&] { progress_.clear(); });
    int relaunches = 0;
    UPDATE_CORE::InstallSettings env = env_;
    const std::string program = root_ + "/current/bin/tavelin";
    env.relaunch = [&relaunches, &c, program](std::string* error) {
      ++relaunches;
      c.spoil(program);
      return UPDATE_CORE::RelaunchApp(error);
    };
    UseInstallSettings(env);
    UPDATE_CORE::UpdateInfo info = Package();
    info.Set("install_sync", c.sync);
    Install(info);
    ASSERT_TRUE(RunUntil([&] { return !results_.empty(); }));
    // Let any late tick, retry or second result show.
    RunFor(200);
    const size_t ticks = Ticks().size();
    RunFor(100);
    EXPECT_EQ(Ticks().size(), ticks) << "the progress goes on after the end";
    EXPECT_EQ(relaunches, 1);
    const std::vector<InstallResult> results = Results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].success);
    EXPECT_EQ(results[0].code, 0);
    const std::string& text = results[0].description;
    EXPECT_EQ(text.rfind(UPDATE_CORE::kInstalledNotRelaunchedText, 0), 0u)
        << text;
    EXPECT_NE(text.find("cannot start " + program), std::string::npos) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    // The install stands for the next start; this process goes on.
    EXPECT_EQ(Current(), "versions/2.1.0");
    EXPECT_EQ(TerminateCalls().load(), 0);
    EXPECT_FALSE(fs::exists(marker_));
    // Installed is no failed install: the version is not marked failed.
    EXPECT_EQ(StoredString(UPDATE_CORE::zkv_keys::kSilentInstallFailedVersion),
              "");
    FreeOperation();
    RunMain();
  }
}

TEST_F(UpdateInstallOperationTest, ProbeTellsHeldFreeAndMissingLockFiles) {
  struct Case {
    std::vector<std::string> held;
    LockProbe installer, helper;
  };
  const std::string installer = lock_dir_ + "/installer.lock";
  const std::string helper = lock_dir_ + "/upgrade-helper.lock";
  const Case cases[] = {
      {{}, LockProbe::kFree, LockProbe::kFree},
      {{installer}, LockProbe::kHeld, LockProbe::kFree},
      {{helper}, LockProbe::kFree, LockProbe::kHeld},
      {{installer, helper}, LockProbe::kHeld, LockProbe::kHeld},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held.size());
    Holder holder(c.held);
    for (const std::string& path : c.held) {
      ASSERT_TRUE(WaitHeld(lock_dir_, fs::path(path).filename().c_str()))
          << path;
    }
    EXPECT_EQ(UPDATE_CORE::ProbeInstallLock(lock_dir_, "installer.lock"),
              c.installer);
    EXPECT_EQ(UPDATE_CORE::ProbeInstallLock(lock_dir_, "upgrade-helper.lock"),
              c.helper);
    // A probe never takes a file away from its holder.
    for (const std::string& path : c.held) {
      EXPECT_EQ(UPDATE_CORE::TakeInstallLock(lock_dir_,
                                             fs::path(path).filename().c_str()),
                -1);
    }
  }
  // The runtime folder's own: made private, the files 0600.
  const std::string runtime = log_.temp().Path("run");
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  util::ScopedEnvForTest env("XDG_RUNTIME_DIR", runtime.c_str());
  const std::string dir = UPDATE_CORE::InstallLockDir();
  EXPECT_EQ(dir, runtime + "/com.halvenor.tavelin");
  const int fd = UPDATE_CORE::TakeInstallLock(dir, "installer.lock");
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/installer.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::close(fd);
  // A runtime folder others may enter is not used.
  ::chmod(runtime.c_str(), 0755);
  EXPECT_EQ(UPDATE_CORE::InstallLockDir(), "");
}

TEST_F(UpdateInstallOperationTest, SilentReportsUpdatingThenFinished) {
  UPDATE_CORE::UpdateInfo info = Package();
  info.Set("upgrade_policy", 4);
  // Each unpacked entry waits (at most 5 s) until the case opens the gate;
  // once open it stays open.
  std::binary_semaphore release{0};
  UPDATE_CORE::InstallSettings env = env_;
  env.on_entry_unpacked = [&release](size_t) {
    if (release.try_acquire_for(std::chrono::seconds(5)))
      release.release();
  };
  UseInstallSettings(env);
  Install(info);
  // While the worker installs, the probe finds the installer's lock and
  // looks again.
  ASSERT_TRUE(
      RunUntil([&] { return log_.Count("check install state timer") >= 3; }));
  // One task: the state and the results as of the same moment.
  UpdateInstallOperation::SilentUpdateState updating{};
  bool no_result = false;
  OnMain([&] {
    updating = op_->silent_update_state();
    no_result = results_.empty();
  });
  EXPECT_EQ(updating, UpdateInstallOperation::SilentUpdateState::kUpdating);
  EXPECT_TRUE(no_result);
  release.release();
  ASSERT_TRUE(RunUntil([&] { return !results_.empty(); }));
  RunFor(100);
  const std::vector<InstallResult> results = Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].success);
  EXPECT_EQ(SilentState(),
            UpdateInstallOperation::SilentUpdateState::kFinished);
  EXPECT_EQ(Current(), "versions/2.1.0");
  EXPECT_EQ(TerminateCalls().load(), 0);
  EXPECT_EQ(UPDATE_CORE::ProbeInstallLock(lock_dir_, "upgrade-helper.lock"),
            LockProbe::kHeld);
  EXPECT_EQ(UPDATE_CORE::ProbeInstallLock(lock_dir_, "installer.lock"),
            LockProbe::kFree);
  // Every probe found a lock held, the last one the helper's: each says so.
  EXPECT_EQ(log_.Count("change SilentUpdateState to:"),
            log_.Count("check install state timer"));
  // Progress: silent steps of 0 to 3, never past 99 before the end.
  const std::vector<uint32_t> progress = Ticks();
  ASSERT_FALSE(progress.empty());
  for (size_t i = 0; i < progress.size(); ++i) {
    const uint32_t before = i ? progress[i - 1] : 0;
    EXPECT_LE(before, progress[i]);
    if (progress[i] < 99) {
      EXPECT_LE(progress[i] - before, 3u);
    }
    EXPECT_LE(progress[i], 100u);
  }
}

TEST_F(UpdateInstallOperationTest, SilentFailsWhenNeitherLockIsLeft) {
  UPDATE_CORE::UpdateInfo info = Package("2.0.9");
  info.Set("upgrade_policy", 4);
  Install(info);
  ASSERT_TRUE(RunUntil([&] { return !results_.empty(); }));
  RunFor(100);
  const std::vector<InstallResult> results = Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].success);
  EXPECT_EQ(SilentState(), UpdateInstallOperation::SilentUpdateState::kFailed);
  EXPECT_EQ(Current(), "versions/2.0.0");
  EXPECT_EQ(TerminateCalls().load(), 0);
}

TEST_F(UpdateInstallOperationTest, SilentInstallWithoutAPackageSaysSo) {
  UPDATE_CORE::UpdateInfo info;
  info.Set("upgrade_policy", 4);
  info.Set("package_md5", "m");
  Install(info);
  ASSERT_TRUE(RunUntil([&] { return !results_.empty(); }));
  EXPECT_FALSE(Results()[0].success);
  // A record without a package path reads as such, not as an empty path.
  EXPECT_EQ(log_.Count("package_md5: m  path:nullptr"), 1u);
  EXPECT_EQ(Current(), "versions/2.0.0");
}

TEST_F(UpdateInstallOperationTest, SilentFailureCountRisesAndResets) {
  namespace keys = UPDATE_CORE::zkv_keys;
  UPDATE_CORE::UpdateInfo info = Package();
  info.Set("upgrade_policy", 4);
  // Another install holds the installer's lock: the start fails.
  Holder holder({lock_dir_ + "/installer.lock"});
  ASSERT_TRUE(WaitHeld(lock_dir_, "installer.lock"));
  for (int64_t expected = 1; expected <= 3; ++expected) {
    ClearResults();
    Install(info);
    ASSERT_TRUE(RunUntil([&] { return !results_.empty(); }));
    EXPECT_FALSE(Results()[0].success);
    EXPECT_EQ(StoredInt(keys::kSilentInstallFailedCount), expected);
    EXPECT_EQ(StoredString(keys::kSilentInstallFailedVersion), kNew);
  }
  // One failure report for the version, however often it fails.
  RunMain();
  size_t failures = 0;
  for (const auto& event : EventsOf("e#package_upgrade_install_package"))
    failures += event.params.at("MV501") == "1";
  EXPECT_EQ(failures, 1u);
  EXPECT_EQ(Current(), "versions/2.0.0");
  holder.End();
  ClearResults();
  Install(info);
  ASSERT_TRUE(RunUntil([&] { return !results_.empty(); }));
  EXPECT_TRUE(Results()[0].success);
  EXPECT_EQ(StoredInt(keys::kSilentInstallFailedCount), 0);
  EXPECT_EQ(Current(), "versions/2.1.0");
}

TEST_F(UpdateInstallOperationTest, ProgressClimbsByStepsAndHoldsAt99) {
  UPDATE_CORE::UpdateInfo info = Package();
  info.Set("package_type", 1);  // the process stays: no result, no end
  Install(info);
  EXPECT_EQ(FromMain([&] { return op_->GetProcessType(); }), 4);
  ASSERT_TRUE(RunUntil([&] { return progress_.size() >= 12; }));
  const std::vector<uint32_t> progress = Ticks();
  for (size_t i = 0; i < progress.size(); ++i) {
    const uint32_t before = i ? progress[i - 1] : 0;
    if (progress[i] < 99) {
      EXPECT_GE(progress[i] - before, 10u);
      EXPECT_LE(progress[i] - before, 30u);
    } else {
      EXPECT_EQ(progress[i], 99u);
    }
  }
  EXPECT_EQ(progress.back(), 99u);
  OnMain([&] { op_->Stop(); });
  RunMain();
  const size_t stopped = Ticks().size();
  RunFor(100);
  EXPECT_EQ(Ticks().size(), stopped);
  EXPECT_TRUE(Results().empty());
  EXPECT_EQ(TerminateCalls().load(), 0);
}

}  // namespace
}  // namespace kevda::test
