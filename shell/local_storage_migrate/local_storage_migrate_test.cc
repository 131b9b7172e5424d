#include "local_storage_migrate/local_storage_migrate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "base/json/json_convert.h"
#include "content/web_db.h"
#include "util/services_test_support.h"
#include "webshell/command_args.h"
#include "webshell/content_provider.h"

namespace tavelin::local_storage_migrate {
namespace {

using bridge::testing::RunInChildProcess;
using tavelin::testing::LogLines;
using tavelin::testing::ServicesChild;
using webshell::testing::RunMainLoopUntil;

// Serves the two helper pages through the content scheme: the https page
// reports the copy done, as the package's pages do once they have copied;
// the command answers are kept for the test.
class MigrationPages {
 public:
  explicit MigrationPages(ServicesChild& child) {
    const std::string root = child.tree().root() + "/package";
    std::filesystem::create_directories(root + "/local-storage");
    std::ofstream(root + "/local-storage/http.html")
        << "<p>http</p><script>localStorage.setItem('k', 'v');</script>";
    std::ofstream(root + "/local-storage/https.html")
        << "<p>https</p><script>window.__WEBSHELL__.invoke("
           "'local_storage_migrate_v1_done');</script>";
    std::string error;
    std::shared_ptr<const webshell::ContentProvider> provider =
        webshell::OpenFolderContent(root, &error);
    EXPECT_TRUE(provider) << error;
    webshell::ContentSchemeOptions scheme;
    scheme.host = "tavelin";
    EXPECT_TRUE(child.app().RegisterUriScheme(
        "halvenor", webshell::MakeContentSchemeHandler(provider, scheme)));
    child.app().commands().Register(
        "local_storage_migrate_v1_done",
        webshell::SyncCommand<>({}, [this](const webshell::Invocation&) {
          answers_.push_back(local_storage_migrate_v1_done().ToCompactString());
          return webshell::InvokeResult::Ok(base::json::JsonValue(true));
        }));
  }
  const std::vector<std::string>& answers() const { return answers_; }

 private:
  std::vector<std::string> answers_;
};

bool BothGone(webshell::App& app) {
  return !app.GetWindow(kHttpWindowLabel) && !app.GetWindow(kHttpsWindowLabel);
}

TEST(LocalStorageMigrateTest, PagesReportTheCopyAndBothWindowsGo) {
  RunInChildProcess([] {
    ServicesChild child;
    MigrationPages pages(child);
    // Only "1" means done.
    ASSERT_TRUE(
        content::global_kv_set("key_local_storage_migrate_v1_done", "true"));
    setup_local_storage_migrate(child.app());
    for (const char* label : {kHttpWindowLabel, kHttpsWindowLabel}) {
      auto window = child.app().GetWindow(label);
      ASSERT_TRUE(window) << label;
      EXPECT_FALSE(window->IsVisible());
      EXPECT_EQ(window->InnerSize(), (webshell::Size{10, 10}));
    }
    ASSERT_TRUE(RunMainLoopUntil([&] { return BothGone(child.app()); }));
    ASSERT_EQ(pages.answers().size(), 1u);
    EXPECT_EQ(pages.answers()[0], R"({"code":0,"data":"","message":""})");
    EXPECT_EQ(
        content::global_kv_get("key_local_storage_migrate_v1_done").value(),
        "1");

    // Called again without windows: still stored and answered.
    LogLines lines;
    EXPECT_EQ(local_storage_migrate_v1_done().ToCompactString(),
              R"({"code":0,"data":"","message":""})");
    EXPECT_EQ(lines.With("destroy windows").size(), 1u);
    EXPECT_TRUE(lines.With("destroy http_win").empty());
  });
}

TEST(LocalStorageMigrateTest, DoneMarkerOpensNoWindow) {
  RunInChildProcess([] {
    ServicesChild child;
    ASSERT_TRUE(
        content::global_kv_set("key_local_storage_migrate_v1_done", "1"));
    LogLines lines;
    setup_local_storage_migrate(child.app());
    EXPECT_TRUE(child.app().Windows().empty());
    EXPECT_EQ(lines.With("local storage migrate").size(), 3u);
    EXPECT_EQ(lines.With("v1 done value: 1").size(), 1u);
  });
}

TEST(LocalStorageMigrateTest, MarkerThatCannotBeStoredIsNotReportedDone) {
  RunInChildProcess([] {
    ServicesChild::Options options;
    options.open_common_store = false;
    ServicesChild child(options);
    MigrationPages pages(child);
    setup_local_storage_migrate(child.app());
    ASSERT_EQ(child.app().Windows().size(), 2u);
    ASSERT_TRUE(RunMainLoopUntil([&] { return BothGone(child.app()); }));
    ASSERT_EQ(pages.answers().size(), 1u);
    base::json::JsonValue answer;
    ASSERT_EQ(answer.ParseFromJson(pages.answers()[0].c_str(),
                                   pages.answers()[0].size()),
              0);
    EXPECT_EQ(answer["code"].AsInteger(), 1);
    EXPECT_FALSE(answer["message"].AsString().empty());
  });
}

}  // namespace
}  // namespace tavelin::local_storage_migrate
