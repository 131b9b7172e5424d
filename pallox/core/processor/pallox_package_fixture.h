// A hub with a zip package of two files at its download path, for the
// tests of the download, check and unpack steps. Only for tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "pallox/core/local/pallox_local_res_manager.h"
#include "pallox/core/pallox_test_support.h"
#include "pallox/core/processor/core/pallox_processor_protocol.h"
#include "pallox/core/processor/pallox_package_values.h"
#include "pallox/core/util/pallox_util.h"
#include "util/file/temp_dir_for_test.h"

namespace pallox::testing {

namespace fs = std::filesystem;

inline void Write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct StepEnd {
  bool ok = false;
  PalloxErrorPtr error;
  std::vector<float> progress;
  int calls = 0;
};

inline StepEnd RunStep(PalloxProcessorProtocol& step,
                       std::shared_ptr<PalloxProcessorParam> param) {
  StepEnd end;
  step.processWithParam(
      param, 0, [&](float v) { end.progress.push_back(v); },
      [&](bool ok, PalloxErrorPtr error,
          std::shared_ptr<PalloxProcessorParam>) {
        ++end.calls;
        end.ok = ok;
        end.error = error;
      });
  return end;
}

class PackageFixture : public ::testing::Test {
 public:
  // Before the center is made from the record.
  virtual void ChangeHub(PalloxParam&) {}
  void SetUp() override {
    hub_ = MakeParam(dir_.path());
    hub_->enableMultiProcess = true;
    ChangeHub(*hub_);
    center_ = std::make_unique<ScopedCenter>(hub_);
    app_->appId = "a";
    app_->env = "online";
    local_ = std::make_shared<PalloxLocalResManager>(hub_, app_);
    item_->id = "r";
    item_->version = 3;
    item_->downloadUrl = "https://127.0.0.1/r.zip";
    param_->hubParam = hub_;
    param_->appInfo = app_;
    param_->localResManager = local_;
    param_->resId = "r";
    param_->configItem = item_;
    param_->packageLockTries = 1;
    param_->packageLockPause = std::chrono::milliseconds(1);
    param_->downloadPath = pallox::packageDownloadPath(*param_);
    folder_ = local_->unzipFolderPath(item_);
    ASSERT_FALSE(param_->downloadPath.empty());
    ASSERT_FALSE(folder_.empty());
    MakeZip(param_->downloadPath, {{"a.txt", "alpha"}, {"d/b.txt", "beta"}});
    item_->md5 = PalloxUtil::fileMD5(param_->downloadPath);
  }
  void MakeZip(const std::string& path,
               const std::vector<std::pair<std::string, std::string>>& files) {
    base::json::JsonValue layout(base::json::kJsonArray);
    for (const auto& [name, data] : files) {
      base::json::JsonValue entry(base::json::kJsonObject);
      entry.SetJsonObject("name", name);
      entry.SetJsonObject("data", data);
      layout.AddaJsonObject(std::move(entry));
    }
    fs::create_directories(fs::path(path).parent_path());
    int status = -1;
    RunCommand(std::string(TAVELIN_PYTHON) + " " + TAVELIN_SOURCE_DIR +
                   "/pallox/core/testdata/make_zip.py " + Quote(path) + " " +
                   Quote(layout.ToCompactString()),
               &status);
    ASSERT_EQ(status, 0) << "make_zip.py failed";
  }
  std::string Md5Of(const std::string& text) {
    const std::string path = dir_.Path("digest.tmp");
    Write(path, text);
    auto digest = PalloxUtil::fileMD5(path);
    fs::remove(path);
    return digest;
  }
  void ListRightDigests() {
    item_->innerMd5 = {{"a.txt", Md5Of("alpha")}, {"d/b.txt", Md5Of("beta")}};
  }

 protected:
  util::file::TempDirForTest dir_;
  std::shared_ptr<PalloxParam> hub_;
  std::unique_ptr<ScopedCenter> center_;
  std::shared_ptr<PalloxAppInfo> app_ = std::make_shared<PalloxAppInfo>();
  std::shared_ptr<PalloxLocalResManager> local_;
  std::shared_ptr<PalloxConfigItem> item_ =
      std::make_shared<PalloxConfigItem>();
  std::shared_ptr<PalloxProcessorParam> param_ =
      std::make_shared<PalloxProcessorParam>();
  std::string folder_;
};

}  // namespace pallox::testing
