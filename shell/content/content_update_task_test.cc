// The content update task on a real application: a downloaded package is
// applied only once nobody looks, then every page reloads.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "appstate/app_state.h"
#include "base/file/file_zipper.h"
#include "content/content_loader.h"
#include "content/content_updater.h"
#include "content/content_updater_for_test.h"
#include "content/store_test_support.h"
#include "content/web_db.h"
#include "tavelin/build_info.h"
#include "util/app_test_fixture.h"
#include "util/core_test_support.h"
#include "util/crypto/crypto.h"
#include "util/crypto/minisign_for_test.h"
#include "util/file/temp_dir_for_test.h"

namespace tavelin::content {
namespace {

namespace fs = std::filesystem;
using ::util::crypto::Encode64;

class ContentUpdateTaskTest : public testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // The case runs again in a child process (RunInChildProcess), which
    // ends past TearDown: its copy of the folder goes where the parent
    // removes it.
    root_ = ::util::file::MakeTempDirForTest("content_task_");
    ASSERT_FALSE(root_.empty());
    key_ = ::util::crypto::test::MinisignKeyPair::Make(root_.string(), "key");
    ASSERT_TRUE(key_.ok());
    set_content_public_key(Encode64(key_.PublicText()));
    set_content_update_timing_for_test(
        {std::chrono::milliseconds(600), std::chrono::milliseconds(100)});
    FillSlots();
  }
  void TearDown() override {
    set_content_public_key("");
    set_content_update_timing_for_test({});
    AppFixture::TearDown();
    if (!root_.empty())
      ::util::file::RemoveTreeForTest(root_);
  }

  // A signed content.pkg of `version`, and its accepted record.
  records::ContentInfo Package(const std::string& version) {
    const fs::path dir = root_ / ("v" + version);
    fs::create_directories(dir);
    std::ofstream(dir / "version.json")
        << "{\"pkg_version\":\"" << version << "\"}";
    base::file::FileZipper::Request request;
    request.zip_path = (dir / "content.pkg").string();
    request.files = {(dir / "version.json").string()};
    EXPECT_EQ(base::file::ZipFiles(request), 0);
    records::ContentInfo info;
    info.pkg_path = request.zip_path;
    info.app_version = build_info::kAppFullVersion;
    std::ifstream in(info.pkg_path, std::ios::binary);
    info.md5 = ::util::crypto::Md5(std::string(
        std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    const std::string data = "{\"pkg_version\":\"" + version + "\"}";
    info.version_data.ParseFromJson(data.c_str(), data.size());
    info.signature =
        Encode64(key_.Sign(info.pkg_path, false,
                           "pkg_version:" + version +
                               "\tapp_version:" + build_info::kAppFullVersion +
                               "\tfile:content.pkg"));
    return info;
  }

  // The loader the process serves, opened once from an installed folder.
  static ContentPackageHolder Served(const fs::path& installed) {
    static ContentPackageHolder holder = [&] {
      fs::create_directories(installed);
      std::ofstream(installed / "version.json") << R"({"pkg_version":"1"})";
      auto made = std::make_shared<LockedContent>();
      LoadOptions options;
      options.installed = {installed.string()};
      made->loader = load_content_package(std::nullopt, options);
      init_content_loader(made);
      return made;
    }();
    return holder;
  }

  void Body();

  bool Until(const std::function<bool()>& done, int ms) {
    return webshell::testing::RunMainLoopUntil(done, static_cast<uint64_t>(ms));
  }

  fs::path root_;
  ::util::crypto::test::MinisignKeyPair key_;
  testing::LogLines log_;
};

TEST_F(ContentUpdateTaskTest, AppliesTheLastUpdateOnceNobodyLooks) {
  // The common store and the data strings are the library's.
  bridge::testing::RunInChildProcess([&] { Body(); });
}

void ContentUpdateTaskTest::Body() {
  bridge::testing::PrivateTree tree;
  testing::BoundLibrary library(tree);
  ASSERT_TRUE(library.ok());
  ASSERT_TRUE(init_common_db());
  // The task may outlive the test body.
  static appstate::AppState& state =
      *new appstate::AppState(user_info::UserInfo{});
  ContentPackageHolder holder = Served(root_ / "installed_pkg");
  records::ContentInfo served;
  served.md5 = "installed";
  set_content_version_info(state, served);

  auto popup = OpenWindow("launchbox");
  webshell::WindowOptions hidden;
  hidden.visible = false;
  std::string error;
  auto page = app_->CreateWindow("main", hidden, &error);
  ASSERT_TRUE(page) << error;
  bool marked = false;
  page->EvaluateScript("window.marker = 1; 1",
                       [&](bool, const std::string&) { marked = true; });
  ASSERT_TRUE(Until([&] { return marked; }, 5000));

  // Two updates in a row: the first task gives way to the second.
  execute_content_update(state, Package("7"));
  const records::ContentInfo newest = Package("8");
  execute_content_update(state, newest);
  EXPECT_FALSE(
      log_.With("prev content update task is running, abort it").empty());
  // While a popup shows, each quiet period ends in a refusal.
  ASSERT_TRUE(Until(
      [&] {
        return !log_.With("has visible popup window launchbox, do not reload")
                    .empty();
      },
      5000));
  EXPECT_NE(content_package_path(*holder->loader), newest.pkg_path);

  popup->Hide();
  ASSERT_TRUE(Until(
      [&] { return !log_.With("reload all windows success").empty(); }, 8000));
  EXPECT_EQ(content_package_path(*holder->loader), newest.pkg_path);
  EXPECT_TRUE(holder->loader->is_dynamic);
  ASSERT_TRUE(get_content_version_info(state));
  EXPECT_EQ(get_content_version_info(state)->md5, newest.md5);
  // Only the newest record was reloaded.
  EXPECT_EQ(log_.With("begin reload content.pkg").size(), 1u);

  // The page was loaded again: what its script set is gone.
  std::string marker;
  bool answered = false;
  ASSERT_TRUE(Until(
      [&] {
        if (answered && marker.find("undefined") == std::string::npos) {
          // Still the old page: the reload has not gone through yet.
          answered = false;
        }
        if (!answered && marker != "asking") {
          marker = "asking";
          page->EvaluateScript("String(window.marker)",
                               [&](bool, const std::string& text) {
                                 marker = text;
                                 answered = true;
                               });
        }
        return answered && marker.find("undefined") != std::string::npos;
      },
      5000));
}

}  // namespace
}  // namespace tavelin::content
