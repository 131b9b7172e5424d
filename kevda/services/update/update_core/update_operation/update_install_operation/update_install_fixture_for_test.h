// Tests only: what an install needs, made in the temporary tree: an
// updatable installation of 2.0.0 ("current" pointing at its version
// folder), packages of kInstallTestVersion made with python's zipfile and
// signed with a minisign key the update settings trust, the lock folder,
// the runtime's terminate slot recording, and a relaunch that starts the
// installed program (which writes its arguments to a marker file) and then
// ends the process through the update component, answering whether the
// program started.
#pragma once

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/services/update/update_core/update_info.h"
#include "kevda/services/update/update_core/update_operation/update_install_operation/install_locks.h"
#include "kevda/services/update/update_core/update_operation/update_install_operation/update_install_operation.h"
#include "kevda/services/update/update_core/update_operation/update_package_verify_operation.h"
#include "kevda/services/update/update_test_fixture_for_test.h"
#include "kevda/services/update/update_util.h"
#include "kevda/util/net_settings.h"
#include "kevda/util/net_settings_for_test.h"
#include "util/crypto/crypto.h"
#include "util/crypto/minisign_for_test.h"
#include "util/scoped_env_for_test.h"

namespace kevda::test {

inline constexpr char kInstallTestVersion[] = "2.1.0";

// Public: the cases' edits reach the package and the installation. The
// main looper runs on a thread of its own, as in production: the units the
// cases drive are made, called and freed there.
class UpdateInstallTest : public UpdateTest {
 public:
  UpdateInstallTest() : UpdateTest() {}

  void SetUp() override {
    MutableRuntimeHooks().terminate_process = RecordTerminate;
    Terminated() = -1;
    TerminateCalls() = 0;
    UpdateTest::SetUp();
    key_ = util::crypto::test::MinisignKeyPair::Make(log_.temp().path(),
                                                     "release");
    ASSERT_TRUE(key_.ok()) << "minisign made no keys";
    utils::NetSettings settings;
    settings.update.public_key = util::crypto::Encode64(key_.PublicText());
    utils::SetNetSettingsForTest(settings);
    root_ = log_.temp().Path("install");
    ResetInstallation();
    // The locks go where the application's go: the user's runtime folder,
    // here one of the case's own.
    const std::string runtime = log_.temp().Path("xdg_runtime");
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    runtime_dir_.emplace("XDG_RUNTIME_DIR", runtime.c_str());
    lock_dir_ = runtime + "/com.halvenor.tavelin";
    std::filesystem::create_directories(lock_dir_);
    ::chmod(lock_dir_.c_str(), 0700);
    marker_ = log_.temp().Path("relaunched");
    env_.root = root_;
    env_.probe_delay_ms = 50;
    env_.progress_tick_ms = 20;
    const std::string root = root_;
    // As the application relaunches: the installed version's program,
    // then the end of this process once it has started.
    env_.relaunch = [root](std::string* error) {
      const std::string program = root + "/current/bin/tavelin";
      const std::string wait =
          "--restart_wait_pid=" + std::to_string(::getpid());
      char* argv[] = {const_cast<char*>(program.c_str()),
                      const_cast<char*>(wait.c_str()), nullptr};
      pid_t child = -1;
      const int rc = ::posix_spawn(&child, program.c_str(), nullptr, nullptr,
                                   argv, environ);
      if (rc != 0) {
        *error = "cannot start " + program + ": " + std::strerror(rc);
        return false;
      }
      ::waitpid(child, nullptr, 0);
      UPDATE_CORE::TerminateUpdateProcess(0);
      return true;
    };
    UseInstallSettings(env_);
    auto config = Config(update_delegate_);
    // The configuration's settings follow what the case uses at the time.
    config.install = env_;
    config.install.relaunch = [this](std::string* error) {
      return used_.relaunch ? used_.relaunch(error)
                            : UPDATE_CORE::RelaunchApp(error);
    };
    config.install.on_entry_unpacked = [this](size_t count) {
      if (used_.on_entry_unpacked)
        used_.on_entry_unpacked(count);
    };
    config.program_path = [this] { return program_path_; };
    ASSERT_TRUE(FromMain([&] { return Entry()->Init(config); }));
  }
  void TearDown() override {
    RunMain();
    UPDATE_CORE::UpgradeHelperLock::Keep(-1);
    runtime_dir_.reset();
    utils::SetNetSettingsForTest(saved_net_settings_);
    UpdateTest::TearDown();
    MutableRuntimeHooks().terminate_process = nullptr;
  }

  // The installation of 2.0.0 only, the marker gone, nothing terminated.
  void ResetInstallation() {
    namespace fs = std::filesystem;
    fs::remove_all(root_);
    fs::create_directories(root_ + "/versions/2.0.0/bin");
    util::crypto::test::WriteWholeFile(root_ + "/versions/2.0.0/bin/tavelin",
                                       "old");
    fs::create_symlink("versions/2.0.0", root_ + "/current");
    if (!marker_.empty())
      fs::remove(marker_);
    Terminated() = -1;
    TerminateCalls() = 0;
  }

  // The user can no longer write the version folders (as root too: a
  // folder of /proc stands in for them).
  void MakeInstallationNotWritable() {
    namespace fs = std::filesystem;
    fs::rename(root_ + "/versions", root_ + "/versions.real");
    fs::create_directory_symlink("/proc/self", root_ + "/versions");
  }

  // A package of kInstallTestVersion whose program writes its arguments to
  // the marker; signed for `signed_version`. Its update record (optional
  // policy).
  UPDATE_CORE::UpdateInfo Package(
      const std::string& signed_version = kInstallTestVersion) {
    const std::string version = kInstallTestVersion;
    const std::string file = "tavelin-" + version + "-linux.zip";
    const std::string top = "tavelin-" + version + "/";
    const std::string program =
        "#!/bin/sh\\necho \\\"$@\\\" > " + marker_ + "\\n";
    const std::string path = log_.temp().Path("pkg_" + file);
    const std::string json =
        "{\"out\": \"" + path + "\", \"entries\": [" + "{\"name\": \"" + top +
        "\", \"kind\": \"dir\", \"data\": \"\", \"zeros\": 0, \"mode\": 493}," +
        "{\"name\": \"" + top +
        "bin/\", \"kind\": \"dir\", \"data\": \"\", \"zeros\": 0, \"mode\": "
        "493}," +
        "{\"name\": \"" + top +
        "bin/tavelin\", \"kind\": \"file\", \"data\": \"" + program +
        "\", \"zeros\": 0, \"mode\": 493}]}";
    const std::string layout = log_.temp().Path("layout.json");
    util::crypto::test::WriteWholeFile(layout, json);
    EXPECT_TRUE(util::crypto::test::RunProgram(
        {"sh", "-c",
         std::string(TAVELIN_PYTHON) + " -W ignore " + TAVELIN_SOURCE_DIR +
             "/platform/desktop/app_update/testdata/make_package.py < " +
             layout}));
    const std::string sig = key_.Sign(
        path, false,
        "version:" + signed_version + "\tfile:" + file + "\ttarget:" +
            UPDATE_CORE::UpdatePackageVerifyOperation::PlatformTarget());
    base::variant::Variant info(base::variant::kVariantTypeMap);
    info["version"] = version;
    info["whole_version"] = version;
    info["package_url"] = "https://dl.test/p/" + file + "?token=t";
    info["package_path"] = path;
    info["signature"] = util::crypto::Encode64(sig);
    info["report_id"] = std::string("rid");
    info["upgrade_policy"] = 2;
    return UPDATE_CORE::UpdateInfo(info);
  }

  std::string Current() const {
    return std::filesystem::read_symlink(root_ + "/current").string();
  }

  // Runs the loopers through `ms` of their time at once: every timer due by
  // then (a progress tick, a probe of the install, a retry) runs, with what
  // it posts; a task still running is waited for.
  void RunFor(int ms) {
    {
      base::threading::test::ManualClock clock;
      clock.Advance(std::chrono::milliseconds(ms));
    }
    RunMain();
  }

  // The code the terminate slot was last called with (-1: never), and how
  // often it was called.
  static std::atomic<int>& Terminated() {
    static std::atomic<int> code{-1};
    return code;
  }
  static std::atomic<int>& TerminateCalls() {
    static std::atomic<int> calls{0};
    return calls;
  }

  util::crypto::test::MinisignKeyPair key_;
  std::string root_, lock_dir_, marker_;
  UPDATE_CORE::InstallSettings env_;
  // The installation's program the update component sees itself run as
  // (empty: this process's own).
  std::string program_path_;

  // What the configuration's install settings do from now on; the
  // operations a case makes itself take it whole.
  void UseInstallSettings(const UPDATE_CORE::InstallSettings& settings) {
    used_ = settings;
  }
  const UPDATE_CORE::InstallSettings& used_settings() const { return used_; }
  // Set before SetUp: the delegate the update configuration names.
  UPDATE_CORE::Update::IUpdateDelegate* update_delegate_ = nullptr;

 private:
  // The process's own settings (ctest's loopback hosts), for the cases after.
  const utils::NetSettings saved_net_settings_ = utils::GetNetSettings();
  std::optional<util::ScopedEnvForTest> runtime_dir_;
  UPDATE_CORE::InstallSettings used_;

  static void RecordTerminate(int code) {
    Terminated() = code;
    ++TerminateCalls();
  }
};

}  // namespace kevda::test
