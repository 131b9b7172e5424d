#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kestrand/core/util/multi_process_file_lock.h"
#include "pallox/core/cache/pallox_config_cache.h"
#include "pallox/core/processor/pallox_package_check_processors.h"
#include "pallox/core/processor/pallox_package_fixture.h"
#include "pallox/core/processor/pallox_res_update_processor.h"
#include "pallox/core/util/pallox_file_helper.h"

namespace pallox_package_check_test {
namespace {

namespace fs = std::filesystem;
using pallox::testing::Read;
using pallox::testing::RunStep;
using pallox::testing::StepEnd;
using pallox::testing::Write;

class PalloxPackageCheckTest : public pallox::testing::PackageFixture {};

TEST_F(PalloxPackageCheckTest, FileCheckComparesTheExpectedDigest) {
  struct Case {
    const char* name;
    int32_t encrypted;
    bool rightMd5;
    bool rightSecret;
    bool ok;
  };
  const Case cases[] = {
      {"plain, right", 0, true, false, true},
      {"plain, wrong", 0, false, true, false},
      {"encrypted, right secret", 1, false, true, true},
      {"encrypted, wrong secret", 1, true, false, false},
  };
  const std::string right = item_->md5;
  const std::string wrong = "0123456789abcdef0123456789abcdef";
  const std::string bytes = Read(param_->downloadPath);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(param_->downloadPath, bytes);
    item_->isEncrypted = c.encrypted;
    item_->md5 = c.rightMd5 ? right : wrong;
    item_->secretMd5 = c.rightSecret ? right : wrong;
    PalloxFileCheckProcessor check;
    auto end = RunStep(check, param_);
    EXPECT_EQ(end.calls, 1);
    EXPECT_EQ(end.ok, c.ok);
    EXPECT_EQ(end.progress, std::vector<float>{0.8f});
    EXPECT_EQ(fs::exists(param_->downloadPath), c.ok);
    if (c.ok) {
      EXPECT_EQ(end.error, nullptr);
      continue;
    }
    ASSERT_NE(end.error, nullptr);
    EXPECT_EQ(end.error->code, 2006);
    EXPECT_EQ(end.error->message, "全量文件MD5校验失败，预期MD5:" + wrong +
                                      ", filePath: " + param_->downloadPath);
  }
  param_->downloadPath.clear();
  PalloxFileCheckProcessor check;
  auto end = RunStep(check, param_);
  EXPECT_FALSE(end.ok);
  EXPECT_EQ(end.error, nullptr);
  EXPECT_TRUE(end.progress.empty());
}

// A package another process holds is neither judged nor unpacked: the
// step ends with 2002 and leaves every file as it was.
TEST_F(PalloxPackageCheckTest, APackageLockedElsewhereEndsTheStep) {
  item_->md5 = "0123456789abcdef0123456789abcdef";
  MultiProcessFileOperateSynchronizer other("r", param_->downloadPath, true, 1,
                                            std::chrono::milliseconds(1));
  ASSERT_TRUE(other.lockFileOperate());
  struct Case {
    const char* name;
    std::function<std::unique_ptr<PalloxProcessorProtocol>()> make;
  };
  const Case cases[] = {
      {"file check",
       [] { return std::make_unique<PalloxFileCheckProcessor>(); }},
      {"unzip", [] { return std::make_unique<PalloxUnzipProcessor>(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto step = c.make();
    auto end = RunStep(*step, param_);
    EXPECT_EQ(end.calls, 1);
    EXPECT_FALSE(end.ok);
    ASSERT_NE(end.error, nullptr);
    EXPECT_EQ(end.error->code, 2002);
    EXPECT_EQ(end.error->message, "全量文件下载其他传输错误, package locked");
    EXPECT_TRUE(fs::exists(param_->downloadPath));
    EXPECT_FALSE(fs::exists(folder_ + "/a.txt"));
  }
}

TEST_F(PalloxPackageCheckTest, APackageNotToUnpackTakesNoLock) {
  item_->noNeedUnZip = 1;
  PalloxUnzipProcessor unzip;
  auto end = RunStep(unzip, param_);
  EXPECT_TRUE(end.ok);
  EXPECT_EQ(end.error, nullptr);
  EXPECT_TRUE(end.progress.empty());
  EXPECT_TRUE(param_->unzipPath.empty());
  EXPECT_FALSE(fs::exists(param_->downloadPath + ".lock"));
  // The inner check then finds the package file and checks nothing.
  item_->innerMd5 = {{"a.txt", "0123456789abcdef0123456789abcdef"}};
  PalloxInnerFileCheckProcessor inner;
  end = RunStep(inner, param_);
  EXPECT_TRUE(end.ok);
  EXPECT_TRUE(end.progress.empty());
}

TEST_F(PalloxPackageCheckTest, UnpacksIntoTheFolderOnlyWhatPassesItsCheck) {
  ListRightDigests();
  PalloxUnzipProcessor unzip;
  auto end = RunStep(unzip, param_);
  ASSERT_TRUE(end.ok) << (end.error ? end.error->message : "");
  EXPECT_EQ(end.progress, std::vector<float>{0.9f});
  EXPECT_EQ(param_->unzipPath, folder_);
  EXPECT_EQ(Read(folder_ + "/a.txt"), "alpha");
  EXPECT_EQ(Read(folder_ + "/d/b.txt"), "beta");
  EXPECT_FALSE(fs::exists(folder_ + ".unpacking"));

  PalloxInnerFileCheckProcessor inner;
  end = RunStep(inner, param_);
  EXPECT_TRUE(end.ok);
  EXPECT_EQ(end.progress, std::vector<float>{0.95f});
}

// What lies in the unpack folder before the step, and what the step makes
// of it.
TEST_F(PalloxPackageCheckTest, AnExistingFolderIsReusedOnlyWhenItPasses) {
  struct Case {
    const char* name;
    bool listDigests;
    std::vector<std::pair<std::string, std::string>> before;
    bool reused;
  };
  const Case cases[] = {
      {"right files", true, {{"a.txt", "alpha"}, {"d/b.txt", "beta"}}, true},
      {"nothing listed", false, {{"other.txt", "x"}}, true},
      {"a wrong file", true, {{"a.txt", "broken"}, {"d/b.txt", "beta"}}, false},
      {"a missing file", true, {{"a.txt", "alpha"}}, false},
      {"empty folder", true, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    for (const auto& [name, data] : c.before) {
      Write(folder_ + "/" + name, data);
    }
    Write(folder_ + "/marker", "left before");
    if (c.before.empty()) {
      fs::remove(folder_ + "/marker");
    }
    item_->innerMd5.clear();
    if (c.listDigests) {
      ListRightDigests();
    }
    param_->unzipPath.clear();
    PalloxUnzipProcessor unzip;
    auto end = RunStep(unzip, param_);
    ASSERT_TRUE(end.ok) << (end.error ? end.error->message : "");
    EXPECT_EQ(param_->unzipPath, folder_);
    EXPECT_EQ(fs::exists(folder_ + "/marker"), c.reused);
    if (c.listDigests) {
      EXPECT_EQ(Read(folder_ + "/a.txt"), "alpha");
      EXPECT_EQ(Read(folder_ + "/d/b.txt"), "beta");
    }
  }
}

TEST_F(PalloxPackageCheckTest, ABrokenZipRemovesPackageAndFolder) {
  Write(param_->downloadPath, "not a zip at all");
  Write(folder_ + "/old.txt", "old");
  item_->innerMd5 = {{"a.txt", Md5Of("alpha")}};
  PalloxUnzipProcessor unzip;
  auto end = RunStep(unzip, param_);
  EXPECT_FALSE(end.ok);
  ASSERT_NE(end.error, nullptr);
  EXPECT_EQ(end.error->code, 3001);
  EXPECT_EQ(end.error->message.rfind("解压失败, ", 0), 0u);
  EXPECT_EQ(end.progress, (std::vector<float>{0.9f, 0.95f}));
  EXPECT_FALSE(fs::exists(param_->downloadPath));
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_FALSE(fs::exists(folder_ + ".unpacking"));
}

// An unpack whose files do not match is not left behind, so the next load
// with a right description unpacks again instead of failing on it.
TEST_F(PalloxPackageCheckTest, AWrongUnpackIsRemovedAndTheNextLoadUnpacks) {
  item_->innerMd5 = {{"a.txt", Md5Of("something else")}};
  PalloxUnzipProcessor unzip;
  auto end = RunStep(unzip, param_);
  EXPECT_FALSE(end.ok);
  ASSERT_NE(end.error, nullptr);
  EXPECT_EQ(end.error->code, 3002);
  EXPECT_EQ(end.error->message, "解压后文件校验失败: " + folder_);
  EXPECT_EQ(end.progress, (std::vector<float>{0.9f, 0.95f}));
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_FALSE(fs::exists(folder_ + ".unpacking"));
  EXPECT_TRUE(fs::exists(param_->downloadPath));

  ListRightDigests();
  PalloxUnzipProcessor again;
  end = RunStep(again, param_);
  EXPECT_TRUE(end.ok);
  EXPECT_EQ(Read(folder_ + "/a.txt"), "alpha");
}

TEST_F(PalloxPackageCheckTest, InnerCheckRemovesAFolderThatFails) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> listed;
    bool ok;
  };
  const Case cases[] = {
      {"nothing listed", {}, true},
      {"right", {{"a.txt", "d"}}, true},
      {"wrong", {{"a.txt", "0123456789abcdef0123456789abcdef"}}, false},
      {"outside the folder", {{"../a.txt", "d"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(folder_ + "/a.txt", "alpha");
    item_->innerMd5 = c.listed;
    for (auto& [name, digest] : item_->innerMd5) {
      if (digest == "d") {
        digest = Md5Of("alpha");
      }
    }
    param_->unzipPath = folder_;
    PalloxInnerFileCheckProcessor inner;
    auto end = RunStep(inner, param_);
    EXPECT_EQ(end.ok, c.ok);
    EXPECT_EQ(end.progress, std::vector<float>{0.95f});
    EXPECT_EQ(fs::exists(folder_), c.ok);
    if (!c.ok) {
      ASSERT_NE(end.error, nullptr);
      EXPECT_EQ(end.error->code, 3002);
      EXPECT_EQ(end.error->message, "解压后文件校验失败: " + folder_);
    }
  }
}

}  // namespace

namespace {

using pallox::testing::LineSink;

TEST_F(PalloxPackageCheckTest, UpdateInstallsTheItemWhereTheLoadAsks) {
  struct Case {
    const char* name;
    bool unpacked;
    int32_t scene;
    std::string taskId;
    bool appInfo;
  };
  const Case cases[] = {
      {"unpacked", true, kPalloxSceneUpdate, "", true},
      {"single file", false, kPalloxSceneUpdate, "", true},
      {"task load", true, kPalloxSceneTask, "Task_abc_t1", false},
  };
  LineSink sink;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink.Clear();
    fs::create_directories(folder_);
    auto item = std::make_shared<PalloxConfigItem>(*item_);
    // Each case a new release, as the cache keeps the one it has.
    item->task_id = std::string("release ") + c.name;
    param_->configItem = item;
    param_->unzipPath = c.unpacked ? folder_ : "";
    param_->scene = c.scene;
    param_->taskId = c.taskId;
    param_->appInfo = c.appInfo ? app_ : nullptr;
    auto before = local_->configCache()->latestConfigForId("r");
    PalloxResUpdateProcessor update;
    auto end = RunStep(update, param_);
    EXPECT_TRUE(end.ok);
    EXPECT_EQ(end.error, nullptr);
    EXPECT_TRUE(end.progress.empty());
    const std::string local = c.unpacked ? folder_ : param_->downloadPath;
    EXPECT_EQ(item->sourceRelativeLocalPath, param_->downloadPath);
    EXPECT_EQ(item->relativeLocalPath, local);
    EXPECT_EQ(item->timestamp, PalloxFileHelper::fileModificationTime(local));
    EXPECT_NE(item->timestamp, 0);
    if (c.taskId.empty()) {
      auto latest = local_->configCache()->latestConfigForId("r");
      ASSERT_NE(latest, nullptr);
      EXPECT_EQ(latest->relativeLocalPath, local);
    } else {
      auto stored = local_->taskConfigCache()->configForTaskId(c.taskId);
      ASSERT_NE(stored, nullptr);
      EXPECT_EQ(stored->relativeLocalPath, local);
      auto latest = local_->configCache()->latestConfigForId("r");
      EXPECT_EQ(latest ? latest->toJsonString() : "",
                before ? before->toJsonString() : "");
    }
    const std::string app = c.appInfo ? app_->description() : "";
    EXPECT_EQ(
        sink.CountLine("[Info]", "PalloxResUpdateProcessor::processWithParam",
                       "res update success : " + app +
                           ", configItem:" + item->briefDescription()),
        1u);
  }
}

}  // namespace
}  // namespace pallox_package_check_test
