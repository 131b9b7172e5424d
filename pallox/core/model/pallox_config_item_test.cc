/*
 * Checks how a config item is read from JSON, how it is stored, and how the storage mediator
 * carries it. A table of small JSON texts pins the reader's rules. FullItem and
 * ExpectSameButTimestampAndSecret are then shared by the two round trips, one through plain text
 * and one through a real store whose file is inspected with the sqlite3 command. The last test
 * covers a storage mediator that has no store.
 */
#include "pallox/core/model/pallox_config_item.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "pallox/core/mediator/pallox_kv_storage_mediator.h"
#include "pallox/core/mediator/pallox_mediator_center.h"
#include "pallox/core/mediator/pallox_mediators.h"
#include "pallox/core/pallox_test_support.h"
#include "util/file/temp_dir_for_test.h"

namespace {

using pallox::testing::LineSink;
using pallox::testing::MakeParam;
using pallox::testing::Quote;
using pallox::testing::RunCommand;
using pallox::testing::ScopedCenter;

// One row of the reader table: the JSON text to construct an item from and the expectations on the
// result.
struct ReadCase {
  const char* name;
  std::string json;
  std::function<void(const PalloxConfigItem&)> check;
};

// Each row builds its own item, so rows do not affect each other. The number rows cover both
// helpers: 4294967295 becomes -1 in version, which is cut to 32 bits, but leaves downloadOrder at
// 0, which accepts only the int32 range.
TEST(PalloxConfigItemTest, ReaderRules) {
  using V = std::vector<std::string>;
  using M = std::map<std::string, std::string>;
  const std::vector<ReadCase> cases = {
      {"empty text", "",
       [](const auto& i) {
         EXPECT_FALSE(i.isValid());
         EXPECT_EQ(i.version, 0);
       }},
      {"empty object", "{}", [](const auto& i) { EXPECT_FALSE(i.isValid()); }},
      {"close true is no flag", R"({"close": true})",
       [](const auto& i) { EXPECT_EQ(i.close, 0); }},
      {"close 1", R"({"close": 1})",
       [](const auto& i) { EXPECT_EQ(i.close, 1); }},
      {"version 2.0", R"({"version": 2.0})",
       [](const auto& i) { EXPECT_EQ(i.version, 2); }},
      {"version 2.5", R"({"version": 2.5})",
       [](const auto& i) { EXPECT_EQ(i.version, 0); }},
      {"version text", R"({"version": "3"})",
       [](const auto& i) { EXPECT_EQ(i.version, 0); }},
      {"version uint32 max", R"({"version": 4294967295})",
       [](const auto& i) { EXPECT_EQ(i.version, -1); }},
      {"version beyond int64", R"({"version": 18446744073709551615})",
       [](const auto& i) { EXPECT_EQ(i.version, -1); }},
      {"downloadOrder only int32", R"({"downloadOrder": 4294967295})",
       [](const auto& i) { EXPECT_EQ(i.downloadOrder, 0); }},
      {"downloadOrder 7", R"({"downloadOrder": 7})",
       [](const auto& i) { EXPECT_EQ(i.downloadOrder, 7); }},
      {"id of the wrong kind", R"({"id": 5, "md5": "m"})",
       [](const auto& i) {
         // The wrong kind costs only this field; md5, read later, still arrives.
         EXPECT_EQ(i.id, "");
         EXPECT_EQ(i.md5, "m");
       }},
      {"innerMd5 keeps strings", R"({"innerMd5": {"a": "x", "b": 1}})",
       [](const auto& i) {
         EXPECT_EQ(i.innerMd5, (M{{"a", "x"}}));
       }},
      {"innerMd5 not an object", R"({"innerMd5": ["a"]})",
       [](const auto& i) { EXPECT_TRUE(i.innerMd5.empty()); }},
      {"sub_files mixes", R"({"sub_files": ["s", 1, true, null]})",
       [](const auto& i) {
         // Scalars become text and null an empty element, so the list keeps its length of four.
         EXPECT_EQ(i.sub_files, (V{"s", "1", "true", ""}));
       }},
      {"sub_files object", R"({"sub_files": {"k": "v"}})",
       [](const auto& i) { EXPECT_EQ(i.sub_files, (V{"v"})); }},
      {"sub_files nested stops reading",
       R"({"sub_files": ["s", [1]], "forceUpdate": 1, "cdnId": "c"})",
       [](const auto& i) {
         // "s" was appended before the nested array threw. forceUpdate and cdnId are read after
         // sub_files, so they keep their defaults although the JSON has values for them.
         EXPECT_EQ(i.sub_files, (V{"s"}));
         EXPECT_EQ(i.forceUpdate, 0);
         EXPECT_EQ(i.cdnId, "");
       }},
      {"root array", R"([1, 2])",
       [](const auto& i) { EXPECT_FALSE(i.isValid()); }},
      {"not JSON", "{id:", [](const auto& i) { EXPECT_EQ(i.id, ""); }},
      {"unsafe id is invalid",
       R"({"id": "../x", "md5": "m", "downloadUrl": "u"})",
       [](const auto& i) { EXPECT_FALSE(i.isValid()); }},
      {"valid",
       R"({"id": "r", "md5": "m", "downloadUrl": "u", "timestamp": 9})",
       [](const auto& i) {
         EXPECT_TRUE(i.isValid());
         EXPECT_EQ(i.timestamp, 9);
         // The path is empty because the JSON sets no relativeLocalPath.
         EXPECT_EQ(i.description(), "id=r, version=0, path=");
         EXPECT_EQ(i.briefDescription(), "id=r_version=0_taskId=");
       }},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message; without it all failures would look alike, since they
    // come from one loop.
    SCOPED_TRACE(c.name);
    c.check(PalloxConfigItem(c.json));
  }
}

// The text is valid JSON, a bare string, so parsing succeeds and the error comes from the root
// check. That is the path that goes to the hub's log; a parse failure would go to standard error.
TEST(PalloxConfigItemTest, ARootThatIsNoObjectIsLogged) {
  util::file::TempDirForTest dir;
  // Locals are destroyed in reverse order, so the center goes first, then the sink, then the
  // folder.
  LineSink sink;
  ScopedCenter center(MakeParam(dir.path()));
  PalloxConfigItem item("\"text\"");
  EXPECT_EQ(sink.CountLine("[Error]", "PalloxConfigItem::PalloxConfigItem",
                           "Error serializing JSON object: "),
            1u);
}

// Sets every field to something other than its default, so a field lost in writing or reading
// shows up as a difference. Set a new field here too, and compare it in the helper below.
PalloxConfigItem FullItem() {
  PalloxConfigItem item;
  item.id = "res";
  item.version = 7;
  item.size = 120;
  item.md5 = "0123456789abcdef0123456789abcdef";
  item.innerMd5 = {{"a.txt", "aa"}, {"sub/b.txt", "bb"}};
  item.downloadUrl = "https://h/res.zip";
  item.fileExtra = "extra";
  item.noNeedUnZip = 1;
  item.sourceRelativeLocalPath = "/d/res_7.zip";
  item.relativeLocalPath = "/d/res_7";
  item.timestamp = 1700000000;
  item.task_id = "t1";
  item.res_ver = 3;
  item.compOrigFileDownUrl = "https://h/c";
  item.compressSize = "99";
  item.autoDownload = 1;
  item.close = 1;
  item.forbidMobileNetAutoDownload = 1;
  item.app_min_ver = "1.0";
  item.app_max_ver = "2.0";
  item.isEncrypted = 1;
  // A distinctive text that the tests search for in the JSON and in the database dump, where it
  // must not appear.
  item.secretKey = "do-not-store";
  item.secretMd5 = "sm";
  item.sub_files = {"x", "y"};
  item.forceUpdate = 1;
  // Negative, so the round trip also covers the sign.
  item.downloadOrder = -2;
  item.cdnId = "cdn";
  item.isUnzippedBuiltInSource = "0";
  item.isPresetResource = "1";
  return item;
}

// Compares field by field with EXPECT, so one run reports every field that differs. timestamp and
// secretKey are left out because the stored form does not bring them back; the text round trip
// checks those two separately.
void ExpectSameButTimestampAndSecret(const PalloxConfigItem& a,
                                     const PalloxConfigItem& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.version, b.version);
  EXPECT_EQ(a.size, b.size);
  EXPECT_EQ(a.md5, b.md5);
  EXPECT_EQ(a.innerMd5, b.innerMd5);
  EXPECT_EQ(a.downloadUrl, b.downloadUrl);
  EXPECT_EQ(a.fileExtra, b.fileExtra);
  EXPECT_EQ(a.noNeedUnZip, b.noNeedUnZip);
  EXPECT_EQ(a.sourceRelativeLocalPath, b.sourceRelativeLocalPath);
  EXPECT_EQ(a.relativeLocalPath, b.relativeLocalPath);
  EXPECT_EQ(a.task_id, b.task_id);
  EXPECT_EQ(a.res_ver, b.res_ver);
  EXPECT_EQ(a.compOrigFileDownUrl, b.compOrigFileDownUrl);
  EXPECT_EQ(a.compressSize, b.compressSize);
  EXPECT_EQ(a.autoDownload, b.autoDownload);
  EXPECT_EQ(a.close, b.close);
  EXPECT_EQ(a.forbidMobileNetAutoDownload, b.forbidMobileNetAutoDownload);
  EXPECT_EQ(a.app_min_ver, b.app_min_ver);
  EXPECT_EQ(a.app_max_ver, b.app_max_ver);
  EXPECT_EQ(a.isEncrypted, b.isEncrypted);
  EXPECT_EQ(a.secretMd5, b.secretMd5);
  EXPECT_EQ(a.sub_files, b.sub_files);
  EXPECT_EQ(a.forceUpdate, b.forceUpdate);
  EXPECT_EQ(a.downloadOrder, b.downloadOrder);
  EXPECT_EQ(a.cdnId, b.cdnId);
  EXPECT_EQ(a.isUnzippedBuiltInSource, b.isUnzippedBuiltInSource);
  EXPECT_EQ(a.isPresetResource, b.isPresetResource);
}

TEST(PalloxConfigItemTest, StoredFormRoundTrip) {
  const PalloxConfigItem item = FullItem();
  const std::string text = item.toJsonString();
  // Looks for the key as well as the value, so even an empty secretKey member would fail the test.
  EXPECT_EQ(text.find("secretKey"), std::string::npos);
  EXPECT_EQ(text.find("do-not-store"), std::string::npos);
  base::json::JsonValue json;
  // An ASSERT, because the lookups below mean nothing if the text did not parse.
  ASSERT_EQ(json.ParseFromJson(text, text.size()), 0);
  EXPECT_EQ(json["diffInfoList"].AsString(), "diffInfoList");
  EXPECT_EQ(json["bigResDiffInfoList"].AsString(), "bigResDiffInfoList");
  EXPECT_TRUE(json["timestamp"].IsString());
  EXPECT_EQ(json["timestamp"].AsString(), "1700000000");
  // Members in byte order.
  std::string last;
  for (const auto& [key, value] : json) {
    // Starts from the empty string, which sorts before any non-empty key. The strict comparison
    // also rules out a repeated key.
    EXPECT_LT(last, key);
    last = key;
  }
  const PalloxConfigItem back(text);
  ExpectSameButTimestampAndSecret(item, back);
  // The stored "1700000000" is text, which the integer reader skips, so the default 0 remains.
  EXPECT_EQ(back.timestamp, 0);
  EXPECT_EQ(back.secretKey, "");
}

// Through the real store: the text the cache writes is what sqlite3 finds,
// and what the mediator reads back.
TEST(PalloxKVStorageMediatorTest, StoresItemsInTheZkvFile) {
  util::file::TempDirForTest dir;
  LineSink sink;
  // Kept in a variable because the test later needs its mediatorCenter and storageDir.
  auto param = MakeParam(dir.path());
  ScopedCenter center(param);
  auto storage =
      param->mediatorCenter->kvStorageFactoryMediator->createStorage("cache");
  const PalloxConfigItem item = FullItem();
  EXPECT_TRUE(storage->setString(item.toJsonString(), "res"));
  // An empty value still counts as an entry: the key is expected in allKeys below.
  EXPECT_TRUE(storage->setString("", "empty"));
  // Comes before the file is opened from outside by the sqlite3 command further down.
  storage->sync();
  ExpectSameButTimestampAndSecret(item, *storage->configItemForKey("res"));
  // An absent key gives a default item that can be dereferenced, not a null pointer; isValid tells
  // the two cases apart.
  EXPECT_FALSE(storage->configItemForKey("absent")->isValid());
  auto keys = storage->allKeys();
  // Sorted first so that the comparison does not depend on the order in which the store lists its
  // keys.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"empty", "res"}));

  const std::string file = param->storageDir + "/cache";
  const std::string tables =
      RunCommand("sqlite3 " + Quote(file) + " .tables 2>&1");
  ASSERT_FALSE(tables.empty());
  // Whatever the table, the stored text is there, without the secret.
  const std::string dump = RunCommand("sqlite3 " + Quote(file) + " .dump");
  // Finding the URL shows that the dump really holds the item, which gives the next check, that
  // the secret is absent, its meaning.
  EXPECT_NE(dump.find("https://h/res.zip"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("do-not-store"), std::string::npos);

  storage->removeValueForKey("res");
  // A removed key reads like one that was never stored.
  EXPECT_FALSE(storage->configItemForKey("res")->isValid());
}

// Constructing the mediator with nullptr is allowed; the exception comes from each operation. A
// new operation of the mediator belongs in this list.
TEST(PalloxKVStorageMediatorTest, EveryOperationWithoutAStoreThrows) {
  PalloxKVStorageMediator none(nullptr);
  const std::string text = "注入类未实现MORVKVStorageProtocol必要方法";
  const std::vector<std::function<void()>> calls = {
      [&] { none.allKeys(); },
      [&] { none.configItemForKey("k"); },
      [&] { none.removeValueForKey("k"); },
      [&] { none.setString("v", "k"); },
      [&] { none.sync(); },
      [&] { none.setUpdateCallback([] {}); },
  };
  for (const auto& call : calls) {
    try {
      call();
      // Reached only if the call returned normally. It records a failure and lets the loop go on
      // to the remaining operations.
      ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
      // The whole message is compared, so changing its wording in the mediator requires changing
      // it here.
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
}

}  // namespace
