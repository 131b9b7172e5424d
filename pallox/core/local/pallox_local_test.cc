/*
 * Exercises the local resource layer end to end, from saving a config through validation, scene
 * lookup, cleaning and removal, against real files in a temporary folder. The shared fixture
 * builds a center over that folder, and the tests make caches, validators or managers on top of
 * it. Results are checked in three places: the objects in memory, the sqlite store as an outside
 * process reads it, and the log lines caught by a sink. Constructing a local resource manager
 * already runs the cold-launch cleaning, so files are written before it when the cleaning is under
 * test and after it otherwise.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "kestrand/core/util/multi_process_file_lock.h"
#include "pallox/core/cache/pallox_config_cache.h"
#include "pallox/core/local/pallox_local_res_manager.h"
#include "pallox/core/local/pallox_local_res_validator.h"
#include "pallox/core/local/pallox_path_guard.h"
#include "pallox/core/local/pallox_res_refresh_manager.h"
#include "pallox/core/mediator/pallox_download_storage_mediator.h"
#include "pallox/core/mediator/pallox_kv_storage_mediator.h"
#include "pallox/core/mediator/pallox_mediator_center.h"
#include "pallox/core/mediator/pallox_mediators.h"
#include "pallox/core/pallox_test_support.h"
#include "pallox/core/util/pallox_util.h"
#include "util/file/temp_dir_for_test.h"

namespace {

namespace fs = std::filesystem;
using pallox::testing::LineSink;
using pallox::testing::MakeParam;
using pallox::testing::Quote;
using pallox::testing::RunCommand;
using pallox::testing::ScopedCenter;

// These values come back in derived names: the store is a_app_online, log lines carry
// appId=a_target=app_env=online, and the default folder ends in a/app/online. Target 1 is thus
// rendered as "app", and changing any of the three breaks the literals below.
std::shared_ptr<PalloxAppInfo> AppInfo() {
  auto info = std::make_shared<PalloxAppInfo>();
  info->appId = "a";
  info->appKey = "secret";
  info->target = 1;
  info->env = "online";
  return info;
}

// Parent folders are made first because an ofstream does not create them. The stream is a
// temporary, so it is flushed and closed at the end of the statement and callers can hash or stat
// the file at once.
void Write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::shared_ptr<PalloxConfigItem> Item(const std::string& id,
                                       int32_t version,
                                       const std::string& task_id = "t1") {
  auto item = std::make_shared<PalloxConfigItem>();
  item->id = id;
  item->version = version;
  item->task_id = task_id;
  // Must not be empty, since the config cache refuses an item without an md5. It stands for no
  // real file, so any digest check against it fails.
  item->md5 = "0123456789abcdef0123456789abcdef";
  item->downloadUrl =
      "https://h/" + id + "_" + std::to_string(version) + ".zip";
  return item;
}

// A hub's center, store folder and resource folder for one test.
class HubFixture : public ::testing::Test {
 protected:
  // The change runs before the center is built, so the center is constructed from the altered
  // param. Assigning to center_ would build the new center while the old one still lives, which is
  // why loops that call Start again reset center_ first.
  void Start(std::function<void(PalloxParam&)> change = nullptr) {
    param_ = MakeParam(dir_.path());
    if (change) {
      change(*param_);
    }
    center_ = std::make_unique<ScopedCenter>(param_);
    folder_ =
        param_->mediatorCenter->downloadStorageMediator->applicationFolderPath(
            app_);
  }
  // Each call makes a separate cache over the same store, so a second call acts like a restart of
  // the app.
  std::shared_ptr<PalloxConfigCache> Cache() {
    return std::make_shared<PalloxConfigCache>(
        app_, param_->mediatorCenter->kvStorageFactoryMediator);
  }
  // An installed single-file resource whose digest matches its file.
  std::shared_ptr<PalloxConfigItem> Installed(const std::string& id,
                                              int32_t version,
                                              const std::string& task = "t1") {
    // Needs Start first, because the file goes below folder_. Installed("r", 5) writes r_5.zip
    // holding "content of r5"; the same id and version with another task writes the same file
    // again.
    auto item = Item(id, version, task);
    const std::string file =
        folder_ + "/" + id + "_" + std::to_string(version) + ".zip";
    Write(file, "content of " + id + std::to_string(version));
    // Hashed after the write and replacing the placeholder from Item, so the item passes the
    // digest check until a test rewrites the file.
    item->md5 = PalloxUtil::fileMD5(file);
    // Package and usable file are the same path here, as for a resource that needs no unpacking.
    item->relativeLocalPath = file;
    item->sourceRelativeLocalPath = file;
    return item;
  }
  // Reads the database through the sqlite3 command, so it shows what reached the disk and not what
  // a cache holds in memory. The command must be installed where the tests run.
  std::string StoreDump(const std::string& name) {
    return RunCommand("sqlite3 " + Quote(param_->storageDir + "/" + name) +
                      " .dump");
  }

  // Members are destroyed in reverse order, so the center goes first while the param, the sink and
  // the folder still exist. Keep dir_ first and center_ after param_.
  util::file::TempDirForTest dir_;
  LineSink sink_;
  std::shared_ptr<PalloxParam> param_;
  std::unique_ptr<ScopedCenter> center_;
  std::shared_ptr<PalloxAppInfo> app_ = AppInfo();
  std::string folder_;
};

using PalloxConfigCacheTest = HubFixture;

TEST_F(PalloxConfigCacheTest, SavesOnlyNewDeliveriesOfValidItems) {
  Start();
  auto cache = Cache();
  auto first = Item("r", 1, "t1");
  cache->saveLatestConfig(first);
  // Same delivery task, other content: the recorded item stays.
  auto same_task = Item("r", 2, "t1");
  cache->saveLatestConfig(same_task);
  // An item without an md5 must reach neither the map nor the store, so both are checked for s
  // below.
  auto no_md5 = Item("s", 1);
  no_md5->md5.clear();
  cache->saveLatestConfig(no_md5);

  EXPECT_EQ(cache->latestConfigForId("r")->version, 1);
  EXPECT_EQ(cache->latestConfigForId("s"), nullptr);
  const std::string dump = StoreDump("a_app_online");
  EXPECT_NE(dump.find("https://h/r_1.zip"), std::string::npos) << dump;
  // The refused version is looked for in the store too: a cache that kept its map right but still
  // wrote the item would bring version 2 back after a restart.
  EXPECT_EQ(dump.find("https://h/r_2.zip"), std::string::npos);
  EXPECT_EQ(dump.find("https://h/s_1.zip"), std::string::npos);

  // A new task id is a new delivery, so t2 replaces the recorded version 1 with version 3, in
  // memory and on disk.
  cache->saveLatestConfig(Item("r", 3, "t2"));
  EXPECT_EQ(cache->latestConfigForId("r")->version, 3);
  EXPECT_NE(StoreDump("a_app_online").find("https://h/r_3.zip"),
            std::string::npos);
}

// Two empty task ids are equal as strings but must not count as the same delivery; otherwise
// version 2 would be dropped here just as the repeated t1 is in the test above.
TEST_F(PalloxConfigCacheTest, ItemsWithoutATaskIdAreEachANewDelivery) {
  Start();
  auto cache = Cache();
  cache->saveLatestConfig(Item("r", 1, ""));
  cache->saveLatestConfig(Item("r", 2, ""));
  ASSERT_NE(cache->latestConfigForId("r"), nullptr);
  EXPECT_EQ(cache->latestConfigForId("r")->version, 2);
  EXPECT_NE(StoreDump("a_app_online").find("https://h/r_2.zip"),
            std::string::npos);
}

// The first cache is destroyed at the end of the inner scope, so what the second one knows can
// come only from the store. A lock lives in memory alone, and after a restart the choice of a
// locked version is open again.
TEST_F(PalloxConfigCacheTest, RestartReloadsLatestButNotLocked) {
  Start();
  {
    auto cache = Cache();
    cache->saveLatestConfig(Item("r", 4));
    cache->setLockedConfig(Item("r", 4));
    ASSERT_NE(cache->lockedConfigForId("r"), nullptr);
  }
  auto again = Cache();
  auto item = again->latestConfigForId("r");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->version, 4);
  EXPECT_EQ(item->downloadUrl, "https://h/r_4.zip");
  EXPECT_EQ(again->lockedConfigForId("r"), nullptr);
  // One entry, not two: the locked copy of the same item has not been stored as a further latest
  // config.
  EXPECT_EQ(again->allLatestConfigs().size(), 1u);
}

TEST_F(PalloxConfigCacheTest, RemovingAnUnknownIdStillClearsTheStore) {
  Start();
  auto cache = Cache();
  // Written behind the cache's back: the store has it, the map does not.
  auto storage =
      param_->mediatorCenter->kvStorageFactoryMediator->createStorage(
          app_->hubKey());
  // The value comes first and the key second: the JSON text is stored under "x".
  storage->setString(Item("x", 1)->toJsonString(), "x");
  // Pushes the write out before the sqlite3 process looks for it.
  storage->sync();
  ASSERT_NE(StoreDump("a_app_online").find("https://h/x_1.zip"),
            std::string::npos);
  // The removal has to reach the store even though the map has no such id; a record skipped here
  // would return at the next load.
  cache->removeLatestConfigForId("x");
  EXPECT_EQ(StoreDump("a_app_online").find("https://h/x_1.zip"),
            std::string::npos);
}

// Several tasks may carry the same id and version, and the lookup returns all of their task ids.
// They are saved as b, then a, yet expected as a, b, so the result is sorted and not in saving
// order.
TEST_F(PalloxConfigCacheTest, TaskIdsMatchIdAndVersion) {
  Start();
  PalloxTaskConfigCache tasks(app_,
                              param_->mediatorCenter->kvStorageFactoryMediator);
  tasks.saveConfig(Item("r", 2), "b");
  tasks.saveConfig(Item("r", 2), "a");
  tasks.saveConfig(Item("r", 3), "c");
  // A negative version and, on the next line but one, an empty task id are bad input: neither may
  // show up in a lookup.
  tasks.saveConfig(Item("r", -1), "d");
  tasks.saveConfig(Item("r", 2), "");
  EXPECT_EQ(tasks.taskIdsForResId("r", 2),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(tasks.taskIdsForResId("r", -1).empty());
  EXPECT_TRUE(tasks.taskIdsForResId("q", 2).empty());
  EXPECT_NE(StoreDump("a_app_online_task").find("https://h/r_3.zip"),
            std::string::npos);
  // Removing a task's config clears both the map and the store, so each is checked.
  tasks.removeConfigForTaskId("c");
  EXPECT_EQ(tasks.configForTaskId("c"), nullptr);
  EXPECT_EQ(StoreDump("a_app_online_task").find("https://h/r_3.zip"),
            std::string::npos);
}

// Answers the same minimum for every app and resource id, which lets one number per case decide
// the outcome.
class MinimumPolicy : public PalloxVersionControlProtocol {
 public:
  explicit MinimumPolicy(int32_t minimum) : minimum_(minimum) {}
  int32_t minResVersion(std::shared_ptr<PalloxAppInfo>,
                        const std::string&) override {
    return minimum_;
  }

 private:
  int32_t minimum_;
};

using PalloxLocalResValidatorTest = HubFixture;

// The codes tell which check stopped the item: 1 for a closed one, 2 for a version limit, 3 for a
// missing or altered file. Cases that break two rules at once pin the order of the checks.
TEST_F(PalloxLocalResValidatorTest, ChecksInOrder) {
  struct Case {
    const char* name;
    int32_t policy;  // -1: none injected
    std::function<void(PalloxConfigItem&, const std::string& file)> change;
    bool check_md5;
    int32_t code;  // 0: passes
    std::string message_part;
  };
  // Every case starts from an installed version 5 of r that would pass, then alters the item, its
  // file or the policy. Version 5 is what makes a minimum of 7 fail and a minimum of 5 pass, so
  // the limit itself is allowed.
  const std::vector<Case> cases = {
      {"passes", -1, [](PalloxConfigItem&, const std::string&) {}, true, 0, ""},
      {"closed with its file missing", -1,
       [](PalloxConfigItem& i, const std::string& f) {
         i.close = 1;
         // With the file gone the item would also earn code 3; expecting 1 shows that the closed
         // flag is looked at before the disk.
         fs::remove(f);
       },
       true, 1, "关闭"},
      {"app version above the range", -1,
       [](PalloxConfigItem& i, const std::string&) {
         // The app reports 1.2.0, which lies above the upper bound 1.1, and the message must name
         // the range as well as the app's version.
         i.app_min_ver = "1.0";
         i.app_max_ver = "1.1";
       },
       true, 2,
       "不可用，App版本不在资源适用的区间内, 限制区间 = 1.0~1.1, App版本号 = "
       "1.2.0"},
      {"below the policy's minimum", 7,
       [](PalloxConfigItem&, const std::string&) {}, true, 2,
       "不可用，资源版本低于最低版本限制, 限制版本号 = 7"},
      {"at the policy's minimum", 5,
       [](PalloxConfigItem&, const std::string&) {}, true, 0, ""},
      {"file missing", -1,
       [](PalloxConfigItem&, const std::string& f) { fs::remove(f); }, true, 3,
       "本地文件不存在"},
      {"empty path", -1,
       [](PalloxConfigItem& i, const std::string&) {
         // An empty path is treated as a missing file, with the same code and message.
         i.relativeLocalPath.clear();
       },
       true, 3, "本地文件不存在"},
      {"digest mismatch", -1,
       [](PalloxConfigItem&, const std::string& f) { Write(f, "changed"); },
       true, 3, "本地文件MD5校验失败"},
      {"unchecked digest", -1,
       [](PalloxConfigItem&, const std::string& f) { Write(f, "changed"); },
       false, 0, ""},
      {"recorded time spares the digest", -1,
       [](PalloxConfigItem& i, const std::string& f) {
         Write(f, "changed");
         // Read after the write, which changes the modification time. When the recorded time
         // equals the file's, hashing is skipped, so the altered content passes although the
         // digest no longer matches.
         i.timestamp =
             static_cast<int32_t>(PalloxUtil::fileModificationTime(f));
       },
       true, 0, ""},
      {"another time is hashed", -1,
       [](PalloxConfigItem& i, const std::string& f) {
         Write(f, "changed");
         // Five seconds off is enough for the recorded time to count for nothing, so the file is
         // hashed and the change is found.
         i.timestamp =
             static_cast<int32_t>(PalloxUtil::fileModificationTime(f)) - 5;
       },
       true, 3, "本地文件MD5校验失败"},
      {"folder without inner digests", -1,
       [](PalloxConfigItem& i, const std::string& f) {
         // The item's md5 belongs to the package, not to the unpacked folder. A folder is judged
         // by its inner digests, and with none recorded there is nothing to compare.
         fs::create_directories(f + ".d");
         i.relativeLocalPath = f + ".d";
       },
       true, 0, ""},
      {"folder with a wrong inner digest", -1,
       [](PalloxConfigItem& i, const std::string& f) {
         Write(f + ".d/x.txt", "x");
         i.relativeLocalPath = f + ".d";
         // Inner digests are keyed by the path within the folder, here x.txt.
         i.innerMd5["x.txt"] = "00000000000000000000000000000000";
       },
       true, 3, "本地文件MD5校验失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old center has to be gone before Start builds the next one.
    center_.reset();
    Start([&](PalloxParam& p) {
      if (c.policy >= 0) {
        p.protocols.versionControl = std::make_shared<MinimumPolicy>(c.policy);
      }
    });
    // Writes the file afresh in every round, which undoes the removal or change made by the case
    // before.
    auto item = Installed("r", 5);
    c.change(*item, item->sourceLocalPath());
    PalloxLocalResValidator validator(param_, app_);
    auto error = validator.validate(item, c.check_md5);
    if (c.code == 0) {
      // The streamed message is evaluated only if the expectation fails, so a null error is not
      // dereferenced on the passing path.
      EXPECT_EQ(error, nullptr) << error->message;
      continue;
    }
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, c.code);
    EXPECT_NE(error->message.find(c.message_part), std::string::npos)
        << error->message;
    if (c.code == 2) {
      // Ends with the message, after the identity and the item.
      EXPECT_EQ(error->message.rfind("appId=a_target=app_env=online : id=r", 0),
                0u);
      EXPECT_EQ(
          error->message.substr(error->message.size() - c.message_part.size()),
          c.message_part);
    }
  }
}

// The guard resolves the links of the parent folders but leaves the last component alone. Each
// case places its entry on one side of that rule.
TEST(PalloxPathGuardTest, OnlyEntriesBelowTheFolder) {
  util::file::TempDirForTest dir;
  const std::string root = dir.Path("root");
  fs::create_directories(root + "/sub");
  fs::create_directories(dir.Path("outside"));
  // Makes a way out of the folder: root/jump is an entry of root, while root/jump/x resolves to
  // outside/x.
  fs::create_directory_symlink(dir.Path("outside"), root + "/jump");
  struct Case {
    std::string path;
    bool inside;
  };
  // The traps are in the spelling. root/sub/../../outside normalizes to a sibling of root, and
  // rootx/a shares the text prefix of root but not its component. The folder itself is refused in
  // all three spellings, since removing it would take everything below.
  const std::vector<Case> cases = {
      {root + "/a.zip", true},
      {root + "/sub/b", true},
      {root + "/jump", true},  // the link itself
      {root + "/jump/x", false},
      {root + "/../outside/x", false},
      {root + "/sub/../../outside", false},
      {root, false},
      {root + "/", false},
      {root + "/.", false},
      {dir.Path("rootx/a"), false},
      {"/etc/passwd", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pallox::isPathInsideFolder(c.path, root), c.inside) << c.path;
  }
  // An empty folder argument contains nothing, so a missing root cannot turn into permission to
  // delete.
  EXPECT_FALSE(pallox::isPathInsideFolder(root + "/a", ""));
}

using PalloxResCleanerTest = HubFixture;

// The manager's constructor runs the cleaning, so creating it is the whole action. The folder
// itself must survive.
TEST_F(PalloxResCleanerTest, EmptyFolderRemovesNothingAndSaysNothing) {
  Start();
  PalloxLocalResManager manager(param_, app_);
  EXPECT_EQ(sink_.Count("cold launch remove file at paths:"), 0u);
  EXPECT_TRUE(fs::is_directory(folder_));
}

TEST_F(PalloxResCleanerTest, KeepsRecordedPackagesAndRemovesTheRest) {
  Start();
  // An unpacked resource: its folder, its package and the package's lock.
  auto unpacked = Item("u", 2);
  unpacked->relativeLocalPath = folder_ + "/u_2";
  unpacked->sourceRelativeLocalPath = folder_ + "/u_2.zip";
  Write(folder_ + "/u_2/inner.txt", "inner");
  Write(folder_ + "/u_2.zip", "zip");
  Write(folder_ + "/u_2.zip.lock", "");
  // A plain file resource keeps its file; the folder of its name goes.
  auto plain = Item("p", 1);
  plain->relativeLocalPath = folder_ + "/p_1.txt";
  plain->sourceRelativeLocalPath = folder_ + "/p_1.txt";
  Write(folder_ + "/p_1.txt", "plain");
  fs::create_directories(folder_ + "/p_1");
  // Leftovers of older versions.
  Write(folder_ + "/u_1.zip", "old");
  Write(folder_ + "/u_1/inner.txt", "old");
  // A link to a folder outside: the link goes, what it points to stays.
  Write(dir_.Path("outside/keep.txt"), "keep");
  fs::create_directory_symlink(dir_.Path("outside"), folder_ + "/link");
  {
    // The items are recorded through a cache of their own, and the manager then reads them back
    // from the store as it would at a launch. Without this step both resources would count as
    // leftovers.
    auto cache = Cache();
    cache->saveLatestConfig(unpacked);
    cache->saveLatestConfig(plain);
  }
  PalloxLocalResManager manager(param_, app_);
  EXPECT_TRUE(fs::exists(folder_ + "/u_2/inner.txt"));
  EXPECT_TRUE(fs::exists(folder_ + "/u_2.zip"));
  EXPECT_TRUE(fs::exists(folder_ + "/u_2.zip.lock"));
  EXPECT_TRUE(fs::exists(folder_ + "/p_1.txt"));
  EXPECT_FALSE(fs::exists(folder_ + "/p_1"));
  EXPECT_FALSE(fs::exists(folder_ + "/u_1.zip"));
  EXPECT_FALSE(fs::exists(folder_ + "/u_1"));
  // symlink_status looks at the link and not at its target. A plain exists would follow the link,
  // whose target is still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder_ + "/link")));
  EXPECT_TRUE(fs::exists(dir_.Path("outside/keep.txt")));
  // Four entries go: the folder p_1, u_1.zip, the folder u_1 and the link. A folder counts once,
  // whatever it holds.
  EXPECT_EQ(sink_.Count("cold launch remove file at paths:"), 4u);
  EXPECT_EQ(
      sink_.Count("cold launch remove file at paths:" + folder_ + "/u_1.zip"),
      1u);
}

// With no recorded item the set of kept paths is empty, so a file and a filled folder both go
// while the resource folder stays.
TEST_F(PalloxResCleanerTest, WithoutItemsEverythingGoes) {
  Start();
  Write(folder_ + "/a.zip", "a");
  Write(folder_ + "/b/c.txt", "c");
  PalloxLocalResManager manager(param_, app_);
  EXPECT_TRUE(fs::is_empty(folder_));
}

// The empty paths do not matter: the cleaner stops as soon as it sees that the host has a
// delegate, before it asks for a path.
class ElsewhereStorage : public PalloxDownloadStorageProtocol {
 public:
  std::string downloadFilePath(std::shared_ptr<PalloxAppInfo>,
                               const std::string&,
                               int32_t,
                               const std::string&) override {
    return "";
  }
  std::string encryptedFilePath(std::shared_ptr<PalloxAppInfo>,
                                const std::string&,
                                int32_t,
                                const std::string&) override {
    return "";
  }
  std::string unzipFolderPath(std::shared_ptr<PalloxAppInfo>,
                              const std::string&,
                              int32_t,
                              const std::string&) override {
    return "";
  }
  std::string diffFilePath(std::shared_ptr<PalloxAppInfo>,
                           const std::string&,
                           int32_t,
                           const std::string&) override {
    return "";
  }
};

TEST_F(PalloxResCleanerTest, LeavesTheFolderAloneWhenToldTo) {
  const std::vector<std::pair<const char*, std::function<void(PalloxParam&)>>>
      cases = {
          {"host places downloads",
           [](PalloxParam& p) {
             p.protocols.downloadStorage = std::make_shared<ElsewhereStorage>();
           }},
          {"shared with other processes",
           [](PalloxParam& p) { p.enableMultiProcess = true; }},
      };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    center_.reset();
    Start(change);
    // The folder of the default layout, whatever the host does.
    const std::string folder = dir_.Path("DynamicResource/pallox/a/app/online");
    // Written after Start and before the manager, so the stale file is in place when the cleaning
    // would run.
    Write(folder + "/stale.zip", "stale");
    PalloxLocalResManager manager(param_, app_);
    EXPECT_TRUE(fs::exists(folder + "/stale.zip"));
    // The short prefix covers the cleaner's other lines too, so it must not even report a path
    // that it left. The sink keeps its lines over both rounds.
    EXPECT_EQ(sink_.Count("cold launch"), 0u);
  }
}

// Notes each call as kind, id and version, such as "first:r:7". The event is recorded before the
// optional throw, so a failing listener still shows that it was called.
class Recorder : public PalloxResRefreshListener {
 public:
  void onResFirstLoaded(std::string id,
                        std::shared_ptr<PalloxModel> model) override {
    events.push_back("first:" + id + ":" + std::to_string(model->version));
    if (throws) {
      throw std::runtime_error("listener broke");
    }
  }
  void onResRefreshed(std::string id,
                      std::shared_ptr<PalloxModel> model) override {
    events.push_back("refreshed:" + id + ":" + std::to_string(model->version));
    if (throws) {
      throw std::runtime_error("listener broke");
    }
  }
  std::vector<std::string> events;
  bool throws = false;
};

// After the first sight of an id, a report follows only when the version, the closed flag, the
// extra data or the app version range differs. A new md5, URL or task id alone stays silent.
TEST(PalloxResRefreshManagerTest, ReportsFirstSightAndWhatUsersSee) {
  struct Case {
    const char* name;
    std::function<void(PalloxConfigItem&)> change;
    bool refreshed;
  };
  const std::vector<Case> cases = {
      {"same item", [](PalloxConfigItem&) {}, false},
      {"md5", [](PalloxConfigItem& i) { i.md5[0] = 'f'; }, false},
      {"url", [](PalloxConfigItem& i) { i.downloadUrl += "?x"; }, false},
      {"task", [](PalloxConfigItem& i) { i.task_id = "t9"; }, false},
      {"version", [](PalloxConfigItem& i) { i.version = 8; }, true},
      {"close", [](PalloxConfigItem& i) { i.close = 1; }, true},
      {"fileExtra", [](PalloxConfigItem& i) { i.fileExtra = "e"; }, true},
      {"app_min_ver", [](PalloxConfigItem& i) { i.app_min_ver = "1"; }, true},
      {"app_max_ver", [](PalloxConfigItem& i) { i.app_max_ver = "9"; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PalloxResRefreshManager manager;
    auto listener = std::make_shared<Recorder>();
    manager.addListener(listener);
    // Added twice and followed by a null on purpose: the expected list holds each event once, so a
    // repeated listener is not called twice and a null one is harmless.
    manager.addListener(listener);
    manager.addListener(nullptr);
    manager.notifyWithConfig(Item("r", 7));
    // A fresh object, so the manager's remembered item cannot be changed along with it.
    auto next = Item("r", 7);
    c.change(*next);
    manager.notifyWithConfig(next);
    std::vector<std::string> expected = {"first:r:7"};
    if (c.refreshed) {
      // The report carries the new version: refreshed:r:8 for the version case and refreshed:r:7
      // for the others.
      expected.push_back("refreshed:r:" + std::to_string(next->version));
    }
    EXPECT_EQ(listener->events, expected);
  }
}

// The first notification has no one to hear it and must not mark r as seen, or the later one would
// be silent instead of first:r:1. The item with an empty URL is invalid and is not reported
// either.
TEST(PalloxResRefreshManagerTest, NoListenerLeavesNoTrace) {
  PalloxResRefreshManager manager;
  manager.notifyWithConfig(Item("r", 1));
  auto invalid = Item("q", 1);
  invalid->downloadUrl.clear();
  auto listener = std::make_shared<Recorder>();
  manager.addListener(listener);
  manager.notifyWithConfig(invalid);
  manager.notifyWithConfig(Item("r", 1));
  EXPECT_EQ(listener->events, (std::vector<std::string>{"first:r:1"}));
}

// The exception must be caught for each listener on its own; caught around the whole round, it
// would cost the remaining listeners their event.
TEST(PalloxResRefreshManagerTest, AThrowingListenerDoesNotSilenceOthers) {
  LineSink sink;
  util::file::TempDirForTest dir;
  ScopedCenter center(MakeParam(dir.path()));
  PalloxResRefreshManager manager;
  auto broken = std::make_shared<Recorder>();
  broken->throws = true;
  auto healthy = std::make_shared<Recorder>();
  manager.addListener(broken);
  manager.addListener(healthy);
  EXPECT_NO_THROW(manager.notifyWithConfig(Item("r", 1)));
  EXPECT_NO_THROW(manager.notifyWithConfig(Item("r", 2)));
  EXPECT_EQ(healthy->events,
            (std::vector<std::string>{"first:r:1", "refreshed:r:2"}));
  // One line per notification, each with the text of the exception.
  EXPECT_EQ(sink.Count("listener failed: listener broke"), 2u);
}

using PalloxLocalResManagerTest = HubFixture;

TEST_F(PalloxLocalResManagerTest, ScenesChooseTheirItem) {
  Start();
  // After the cold-launch cleaning, which would take unrecorded files.
  PalloxLocalResManager manager(param_, app_);
  // The delivery tasks t1 and t2 have to differ, or the cache would take version 2 of r for a
  // repeat and keep version 1. They are unrelated to the task id given to saveConfig.
  auto older = Installed("r", 1, "t1");
  auto newer = Installed("r", 2, "t2");
  auto task = Installed("other", 3, "t3");
  manager.saveConfig(older, "", kPalloxSceneUpdate);
  // Lock without a locked item: the latest, which is then locked.
  auto chosen = manager.localResWithId("r", "", kPalloxSceneLock, true);
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->version, 1);
  EXPECT_EQ(sink_.Count("资源已锁定, appId=a_target=app_env=online:id=r"), 1u);
  // Saved after the lock: the latest moves on to version 2 while the lock holds version 1, and the
  // table below tells the two apart.
  manager.saveConfig(newer, "", kPalloxSceneUpdate);
  manager.saveConfig(task, "task-9", kPalloxSceneTask);

  struct Case {
    int32_t scene;
    std::string res_id;
    std::string task_id;
    int32_t version;  // -1: nothing
  };
  // The task scene goes by the task id alone, so a resource id of "nobody" still yields version 3.
  // An empty task id yields nothing and does not fall back to the latest version.
  const std::vector<Case> cases = {
      {kPalloxSceneLock, "r", "", 1},
      {kPalloxSceneUpdate, "r", "", 2},
      {kPalloxSceneRealTimeUpdate, "r", "", 2},
      {kPalloxScenePreload, "r", "", 2},
      {kPalloxSceneTask, "r", "task-9", 3},
      {kPalloxSceneTask, "nobody", "task-9", 3},
      {kPalloxSceneTask, "r", "", -1},
      {kPalloxSceneUpdate, "absent", "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.scene) + " " + c.res_id + " " + c.task_id);
    auto item = manager.validLocalResWithId(c.res_id, c.task_id, c.scene, true);
    if (c.version < 0) {
      EXPECT_EQ(item, nullptr);
    } else {
      ASSERT_NE(item, nullptr);
      EXPECT_EQ(item->version, c.version);
    }
  }
}

// Damage found through one entry discards the id and version everywhere: locked, latest and task
// records, their files and the stored row.
TEST_F(PalloxLocalResManagerTest, BrokenFilesRemoveEveryEntryOfTheVersion) {
  Start();
  PalloxLocalResManager manager(param_, app_);
  auto item = Installed("r", 4, "t1");
  // Same id and version as the item above, so both share r_4.zip with the same content and digest.
  auto in_task = Installed("r", 4, "t2");
  // Its own folder for the unpacked copy of the task's item.
  in_task->relativeLocalPath = folder_ + "/r_4_task";
  fs::create_directories(in_task->relativeLocalPath);
  // The control: version 5 of the same id must keep its record and its file.
  auto other_version = Installed("r", 5, "t3");
  manager.saveConfig(item, "", kPalloxSceneUpdate);
  // Puts version 4 in the lock as well, so that all three places hold it before the damage.
  manager.lockWithId("r");
  manager.saveConfig(in_task, "task-a", kPalloxSceneTask);
  manager.saveConfig(other_version, "task-b", kPalloxSceneTask);
  Write(item->localPath(), "damaged");

  EXPECT_EQ(manager.validLocalResWithId("r", "", kPalloxSceneLock, true),
            nullptr);
  EXPECT_EQ(manager.configCache()->lockedConfigForId("r"), nullptr);
  EXPECT_EQ(manager.configCache()->latestConfigForId("r"), nullptr);
  EXPECT_EQ(manager.taskConfigCache()->configForTaskId("task-a"), nullptr);
  EXPECT_NE(manager.taskConfigCache()->configForTaskId("task-b"), nullptr);
  EXPECT_FALSE(fs::exists(item->localPath()));
  EXPECT_FALSE(fs::exists(in_task->localPath()));
  EXPECT_TRUE(fs::exists(other_version->localPath()));
  EXPECT_EQ(StoreDump("a_app_online").find("https://h/r_4.zip"),
            std::string::npos);
  // Nothing is left for the update scene; it does not reach for version 5, which belongs to a
  // task.
  EXPECT_EQ(manager.validLocalResWithId("r", "", kPalloxSceneUpdate, true),
            nullptr);
}

// A version limit fails with code 2, which says nothing against the files. The resource is refused
// but stays recorded and on disk, where a later app version may accept it.
TEST_F(PalloxLocalResManagerTest, OtherFailuresKeepTheResource) {
  Start();
  PalloxLocalResManager manager(param_, app_);
  auto item = Installed("r", 4);
  // Above the app's 1.2.0, so the range check fails while the file and its digest are in order.
  item->app_min_ver = "9.0";
  manager.saveConfig(item, "", kPalloxSceneUpdate);
  EXPECT_EQ(manager.validLocalResWithId("r", "", kPalloxSceneUpdate, true),
            nullptr);
  EXPECT_NE(manager.configCache()->latestConfigForId("r"), nullptr);
  EXPECT_TRUE(fs::exists(item->localPath()));
  EXPECT_FALSE(manager.isResValid(item));
}

TEST_F(PalloxLocalResManagerTest, StoredPathsOutsideTheFolderAreNotDeleted) {
  Start();
  const std::string outside = dir_.Path("precious/data.bin");
  Write(outside, "precious");
  // A damaged store: the item points at a file outside the hub's folder.
  auto item = Item("r", 1);
  item->relativeLocalPath = outside;
  // Climbs the five levels online, app, a, pallox and DynamicResource back to the temporary
  // folder, then names precious. As text it still begins with folder_, so a plain prefix test
  // would let it through.
  item->sourceRelativeLocalPath = folder_ + "/../../../../../precious";
  PalloxLocalResManager manager(param_, app_);
  manager.saveConfig(item, "", kPalloxSceneUpdate);
  // The file exists but does not match the placeholder md5, which counts as damage and starts the
  // removal.
  EXPECT_EQ(manager.validLocalResWithId("r", "", kPalloxSceneUpdate, true),
            nullptr);
  EXPECT_TRUE(fs::exists(outside));
  // The record goes even though its paths were left alone, so the bad entry is not tried again.
  EXPECT_EQ(manager.configCache()->latestConfigForId("r"), nullptr);
  EXPECT_GE(sink_.Count("left a path outside the resource folder:"), 2u);
}

TEST_F(PalloxLocalResManagerTest,
       APackageHeldElsewhereIsNeitherUsedNorRemoved) {
  Start([](PalloxParam& p) { p.enableMultiProcess = true; });
  // The attempt to lock has to give up by itself: the other holder lives in this same thread and
  // releases only at the end of its scope, so an endless wait would hang the test.
  PalloxLocalResManager manager(param_, app_,
                                {1, std::chrono::milliseconds(1)});
  auto item = Installed("r", 1);
  manager.saveConfig(item, "", kPalloxSceneUpdate);
  // Damaged on purpose: if the manager ignored the lock, the digest check would fail and the
  // package would be deleted.
  Write(item->localPath(), "half written by the other process");
  {
    // Plays the other process by holding the lock of the package until the scope ends.
    MultiProcessFileOperateSynchronizer other(
        "r", item->sourceLocalPath(), true, 1, std::chrono::milliseconds(1));
    ASSERT_TRUE(other.lockFileOperate());
    EXPECT_EQ(manager.validLocalResWithId("r", "", kPalloxSceneUpdate, true),
              nullptr);
    EXPECT_TRUE(fs::exists(item->localPath()));
    EXPECT_NE(manager.configCache()->latestConfigForId("r"), nullptr);
  }
  // Once released, the damaged package is judged and removed.
  EXPECT_EQ(manager.validLocalResWithId("r", "", kPalloxSceneUpdate, true),
            nullptr);
  EXPECT_FALSE(fs::exists(item->localPath()));
}

TEST_F(PalloxLocalResManagerTest, LockingAbsentIdsChangesNothing) {
  Start();
  PalloxLocalResManager manager(param_, app_);
  manager.lockWithId("absent");
  manager.unLockWithId("absent");
  // The shared beginning of the locked and unlocked messages, so one count rules out both.
  EXPECT_EQ(sink_.Count("资源已"), 0u);
  auto item = Installed("r", 1);
  manager.saveConfig(item, "", kPalloxSceneUpdate);
  // The resource is recorded but was never locked, so there is nothing to release or log, and it
  // stays usable.
  manager.unLockWithId("r");
  EXPECT_EQ(sink_.Count("资源已解锁"), 0u);
  EXPECT_NE(manager.validLocalResWithId("r", "", kPalloxSceneUpdate, true),
            nullptr);
  // Without several processes no lock file is made.
  EXPECT_FALSE(fs::exists(item->sourceLocalPath() + ".lock"));
}

TEST_F(PalloxLocalResManagerTest, PathsFollowTheDownloadLayout) {
  Start();
  PalloxLocalResManager manager(param_, app_);
  auto item = Item("r", 3);
  EXPECT_EQ(manager.downloadFilePath(item), folder_ + "/r_3.zip");
  EXPECT_EQ(manager.unzipFolderPath(item), folder_ + "/r_3");
  // This id would step out of the folder if it were joined into a path; the answer is an empty
  // string instead.
  auto unsafe = Item("../x", 3);
  EXPECT_EQ(manager.downloadFilePath(unsafe), "");
}

}  // namespace
