/*
 * Checks version ranges, file and folder digests and the text helpers against fixed tables of
 * inputs and results. The tests that touch files or log lines share a fixture with a temporary
 * folder, a sink for the log and a configured center; the text tests need none of it. Much of the
 * expected behaviour is what gets logged, so a test clears the sink before the call whose lines it
 * counts. Log texts are compared word for word, and a change of wording fails here.
 */
#include "pallox/core/util/pallox_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pallox/core/pallox_test_support.h"
#include "util/file/temp_dir_for_test.h"

namespace {

using pallox::testing::LineSink;
using pallox::testing::MakeParam;
using pallox::testing::Quote;
using pallox::testing::RunCommand;
using pallox::testing::ScopedCenter;

class PalloxUtilTest : public ::testing::Test {
 protected:
  // Declared ahead of center_, whose parameters are built from this folder's path. Members are
  // destroyed in reverse order, so the center goes first and the folder last.
  util::file::TempDirForTest dir_;
  LineSink sink_;
  ScopedCenter center_{MakeParam(dir_.path())};
};

struct RangeCase {
  const char* app;
  const char* min;
  const char* max;
  bool passes;
  // An empty list is an expectation too: equal versions and empty bounds must log nothing.
  std::vector<std::string> lines;  // the Warn lines' messages, in order
};

TEST_F(PalloxUtilTest, AppVersionRange) {
  // Missing pieces count as 0, so "1.2" equals "1.2.0". For a minimum the bound is the left
  // operand: "1.10" against minimum "1.9" logs 9 under appVerNum and 10 under maxVerNum. Pieces
  // are compared one by one up to the first difference, which is why "1.2-beta" is ignored against
  // "1.0" (second piece) but still compared with "2.0" (1 against 2).
  const std::vector<RangeCase> cases = {
      {"1.2", "1.2.0", "1.2", true, {}},
      {"1.10", "1.9", "", true, {"appVerNum:9", "maxVerNum:10"}},
      {"1.0",
       "1.0.1",
       "",
       false,
       {"appVerNum:1", "maxVerNum:0", "检查最低版本限制：不通过"}},
      {"2.1", "", "2.0.9", false, {"appVerNum:1", "maxVerNum:0"}},
      {"1.2-beta",
       "1.0",
       "2.0",
       true,
       {"含有非数字，则无法比较，忽略", "appVerNum:1", "maxVerNum:2"}},
      {"", "1.0", "2.0", true, {}},
      {"3.0", "", "", true, {}},
      // Pieces that are no int32 number count as non-digits.
      {"1..2", "1.0.0", "", true, {"含有非数字，则无法比较，忽略"}},
      {"1.99999999999", "1.2", "", true, {"含有非数字，则无法比较，忽略"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.app) + " in [" + c.min + ", " + c.max + "]");
    // Lines left by the previous case would otherwise be counted in this one.
    sink_.Clear();
    EXPECT_EQ(PalloxUtil::checkAppVersion(c.app, c.min, c.max), c.passes);
    std::vector<std::string> messages;
    for (const auto& line : sink_.Lines()) {
      // rfind with position 0 can match at the start alone, so this is a test for the prefix.
      EXPECT_EQ(
          line.rfind("[Warn] | [Pallox] | PalloxUtil::checkAppVersion | ", 0),
          0u)
          << line;
      EXPECT_EQ(sink_.CountLine("[Warn]", "PalloxUtil::checkAppVersion",
                                line.substr(line.rfind(" | ") + 3)),
                1u)
          << line;
      // The message is what follows the last " | "; the 3 skips that separator. A message that
      // contained " | " itself would be cut short here.
      messages.push_back(line.substr(line.rfind(" | ") + 3));
    }
    EXPECT_EQ(messages, c.lines);
  }
  // The two-argument form is strict, so equal versions give false. Below, "007" reads as 7, and
  // the extra piece 1 beats the missing one, taken as 0.
  EXPECT_FALSE(PalloxUtil::checkAppVersion("1.2", "1.2"));
  EXPECT_TRUE(PalloxUtil::checkAppVersion("1.007.1", "1.7"));
}

TEST_F(PalloxUtilTest, FileMD5MatchesMd5sum) {
  // The sizes run from nothing over one byte to 70004 bytes, so that reading in several pieces is
  // covered as well.
  const std::vector<std::string> contents = {"", "a", std::string(4096, 'x'),
                                             std::string(70000, 'y') + "tail"};
  for (size_t i = 0; i < contents.size(); ++i) {
    const std::string path =
        dir_.Write("f" + std::to_string(i) + ".bin", contents[i]);
    const std::string expected =
        RunCommand("md5sum " + Quote(path) + " | cut -c1-32");
    // 32 hex digits and the newline that cut prints; anything else means that the command itself
    // failed, and comparing digests would be pointless.
    ASSERT_EQ(expected.size(), 33u);
    EXPECT_EQ(PalloxUtil::fileMD5(path), expected.substr(0, 32));
    EXPECT_TRUE(PalloxUtil::checkMD5ForFile(path, expected.substr(0, 32)));
  }
  EXPECT_EQ(PalloxUtil::fileMD5(dir_.Path("missing")), "");
}

TEST_F(PalloxUtilTest, MD5CheckOfOneFile) {
  const std::string path = dir_.Write("a.txt", "abc");
  const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
  EXPECT_TRUE(PalloxUtil::checkMD5ForFile(path, md5));
  sink_.Clear();
  // The same digest in upper case is refused: the expected text is compared as it stands, not
  // folded to lower case.
  EXPECT_FALSE(
      PalloxUtil::checkMD5ForFile(path, "900150983CD24FB0D6963F7D28E17F72"));
  EXPECT_EQ(sink_.Count("File md5 verification failed:" + path +
                        "expected md5:900150983CD24FB0D6963F7D28E17F72"
                        "file md5:" +
                        md5),
            1u);
  sink_.Clear();
  // Missing, folder, empty arguments: false, silently. Metadata-looking
  // paths are no longer waved through.
  const std::vector<std::string> silent = {dir_.Path("missing"), dir_.path(),
                                           "", dir_.Path("__MACOSX/x"),
                                           dir_.Path(".DS_Store")};
  for (const auto& p : silent) {
    EXPECT_FALSE(PalloxUtil::checkMD5ForFile(p, md5)) << p;
  }
  EXPECT_FALSE(PalloxUtil::checkMD5ForFile(path, ""));
  EXPECT_TRUE(sink_.Lines().empty());
}

TEST_F(PalloxUtilTest, MD5CheckOfAFolder) {
  dir_.Write("pkg/a.txt", "abc");
  dir_.Write("pkg/sub/b.txt", "");
  // Same content as pkg/a.txt but outside the checked folder. Its digest would match, so
  // "../secret.txt" can fail only through the path rule.
  dir_.Write("secret.txt", "abc");
  const std::string abc = "900150983cd24fb0d6963f7d28e17f72";
  const std::string empty = "d41d8cd98f00b204e9800998ecf8427e";
  const std::string pkg = dir_.Path("pkg");
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    bool passes;
  };
  // The __MACOSX/ entries that pass name files that were not written, so the exemption must apply
  // before the disk is looked at. "sub/__MACOSX" has no slash after the name, is therefore an
  // ordinary file, and fails as missing.
  const std::vector<Case> cases = {
      {"empty map", {}, true},
      {"all good", {{"a.txt", abc}, {"sub/b.txt", empty}}, true},
      {"one wrong", {{"a.txt", abc}, {"sub/b.txt", abc}}, false},
      {"unpacking skips __MACOSX/", {{"__MACOSX/._a", abc}}, true},
      {"a missing file", {{"gone.txt", abc}}, false},
      {"a missing .DS_Store is missing", {{".DS_Store", abc}}, false},
      {"unpacking skips __MACOSX/ below the top too",
       {{"sub/__MACOSX/x", abc}, {"a.txt", abc}},
       true},
      {"a file merely named like it is checked",
       {{"sub/__MACOSX", abc}},
       false},
      {"outside through ..", {{"../secret.txt", abc}}, false},
      {"outside through a\\..\\..", {{"a\\..\\..\\secret.txt", abc}}, false},
      {"absolute", {{dir_.Path("secret.txt"), abc}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PalloxUtil::checkMD5ForFiles(pkg, c.files), c.passes) << c.name;
  }
}

// A suite name of its own, since googletest does not let TEST and TEST_F share one.
TEST(PalloxUtilTextTest, SplitSuffixReplace) {
  using V = std::vector<std::string>;
  EXPECT_EQ(PalloxUtil::split("a.b.c", '.'), (V{"a", "b", "c"}));
  EXPECT_EQ(PalloxUtil::split("a..b", '.'), (V{"a", "", "b"}));
  EXPECT_EQ(PalloxUtil::split(".a", '.'), (V{"", "a"}));
  // A trailing separator adds no empty last piece, whereas empty pieces at the front and in the
  // middle are kept.
  EXPECT_EQ(PalloxUtil::split("a.", '.'), (V{"a"}));
  EXPECT_EQ(PalloxUtil::split("", '.'), V{});

  EXPECT_EQ(PalloxUtil::pathSuffix("dir.v1/file.tar.gz"), "gz");
  EXPECT_EQ(PalloxUtil::pathSuffix("file."), "");
  EXPECT_EQ(PalloxUtil::pathSuffix("noext"), "");

  // Inserted text is not searched again; otherwise replacing "a" by "aa" would never end.
  EXPECT_EQ(PalloxUtil::replaceAll("banana", "a", "aa"), "baanaanaa");
  EXPECT_EQ(PalloxUtil::replaceAll("a/b/c", "/", "\\"), "a\\b\\c");
  EXPECT_EQ(PalloxUtil::replaceAll("abc", "b", ""), "abc");
  EXPECT_EQ(PalloxUtil::toLower("ZiP-7Z"), "zip-7z");
}

TEST(PalloxUtilTextTest, UrlSuffixAndSafeNames) {
  // The pair with 17 and 16 letters marks the length limit. Case is kept ("ZIP"), and the dot of a
  // host name gives no suffix.
  const std::vector<std::pair<std::string, std::string>> suffixes = {
      {"https://h/r.zip", "zip"},
      {"https://h/x.zip?y=1", "zip"},
      {"https://h/x.ZIP#frag", "ZIP"},
      {"https://h.example/file", ""},
      {"https://h/x.zip/../../etc", ""},
      {"https://h/x.tar.gz", "gz"},
      {"https://h/x.z%2Fp", ""},
      {"https://h/x." + std::string(17, 'a'), ""},
      {"https://h/x." + std::string(16, 'a'), std::string(16, 'a')},
      {"https://h/x.", ""},
  };
  for (const auto& [url, suffix] : suffixes) {
    EXPECT_EQ(PalloxUtil::urlSuffix(url), suffix) << url;
  }
  // The NUL case passes its length, 3, because a string built from the bare literal would stop at
  // "a", which is a good name.
  const std::vector<std::string> bad_names = {
      "", ".", "..", "a/b", "a\\b", std::string("a\0b", 3)};
  for (const auto& bad : bad_names) {
    EXPECT_FALSE(PalloxUtil::isSafeFileName(bad)) << bad;
  }
  EXPECT_TRUE(PalloxUtil::isSafeFileName("res.v2_x"));
}

TEST(PalloxUtilTextTest, RunBlockRunsAtOnceAndRefusesEmpty) {
  int ran = 0;
  PalloxUtil::runBlock([&] { ++ran; });
  EXPECT_EQ(ran, 1);
  // nullptr becomes an empty std::function, so this is the case of a missing task.
  EXPECT_THROW(PalloxUtil::runBlock(nullptr), std::bad_function_call);
}

}  // namespace
