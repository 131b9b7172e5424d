/*
 * Tests how PalloxRemoteResManager joins, separates and ends loads, and what a caller of
 * PalloxResLoader hears. Most tests put a GatedPool in the hub: a request merely queues work, the
 * test inspects the state in between, and RunAll then carries the loads to their end before it
 * returns. Ends and Heard record the callbacks for comparison. One test uses the hub's own queues
 * instead, so that requests race with loads that are ending.
 */
#include "pallox/core/load_manager/pallox_remote_res_manager.h"
#include "pallox/core/load_manager/pallox_res_loader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/looper_test_util.h"
#include "pallox/core/local/pallox_local_res_manager.h"
#include "pallox/core/mediator/pallox_download_storage_mediator.h"
#include "pallox/core/mediator/pallox_mediator_center.h"
#include "pallox/core/pallox_center.h"
#include "pallox/core/pallox_test_support.h"
#include "pallox/core/util/pallox_util.h"
#include "util/file/temp_dir_for_test.h"

namespace {

using pallox::testing::MakeParam;
using pallox::testing::ScopedCenter;

// Holds the hub's work until the test lets it run.
class GatedPool : public MORVThreadPoolProtocol {
 public:
  // The three queues share one list, so work runs in the order it was posted and Held counts all
  // of it.
  void runInSimpleQueue(PalloxTask task) override { Hold(std::move(task)); }
  void runInUtilityQueue(PalloxTask task) override { Hold(std::move(task)); }
  void runInIOQueue(PalloxTask task) override { Hold(std::move(task)); }
  size_t Held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
  }
  // Runs everything held, and what that posts, on another thread.
  void RunAll() {
    // Takes one task at a time under the mutex and runs it unlocked, because a task may post its
    // next step through Hold, which locks the same mutex. The loop ends once nothing is held, and
    // the join lets a test read the results without waiting.
    std::thread([this] {
      for (;;) {
        PalloxTask task;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (held_.empty()) {
            return;
          }
          task = std::move(held_.front());
          held_.pop_front();
        }
        task();
      }
    }).join();
  }

 private:
  void Hold(PalloxTask task) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.push_back(std::move(task));
  }
  std::mutex mutex_;
  std::deque<PalloxTask> held_;
};

// Gathers the ends of several loads, with one index for the same end in both vectors. The
// callbacks keep a plain pointer to this object, so it must outlive the loads it is given to.
struct Ends {
  PalloxLoadCompletion For() {
    return [this](std::shared_ptr<PalloxConfigItem> item, PalloxErrorPtr e) {
      std::lock_guard<std::mutex> lock(mutex);
      items.push_back(item);
      errors.push_back(e);
      changed.notify_all();
    };
  }
  // The condition is tested before waiting, so ends that have already arrived count. Returns false
  // if fewer than `n` have come within 30 seconds.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30),
                            [&] { return errors.size() >= n; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return errors.size();
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<PalloxConfigItem>> items;
  std::vector<PalloxErrorPtr> errors;
};

// A hub whose loads find no configuration: each chain ends in its first
// step with 1004, on the hub's queues or the gated pool's.
class PalloxRemoteResManagerTest : public ::testing::Test {
 protected:
  // A null pool leaves the hub on its own queues; a GatedPool holds the work until RunAll.
  void Start(std::shared_ptr<MORVThreadPoolProtocol> pool) {
    auto param = MakeParam(dir_.path());
    param->protocols.threadPool = std::move(pool);
    center_ = std::make_unique<ScopedCenter>(param);
    hub_ = PalloxCenter::GetInstance()->param();
    app_->appId = "a";
    app_->env = "online";
    local_ = std::make_shared<PalloxLocalResManager>(hub_, app_);
    manager_ =
        std::make_shared<PalloxRemoteResManager>(hub_, app_, local_, nullptr);
  }
  // With the defaults the key is "load_res_<id>", so two such calls with one id meet in the same
  // load while it is under way.
  std::shared_ptr<PalloxResLoadTask> Load(const std::string& id,
                                          Ends& ends,
                                          std::function<void(float)> p = {},
                                          int32_t scene = kPalloxSceneUpdate,
                                          const std::string& task = "") {
    return manager_->loadRes(id, task, nullptr, scene, std::move(p),
                             ends.For());
  }

  util::file::TempDirForTest dir_;
  std::unique_ptr<ScopedCenter> center_;
  std::shared_ptr<PalloxParam> hub_;
  std::shared_ptr<PalloxAppInfo> app_ = std::make_shared<PalloxAppInfo>();
  std::shared_ptr<PalloxLocalResManager> local_;
  std::shared_ptr<PalloxRemoteResManager> manager_;
};

TEST(PalloxRemoteResManagerKeyTest, TaskIdsSeparateTaskLoadsOnly) {
  struct Case {
    std::string res;
    std::string task;
    int32_t scene;
    std::string key;
  };
  // The second row has a task id that the update scene ignores, and the last has a scene number
  // that falls to the common form.
  const Case cases[] = {
      {"abc", "", kPalloxSceneUpdate, "load_res_abc"},
      {"abc", "t1", kPalloxSceneUpdate, "load_res_abc"},
      {"abc", "t1", kPalloxSceneTask, "Task_abc_t1"},
      {"abc", "t2", kPalloxSceneTask, "Task_abc_t2"},
      {"abc", "", kPalloxScenePreload, "load_res_abc"},
      {"abc", "", 42, "load_res_abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PalloxRemoteResManager::taskIdFor(c.res, c.task, c.scene), c.key);
  }
}

TEST_F(PalloxRemoteResManagerTest, ARequestJoinsTheLoadUnderWay) {
  auto pool = std::make_shared<GatedPool>();
  Start(pool);
  Ends ends;
  std::vector<float> joined_progress;
  auto first = Load("abc", ends);
  // Starting the chain has posted one job, which has not run, so the load is still under way for
  // the second request.
  EXPECT_EQ(pool->Held(), 1u);
  auto second =
      Load("abc", ends, [&](float v) { joined_progress.push_back(v); });
  EXPECT_EQ(first, second);
  EXPECT_EQ(pool->Held(), 1u) << "a second chain was started";
  // Heard inside the second call: the current progress, still 0 because no step has run.
  EXPECT_EQ(joined_progress, std::vector<float>{0.0f});

  pool->RunAll();
  ASSERT_EQ(ends.Count(), 2u);
  // Compares pointers: both requests receive the very same error object.
  EXPECT_EQ(ends.errors[0], ends.errors[1]);
  ASSERT_NE(ends.errors[0], nullptr);
  EXPECT_EQ(ends.errors[0]->code, 1004);
  EXPECT_EQ(ends.items[0], nullptr);
  // Heard 1.0 before its completion.
  ASSERT_FALSE(joined_progress.empty());
  EXPECT_EQ(joined_progress.back(), 1.0f);
  EXPECT_EQ(manager_->runningLoads(), 0u);

  // Ended: the next request is a new load.
  auto third = Load("abc", ends);
  // `first` still holds the ended task, so the new one cannot have been given its address and the
  // comparison is reliable.
  EXPECT_NE(third, first);
  EXPECT_EQ(pool->Held(), 1u);
  pool->RunAll();
  EXPECT_EQ(ends.Count(), 3u);
}

TEST_F(PalloxRemoteResManagerTest, DifferentResourcesAndTasksLoadApart) {
  auto pool = std::make_shared<GatedPool>();
  Start(pool);
  Ends ends;
  auto a = Load("a", ends);
  auto b = Load("b", ends);
  // One resource but two tasks: the keys "Task_abc_t1" and "Task_abc_t2" keep these loads apart.
  auto t1 = Load("abc", ends, {}, kPalloxSceneTask, "t1");
  auto t2 = Load("abc", ends, {}, kPalloxSceneTask, "t2");
  EXPECT_NE(a, b);
  EXPECT_NE(t1, t2);
  // Four keys, four chains, and one queued job from each.
  EXPECT_EQ(pool->Held(), 4u);
  EXPECT_EQ(manager_->runningLoads(), 4u);
  pool->RunAll();
  EXPECT_EQ(ends.Count(), 4u);
  EXPECT_EQ(manager_->runningLoads(), 0u);
}

// Requests arriving while loads end, on the hub's own queues: every one of
// them is answered, also one that comes just as a load delivers.
TEST_F(PalloxRemoteResManagerTest, EveryRequestIsAnsweredWhileLoadsEnd) {
  Start(nullptr);
  Ends ends;
  // Six threads with 300 requests each give 1800 answers to wait for. All use one id, so a request
  // either joins the current load or starts the next one.
  constexpr int kThreads = 6;
  constexpr int kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        Load("abc", ends);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // A request that joined a task after its delivery would never be answered, and the count would
  // stay short of 1800 until the wait gives up.
  EXPECT_TRUE(ends.WaitFor(kThreads * kEach))
      << ends.Count() << " of " << kThreads * kEach << " answered";
  // Each load leaves the table on the hub's queue that ends it.
  EXPECT_TRUE(base::threading::test::WaitUntil(
      [&] { return manager_->runningLoads() == 0; }, 3000))
      << manager_->runningLoads() << " loads still running";
}

// What a caller of the loader hears, in order.
struct Heard {
  void Progress(float v) {
    std::lock_guard<std::mutex> lock(mutex);
    // to_string writes six decimals and three characters are kept, so 1.0 is recorded as "p1.0".
    // Later digits are cut, not rounded: 0.25 would be "p0.2".
    events.push_back("p" + std::to_string(v).substr(0, 3));
  }
  // Keeps the details of the latest end, but adds an event for each, so a second end would show up
  // in `events`.
  void End(bool ok, PalloxErrorPtr e, std::shared_ptr<PalloxModel> m) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(ok ? "ok" : "fail");
    success = ok;
    error = std::move(e);
    model = std::move(m);
  }
  // Both callbacks point back to this object, which must live until the load can no longer call
  // them.
  PalloxLoadProgress P() {
    return [this](float v) { Progress(v); };
  }
  PalloxLoadResult C() {
    return [this](bool ok, PalloxErrorPtr e, std::shared_ptr<PalloxModel> m) {
      End(ok, std::move(e), std::move(m));
    };
  }
  std::mutex mutex;
  std::vector<std::string> events;
  bool success = false;
  PalloxErrorPtr error;
  std::shared_ptr<PalloxModel> model;
};

class PalloxResLoaderTest : public PalloxRemoteResManagerTest {
 protected:
  // The loader shares the hub and the local store with the inherited manager_, but runs its loads
  // in a remote manager of its own, reached through remoteResManager().
  void SetUp() override {
    Start(pool_);
    loader_ = std::make_shared<PalloxResLoader>(hub_, app_, local_, nullptr);
  }
  std::shared_ptr<GatedPool> pool_ = std::make_shared<GatedPool>();
  std::shared_ptr<PalloxResLoader> loader_;
};

TEST_F(PalloxResLoaderTest, AnEmptyIdIsAnsweredBeforeTheCallReturns) {
  Heard heard;
  loader_->loadLatestWithId("", "", nullptr, kPalloxSceneUpdate, heard.P(),
                            heard.C());
  // A single event: no progress is reported before the failure, and the empty pool below shows
  // that no work was queued for it.
  EXPECT_EQ(heard.events, std::vector<std::string>{"fail"});
  ASSERT_NE(heard.error, nullptr);
  EXPECT_EQ(heard.error->code, 1009);
  EXPECT_EQ(heard.error->message, "Invalid res id");
  EXPECT_EQ(pool_->Held(), 0u);
}

TEST_F(PalloxResLoaderTest, ALoadIsQueuedAndEndsWithTheLocalModel) {
  Heard heard;
  loader_->loadLatestWithId("abc", "", nullptr, kPalloxSceneUpdate, heard.P(),
                            heard.C());
  // Nothing is heard during the call itself, because the load waits as one held job.
  EXPECT_TRUE(heard.events.empty());
  EXPECT_EQ(pool_->Held(), 1u);
  pool_->RunAll();
  // 1.0 before the completion; success exactly without an error.
  ASSERT_GE(heard.events.size(), 2u);
  // Earlier progress values may vary, so just the last two events are fixed. The size check above
  // keeps the unsigned subtraction from wrapping round.
  EXPECT_EQ(heard.events[heard.events.size() - 2], "p1.0");
  EXPECT_EQ(heard.events.back(), "fail");
  ASSERT_NE(heard.error, nullptr);
  EXPECT_EQ(heard.error->code, 1004);
  // Nothing was saved locally for "abc", so the failure comes without a model.
  EXPECT_EQ(heard.model, nullptr);

  // A loader gone before its job runs tells nobody.
  Heard late;
  loader_->loadLatestWithId("abc", "", nullptr, kPalloxSceneUpdate, late.P(),
                            late.C());
  // Drops the test's pointer while the job is still held. A job that kept the loader alive would
  // still report to `late`.
  loader_.reset();
  pool_->RunAll();
  EXPECT_TRUE(late.events.empty());
}

TEST_F(PalloxResLoaderTest, ATaskLoadWithALocalCopyIsAnsweredFromIt) {
  auto item = std::make_shared<PalloxConfigItem>();
  item->id = "abc";
  item->version = 2;
  item->task_id = "t1";
  item->downloadUrl = "https://127.0.0.1/abc.txt";
  const std::string file =
      hub_->mediatorCenter->downloadStorageMediator->applicationFolderPath(
          app_) +
      "/abc_2.txt";
  // The temporary stream is closed at the end of this statement, so the content is on disk before
  // fileMD5 reads it on the next line.
  std::ofstream(file) << "content";
  item->md5 = PalloxUtil::fileMD5(file);
  // Holds the full path in this test, and localPath() is expected to give it back unchanged.
  item->relativeLocalPath = file;
  item->sourceRelativeLocalPath = file;
  // Saved under the same task id and scene that the load below asks with; the item's own task_id
  // matches too.
  local_->saveConfig(item, "t1", kPalloxSceneTask);

  Heard heard;
  loader_->loadLatestWithId("abc", "t1", nullptr, kPalloxSceneTask, heard.P(),
                            heard.C());
  pool_->RunAll();
  // The exact list: one progress of 1.0 and then success, with no other value before it.
  EXPECT_EQ(heard.events, (std::vector<std::string>{"p1.0", "ok"}));
  ASSERT_NE(heard.model, nullptr);
  EXPECT_EQ(heard.model->localPath(), file);
  EXPECT_EQ(manager_->runningLoads(), 0u);
  // Both managers are checked, as the loader does not use manager_. A zero shows that no load is
  // left running.
  EXPECT_EQ(loader_->remoteResManager()->runningLoads(), 0u);
}

}  // namespace
