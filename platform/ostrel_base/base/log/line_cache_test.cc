#include "base/log/line_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace base::log {
namespace {

namespace fs = std::filesystem;

std::string Bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class LineCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("line_cache_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "unit.log.mmap3").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string path_;
};

TEST_F(LineCacheTest, KeepsWhatIsNotReleasedAcrossWrapsAndIsPrivate) {
  std::vector<std::string> expected;
  {
    LineCache cache;
    ASSERT_TRUE(cache.Open(path_, 4096));
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Fill and release repeatedly so the ring wraps several times.
    for (int i = 0; i < 400; ++i) {
      const std::string record = "record " + std::to_string(i) +
                                 std::string(static_cast<size_t>(i % 37), 'x');
      ASSERT_TRUE(cache.Append(record)) << i;
      expected.push_back(record);
      if (i % 10 == 9 && i < 390) {
        cache.ReleaseUpTo(cache.tail());
        expected.clear();
      }
    }
    // A full ring refuses rather than overwriting what is unreleased.
    int refused = 0;
    for (int i = 0; i < 200 && refused == 0; ++i)
      refused += cache.Append(std::string(100, 'f')) ? 0 : 1;
    EXPECT_EQ(refused, 1);
    const std::vector<std::string> now = LineCache::Recover(path_);
    ASSERT_GE(now.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), now.begin()));
    cache.Close();
    expected = now;
  }
  EXPECT_EQ(LineCache::Recover(path_), expected);
}

TEST_F(LineCacheTest, DamagedFilesAreRefusedWithoutCrashing) {
  {
    LineCache cache;
    ASSERT_TRUE(cache.Open(path_, 4096));
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(cache.Append("line " + std::to_string(i)));
  }
  const std::string good = Bytes(path_);
  ASSERT_EQ(LineCache::Recover(path_).size(), 20u);

  const struct {
    const char* name;
    std::function<std::string(std::string)> damage;
    size_t records;  // what may still be taken
  } cases[] = {
      {"empty", [](std::string) { return std::string(); }, 0},
      {"garbage", [](std::string b) { return std::string(b.size(), '\x5a'); },
       0},
      {"truncated", [](std::string b) { return b.substr(0, b.size() / 2); }, 0},
      {"header only", [](std::string b) { return b.substr(0, 64); }, 0},
      {"wrong magic",
       [](std::string b) {
         b[0] ^= 1;
         return b;
       },
       0},
      {"head past tail",
       [](std::string b) {
         b[24] = '\x7f';
         return b;
       },
       0},
      {"tail far beyond the ring",
       [](std::string b) {
         b[39] = '\x7f';
         return b;
       },
       0},
      {"flipped byte in the fifth record",
       [](std::string b) {
         // Records of "line N" take 14 bytes; the fifth starts at 64 + 56.
         b[64 + 56 + 10] ^= 0x20;
         return b;
       },
       4},
      {"length of the third record too large",
       [](std::string b) {
         b[64 + 28 + 3] = '\x7f';
         return b;
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(path_, c.damage(good));
    const std::vector<std::string> got = LineCache::Recover(path_);
    ASSERT_EQ(got.size(), c.records);
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i], "line " + std::to_string(i));
  }
  // Not a regular file, or a link to one: nothing.
  fs::remove(path_);
  fs::create_directory(path_);
  EXPECT_TRUE(LineCache::Recover(path_).empty());
  fs::remove(path_);
  Write(dir_ / "target", good);
  fs::create_symlink(dir_ / "target", path_);
  EXPECT_TRUE(LineCache::Recover(path_).empty());
  LineCache cache;
  EXPECT_FALSE(cache.Open(path_));
  EXPECT_EQ(Bytes(dir_ / "target"), good);
}

}  // namespace
}  // namespace base::log
