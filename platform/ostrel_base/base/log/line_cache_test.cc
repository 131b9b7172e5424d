#include "base/log/line_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// Ways a ring of 20 records "line N" (capacity 4096) can be damaged, and how
// many records may still be taken from it.
struct Damage {
  const char* name;
  std::function<std::string(std::string)> damage;
  size_t records;
};

const std::vector<Damage>& Damages() {
  static const std::vector<Damage> cases = {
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
  return cases;
}

// A ring of 20 records "line N" as a run leaves it.
std::string GoodRing(const std::string& path) {
  LineCache cache;
  EXPECT_TRUE(cache.Open(path, 4096));
  for (int i = 0; i < 20; ++i)
    EXPECT_TRUE(cache.Append("line " + std::to_string(i)));
  cache.Close();
  return Bytes(path);
}

TEST_F(LineCacheTest, DamagedFilesAreRefusedWithoutCrashing) {
  const std::string good = GoodRing(path_);
  ASSERT_EQ(LineCache::Recover(path_).size(), 20u);

  const auto& cases = Damages();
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

// Taking over what a dead run left: the same records Recover gives, kept in
// the ring ahead of new ones until released.
TEST_F(LineCacheTest, AdoptKeepsTheLeftRecordsAheadOfNewOnes) {
  const std::string good = GoodRing(path_);
  auto lines = [](size_t count) {
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i)
      out.push_back("line " + std::to_string(i));
    return out;
  };
  for (const Damage& c : Damages()) {
    SCOPED_TRACE(c.name);
    Write(path_, c.damage(good));
    LineCache cache;
    std::vector<std::string> records;
    ASSERT_TRUE(cache.Adopt(path_, 4096, &records));
    EXPECT_EQ(records, lines(c.records));
    const uint64_t left_end = cache.tail();
    ASSERT_TRUE(cache.Append("new a"));
    ASSERT_TRUE(cache.Append("new b"));
    // What a death now would leave behind: nothing lost, nothing reordered.
    std::vector<std::string> want = lines(c.records);
    want.push_back("new a");
    want.push_back("new b");
    EXPECT_EQ(LineCache::Recover(path_), want);
    cache.ReleaseUpTo(left_end);
    EXPECT_EQ(LineCache::Recover(path_),
              (std::vector<std::string>{"new a", "new b"}));
  }

  // Nothing but skipped room between head and tail: the whole ring is free.
  {
    std::string skips = good;
    const uint64_t head = 8192;
    const uint64_t tail = head + 4096;
    skips.replace(24, 8, reinterpret_cast<const char*>(&head), 8);
    skips.replace(32, 8, reinterpret_cast<const char*>(&tail), 8);
    skips.replace(64, 4, "\xff\xff\xff\xff");
    Write(path_, skips);
    LineCache cache;
    std::vector<std::string> records;
    ASSERT_TRUE(cache.Adopt(path_, 4096, &records));
    EXPECT_TRUE(records.empty());
    EXPECT_TRUE(cache.Append("fits"));
  }

  // A ring that wrapped: new records go on after the old across the wrap.
  {
    LineCache cache;
    ASSERT_TRUE(cache.Open(path_, 4096));
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(cache.Append("wrap " + std::to_string(i) +
                               std::string(static_cast<size_t>(i % 29), 'w')));
      if (i < 290)
        cache.ReleaseUpTo(cache.tail());
    }
  }
  std::vector<std::string> left = LineCache::Recover(path_);
  ASSERT_EQ(left.size(), 10u);
  {
    LineCache cache;
    std::vector<std::string> records;
    ASSERT_TRUE(cache.Adopt(path_, 4096, &records));
    EXPECT_EQ(records, left);
    for (int i = 0; i < 40; ++i) {
      const std::string record = "after " + std::to_string(i) +
                                 std::string(static_cast<size_t>(i % 31), 'a');
      ASSERT_TRUE(cache.Append(record)) << i;
      left.push_back(record);
    }
  }
  EXPECT_EQ(LineCache::Recover(path_), left);

  // Another capacity: a ring with records keeps its own until they are gone;
  // an empty one is started anew at the new one.
  const auto size = [&] { return fs::file_size(path_); };
  Write(path_, good);
  {
    LineCache cache;
    std::vector<std::string> records;
    ASSERT_TRUE(cache.Adopt(path_, 8192, &records));
    EXPECT_EQ(records, lines(20));
    EXPECT_EQ(size(), 64u + 4096u);
    cache.ReleaseUpTo(cache.tail());
  }
  {
    LineCache cache;
    std::vector<std::string> records;
    ASSERT_TRUE(cache.Adopt(path_, 8192, &records));
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(size(), 64u + 8192u);
  }

  // A link is refused and what it points to stays as it was.
  fs::remove(path_);
  Write(dir_ / "target", good);
  fs::create_symlink(dir_ / "target", path_);
  LineCache cache;
  std::vector<std::string> records;
  EXPECT_FALSE(cache.Adopt(path_, 4096, &records));
  EXPECT_EQ(Bytes(dir_ / "target"), good);
}

// A second process on the same log folder: while another holds the ring it
// is neither started anew nor written beside the holder, and the holder's
// records are all there; once the holder is gone it is taken over.
TEST_F(LineCacheTest, ARingHeldByAnotherProcessIsLeftToIt) {
  int ready[2];
  int done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    LineCache cache;
    bool ok = cache.Open(path_, 4096);
    for (int i = 0; ok && i < 20; ++i)
      ok = cache.Append("held " + std::to_string(i));
    const char answer = ok ? 1 : 0;
    char ignored;
    if (write(ready[1], &answer, 1) != 1 || read(done[0], &ignored, 1) < 0)
      _exit(2);
    _exit(0);
  }
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  ASSERT_EQ(answer, 1);
  std::vector<std::string> held;
  for (int i = 0; i < 20; ++i)
    held.push_back("held " + std::to_string(i));
  const std::string bytes = Bytes(path_);

  LineCache second;
  EXPECT_FALSE(second.Open(path_, 4096));
  EXPECT_TRUE(second.held_elsewhere());
  std::vector<std::string> records;
  EXPECT_FALSE(second.Adopt(path_, 4096, &records));
  EXPECT_TRUE(second.held_elsewhere());
  EXPECT_FALSE(second.Append("second"));
  EXPECT_EQ(Bytes(path_), bytes);
  EXPECT_EQ(LineCache::Recover(path_), held);

  ASSERT_EQ(write(done[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]})
    close(fd);
  ASSERT_TRUE(second.Adopt(path_, 4096, &records));
  EXPECT_FALSE(second.held_elsewhere());
  EXPECT_EQ(records, held);
}

}  // namespace
}  // namespace base::log
