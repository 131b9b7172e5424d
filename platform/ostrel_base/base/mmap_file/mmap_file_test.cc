/*
 * Writes small files into a temporary directory and compares what Mmap shows with what was
 * written. The cases cover whole files and prefixes, paths and lengths that must give null, and
 * the init callback's view and veto.
 */
#include "base/mmap_file/mmap_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "util/file/temp_dir_for_test.h"

namespace base::mmap_file {
namespace {

std::string Bytes(const MemoryMapping& mapping) {
  return std::string(reinterpret_cast<const char*>(mapping.data()),
                     mapping.size());
}

TEST(MmapTest, MapsTheWholeFileOrItsStart) {
  util::file::TempDirForTest dir;
  std::string content(100000, '\0');
  // The values run through all 256 bytes before repeating (i = 37 gives 259, stored as 3), so
  // zeroed pages would not pass for content.
  for (size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(i * 7);
  const std::string path = dir.Write("data", content);

  for (bool populate : {false, true}) {
    auto whole = Mmap(path, 0, nullptr, populate);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(Bytes(*whole), content);
  }
  auto start = Mmap(path, 10, nullptr, false);
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(Bytes(*start), content.substr(0, 10));
  // A length equal to the file size is the largest one accepted; the next test asks for one byte
  // more than its file has and gets null.
  auto exact = Mmap(path, content.size(), nullptr, false);
  ASSERT_NE(exact, nullptr);
  EXPECT_EQ(exact->size(), content.size());
}

TEST(MmapTest, RefusesWhatCannotBeMapped) {
  util::file::TempDirForTest dir;
  const std::string path = dir.Write("data", "12345");
  dir.Write("empty", "");
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  const struct {
    std::string path;
    uint64_t length;
  } cases[] = {
      {path, 6},  // longer than the file
      {dir.Path("empty"), 0},
      {dir.Path("missing"), 0},
      {dir.path(), 0},
      {dir.Path("fifo"), 0},  // and does not hang
      {"", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Mmap(c.path, c.length, nullptr, false), nullptr) << c.path;
}

TEST(MmapTest, InitCallbackSeesTheBytesAndMayRefuse) {
  util::file::TempDirForTest dir;
  const std::string path = dir.Write("data", "header+body");
  std::string seen;
  auto accepted = Mmap(
      path, 0,
      [&](const uint8_t* data, uint64_t size) {
        seen.assign(reinterpret_cast<const char*>(data), size);
        return true;
      },
      false);
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(seen, "header+body");
  // Refusing gives null even though the file itself can be mapped, as the call above showed.
  EXPECT_EQ(Mmap(
                path, 0, [](const uint8_t*, uint64_t) { return false; }, false),
            nullptr);
}

}  // namespace
}  // namespace base::mmap_file
