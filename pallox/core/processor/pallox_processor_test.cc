#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "pallox/core/cache/pallox_config_cache.h"
#include "pallox/core/load_manager/pallox_res_load_task.h"
#include "pallox/core/local/pallox_local_res_manager.h"
#include "pallox/core/mediator/pallox_download_storage_mediator.h"
#include "pallox/core/mediator/pallox_mediator_center.h"
#include "pallox/core/mediator/thread/pallox_thread_mediator.h"
#include "pallox/core/pallox_test_support.h"
#include "pallox/core/processor/core/pallox_processor_chain.h"
#include "pallox/core/processor/pallox_config_processors.h"
#include "pallox/core/util/pallox_util.h"
#include "util/file/temp_dir_for_test.h"

namespace pallox_processor_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pallox::testing::FlushHubQueues;
using pallox::testing::LineSink;
using pallox::testing::MakeParam;
using pallox::testing::ScopedCenter;

TEST(PalloxProgressTest, StepsMapOntoTheLoadsScale) {
  struct Case {
    int32_t step;
    int64_t done;
    int64_t total;
    float value;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, 0.0f},     {1, 0, 0, 0.1f},     {2, 0, 0, 0.2f},
      {3, 1, 3, 0.26f},    {4, 0, 0, 0.4f},     {5, 0, 0, 0.5f},
      {6, 50, 100, 0.65f}, {6, 99, 100, 0.79f}, {6, 1, 3, 0.6f},
      {6, 0, 0, 0.5f},     {6, 5, 0, 0.5f},     {6, 0, 7, 0.5f},
      {6, 100, 100, 0.8f}, {7, 0, 0, 0.8f},     {8, 0, 0, 0.0f},
      {9, 0, 0, 0.0f},     {10, 0, 0, 0.9f},    {11, 0, 0, 0.95f},
      {-1, 0, 0, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.step) + " " + std::to_string(c.done) + "/" +
                 std::to_string(c.total));
    EXPECT_FLOAT_EQ(
        PalloxBaseProcessor::progressForStep(c.step, c.done, c.total), c.value);
  }
  // Through the base's two operations and the stored callback.
  class Probe : public PalloxBaseProcessor {};
  Probe probe;
  std::vector<float> seen;
  probe.processWithParam(
      nullptr, 0, [&](float v) { seen.push_back(v); }, nullptr);
  probe.reportProgress(1, MakePalloxError(5, "not used"));
  probe.reportProgress(6, 50, 100);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FLOAT_EQ(seen[0], 0.1f);
  EXPECT_FLOAT_EQ(seen[1], 0.65f);
}

// A step whose outcome the test sets; it records where it ran.
class Step : public PalloxBaseProcessor {
 public:
  Step(bool ok, PalloxErrorPtr error, int32_t queue = kPalloxQueueSimple)
      : ok_(ok), error_(std::move(error)), queue_(queue) {}
  void processWithParam(std::shared_ptr<PalloxProcessorParam> param,
                        int32_t run_on_queues,
                        PalloxProgressBlock progress,
                        PalloxProcessorCompletion completion) override {
    PalloxBaseProcessor::processWithParam(param, run_on_queues, progress,
                                          nullptr);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ran_ = true;
      thread_ = std::this_thread::get_id();
    }
    reportProgress(5, PalloxErrorPtr());
    completion(ok_, error_, param);
  }
  int32_t queueType() override { return queue_; }
  bool ran() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ran_;
  }
  std::thread::id thread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_;
  }

 private:
  bool ok_;
  PalloxErrorPtr error_;
  int32_t queue_;
  std::mutex mutex_;
  bool ran_ = false;
  std::thread::id thread_;
};

struct ChainEnd {
  int calls = 0;
  bool success = false;
  PalloxErrorPtr error;
  std::shared_ptr<PalloxProcessorParam> param;
  std::vector<float> progress;
  std::thread::id thread;
};

TEST(PalloxProcessorChainTest, EndsAfterTheLastOrTheFirstFailingStep) {
  util::file::TempDirForTest dir;
  LineSink sink;
  auto hub = MakeParam(dir.path());
  ScopedCenter center(hub);
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<Step>> steps;
    std::vector<bool> ran;
    bool success;
    int32_t code;  // -2: no error
    size_t logged_errors;
  };
  const auto coded = MakePalloxError(0, "kept going");
  const auto broken = MakePalloxError(42, "second broke");
  const std::vector<Case> cases = {
      {"no processors", {}, {}, true, -2, 0},
      {"all succeed",
       {std::make_shared<Step>(true, nullptr),
        std::make_shared<Step>(true, nullptr)},
       {true, true},
       true,
       -2,
       0},
      {"second fails",
       {std::make_shared<Step>(true, nullptr),
        std::make_shared<Step>(false, broken),
        std::make_shared<Step>(true, nullptr)},
       {true, true, false},
       false,
       42,
       1},
      {"success with a coded error goes on",
       {std::make_shared<Step>(true, coded),
        std::make_shared<Step>(true, nullptr)},
       {true, true},
       true,
       -2,
       1},
      {"failure without an error is a success",
       {std::make_shared<Step>(false, nullptr),
        std::make_shared<Step>(true, nullptr)},
       {true, false},
       true,
       -2,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink.Clear();
    std::vector<std::shared_ptr<PalloxProcessorProtocol>> processors(
        c.steps.begin(), c.steps.end());
    auto chain = std::make_shared<PalloxProcessorChain>(processors);
    auto param = std::make_shared<PalloxProcessorParam>();
    param->hubParam = hub;
    ChainEnd end;
    chain->startWithParam(
        param, 0, [&](float v) { end.progress.push_back(v); },
        [&](bool success, PalloxErrorPtr error,
            std::shared_ptr<PalloxProcessorParam> p) {
          ++end.calls;
          end.success = success;
          end.error = error;
          end.param = p;
          end.thread = std::this_thread::get_id();
        });
    // Run-on-queues 0: everything happened before startWithParam returned.
    EXPECT_EQ(end.calls, 1);
    EXPECT_EQ(end.thread, std::this_thread::get_id());
    EXPECT_EQ(end.success, c.success);
    EXPECT_EQ(end.param, param);
    if (c.code == -2) {
      EXPECT_EQ(end.error, nullptr);
    } else {
      ASSERT_NE(end.error, nullptr);
      EXPECT_EQ(end.error->code, c.code);
    }
    ASSERT_FALSE(end.progress.empty());
    EXPECT_FLOAT_EQ(end.progress.back(), 1.0f);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(c.steps[i]->ran(), c.ran[i]) << i;
    }
    EXPECT_EQ(sink.Count("ProcessChain Error: "), c.logged_errors);
  }
}

TEST(PalloxProcessorChainTest, RunsEachStepOnItsQueue) {
  util::file::TempDirForTest dir;
  auto hub = MakeParam(dir.path());
  ScopedCenter center(hub);
  std::vector<std::shared_ptr<Step>> steps = {
      std::make_shared<Step>(true, nullptr, kPalloxQueueUtility),
      std::make_shared<Step>(true, nullptr, kPalloxQueueIO),
      std::make_shared<Step>(true, nullptr, kPalloxQueueSimple)};
  auto chain = std::make_shared<PalloxProcessorChain>(
      std::vector<std::shared_ptr<PalloxProcessorProtocol>>(steps.begin(),
                                                            steps.end()));
  auto param = std::make_shared<PalloxProcessorParam>();
  param->hubParam = hub;
  std::promise<bool> done;
  std::atomic<int> calls{0};
  chain->startWithParam(
      param, 1, nullptr,
      [&](bool success, PalloxErrorPtr, std::shared_ptr<PalloxProcessorParam>) {
        if (calls.fetch_add(1) == 0) {
          done.set_value(success);
        }
      });
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(future.get());
  for (const auto& step : steps) {
    EXPECT_TRUE(step->ran());
    EXPECT_NE(step->thread(), std::this_thread::get_id());
  }
  // A second end would come from the queues: once they have ended what
  // they took, it is either in or not coming.
  ASSERT_TRUE(FlushHubQueues(hub->mediatorCenter->threadMediator));
  EXPECT_EQ(calls.load(), 1);
}

TEST(PalloxResLoadTaskTest, EveryCallerHearsTheEndOnce) {
  util::file::TempDirForTest dir;
  LineSink sink;
  ScopedCenter center(MakeParam(dir.path()));
  PalloxResLoadTask task(nullptr, "res");
  std::vector<std::string> heard;
  std::vector<float> progress;
  auto item = std::make_shared<PalloxConfigItem>();
  const auto error = MakePalloxError(7, "e");
  task.addBlocks([&](float v) { progress.push_back(v); },
                 [&](std::shared_ptr<PalloxConfigItem> i, PalloxErrorPtr e) {
                   EXPECT_EQ(i, item);
                   EXPECT_EQ(e, error);
                   heard.push_back("first");
                 });
  task.setProgress(0.5f);
  // A caller joining late sees how far the load is.
  EXPECT_FLOAT_EQ(task.progress(), 0.5f);
  task.addBlocks(nullptr,
                 [&](std::shared_ptr<PalloxConfigItem> i, PalloxErrorPtr e) {
                   EXPECT_EQ(i, item);
                   EXPECT_EQ(e, error);
                   heard.push_back("second");
                 });
  task.setProgress(0.7f);
  task.callCompletedBlocksWithConfig(item, error);
  task.callCompletedBlocksWithConfig(nullptr, nullptr);
  EXPECT_EQ(heard, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(progress, (std::vector<float>{0.5f, 0.7f}));
  EXPECT_EQ(sink.Count("rescallCompletedBlocksWithConfig finished!!!"), 1u);
}

void Write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// One step run alone, on the calling thread.
struct StepEnd {
  bool ok = false;
  PalloxErrorPtr error;
  std::vector<float> progress;
  int calls = 0;
};

StepEnd RunStep(PalloxProcessorProtocol& step,
                std::shared_ptr<PalloxProcessorParam> param) {
  StepEnd end;
  step.processWithParam(
      param, 0, [&](float v) { end.progress.push_back(v); },
      [&](bool ok, PalloxErrorPtr error,
          std::shared_ptr<PalloxProcessorParam>) {
        ++end.calls;
        end.ok = ok;
        end.error = error;
      });
  return end;
}

TEST(PalloxConfigProcessorsTest, FetchWithoutDataEndsWithAnError) {
  util::file::TempDirForTest dir;
  ScopedCenter center(MakeParam(dir.path()));
  auto fetch = std::make_shared<PalloxConfigFetchProcessor>();
  auto param = std::make_shared<PalloxProcessorParam>();
  param->resId = "r";
  // No manager to ask: the fetch fails without an error object of its own.
  auto end = RunStep(*fetch, param);
  EXPECT_EQ(end.calls, 1);
  EXPECT_FALSE(end.ok);
  ASSERT_NE(end.error, nullptr);
  EXPECT_EQ(end.error->code, 1004);
  EXPECT_EQ(end.error->message, "接口返回数据为空");
  EXPECT_EQ(end.progress, (std::vector<float>{0.0f, 0.1f}));
  EXPECT_EQ(param->configItem, nullptr);

  PalloxReturnFetchedConfigProcessor back;
  end = RunStep(back, param);
  EXPECT_FALSE(end.ok);
  ASSERT_NE(end.error, nullptr);
  EXPECT_EQ(end.error->code, 1004);
  EXPECT_EQ(end.progress, (std::vector<float>{0.1f}));
  param->configItem = std::make_shared<PalloxConfigItem>();
  end = RunStep(back, param);
  EXPECT_TRUE(end.ok);
  EXPECT_EQ(end.error, nullptr);
}

class PalloxConfigAnalyzeTest : public ::testing::Test {
 public:
  void SetUp() override {
    local_.reset();
    center_.reset();
    fs::remove_all(dir_.Path("DynamicConfig"));
    fs::remove_all(dir_.Path("DynamicResource"));
    hub_ = MakeParam(dir_.path());
    center_ = std::make_unique<ScopedCenter>(hub_);
    app_->appId = "a";
    app_->env = "online";
    local_ = std::make_shared<PalloxLocalResManager>(hub_, app_);
    folder_ =
        hub_->mediatorCenter->downloadStorageMediator->applicationFolderPath(
            app_);
  }
  std::shared_ptr<PalloxConfigItem> Fetched(int32_t version) {
    auto item = std::make_shared<PalloxConfigItem>();
    item->id = "r";
    item->version = version;
    item->task_id = "remote";
    item->md5 = "0123456789abcdef0123456789abcdef";
    item->downloadUrl = "https://h/r.zip";
    return item;
  }
  std::shared_ptr<PalloxConfigItem> Install(int32_t version) {
    auto item = Fetched(version);
    item->task_id = "installed";
    const std::string file = folder_ + "/r_" + std::to_string(version) + ".zip";
    Write(file, "package " + std::to_string(version));
    item->md5 = PalloxUtil::fileMD5(file);
    item->relativeLocalPath = file;
    item->sourceRelativeLocalPath = file;
    local_->saveConfig(item, "", kPalloxSceneUpdate);
    return item;
  }
  StepEnd Analyze(std::shared_ptr<PalloxConfigItem> fetched) {
    auto param = std::make_shared<PalloxProcessorParam>();
    param->hubParam = hub_;
    param->appInfo = app_;
    param->localResManager = local_;
    param->scene = kPalloxSceneUpdate;
    param->resId = "r";
    param->configItem = std::move(fetched);
    PalloxConfigAnalyzeProcessor analyze;
    return RunStep(analyze, param);
  }

 protected:
  util::file::TempDirForTest dir_;
  LineSink sink_;
  std::shared_ptr<PalloxParam> hub_;
  std::unique_ptr<ScopedCenter> center_;
  std::shared_ptr<PalloxAppInfo> app_ = std::make_shared<PalloxAppInfo>();
  std::shared_ptr<PalloxLocalResManager> local_;
  std::string folder_;
};

TEST_F(PalloxConfigAnalyzeTest, DecidesWhetherTheChainGoesOn) {
  struct Case {
    const char* name;
    int32_t installed;  // -1: nothing installed
    std::function<std::shared_ptr<PalloxConfigItem>(PalloxConfigAnalyzeTest&)>
        fetched;
    bool ok;
    int32_t code;  // 0: no error
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"no item", -1, [](PalloxConfigAnalyzeTest&) { return nullptr; }, false,
       1004, "PalloxConfigAnalyzeProcessor:配置为空"},
      {"no md5, validator not asked", -1,
       [](PalloxConfigAnalyzeTest& t) {
         auto item = t.Fetched(3);
         item->md5.clear();
         item->app_min_ver = "9.0";
         return item;
       },
       false, 1005, "PalloxConfigAnalyzeProcessor:接口返回数据校验失败"},
      {"id that is no file name", -1,
       [](PalloxConfigAnalyzeTest& t) {
         auto item = t.Fetched(3);
         item->id = "../../escape";
         return item;
       },
       false, 1005, "PalloxConfigAnalyzeProcessor:接口返回数据校验失败"},
      {"app version outside the range", -1,
       [](PalloxConfigAnalyzeTest& t) {
         auto item = t.Fetched(3);
         item->app_min_ver = "9.0";
         return item;
       },
       false, 1005, "PalloxConfigAnalyzeProcessor:接口返回数据校验失败"},
      {"nothing installed", -1,
       [](PalloxConfigAnalyzeTest& t) { return t.Fetched(3); }, true, 0, ""},
      {"newer", 5, [](PalloxConfigAnalyzeTest& t) { return t.Fetched(6); },
       true, 0, ""},
      {"same", 5, [](PalloxConfigAnalyzeTest& t) { return t.Fetched(5); },
       false, 0, "PalloxConfigAnalyzeProcessor:资源无更新"},
      {"older", 5, [](PalloxConfigAnalyzeTest& t) { return t.Fetched(4); },
       false, 0, "PalloxConfigAnalyzeProcessor:资源无更新"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh hub for each case
    if (c.installed >= 0) {
      Install(c.installed);
    }
    sink_.Clear();
    auto end = Analyze(c.fetched(*this));
    EXPECT_EQ(end.calls, 1);
    EXPECT_EQ(end.ok, c.ok);
    if (c.code == 0) {
      EXPECT_EQ(end.error, nullptr);
    } else {
      ASSERT_NE(end.error, nullptr);
      EXPECT_EQ(end.error->code, c.code);
    }
    EXPECT_EQ(end.progress, (std::vector<float>{0.1f}));
    if (*c.logged) {
      EXPECT_EQ(sink_.CountLine(
                    "[Warn]", "PalloxConfigAnalyzeProcessor::processWithParam",
                    c.logged),
                1u)
          << c.logged;
    }
    // The validator's own lines never appear for an item refused earlier.
    if (c.code == 1005 &&
        std::string(c.name) == "no md5, validator not asked") {
      EXPECT_EQ(sink_.Count("不可用"), 0u);
    }
  }
}

TEST_F(PalloxConfigAnalyzeTest, SameVersionTakesTheNewFields) {
  auto installed = Install(5);
  auto fetched = Fetched(5);
  fetched->fileExtra = "new extra";
  fetched->app_max_ver = "9.9";
  auto end = Analyze(fetched);
  EXPECT_FALSE(end.ok);
  EXPECT_EQ(end.error, nullptr);
  auto now = local_->configCache()->latestConfigForId("r");
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->fileExtra, "new extra");
  EXPECT_EQ(now->app_max_ver, "9.9");
  // The installed package itself is kept.
  EXPECT_EQ(now->md5, installed->md5);
  EXPECT_EQ(now->task_id, "installed");
}

TEST_F(PalloxConfigAnalyzeTest, ForcedUpdateUnlocksBeforeComparing) {
  Install(5);
  local_->lockWithId("r");
  ASSERT_NE(local_->configCache()->lockedConfigForId("r"), nullptr);
  auto fetched = Fetched(5);
  fetched->forceUpdate = 1;
  auto end = Analyze(fetched);
  EXPECT_FALSE(end.ok);
  EXPECT_EQ(local_->configCache()->lockedConfigForId("r"), nullptr);
  EXPECT_EQ(sink_.Count("资源已解锁"), 1u);
}

}  // namespace
}  // namespace pallox_processor_test
