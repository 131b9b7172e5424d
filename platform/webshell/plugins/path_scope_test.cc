/*
 * Checks path resolution, single patterns, whole scopes and base-directory variables against a
 * real temporary tree. Each test gets a fresh tree from SetUp, and most go through a table of
 * cases whose failures print the inputs. Expected paths are built from the resolved base folder,
 * because Matches and Allows compare text and expect paths that are already real.
 */
#include "webshell/plugins/path_scope.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/json/json_value.h"
#include "util/file/temp_dir_for_test.h"

namespace webshell::plugins {
namespace {

using base::json::JsonValue;

// A parse failure is recorded with the text, but the test goes on with whatever value resulted.
JsonValue Parse(const std::string& text) {
  JsonValue v;
  EXPECT_EQ(v.ParseFromJson(text, text.size()), 0) << text;
  return v;
}

// A temporary tree: root/{a.txt, .hidden, sub/{b.txt, deep/c.txt}},
// root/out-link -> the outside folder, root/sub/up-link -> "../..".
class PathScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // The temporary folder may itself lie behind a link; without this step the expected paths
    // could differ from the resolved ones.
    auto real = ResolveRealPath(dir_.path(), true, &error);
    ASSERT_TRUE(real) << error;
    base_ = *real;
    root_ = base_ + "/root";
    outside_ = base_ + "/outside";
    dir_.Write("root/a.txt", "a");
    dir_.Write("root/.hidden", "h");
    dir_.Write("root/sub/b.txt", "b");
    dir_.Write("root/sub/deep/c.txt", "c");
    dir_.Write("outside/secret.txt", "s");
    // The links come after the writes because symlink needs root and root/sub to exist.
    ASSERT_EQ(symlink(outside_.c_str(), (root_ + "/out-link").c_str()), 0);
    // Read from root/sub, the folder holding the link, "../.." is base_, so "sub/up-link/outside"
    // ends at outside_.
    ASSERT_EQ(symlink("../..", (root_ + "/sub/up-link").c_str()), 0);
  }

  // Yields "" on failure, so a comparison in the caller fails too instead of reading an empty
  // optional.
  std::string Real(const std::string& path, bool follow_last = true) {
    std::string error;
    auto real = ResolveRealPath(path, follow_last, &error);
    EXPECT_TRUE(real) << path << ": " << error;
    return real.value_or("");
  }

  util::file::TempDirForTest dir_;
  std::string base_, root_, outside_;
};

TEST_F(PathScopeTest, ResolvesDotsAndLinksBeforeMatching) {
  struct Case {
    std::string given;
    bool follow_last;
    std::string expected;
  };
  const Case cases[] = {
      {root_ + "/./sub/../a.txt", true, root_ + "/a.txt"},
      {root_ + "//sub///b.txt", true, root_ + "/sub/b.txt"},
      {root_ + "/out-link/secret.txt", true, outside_ + "/secret.txt"},
      {root_ + "/out-link", false, root_ + "/out-link"},
      {root_ + "/sub/up-link/outside", true, outside_},
      // The part that does not exist is appended as written.
      {root_ + "/new/dir/file", true, root_ + "/new/dir/file"},
      {root_ + "/new/../a.txt", true, root_ + "/a.txt"},
      // Back out of a missing part, links are followed again.
      {root_ + "/new/../out-link/x", true, outside_ + "/x"},
      {"/", true, "/"},
      {"/..", true, "/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Real(c.given, c.follow_last), c.expected) << c.given;

  std::string error;
  EXPECT_FALSE(ResolveRealPath("relative/path", true, &error));
  // The link names itself, so each step puts "loop" back at the front of the work list until the
  // link count passes 40.
  ASSERT_EQ(symlink("loop", (root_ + "/loop").c_str()), 0);
  EXPECT_FALSE(ResolveRealPath(root_ + "/loop/x", true, &error));
  EXPECT_EQ(error, "too many levels of symbolic links");
}

TEST_F(PathScopeTest, PatternsMatchResolvedPaths) {
  struct Case {
    std::string pattern;
    std::string path;
    bool matches;
  };
  const Case cases[] = {
      {root_, root_, true},
      {root_, root_ + "/a.txt", false},
      {root_ + "/*", root_ + "/a.txt", true},
      {root_ + "/*", root_ + "/sub", true},
      {root_ + "/*", root_ + "/sub/b.txt", false},
      {root_ + "/*", root_, false},
      {root_ + "/**", root_ + "/sub/deep/c.txt", true},
      {root_ + "/**", root_, true},
      {root_ + "/**", base_, false},
      {root_ + "/**/*.txt", root_ + "/sub/deep/c.txt", true},
      {root_ + "/**/*.txt", root_ + "/a.txt", true},
      {root_ + "/sub/*.txt", root_ + "/sub/b.txt", true},
      {root_ + "/su?/b.txt", root_ + "/sub/b.txt", true},
      {root_ + "/[st]ub/b.txt", root_ + "/sub/b.txt", true},
      {root_ + "/[!s]ub/b.txt", root_ + "/sub/b.txt", false},
      // Hidden entries need a literal dot.
      {root_ + "/*", root_ + "/.hidden", false},
      {root_ + "/**", root_ + "/.git/config", false},
      {root_ + "/.*", root_ + "/.hidden", true},
      // A prefix of a component is not the component.
      {root_ + "/su", root_ + "/sub", false},
      // Entries that can match nothing.
      {"relative/*", root_ + "/a.txt", false},
      {root_ + "/../root/*", root_ + "/a.txt", false},
      // The literal head of a pattern is resolved like the paths.
      {root_ + "/out-link/*", outside_ + "/secret.txt", true},
  };
  for (const auto& c : cases) {
    auto pattern = PathPattern::Parse(c.pattern, "id");
    // A pattern that Parse refuses and one that does not match both count as false here. The
    // identifier plays no part, as no pattern in the table begins with a variable.
    bool matched = pattern && pattern->Matches(c.path);
    EXPECT_EQ(matched, c.matches) << c.pattern << " vs " << c.path;
  }
}

TEST_F(PathScopeTest, DenyWinsAndCoversHiddenEntries) {
  PathScope scope(Parse(R"([")" + root_ + R"(/**", {"path": ")" + root_ +
                        R"(/.*"}, {"url": "https://*"}, 7])"),
                  Parse(R"([{"path": ")" + root_ + R"(/sub/**"}])"), "id");
  EXPECT_TRUE(scope.Allows(root_ + "/a.txt"));
  EXPECT_TRUE(scope.Allows(root_ + "/.hidden"));
  EXPECT_FALSE(scope.Allows(root_ + "/sub"));
  // Denied although no deny entry spells out the dot, because deny patterns are matched with
  // match_hidden.
  EXPECT_FALSE(scope.Allows(root_ + "/sub/.x"));
  EXPECT_FALSE(scope.Allows(root_ + "/sub/deep/c.txt"));
  EXPECT_FALSE(scope.Allows(outside_ + "/secret.txt"));

  // Nothing granted: nothing allowed.
  PathScope none(JsonValue(), JsonValue(), "id");
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none.Allows(root_ + "/a.txt"));
}

TEST_F(PathScopeTest, VariablesStandForBaseDirectoriesLiterally) {
  // A data home whose name holds glob characters: they match only
  // themselves.
  std::string data_home = base_ + "/da[t]a*";
  ASSERT_EQ(mkdir(data_home.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((data_home + "/com.example.scope").c_str(), 0700), 0);
  // This sibling is what "da[t]a*" would match if it were read as a glob; the case with
  // "/data/com.example.scope/x" shows that it is not.
  ASSERT_EQ(mkdir((base_ + "/data").c_str(), 0700), 0);
  const char* old = getenv("XDG_DATA_HOME");
  // Copied before setenv, which may invalidate the text getenv returned. Afterwards `old` serves
  // only to tell whether the variable was set.
  std::string saved = old ? old : "";
  // Has to happen before the Parse calls, which look up the base directory while compiling the
  // pattern.
  setenv("XDG_DATA_HOME", data_home.c_str(), 1);

  const std::string app = data_home + "/com.example.scope";
  struct Case {
    std::string pattern;
    std::string path;
    bool matches;
  };
  // The files named here need not exist: Matches looks only at the text.
  const Case cases[] = {
      {"$APPDATA", app, true},
      {"$APPDATA/*", app + "/x.json", true},
      {"$APPDATA/*", app + "/d/x.json", false},
      {"$APPDATA/**", app + "/d/x.json", true},
      {"$APPDATA/**", base_ + "/data/com.example.scope/x", false},
      {"$APPDATA/../*", data_home + "/x", false},
      {"$NOSUCH/**", app + "/x", false},
      {"$LOG/**", app + "/x", false},
  };
  for (const auto& c : cases) {
    auto pattern = PathPattern::Parse(c.pattern, "com.example.scope");
    bool matched = pattern && pattern->Matches(c.path);
    EXPECT_EQ(matched, c.matches) << c.pattern << " vs " << c.path;
  }
  // The environment belongs to the whole process, so a variable that was unset is removed again,
  // not left as "".
  if (old)
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace webshell::plugins
