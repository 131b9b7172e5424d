#include "config/glob_pattern.h"

#include <gtest/gtest.h>

#include <utility>

namespace tavelin::config {
namespace {

TEST(GlobPatternTest, MatchesLabels) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  };
  const Case kCases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "mai", false},
      {"main", "", false},
      {"launchbox/quillbay", "launchbox/quillbay", true},
      // A star runs over slashes too.
      {"launchbox*", "launchbox/quillbay", true},
      {"launchbox*", "launchbox", true},
      {"third-page*", "third-page-login", true},
      {"third-page*", "third", false},
      {"fullscreen-*", "fullscreen-", true},
      {"fullscreen-*", "fullscreen", false},
      {"*", "", true},
      {"*", "anything/at all", true},
      {"*-menu", "tray-menu", true},
      {"*-menu", "tray-menus", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"**x", "yyx", true},
      {"tips?", "tips1", true},
      {"tips?", "tips", false},
      {"tips?", "tips12", false},
      {"win[0-9]", "win7", true},
      {"win[0-9]", "winx", false},
      {"win[!0-9]", "winx", true},
      {"win[!0-9]", "win7", false},
      {"[]]x", "]x", true},
      {"[a-]", "-", true},
      {"[ab]*", "b-anything", true},
  };
  for (const Case& c : kCases) {
    std::optional<GlobPattern> pattern = GlobPattern::Compile(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern;
    EXPECT_EQ(pattern->Matches(c.label), c.matches)
        << c.pattern << " vs " << c.label;
    EXPECT_EQ(pattern->text(), c.pattern);
  }
}

TEST(GlobPatternTest, UnclosedSetDoesNotCompile) {
  for (const char* bad : {"[main", "win[0-9", "[!", "[]"}) {
    std::string error;
    EXPECT_FALSE(GlobPattern::Compile(bad, &error)) << bad;
    EXPECT_NE(error.find(bad), std::string::npos) << error;
  }
}

// Many stars against a long label that almost matches: backtracking stays
// cheap.
TEST(GlobPatternTest, StarsDoNotBacktrackExponentially) {
  std::optional<GlobPattern> pattern =
      GlobPattern::Compile("*a*a*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(pattern);
  EXPECT_FALSE(pattern->Matches(std::string(5000, 'a')));
  EXPECT_TRUE(pattern->Matches(std::string(5000, 'a') + "b"));
}

// The permission tables copy patterns into every entry and move them
// around as their vectors grow: a copy, an assigned pattern and the pattern
// moved from all keep matching as the original did.
TEST(GlobPatternTest, CopiesAndMovedFromPatternsKeepMatching) {
  std::optional<GlobPattern> original = GlobPattern::Compile("win[0-9]*");
  std::optional<GlobPattern> other = GlobPattern::Compile("main");
  ASSERT_TRUE(original && other);
  GlobPattern copy = *original;
  *other = copy;
  GlobPattern moved = std::move(*original);
  for (const GlobPattern* p : {&copy, &*other, &moved, &*original}) {
    EXPECT_EQ(p->text(), "win[0-9]*");
    EXPECT_TRUE(p->Matches("win7-tools"));
    EXPECT_FALSE(p->Matches("main"));
  }
}

}  // namespace
}  // namespace tavelin::config
