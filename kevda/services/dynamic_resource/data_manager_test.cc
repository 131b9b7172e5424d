/*
 * Exercises DataManager over a QuarneZKVStorageImpl in a temporary folder and compares three views
 * of its state: what the getters return, what the store holds and which events the listener heard.
 * Tests feed it answers through HandleResponseData and mostly clear the recorded events just
 * before the step under test. A restart is played by opening a second store on the same folder and
 * building another manager on it, so that one knows only what reached the store.
 */
#include "kestrand/core/internal/data/data_manager.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kestrand/core/internal/data/decoder.h"
#include "kestrand/core/internal/util/kestrand_log.h"
#include "kestrand/core/log_impl.h"
#include "kevda/services/dynamic_resource/dynamic_config_fixture_for_test.h"
#include "kevda/services/dynamic_resource/quarne_zkv_storage_impl.h"

namespace kevda::dynamic_resource {
namespace data_manager_test {
namespace {

using kestrand::Config;
using kestrand::DataManager;
using kestrand::KestrandSetting;
using kestrand::KestrandSettingParam;
using kestrand::PullResponse;
using test::Item;
using test::RecordingListener;
using test::TempConfigDir;

using Events = std::vector<std::string>;

// GoogleTest builds a new fixture for each test, so neither stored values nor recorded events
// carry over. Managers receive `&listener_` as a raw pointer; they are locals of the test body and
// are released before the fixture's members.
class DataManagerTest : public ::testing::Test {
 protected:
  // The name selects the folder: two calls with the same name give separate storage objects over
  // the same data, while different names keep managers apart.
  std::shared_ptr<QuarneZKVStorageImpl> Store(const std::string& name = "s") {
    return std::make_shared<QuarneZKVStorageImpl>(dir_.path() + "/" + name);
  }
  std::shared_ptr<DataManager> Manager(
      std::shared_ptr<MORVKVStorageProtocol> store,
      KestrandSettingParam param = {}) {
    auto manager = std::make_shared<DataManager>(
        std::make_shared<KestrandSetting>(std::move(param)), std::move(store));
    // Registered before Init, so the load result is the first thing `listener_` records. A test
    // that checks exact events of a later step has to call `listener_.Clear()` first.
    manager->AddLocalDataInitListener(&listener_);
    manager->AddDataChangeListener(&listener_);
    manager->Init();
    return manager;
  }
  static PullResponse Answer(std::vector<Config> configs,
                             std::string context = "ctx") {
    PullResponse response;
    response.configs = std::move(configs);
    response.context = std::move(context);
    return response;
  }
  static std::string ValueOf(DataManager& manager, const std::string& key) {
    auto data = manager.GetDataByKey(key);
    return data ? data->config_value : "<none>";
  }

  TempConfigDir dir_;
  RecordingListener listener_;
};

TEST_F(DataManagerTest, StoreWithOnlyTheContextLoadsNoValues) {
  auto store = Store();
  // The context lives in the same store as the values, under its own key. Loading has to keep it
  // out of the data map, or one bogus entry would show up here.
  store->setString(kestrand::kRequestContextKey, "c7");
  auto manager = Manager(store);
  EXPECT_TRUE(manager->IsInited());
  EXPECT_TRUE(manager->GetAllDataMap().empty());
  EXPECT_EQ(manager->GetContext(), "c7");
  EXPECT_EQ(listener_.Events(), Events({"init 0"}));
}

TEST_F(DataManagerTest, ValuesSurviveARestartAndABrokenItemIsSkipped) {
  {
    // The inner scope releases this manager and its store before the folder is opened again.
    auto manager = Manager(Store());
    ASSERT_TRUE(manager->HandleResponseData(
        Answer({Item("a", "1"), Item("b", "2")}, "c1")));
  }
  auto store = Store();
  // Decoding has two layers. "bad" is a well-formed stored config whose inner value does not
  // parse, while "junk" already fails at the outer layer.
  Config broken("bad");
  broken.value = "{not a document";
  store->setStringForKey(kestrand::EncodeStoredConfig(broken), "bad");
  store->setStringForKey("not json at all", "junk");
  // A key of another kind reads as an empty text: skipped like the others.
  store->setBool(true, "flag");
  listener_.Clear();
  auto manager = Manager(store);
  // Five keys besides the context are stored, and only "a" and "b" load. The load still reports 0,
  // so a broken item does not fail the whole load.
  EXPECT_EQ(manager->GetAllDataMap().size(), 2u);
  EXPECT_EQ(ValueOf(*manager, "a"), "1");
  EXPECT_EQ(ValueOf(*manager, "b"), "2");
  EXPECT_EQ(manager->GetContext(), "c1");
  EXPECT_EQ(listener_.Events(), Events({"init 0"}));
}

TEST_F(DataManagerTest, NoStoreReports501AndStaysNotInited) {
  auto manager = Manager(nullptr);
  EXPECT_FALSE(manager->IsInited());
  EXPECT_EQ(listener_.Events(), Events({"init 501"}));
  // With no store an answer is refused outright, not kept in memory alone.
  EXPECT_FALSE(manager->HandleResponseData(Answer({Item("a", "1")})));
}

TEST_F(DataManagerTest, LateListenerIsToldAtOnceAndAThrowingOneIsSkipped) {
  auto manager = Manager(Store());
  RecordingListener late;
  late.throws = true;
  // The manager is already loaded, so adding a listener calls it straight away. Each of the two
  // adds does so, and the exception must not escape from the add itself.
  manager->AddLocalDataInitListener(&late);
  manager->AddLocalDataInitListener(&late);
  EXPECT_EQ(late.Events(), Events({"init 0", "init 0"}));
  // Both entries were one: a reload tells `late` once, and the throw does
  // not keep the listener after it from hearing.
  RecordingListener after;
  manager->AddLocalDataInitListener(&after);
  late.Clear();
  after.Clear();
  // Calling Init again on a loaded manager loads again and tells each registered listener once
  // more.
  manager->Init();
  EXPECT_EQ(late.Events(), Events({"init 0"}));
  EXPECT_EQ(after.Events(), Events({"init 0"}));
}

TEST_F(DataManagerTest, FixedKeysArePinnedUntilRemovedOrSwitched) {
  KestrandSettingParam param;
  param.fixed_data_keys = {"k"};
  auto manager = Manager(Store(), param);
  ASSERT_TRUE(manager->HandleResponseData(Answer({Item("k", "old")})));
  EXPECT_EQ(ValueOf(*manager, "k"), "old");
  // After "old" has been served, GetDataByKey keeps returning it, while the data map already moves
  // on to "new".
  ASSERT_TRUE(manager->HandleResponseData(Answer({Item("k", "new")})));
  EXPECT_EQ(ValueOf(*manager, "k"), "old");
  EXPECT_EQ(manager->GetAllDataMap()["k"]->config_value, "new");

  // Clearing the cache empties the map but leaves the pin in place.
  manager->ClearAllCache();
  EXPECT_EQ(ValueOf(*manager, "k"), "old");
  EXPECT_TRUE(manager->GetAllDataMap().empty());

  // Switching to another, empty store drops the pin, so "k" has no value at all until the next
  // answer.
  manager->SwitchStorage(Store("other"));
  EXPECT_EQ(ValueOf(*manager, "k"), "<none>");

  ASSERT_TRUE(manager->HandleResponseData(Answer({Item("k", "v1")})));
  EXPECT_EQ(ValueOf(*manager, "k"), "v1");
  // Removing the key lifts the pin as well: "v1" was pinned by the read above, and without the
  // removal "v2" would stay hidden.
  EXPECT_TRUE(manager->RemoveDataByKey("k"));
  ASSERT_TRUE(manager->HandleResponseData(Answer({Item("k", "v2")})));
  EXPECT_EQ(ValueOf(*manager, "k"), "v2");
}

TEST_F(DataManagerTest, ClearAllCacheEmptiesTheStoreToo) {
  auto store = Store();
  auto manager = Manager(store);
  ASSERT_TRUE(manager->HandleResponseData(Answer({Item("a", "1")})));
  manager->ClearAllCache();
  // No keys at all may remain, so the context saved with the answer has to go too.
  EXPECT_TRUE(store->allKeys().empty());
  listener_.Clear();
  auto reloaded = Manager(Store());
  EXPECT_TRUE(reloaded->GetAllDataMap().empty());
}

TEST_F(DataManagerTest, AnswerIsAppliedInOrderAndKeptInTheStore) {
  auto store = Store();
  auto manager = Manager(store);
  ASSERT_TRUE(manager->HandleResponseData(Answer({Item("b", "1")})));
  listener_.Clear();
  // One item for each outcome: "a" is new, "b" goes from 1 to 3, "gone" is deleted although the
  // manager never held it, and "same" is unchanged and causes no event. Events follow the item
  // order, with the biz data last and passed on unaltered, newline included.
  PullResponse answer = Answer(
      {Item("a", "2"), Item("b", "3"), Item("gone", "", kestrand::kOpDeleted),
       Item("same", "", kestrand::kOpUnchanged)},
      "c2");
  answer.biz_data = "\"x\"\n";
  ASSERT_TRUE(manager->HandleResponseData(answer));
  EXPECT_EQ(listener_.Events(),
            Events({"add a=2", "change b=1>3", "delete gone", "biz \"x\"\n"}));
  // Written behind the manager's back, so the key exists in the store but not in memory. The
  // deletion must reach the store even then.
  store->setStringForKey("{}", "gone");
  ASSERT_TRUE(manager->HandleResponseData(
      Answer({Item("gone", "", kestrand::kOpDeleted)}, "c3")));
  EXPECT_FALSE(store->containsKey("gone"));
  EXPECT_TRUE(store->containsKey("a"));
  EXPECT_EQ(store->getString(kestrand::kRequestContextKey), "c3");
}

TEST_F(DataManagerTest, TabSystemRemovesKeysTheAnswerDoesNotName) {
  // Separate store names keep the second round from loading the values of the first.
  for (bool with_scene_ids : {true, false}) {
    KestrandSettingParam param;
    param.system_id = kestrand::kTabSystemId;
    if (with_scene_ids)
      param.tab_setting.scene_ids = {1};
    auto manager = Manager(Store(with_scene_ids ? "with" : "without"), param);
    ASSERT_TRUE(manager->HandleResponseData(
        Answer({Item("c", "1"), Item("a", "1"), Item("b", "1")})));
    listener_.Clear();
    // The answer names only "a", and as unchanged. With scene ids set, "b" and "c" are removed,
    // told in key order although "c" arrived first; without them all three stay. The biz event
    // comes in both rounds, even with empty data.
    ASSERT_TRUE(manager->HandleResponseData(
        Answer({Item("a", "", kestrand::kOpUnchanged)})));
    if (with_scene_ids) {
      EXPECT_EQ(listener_.Events(), Events({"delete b", "delete c", "biz "}));
      EXPECT_EQ(manager->GetAllDataMap().size(), 1u);
      EXPECT_EQ(ValueOf(*manager, "a"), "1");
    } else {
      EXPECT_EQ(listener_.Events(), Events({"biz "}));
      EXPECT_EQ(manager->GetAllDataMap().size(), 3u);
    }
  }
}

TEST_F(DataManagerTest, RejectedOverwriteWipesNothing) {
  auto store = Store();
  auto manager = Manager(store);
  ASSERT_TRUE(manager->HandleResponseData(Answer({Item("a", "1")})));
  listener_.Clear();
  // The op 3 makes the item unacceptable. The refusal must come before the wipe that
  // `is_overwrite` asks for, otherwise "a" would be lost without a replacement.
  PullResponse answer = Answer({Item("x", "1", 3)});
  answer.is_overwrite = true;
  EXPECT_FALSE(manager->HandleResponseData(answer));
  EXPECT_EQ(ValueOf(*manager, "a"), "1");
  EXPECT_TRUE(store->containsKey("a"));
  EXPECT_EQ(manager->GetContext(), "ctx");
  EXPECT_TRUE(listener_.Events().empty());
}

TEST_F(DataManagerTest, ARejectedAnswerSaysItIsNotStored) {
  struct Case {
    const char* name;
    Config item;
  };
  // Built by hand because Item() wraps its text in a JSON object, which would decode.
  Config broken("b");
  broken.op = 1;
  broken.value = "{not json";
  const Case cases[] = {
      {"unknown op", Item("x", "1", 3)},
      {"undecodable value", broken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<kestrand::LogImpl>();
    log->SetLogLevel(kestrand::kLogTrace);
    std::vector<std::pair<int, std::string>> lines;
    // The callback holds `lines` by reference, so the log must be uninstalled before this round
    // ends.
    log->SetLevelLogFunc([&lines](int level, const std::string& line) {
      lines.emplace_back(level, line);
    });
    kestrand::SetKestrandLog(log);
    auto manager = Manager(Store(c.name));
    EXPECT_FALSE(manager->HandleResponseData(Answer({c.item})));
    // Uninstalled before the checks. The expectation above is an EXPECT, not an ASSERT, so a
    // failure there still reaches this line.
    kestrand::SetKestrandLog(nullptr);
    int told = 0;
    for (const auto& [level, line] : lines) {
      if (line.find("do not need to store response") != std::string::npos) {
        EXPECT_EQ(level, kestrand::kLogWarn);
        ++told;
      }
    }
    // Exactly one such line per rejected answer, so neither silence nor a repeat passes.
    EXPECT_EQ(told, 1);
  }
}

TEST_F(DataManagerTest, OverwriteTellsTheWipedKeysItDoesNotBringBack) {
  auto store = Store();
  auto manager = Manager(store);
  ASSERT_TRUE(manager->HandleResponseData(
      Answer({Item("keep", "1"), Item("lost", "1")})));
  listener_.Clear();
  PullResponse answer = Answer({Item("keep", "2"), Item("new", "3")});
  answer.is_overwrite = true;
  ASSERT_TRUE(manager->HandleResponseData(answer));
  // "keep" is told as added, not changed from 1 to 2, because the wipe comes first. "lost" is told
  // as deleted only after the new items are in; "keep" gets no delete event since the answer
  // brings it back.
  EXPECT_EQ(listener_.Events(),
            Events({"add keep=2", "add new=3", "delete lost", "biz "}));
  EXPECT_FALSE(store->containsKey("lost"));
  listener_.Clear();
  auto reloaded = Manager(Store());
  EXPECT_EQ(reloaded->GetAllDataMap().size(), 2u);
}

TEST_F(DataManagerTest, AnswerWithoutContextReachesMemoryAndStore) {
  auto store = Store();
  auto manager = Manager(store);
  ASSERT_TRUE(manager->HandleResponseData(Answer({Item("a", "1")}, "c1")));
  // An empty context is a valid one: it replaces "c1" in memory and in the store, and the items
  // are still applied.
  EXPECT_TRUE(manager->HandleResponseData(Answer({Item("a", "2")}, "")));
  EXPECT_EQ(manager->GetContext(), "");
  EXPECT_EQ(store->getString(kestrand::kRequestContextKey), "");
  listener_.Clear();
  auto reloaded = Manager(Store());
  EXPECT_EQ(ValueOf(*reloaded, "a"), "2");
}

}  // namespace
}  // namespace data_manager_test
}  // namespace kevda::dynamic_resource
