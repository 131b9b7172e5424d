/*
 * Runs the directory getters against a real runtime and a real file system, inside a fresh
 * temporary folder. The fixture points the XDG variables there before it reads the desktop
 * defaults, then prepares and starts the runtime, so expected paths can be built from the same
 * folder. Sign-in goes through the platform hooks, and the user getters then follow whoever signed
 * in last. Refusals are checked through the returned value and through the lines the logger wrote.
 */
#include "kevda/framework/runtime/data_dirs.h"

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/variant/variant.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/service.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "util/crypto/crypto.h"
#include "util/scoped_env_for_test.h"

namespace kevda {
namespace {

namespace fs = std::filesystem;

// The token is derived from the id, so "u1" gives "t-u1". An empty id still yields a map with a
// non-empty token "t-", which leaves the id as the one empty field.
base::variant::Variant Login(const std::string& user_id) {
  base::variant::Variant info(base::variant::kVariantTypeMap);
  info["user_id"] = user_id;
  info["token"] = "t-" + user_id;
  return info;
}

// A runtime started on the desktop defaults, with XDG_DATA_HOME and
// XDG_RUNTIME_DIR pointing into a fresh temporary directory.
class DataDirsTest : public ::testing::Test {
 protected:
  // The capture does not start the logger, because PrepareRuntime does so with log_.dir(). Both
  // variables are already set when the body runs, which DefaultAppDirectory and
  // DefaultTempDirectory depend on.
  DataDirsTest()
      : log_(/*start=*/false),
        data_home_("XDG_DATA_HOME", log_.temp().Path("data")),
        runtime_dir_("XDG_RUNTIME_DIR", log_.temp().Path("run")) {
    RuntimePrepareConfig prepare;
    prepare.log_level = 7;
    prepare.log_dir = log_.dir();
    Runtime::PrepareRuntime(prepare);
    RuntimeStartupConfig startup;
    startup.app_directory = env_util::DefaultAppDirectory();
    startup.temp_directory = env_util::DefaultTempDirectory();
    Runtime::StartupRuntime(startup);
    app_ = log_.temp().Path("data") + "/com.halvenor.tavelin/";
    // The account service listens to the platform hooks from its first lookup.
    QueryService(0, 3);
  }
  // This body runs before the members are destroyed, so sign-out and shut-down still have the
  // temporary folders and the redirected variables.
  ~DataDirsTest() override {
    PlatformLogout();
    Runtime::ShutdownRuntime();
  }

  // Must stay the first member: the initialisers of the two variables below call log_.temp().
  test::LogCaptureForTest log_;
  // Given back before log_'s folder goes: the cases after this one must not
  // write into it once it is gone (they would make it again).
  ::util::ScopedEnvForTest data_home_;
  ::util::ScopedEnvForTest runtime_dir_;
  std::string app_;
};

TEST_F(DataDirsTest, GlobalLayoutUnderTheXdgDataDirectory) {
  EXPECT_EQ(env_util::DefaultTempDirectory(),
            log_.temp().Path("run") + "/com.halvenor.tavelin");
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {GetGlobalDirPath(), app_ + "Global/"},
      {GetGlobalDatabaseDirPath(), app_ + "Global/Database/"},
      {GetGlobalPreferencesDirPath(), app_ + "Global/Preferences/"},
      {GetUsersDirPath(), app_ + "Users/"},
      {GetTempDirPath(), log_.temp().Path("run") + "/com.halvenor.tavelin/"},
      {env_util::GetTempDirPath(),
       log_.temp().Path("run") + "/com.halvenor.tavelin/"},
      {GetLogDirectoryPath(), log_.dir() + "/"},
  };
  // The getters ran while the array was filled, so the directories must exist by now.
  for (const auto& c : cases) {
    EXPECT_EQ(c.path, c.expected);
    EXPECT_TRUE(fs::is_directory(c.expected)) << c.expected;
  }
  // A directory removed while running is made again by the next call.
  fs::remove_all(app_ + "Global");
  EXPECT_EQ(GetGlobalDirPath(), app_ + "Global/");
  EXPECT_TRUE(fs::is_directory(app_ + "Global"));
}

TEST_F(DataDirsTest, UserDirectoryIsTheDigestOfUserIdAndSalt) {
  const std::string u1 =
      app_ + "Users/" + util::crypto::Md5("u1Vp7Ld2QxRt9Ke4Wn") + "/";
  const std::string u2 =
      app_ + "Users/" + util::crypto::Md5("u2Vp7Ld2QxRt9Ke4Wn") + "/";
  PlatformLoginSucceeded(Login("u1"));
  EXPECT_EQ(GetCurrentUserDirPath(), u1);
  EXPECT_EQ(GetCurrentUserDatabaseDirPath(), u1 + "Database/");
  EXPECT_EQ(GetCurrentUserPreferencesDirPath(), u1 + "Preferences/");
  EXPECT_TRUE(fs::is_directory(u1 + "Database"));

  PlatformLoginSucceeded(Login("u2"));
  EXPECT_EQ(GetCurrentUserDirPath(), u2);
  PlatformLoginSucceeded(Login("u1"));
  EXPECT_EQ(GetCurrentUserDirPath(), u1);
  // Switching back to u1 leaves the directory of u2 in place.
  EXPECT_TRUE(fs::is_directory(u2));
}

TEST_F(DataDirsTest, NobodySignedInGivesNothing) {
  PlatformLogout();
  // Counted beforehand, so that earlier lines with this text do not matter: one getter call must
  // add exactly one.
  size_t before = log_.Count("cannot get account info, maybe not login?");
  EXPECT_EQ(GetCurrentUserDatabaseDirPath(), std::nullopt);
  EXPECT_EQ(log_.Count("cannot get account info, maybe not login?"),
            before + 1);
}

TEST_F(DataDirsTest, EmptyUserIdIsRefused) {
  const fs::path cwd = fs::current_path();
  // With an empty user path, "Database/" would be relative and land in the working directory.
  // Moving into the temporary folder lets the check below catch that.
  fs::current_path(log_.temp().path());
  PlatformLoginSucceeded(Login(""));
  EXPECT_EQ(GetCurrentUserDirPath(), std::nullopt);
  EXPECT_EQ(GetCurrentUserDatabaseDirPath(), std::nullopt);
  // One line for each of the two getter calls above.
  EXPECT_EQ(log_.Count("empty user id, no user directory"), 2u);
  EXPECT_FALSE(fs::exists(log_.temp().Path("Database")));
  EXPECT_TRUE(!fs::exists(app_ + "Users") || fs::is_empty(app_ + "Users"));
  fs::current_path(cwd);
}

TEST_F(DataDirsTest, GettersFromSeveralThreadsAgree) {
  PlatformLoginSucceeded(Login("u1"));
  std::vector<std::thread> threads;
  // Sized before the threads start, so no reallocation happens and each thread writes its own
  // element.
  std::vector<std::string> seen(6);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      seen[i] = i % 2 ? GetGlobalDatabaseDirPath()
                      : GetCurrentUserDirPath().value_or("");
    });
  }
  for (auto& t : threads)
    t.join();
  // Even slots hold the user directory and odd slots the global database directory: 2 and 4 are
  // compared with 0, 3 and 5 with 1.
  for (size_t i = 2; i < seen.size(); ++i)
    EXPECT_EQ(seen[i], seen[i % 2]);
  EXPECT_EQ(seen[1], app_ + "Global/Database/");
}

TEST(DataDirsWithoutStartupTest, NothingIsRecordedSoNothingIsCreated) {
  // Forgets the directories of an earlier start-up in the same process.
  InitEnvironmentDirs("", "");
  EXPECT_EQ(GetGlobalDirPath(), "");
  EXPECT_EQ(GetUsersDirPath(), "");
  EXPECT_EQ(UserDirectoryName(""), "");
}

}  // namespace
}  // namespace kevda
