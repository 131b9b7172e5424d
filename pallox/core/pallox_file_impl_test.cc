#include "pallox/core/pallox_file_impl.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json_value.h"
#include "pallox/core/mediator/pallox_mediators.h"
#include "pallox/core/pallox_test_support.h"
#include "util/file/temp_dir_for_test.h"
#include "util/system/resident_peak_for_test.h"

namespace {

namespace fs = std::filesystem;
using pallox::testing::Quote;
using pallox::testing::RunCommand;

struct ZipEntry {
  std::string name;
  std::string data;
  bool symlink = false;
  int64_t claim_size = -1;
  int repeat = 0;
};

std::string MakeZip(const std::string& path,
                    const std::vector<ZipEntry>& entries) {
  base::json::JsonValue layout(base::json::kJsonArray);
  for (const auto& e : entries) {
    base::json::JsonValue item(base::json::kJsonObject);
    item.SetJsonObject("name", e.name);
    item.SetJsonObject("data", e.data);
    item.SetJsonObject("symlink", e.symlink);
    if (e.claim_size >= 0) {
      item.SetJsonObject("claim_size", static_cast<long long>(e.claim_size));
    }
    if (e.repeat > 0) {
      item.SetJsonObject("repeat", e.repeat);
    }
    layout.AddaJsonObject(std::move(item));
  }
  int status = -1;
  RunCommand(std::string(TAVELIN_PYTHON) + " " + TAVELIN_SOURCE_DIR +
                 "/pallox/core/testdata/make_zip.py " + Quote(path) + " " +
                 Quote(layout.ToCompactString()),
             &status);
  EXPECT_EQ(status, 0) << "make_zip.py failed";
  return path;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every file and folder below `root`, relative, folders ending in "/".
std::set<std::string> Tree(const std::string& root) {
  std::set<std::string> tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root).string();
    if (it->is_directory() && !it->is_symlink()) {
      rel += "/";
    }
    tree.insert(rel);
  }
  return tree;
}

class UnzipTest : public ::testing::Test {
 protected:
  PalloxErrorPtr Unzip(const std::string& zip, bool keep = true) {
    return PalloxFileImpl::GetInstance()->unzipFile(zip, dest_, keep, "");
  }
  util::file::TempDirForTest dir_;
  std::string dest_ = dir_.Path("out");
};

TEST_F(UnzipTest, NoEntriesIsSuccessAndMakesNothing) {
  const auto zip = MakeZip(dir_.Path("empty.zip"), {});
  EXPECT_EQ(Unzip(zip), nullptr);
  EXPECT_TRUE(Tree(dest_).empty());
}

// The same archive unpacked by Info-ZIP unzip gives the same tree and
// contents (the macOS metadata aside, which we skip).
TEST_F(UnzipTest, UnpacksLikeInfoZipWithoutMacMetadata) {
  const std::string long_a(200, 'a');
  const std::string long_b(200, 'b');
  const auto zip = MakeZip(dir_.Path("p.zip"),
                           {{"a/b/", ""},
                            {"x/y/z.txt", "zeta"},
                            {"top.txt", "top"},
                            {"__MACOSX/._top.txt", "mac"},
                            {long_a + "/" + long_b + ".txt", "long name"},
                            {"dot/./in.txt", "dot"}});
  ASSERT_EQ(Unzip(zip), nullptr);
  int status = -1;
  RunCommand("unzip -q " + Quote(zip) + " -d " + Quote(dir_.Path("ref")),
             &status);
  ASSERT_EQ(status, 0);
  fs::remove_all(dir_.Path("ref/__MACOSX"));
  EXPECT_EQ(Tree(dest_), Tree(dir_.Path("ref")));
  EXPECT_TRUE(fs::is_directory(dest_ + "/a/b"));
  EXPECT_EQ(Read(dest_ + "/x/y/z.txt"), "zeta");
  EXPECT_EQ(Read(dest_ + "/" + long_a + "/" + long_b + ".txt"), "long name");
  EXPECT_FALSE(fs::exists(dest_ + "/__MACOSX"));
  // unzip -t agrees the archive is sound.
  EXPECT_NE(RunCommand("unzip -t " + Quote(zip)).find("No errors detected"),
            std::string::npos);
}

// An archive of Info-ZIP's zip 3.0 (folder entries, extra fields).
TEST_F(UnzipTest, UnpacksWhatZipMakes) {
  dir_.Write("src/pkg/a.txt", std::string(10000, 'a'));
  dir_.Write("src/pkg/sub/b.bin", "b");
  fs::create_directories(dir_.Path("src/pkg/empty"));
  const std::string zip = dir_.Path("z.zip");
  int status = -1;
  RunCommand(
      "cd " + Quote(dir_.Path("src")) + " && zip -q -r " + Quote(zip) + " pkg",
      &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(Unzip(zip), nullptr);
  RunCommand("unzip -q " + Quote(zip) + " -d " + Quote(dir_.Path("ref")),
             &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(Tree(dest_), Tree(dir_.Path("ref")));
  EXPECT_EQ(Read(dest_ + "/pkg/a.txt"), std::string(10000, 'a'));
  // unzip -l lists every entry we made.
  const std::string listing = RunCommand("unzip -Z1 " + Quote(zip));
  std::istringstream names(listing);
  for (std::string name; std::getline(names, name);) {
    EXPECT_TRUE(fs::exists(dest_ + "/" + name)) << name;
  }
}

// A program packed by Info-ZIP's zip stays one to run; a set-id bit is
// never taken over.
TEST_F(UnzipTest, KeepsTheExecutableBitButNoSetIdBit) {
  dir_.Write("src/pkg/tool", "#!/bin/sh\n");
  dir_.Write("src/pkg/su", "#!/bin/sh\n");
  dir_.Write("src/pkg/data.txt", "data");
  ASSERT_EQ(::chmod(dir_.Path("src/pkg/tool").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.Path("src/pkg/su").c_str(), 04755), 0);
  ASSERT_EQ(::chmod(dir_.Path("src/pkg/data.txt").c_str(), 0644), 0);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Path("src/pkg/su").c_str(), &st), 0);
  ASSERT_EQ(st.st_mode & 07777, 04755u) << "the set-id file was not made";
  const std::string zip = dir_.Path("modes.zip");
  int status = -1;
  RunCommand("cd " + Quote(dir_.Path("src")) + " && /usr/bin/zip -q -r " +
                 Quote(zip) + " pkg",
             &status);
  ASSERT_EQ(status, 0);
  const mode_t mask = ::umask(022);
  const auto error = Unzip(zip);
  ::umask(mask);
  ASSERT_EQ(error, nullptr);
  const struct {
    const char* name;
    mode_t mode;
  } expected[] = {
      {"pkg/tool", 0755},
      {"pkg/su", 0755},
      {"pkg/data.txt", 0644},
  };
  for (const auto& e : expected) {
    ASSERT_EQ(::stat((dest_ + "/" + e.name).c_str(), &st), 0) << e.name;
    EXPECT_EQ(st.st_mode & 07777, e.mode) << e.name;
  }
}

// Info-ZIP's zip --symlinks stores a link as an entry holding its target;
// the archive is refused by the link's name before anything is written,
// rather than the link becoming a file that holds a path.
TEST_F(UnzipTest, RefusesASymbolicLinkBeforeAnyWrite) {
  dir_.Write("src/pkg/a.txt", "a");
  ASSERT_EQ(::symlink("../../outside", dir_.Path("src/pkg/link").c_str()), 0);
  const std::string zip = dir_.Path("links.zip");
  int status = -1;
  RunCommand("cd " + Quote(dir_.Path("src")) + " && /usr/bin/zip -q -r " +
                 "--symlinks " + Quote(zip) + " pkg",
             &status);
  ASSERT_EQ(status, 0);
  ASSERT_NE(RunCommand("unzip -Z " + Quote(zip)).find("lrwx"),
            std::string::npos)
      << "zip stored no link";
  const auto error = Unzip(zip);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 3);
  EXPECT_EQ(error->message, "Entry is neither a file nor a folder：pkg/link");
  EXPECT_FALSE(fs::exists(dest_ + "/pkg/a.txt"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest_ + "/pkg/link")));
}

TEST_F(UnzipTest, KeepExistingTrueKeepsTheOldContent) {
  const auto zip =
      MakeZip(dir_.Path("k.zip"), {{"one.txt", "new"}, {"two.txt", "two"}});
  fs::create_directories(dest_);
  std::ofstream(dest_ + "/one.txt") << "old";
  EXPECT_EQ(Unzip(zip, true), nullptr);
  EXPECT_EQ(Read(dest_ + "/one.txt"), "old");
  EXPECT_EQ(Read(dest_ + "/two.txt"), "two");
}

TEST_F(UnzipTest, KeepExistingFalseStopsWithFour) {
  const auto zip =
      MakeZip(dir_.Path("k.zip"),
              {{"first.txt", "1"}, {"one.txt", "new"}, {"last.txt", "3"}});
  fs::create_directories(dest_);
  std::ofstream(dest_ + "/one.txt") << "old";
  auto error = Unzip(zip, false);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 4);
  EXPECT_EQ(error->message, "文件已存在：" + dest_ + "/one.txt");
  EXPECT_EQ(Read(dest_ + "/first.txt"), "1");
  EXPECT_EQ(Read(dest_ + "/one.txt"), "old");
  EXPECT_FALSE(fs::exists(dest_ + "/last.txt"));
}

TEST_F(UnzipTest, MissingOrBrokenArchiveIsCodeOne) {
  auto error = Unzip(dir_.Path("none.zip"));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 1);
  EXPECT_EQ(error->message, "无法打开文件：" + dir_.Path("none.zip"));
  const std::string junk = dir_.Write("junk.zip", "not a zip at all");
  error = Unzip(junk);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 1);
}

// Names that would land outside the destination refuse the whole archive
// before anything is written, even the good entry in front of them.
TEST_F(UnzipTest, HostileNamesRefuseTheArchiveBeforeAnyWrite) {
  const std::string too_long =
      std::string(4000, 'n') + "/" + std::string(200, 'm');
  const std::vector<std::string> names = {"../x",
                                          "/etc/x",
                                          "a/../../x",
                                          "a\\..\\..\\x",
                                          "..\\x",
                                          "C:/x",
                                          "\\abs\\x",
                                          "a//b",
                                          too_long,
                                          "./",
                                          "a/" + std::string(300, 'c')};
  for (const auto& name : names) {
    SCOPED_TRACE(name.substr(0, 40));
    fs::remove_all(dest_);
    const auto zip =
        MakeZip(dir_.Path("h.zip"), {{"good.txt", "good"}, {name, "evil"}});
    auto error = Unzip(zip);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, 3);
    EXPECT_EQ(error->message, "Failed to get file info：" + zip);
    EXPECT_TRUE(Tree(dest_).empty());
    EXPECT_FALSE(fs::exists(dir_.Path("x")));
  }
}

// A link below the destination is never followed, whether it was there
// before or the archive brings one (a link entry is written as a plain file).
TEST_F(UnzipTest, LinksBelowTheDestinationAreNotFollowed) {
  const std::string outside = dir_.Path("outside");
  fs::create_directories(outside);
  fs::create_directories(dest_);
  fs::create_directory_symlink(outside, dest_ + "/sub");
  auto zip = MakeZip(dir_.Path("l.zip"), {{"sub/x.txt", "evil"}});
  auto error = Unzip(zip);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 6);
  EXPECT_TRUE(fs::is_empty(outside));

  // A link at the file's own place is kept, not written through.
  fs::create_symlink(outside + "/target.txt", dest_ + "/leaf.txt");
  zip = MakeZip(dir_.Path("l2.zip"), {{"leaf.txt", "evil"}});
  EXPECT_EQ(Unzip(zip), nullptr);
  EXPECT_FALSE(fs::exists(outside + "/target.txt"));

  fs::remove_all(dest_);
  zip = MakeZip(dir_.Path("l3.zip"),
                {{"lnk", outside, true}, {"lnk/y.txt", "evil"}});
  error = Unzip(zip);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::is_symlink(dest_ + "/lnk"));
}

// An entry whose data breaks in the middle: the short file goes and the
// unpacking fails.
TEST_F(UnzipTest, ABrokenEntryIsRemovedAndFailsWithFive) {
  std::string data;
  for (int i = 0; i < 1000; ++i) {
    data += std::to_string(i * 7919 % 100003) + ",";
  }
  const auto zip =
      MakeZip(dir_.Path("c.zip"), {{"big.txt", data, false, -1, 40}});
  std::string blob = Read(zip);
  ASSERT_GT(blob.size(), 2000u);
  for (size_t i = blob.size() / 3; i < blob.size() / 3 + 64; ++i) {
    blob[i] = static_cast<char>(blob[i] ^ 0x5a);
  }
  std::ofstream(zip, std::ios::binary | std::ios::trunc) << blob;
  auto error = Unzip(zip);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 5);
  EXPECT_EQ(error->message, "Failed to open file in ZIP：" + zip);
  EXPECT_FALSE(fs::exists(dest_ + "/big.txt"));
}

TEST_F(UnzipTest, DeclaredSizesBeyondTheFreeSpaceRefuseWithTwo) {
  // A thousand entries claiming almost 4 GiB each: 4 TiB in all. The
  // package limits would refuse them first; without them the room decides.
  std::vector<ZipEntry> entries = {{"small.txt", "tiny"}};
  for (int i = 0; i < 1000; ++i) {
    entries.push_back(
        {"huge" + std::to_string(i) + ".bin", "x", false, 0xFFFFFFF0LL});
  }
  const auto zip = MakeZip(dir_.Path("z.zip"), entries);
  PalloxUnzipLimits unbounded;
  unbounded.maxTotalBytes = UINT64_MAX;
  unbounded.maxRatio = UINT64_MAX;
  auto error = PalloxFileImpl(unbounded).unzipFile(zip, dest_, true, "");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 2);
  EXPECT_EQ(error->message, "Failed to get global info：" + zip);
  EXPECT_TRUE(Tree(dest_).empty());
}

TEST(FileMediatorTest, UnzipKeepsExistingFilesAndFailsWithoutAService) {
  util::file::TempDirForTest dir;
  PalloxFileMediator none(nullptr);
  auto error = none.unzip(dir.Path("a.zip"), dir.Path("out"));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, -1);
  EXPECT_EQ(error->message, "注入类未实现KSFileProtocol必要方法");

  const auto zip = MakeZip(dir.Path("m.zip"), {{"f.txt", "new"}});
  fs::create_directories(dir.Path("out"));
  std::ofstream(dir.Path("out/f.txt")) << "old";
  PalloxFileMediator file(PalloxFileImpl::GetInstance());
  EXPECT_EQ(file.unzip(zip, dir.Path("out")), nullptr);
  EXPECT_EQ(Read(dir.Path("out/f.txt")), "old");
}

// ---- Bounds of one package --------------------------------------------

// One entry of an archive written with libzip: `data`, or `zeros` zero
// bytes made as libzip reads them (a large entry is never held in memory);
// `claim`: the size the central directory then declares instead.
struct Packed {
  std::string name;
  std::string data;
  uint64_t zeros = 0;
  int64_t claim = -1;
};

struct ZerosState {
  uint64_t size = 0;
  uint64_t at = 0;
};

zip_int64_t Zeros(void* state,
                  void* data,
                  zip_uint64_t length,
                  zip_source_cmd_t command) {
  auto* zeros = static_cast<ZerosState*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      zeros->at = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const uint64_t n = std::min<uint64_t>(length, zeros->size - zeros->at);
      std::memset(data, 0, n);
      zeros->at += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, nullptr);
      if (!st) {
        return -1;
      }
      zip_stat_init(st);
      st->size = zeros->size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR: {
      if (length < 2 * sizeof(int)) {
        return -1;
      }
      std::memset(data, 0, 2 * sizeof(int));
      return 2 * sizeof(int);
    }
    case ZIP_SOURCE_FREE:
      delete zeros;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
          ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
    default:
      return -1;
  }
}

// Writes the archive with libzip, every entry deflated at the best ratio.
std::string PackZip(const std::string& path, const std::vector<Packed>& list) {
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(zip, nullptr);
  if (!zip) {
    return path;
  }
  for (const Packed& entry : list) {
    zip_source_t* source = nullptr;
    if (entry.zeros > 0) {
      source = zip_source_function(zip, Zeros, new ZerosState{entry.zeros, 0});
    } else {
      // libzip reads the buffer at zip_close: it must outlive the loop.
      source = zip_source_buffer(zip, entry.data.data(), entry.data.size(), 0);
    }
    const zip_int64_t index =
        zip_file_add(zip, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(index, 0) << entry.name;
    zip_set_file_compression(zip, static_cast<zip_uint64_t>(index),
                             ZIP_CM_DEFLATE, 9);
  }
  EXPECT_EQ(zip_close(zip), 0) << zip_strerror(zip);
  // The lies go into the central directory, which is what unpacking reads.
  std::string blob = Read(path);
  for (size_t at = blob.find("PK\x01\x02"); at != std::string::npos;
       at = blob.find("PK\x01\x02", at + 46)) {
    uint16_t name_length = 0;
    std::memcpy(&name_length, blob.data() + at + 28, 2);
    const std::string name = blob.substr(at + 46, name_length);
    for (const Packed& entry : list) {
      if (entry.name == name && entry.claim >= 0) {
        const uint32_t claim = static_cast<uint32_t>(entry.claim);
        std::memcpy(blob.data() + at + 24, &claim, 4);
      }
    }
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << blob;
  return path;
}

// Bytes of the files below `root`.
uint64_t BytesBelow(const std::string& root) {
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code size_ec;
    const auto size = it->is_regular_file(size_ec) ? it->file_size(size_ec) : 0;
    if (!size_ec) {
      total += size;
    }
  }
  return total;
}

// Text of hex digits from a fixed seed: compresses about as well as the
// text of a real package.
std::string Text(size_t size, uint32_t seed) {
  std::string text(size, '\0');
  for (char& c : text) {
    seed = seed * 1103515245u + 12345u;
    c = "0123456789abcdef"[(seed >> 16) & 15];
  }
  return text;
}

// What one package may unpack is bounded, whatever its sizes claim: a
// refused package leaves nothing, and the disk never held more than a
// sliver of it on the way; a package within the bounds unpacks whole.
TEST_F(UnzipTest, APackageUnpacksOnlyWithinItsBounds) {
  constexpr uint64_t kMiB = 1ull << 20;
  // The defaults but for the count, which keeps the archive of too many
  // entries quick to write.
  PalloxUnzipLimits limits;
  limits.maxEntries = 1000;
  PalloxFileImpl unpacker(limits);
  const std::string text = Text(3 * kMiB, 7);
  std::vector<Packed> many;
  for (uint64_t i = 0; i <= limits.maxEntries; ++i) {
    many.push_back({"f" + std::to_string(i), "x"});
  }
  std::vector<Packed> each_small;
  for (int i = 0; i < 300; ++i) {
    each_small.push_back({"z" + std::to_string(i) + ".bin", "", kMiB});
  }
  struct {
    const char* name;
    std::vector<Packed> entries;
    int32_t code;           // 0: unpacked
    uint64_t disk_at_most;  // bytes below the destination at any time
  } cases[] = {
      // Far past the ratio, as a gibibyte would be, and a quarter of the
      // time to pack.
      {"a 256 MiB bomb of zeros",
       {{"good.txt", "good"}, {"bomb", "", 256 * kMiB}},
       8,
       0},
      {"entries each small, far too many times the archive in all", each_small,
       8, 0},
      {"an entry longer than it declares",
       {{"good.txt", "good"}, {"liar.bin", "", 64 * kMiB, 1024}},
       8,
       1024 + 4},
      {"more entries than allowed", many, 8, 0},
      {"a package of text and a small file of one byte",
       {{"a/text.txt", text},
        {"a/b/zeros.bin", "", kMiB / 2},
        {"top.json", "{\"k\": 1}"}},
       0,
       3 * kMiB + kMiB / 2 + 8},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest_);
    const std::string zip =
        PackZip(dir_.Path("b" + std::to_string(round++) + ".zip"), c.entries);
    util::system::test::ResidentPeak resident;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> peak{0};
    std::thread sampler([&] {
      while (!done) {
        peak = std::max<uint64_t>(peak, BytesBelow(dest_));
        // Paced: every walk of the folder allocates, and a sampler that
        // spins while the unpacker waits for a core would itself grow the
        // resident memory the case bounds. Anything past a bound takes far
        // longer to write than this.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    const auto error = unpacker.unzipFile(zip, dest_, true, "");
    done = true;
    sampler.join();
    EXPECT_LE(peak.load(), c.disk_at_most);
    // Unpacking streams: nothing near a package's size is held.
    EXPECT_LT(resident.GrowthKiB(), 64 * 1024);
    if (c.code == 0) {
      ASSERT_EQ(error, nullptr) << error->message;
      EXPECT_EQ(Read(dest_ + "/a/text.txt"), text);
      EXPECT_EQ(fs::file_size(dest_ + "/a/b/zeros.bin"), kMiB / 2);
      EXPECT_EQ(Read(dest_ + "/top.json"), "{\"k\": 1}");
      continue;
    }
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, c.code);
    EXPECT_EQ(error->message, "Package past the unpacking limits：" + zip);
    EXPECT_TRUE(Tree(dest_).empty());
    EXPECT_FALSE(fs::exists(dest_));
  }
}

// Files that were there before a refused unpacking stay: only what it made
// goes.
TEST_F(UnzipTest, ARefusedPackageRemovesOnlyWhatItMade) {
  fs::create_directories(dest_ + "/a");
  std::ofstream(dest_ + "/a/old.txt") << "old";
  const auto zip =
      PackZip(dir_.Path("r.zip"), {{"a/new.txt", "new"},
                                   {"b/c/new.txt", "new"},
                                   {"b/liar.bin", "", 8ull << 20, 10}});
  const auto error = Unzip(zip);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 8);
  EXPECT_EQ(Tree(dest_), (std::set<std::string>{"a/", "a/old.txt"}));
  EXPECT_EQ(Read(dest_ + "/a/old.txt"), "old");
}

}  // namespace
