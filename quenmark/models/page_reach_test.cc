// What a page can reach through the model calls that take a path or a store
// name: the paths and names an attacker would try, and the answer each gets.
// Pages reach these calls without the shell's native mark; the shell's own
// callers carry it.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/json/json_convert.h"
#include "kevda/services/zkv/zkv_biz_service.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/models/common/common_biz_model.h"
#include "quenmark/models/zkv/zkv_biz_model.h"
#include "util/file/temp_dir_for_test.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using kevda::Variant;
using Env = test::BizModelEnvForTest;

// The arguments as JSON text, so that every byte of `path` survives.
std::string ArgsWith(const char* name,
                     const std::string& text,
                     const std::string& more = {}) {
  Variant args(base::variant::kVariantTypeMap);
  args.Set(name, Variant(text));
  std::string json = base::json::VariantToJsonStr(args);
  // The extra fields go in before the closing brace: {"path":"p"} with "store_owner":"native"
  // becomes {"path":"p","store_owner":"native"}. The leading comma is right because the map
  // already holds one field.
  if (!more.empty())
    json.insert(json.size() - 1, "," + more);
  return json;
}

// Lays out one picture inside the application's root, one secret outside it, and links between
// them. The links matter because their own names lie inside the root, so a check of the text alone
// would accept them.
class PageReachTest : public ::testing::Test {
 protected:
  PageReachTest()
      : root_(DesktopConfig::GetInstance()->GetRootDataDir()),
        common_(env_.Make<CommonBizModel>("kCommon")),
        zkv_(env_.Make<ZkvBizModel>("kZkv")) {
    // The overloads with an error code do not throw, and the code is not read afterwards.
    std::error_code ec;
    fs::create_directories(root_ + "Global/Caches", ec);
    std::ofstream(root_ + "Global/Caches/picture.png") << "png";
    std::ofstream(outside_.Path("secret.txt")) << "secret";
    // The name is inside the root, the target outside; link_in below is the counterpart that must
    // still be answered.
    fs::create_symlink(outside_.Path("secret.txt"),
                       root_ + "Global/Caches/link_out", ec);
    fs::create_symlink(root_ + "Global/Caches/picture.png",
                       root_ + "Global/Caches/link_in", ec);
    // Here the link is a folder in the middle of the path, so checking only the last part for a
    // link would miss it.
    fs::create_directory_symlink(outside_.Path(""),
                                 root_ + "Global/Caches/dir_out", ec);
  }

  // Returns the store's handle, or 0 for a refused call; the tests therefore take any other value
  // as opened. With native set, the call carries the mark of the shell's own callers.
  uint64_t Open(const std::string& path, bool native) {
    Variant result;
    const std::string more = native ? R"("store_owner":"native")" : "";
    if (!Env::Call(*zkv_, 1, ArgsWith("path", path, more), &result))
      return 0;
    return result.GetUint64("value");
  }

  // The order counts: members are made from top to bottom, so the environment is there before the
  // root is read and the models are made, and it outlives the models at the end.
  Env env_;
  util::file::TempDirForTest outside_;
  const std::string root_;
  std::shared_ptr<CommonBizModel> common_;
  std::shared_ptr<ZkvBizModel> zkv_;
};

TEST_F(PageReachTest, FileFactsOnlyForTheApplicationsOwnFiles) {
  const std::string caches = root_ + "Global/Caches/";
  // With the root at /r/, the three steps up in "escape with .." lead from /r/Global/Caches/ to
  // the folder above /r. The sibling case becomes /rx/file, which a comparison with /r lacking its
  // final slash would accept. In "nul inside" the text continues after the zero byte, while a C
  // string would end at the name of the allowed picture.
  const struct {
    const char* what;
    std::string path;
    bool answered;
  } cases[] = {
      {"own cache file", caches + "picture.png", true},
      {"own file through ..", caches + "../Caches/picture.png", true},
      {"link inside to inside", caches + "link_in", true},
      {"database folder", root_ + "Global/Database", true},
      {"escape with ..", caches + "../../../" + outside_.Path("secret.txt"),
       false},
      {"climb out of the root", root_ + "../", false},
      {"absolute outside", outside_.Path("secret.txt"), false},
      {"system file", "/etc/passwd", false},
      {"relative", "etc/passwd", false},
      {"empty", "", false},
      {"link out of the folder", caches + "link_out", false},
      {"folder link out", caches + "dir_out/secret.txt", false},
      {"sibling with the root as prefix",
       root_.substr(0, root_.size() - 1) + "x/file", false},
      {"newline", caches + "picture.png\nforged line", false},
      {"nul inside", std::string(caches + "picture.png") + '\0' + "x", false},
      {"very long name", caches + std::string(5000, 'a'), false},
      {"the root itself", root_, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Variant result;
    EXPECT_EQ(Env::Call(*common_, 8, ArgsWith("path", c.path), &result),
              c.answered);
    // A refusal must leave the result null, so that no fact about the file slips out beside the
    // false answer.
    EXPECT_EQ(result.IsNull(), !c.answered);
  }
  // A refused path leaves the log without the path.
  EXPECT_EQ(env_.log().Text().find(outside_.Path("secret.txt")),
            std::string::npos);
  // The newline case would otherwise put a line of the page's choosing into the log.
  EXPECT_EQ(env_.log().Text().find("forged line"), std::string::npos);
}

TEST_F(PageReachTest, PagesOpenOnlyThePagesStores) {
  const std::string db = root_ + "Global/Database/";
  const std::string web = root_ + "Global/WebStores/";
  // Both the folder and the name decide: web_db in a Database folder opens, while tv_au_inf beside
  // it does not, nor does web_db directly under a user's folder. Paths count after .. is resolved,
  // so x/../back stays among the pages' stores and ../Database/tv_au_inf leaves them.
  const struct {
    const char* what;
    std::string path;
    bool opened;
  } cases[] = {
      {"global web store", db + "web_db", true},
      {"a user's web store", root_ + "Users/u-1/Database/web_db", true},
      {"own store", web + "settings", true},
      {"own store in a sub-folder", web + "a/b", true},
      {"own store through ..", web + "x/../back", true},
      {"sign-in record", db + "tv_au_inf", false},
      {"shell's common store", db + "common", false},
      {"launch switches", db + "ability_switch", false},
      {"blur window", db + "blur_windows", false},
      {"web store by .. from pages' folder", web + "../Database/tv_au_inf",
       false},
      {"the pages' folder itself", web, false},
      {"web_db of a user's other folder", root_ + "Users/u-1/web_db", false},
      {"outside the root", outside_.Path("store"), false},
      {"climb out", web + "../../../escaped", false},
      {"relative", "web_db", false},
      {"link out of the folder", root_ + "Global/Caches/dir_out/web_db", false},
      {"newline", web + "a\nb", false},
      {"nul inside", web + "ok" + '\0' + "x", false},
      {"very long name", web + std::string(5000, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Open(c.path, false) != 0, c.opened);
  }
  // A refused open must not create the store either; a check of the handle alone would not notice
  // a file left behind.
  EXPECT_FALSE(fs::exists(db + "tv_au_inf"));
  EXPECT_FALSE(fs::exists(outside_.Path("store")));
  EXPECT_EQ(env_.log().Text().find("escaped"), std::string::npos);
}

// A handle the shell opened cannot be used by a page, even when guessed;
// the shell's own calls keep working.
TEST_F(PageReachTest, TheShellsStoresStayClosedToPagesByHandle) {
  const std::string record = root_ + "Global/Database/tv_au_inf";
  const uint64_t shell = Open(record, true);
  // Stops the test here, since with handle 0 the refusals below would prove nothing.
  ASSERT_NE(shell, 0u);
  // Starts with a comma because it follows the handle: for handle 7 the end of the call reads
  // "zkv":7,"store_owner":"native".
  const std::string mark = R"(,"store_owner":"native")";
  const std::string z = R"("zkv":)" + std::to_string(shell);
  ASSERT_TRUE(Env::Call(*zkv_, 2,
                        R"({"key":"auth","value":"sealed",)" + z + mark + "}"));
  // Opening the same path again without the mark is refused too.
  EXPECT_EQ(Open(record, false), 0u);
  // Methods 2 to 12 are each tried with the shell's handle and no mark. The last case repeats
  // method 3 with an owner other than native, to show that the field's presence is not enough.
  const struct {
    int method;
    std::string fields;
  } cases[] = {
      {2, R"("key":"auth","value":"forged")"},
      {3, R"("key":"auth")"},
      {4, R"("key":"n","value":1)"},
      {5, R"("key":"n")"},
      {6, R"("key":"d","value":1.5)"},
      {7, R"("key":"d")"},
      {8, R"("key":"b","value":true)"},
      {9, R"("key":"b")"},
      {10, R"("key":"auth")"},
      {11, R"("key":"auth")"},
      {12, R"("x":0)"},
      {3, R"("key":"auth","store_owner":"page")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Variant result;
    EXPECT_FALSE(
        Env::Call(*zkv_, c.method, "{" + c.fields + "," + z + "}", &result));
    EXPECT_TRUE(result.IsNull());
  }
  // The shell reads its value back after all the refused calls: "sealed" shows that the forged
  // write changed nothing and that the handle still works for its owner.
  Variant value;
  ASSERT_TRUE(
      Env::Call(*zkv_, 3, R"({"key":"auth",)" + z + mark + "}", &value));
  EXPECT_EQ(value.GetString("value"), "sealed");
}

}  // namespace
}  // namespace tv
