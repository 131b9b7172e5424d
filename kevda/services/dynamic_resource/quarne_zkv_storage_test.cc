/*
 * Tests the storage and its factory on real files in temporary folders. Some checks go past the
 * storage and look at the disk, with the sqlite3 command line tool or by comparing raw bytes, so
 * they show what was kept and not just what the storage answers. The tests that need a factory
 * make their own instead of taking the shared instance, so no root folder carries over from one
 * test to the next.
 */
#include "kevda/services/dynamic_resource/quarne_zkv_storage_impl.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/services/dynamic_resource/dynamic_config_fixture_for_test.h"

namespace kevda::dynamic_resource {
namespace {

// Gives what the tool prints to standard output. A pipe that cannot be opened and a query without
// rows both give "", so a check has to expect some text to prove anything.
std::string Sqlite(const std::string& file, const std::string& query) {
  const std::string command = "sqlite3 '" + file + "' \"" + query + "\"";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe)
    return out;
  char buffer[256];
  size_t n;
  // fread may return less than a full buffer before the end, so the loop goes on until it gets 0.
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.append(buffer, n);
  pclose(pipe);
  return out;
}

TEST(QuarneZKVStorageTest, RootPathGetsOneSeparator) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/d", "/d/"}, {"/d/", "/d/"}, {"C:\\data\\", "C:\\data\\"}, {"", "/"}};
  for (const auto& [given, kept] : cases) {
    QuarneZKVStorageFactoryImpl factory;
    factory.setRootPath(given);
    EXPECT_EQ(factory.root_path(), kept) << given;
  }
}

TEST(QuarneZKVStorageTest, StorageNamesStayInsideTheRoot) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"app_1_env_user-1_release__0", "app_1_env_user-1_release__0"},
      {"../../etc/x", "..%2F..%2Fetc%2Fx"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"a b\\c", "a%20b%5Cc"},
  };
  for (const auto& [name, file] : cases)
    EXPECT_EQ(QuarneZKVStorageFactoryImpl::EncodeStorageName(name), file);

  test::TempConfigDir dir;
  QuarneZKVStorageFactoryImpl factory;
  factory.setRootPath(dir.path());
  // The dots are plain and only the slash changes, which makes "..%2Fescaped" a single file name.
  auto store = factory.createStorage("../escaped", false);
  ASSERT_TRUE(store->setString("k", "v"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/..%2Fescaped"));
  // Taken as it stands, the name would have climbed one folder above the root.
  EXPECT_FALSE(std::filesystem::exists(dir.base() + "/escaped"));
}

TEST(QuarneZKVStorageTest, ItemsLandInTheStoreFile) {
  test::TempConfigDir dir;
  QuarneZKVStorageFactoryImpl factory;
  factory.setRootPath(dir.path());
  auto store = factory.createStorage("app_cfg", false);
  EXPECT_TRUE(store->setString("k", "v"));
  EXPECT_TRUE(store->setStringForKey("w", "k2"));
  // The double and the bool hold no string: allStrings() below lists their keys with "".
  EXPECT_TRUE(store->setDouble(2.5, "d"));
  EXPECT_TRUE(store->setBool(true, "b"));
  EXPECT_EQ(store->stringForKey("k"), "v");
  EXPECT_EQ(store->getString("k2"), "w");
  EXPECT_EQ(store->doubleForKey("d"), 2.5);
  EXPECT_TRUE(store->boolForKey("b"));
  EXPECT_EQ(store->getString("missing"), "");
  EXPECT_EQ(store->doubleForKey("missing"), 0);
  EXPECT_FALSE(store->boolForKey("missing"));
  // Bytes are refused, so the key "bytes" is also absent from the full list below.
  EXPECT_FALSE(store->setData({1, 2}, "bytes"));
  EXPECT_TRUE(store->dataForKey("bytes").empty());
  // The whole store at once answers what the readers answer key by key.
  EXPECT_EQ(store->allStrings(),
            (std::vector<std::pair<std::string, std::string>>{
                {"b", ""}, {"d", ""}, {"k", "v"}, {"k2", "w"}}));
  store->removeValuesForKeys({"d", "b"});
  // The storage is still open here, so the removal has to be visible to another process without
  // closing it.
  EXPECT_EQ(Sqlite(dir.path() + "/app_cfg", "SELECT key FROM kv ORDER BY key"),
            "k\nk2\n");
}

TEST(QuarneZKVStorageTest, WritesAnswerWhatTheStoreDid) {
  test::TempConfigDir dir;
  // A folder that does not exist: the store cannot be opened.
  QuarneZKVStorageImpl store(dir.path() + "/missing/folder/s");
  EXPECT_FALSE(store.setString("k", "v"));
  EXPECT_FALSE(store.setStringForKey("v", "k"));
  EXPECT_FALSE(store.setDouble(1, "d"));
  EXPECT_FALSE(store.setBool(true, "b"));
  EXPECT_TRUE(store.allKeys().empty());
  EXPECT_TRUE(store.allStrings().empty());
}

std::string Contents(const std::string& file) {
  // Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as "".
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

// A store that cannot be opened is answered as a failure, never as an empty
// store its owner would go on with, and what lies at its place is kept as it
// is. A damaged store file is no such place: it is set aside as it was and
// an empty store takes its place.
TEST(QuarneZKVStorageTest, AStoreThatCannotBeOpenedIsAFailure) {
  enum class Place { kRootIsAFile, kDamagedStoreFile, kMissingRoot };
  for (Place place :
       {Place::kRootIsAFile, Place::kDamagedStoreFile, Place::kMissingRoot}) {
    SCOPED_TRACE(static_cast<int>(place));
    test::TempConfigDir dir;
    std::string root = dir.path() + "/root";
    std::string kept;  // the file at the place, unchanged afterwards
    switch (place) {
      case Place::kRootIsAFile:
        kept = root;
        std::ofstream(root, std::ios::binary) << "not a folder";
        break;
      case Place::kDamagedStoreFile: {
        std::filesystem::create_directories(root);
        kept = root + "/app_cfg";
        // The text and the zero byte after it are the 16 bytes a SQLite file starts with, so the
        // file looks like a store until its further content is read. The zero is pushed separately
        // because a string built from the literal stops before it.
        std::string junk = "SQLite format 3";
        junk.push_back('\0');
        // The pattern starts 3, 10, 17 and repeats every 256 bytes; the file is 16 + 4096 = 4112
        // bytes long.
        for (int i = 0; i < 4096; ++i)
          junk.push_back(static_cast<char>(i * 7 + 3));
        std::ofstream(kept, std::ios::binary) << junk;
        break;
      }
      case Place::kMissingRoot:
        break;
    }
    // Read before the factory touches the place; the later comparisons rest on it.
    const std::string before = kept.empty() ? "" : Contents(kept);
    QuarneZKVStorageFactoryImpl factory;
    factory.setRootPath(root);
    if (place == Place::kDamagedStoreFile) {
      EXPECT_NE(factory.createStorage("app_cfg", false), nullptr);
      std::string copy;
      for (const auto& entry : std::filesystem::directory_iterator(root)) {
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        if (entry.path().filename().string().rfind("app_cfg.damaged-", 0) == 0)
          copy = entry.path().string();
      }
      ASSERT_FALSE(copy.empty());
      EXPECT_EQ(Contents(copy), before);
      // The checks below expect null, which does not hold for the damaged file.
      continue;
    }
    EXPECT_EQ(factory.createStorage("app_cfg", false), nullptr);
    if (!kept.empty()) {
      EXPECT_EQ(Contents(kept), before);
    }
    if (place == Place::kMissingRoot) {
      // A failed open must not create the missing folder on its way.
      EXPECT_FALSE(std::filesystem::exists(root));
    }
  }
}

}  // namespace
}  // namespace kevda::dynamic_resource
