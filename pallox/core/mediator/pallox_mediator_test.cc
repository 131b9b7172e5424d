#include "pallox/core/mediator/pallox_mediator_center.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

#include "pallox/core/mediator/pallox_download_storage_mediator.h"
#include "pallox/core/mediator/pallox_mediators.h"
#include "pallox/core/mediator/thread/pallox_operation_queue.h"
#include "pallox/core/mediator/thread/pallox_thread_mediator.h"
#include "pallox/core/model/pallox_config_item.h"
#include "pallox/core/pallox_test_support.h"
#include "pallox/core/util/pallox_file_helper.h"
#include "pallox/core/util/pallox_keys.h"
#include "pallox/core/util/pallox_util.h"
#include "util/file/temp_dir_for_test.h"

namespace pallox_mediator_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pallox::testing::LineSink;
using pallox::testing::MakeParam;
using pallox::testing::ScopedCenter;

std::shared_ptr<PalloxAppInfo> AppInfo(std::string suffix = "",
                                       int32_t target = 1) {
  auto info = std::make_shared<PalloxAppInfo>();
  info->appId = "a";
  info->appKey = "secret";
  info->target = target;
  info->env = "online";
  info->configStoreSuffix = std::move(suffix);
  return info;
}

TEST(PalloxParamTest, CheckNamesTheFirstMissingValue) {
  util::file::TempDirForTest dir;
  struct Case {
    const char* name;
    std::function<void(PalloxParam&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"complete", [](PalloxParam&) {}, ""},
      {"lorvid and download",
       [](PalloxParam& p) {
         p.lorvid.clear();
         p.protocols.download.reset();
       },
       "外部配置错误：未设置lorvid"},
      {"appVersion", [](PalloxParam& p) { p.appVersion.clear(); },
       "外部配置错误：未设置appVersion"},
      {"deviceType", [](PalloxParam& p) { p.deviceType.clear(); },
       "外部配置错误：未设置deviceType"},
      {"systemVersion", [](PalloxParam& p) { p.systemVersion.clear(); },
       "外部配置错误：未设置systemVersion"},
      {"storage", [](PalloxParam& p) { p.protocols.kvStorageFactory.reset(); },
       "外部配置错误：未注入MORVKVStorageFactoryProtocol"},
      {"file", [](PalloxParam& p) { p.protocols.file.reset(); },
       "外部配置错误：未注入MORVFileProtocol"},
      {"download", [](PalloxParam& p) { p.protocols.download.reset(); },
       "外部配置错误：未注入MORVDownloadProtocol"},
      {"optional log", [](PalloxParam& p) { p.protocols.log.reset(); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto param = MakeParam(dir.path());
    c.change(*param);
    auto error = param->checkParam();
    if (c.message.empty()) {
      EXPECT_EQ(error, nullptr);
    } else {
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->code, 10002);
      EXPECT_EQ(error->message, c.message);
    }
  }
}

TEST(PalloxLoggerTest, LinesAndLevels) {
  auto logger = PalloxLoggerImpl::GetInstance();
  std::vector<std::pair<int32_t, std::string>> lines;
  logger->setLogCallback([&](int32_t level, const std::string& line) {
    lines.emplace_back(level, line);
  });
  logger->log(2, "[Pallox]", "f.cc", "Fn", 12, "hello");
  logger->log(7, "[Pallox]", "f.cc", "Fn", 1, "x");
  logger->log(6, "[Pallox]", "f.cc", "Fn", 1, "y");
  logger->log(4, "[Pallox]", "f.cc", "Fn", 1, "");
  logger->setLevel(2);
  logger->log(1, "[Pallox]", "f.cc", "Fn", 1, "dropped");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(
      lines[0],
      std::make_pair(2, std::string("[Info] | [Pallox] | Fn | 12 | hello")));
  EXPECT_EQ(lines[1].second, "[Unknown] | [Pallox] | Fn | 1 | x");
  EXPECT_EQ(lines[2].second, " | [Pallox] | Fn | 1 | y");
  logger->setLevel(3);
  EXPECT_EQ(PalloxLoggerImpl::GetInstance()->minLevel(), 0);
  logger->setLogCallback(nullptr);
  logger->log(2, "[Pallox]", "f.cc", "Fn", 1, "nowhere");
  EXPECT_EQ(lines.size(), 3u);
}

TEST(PalloxCenterTest, WithoutARecordLinesAreDropped) {
  LineSink sink;
  PalloxCenter::GetInstance()->initWithParam(nullptr);
  EXPECT_EQ(PalloxCenter::GetInstance()->param(), nullptr);
  PalloxUtil::checkAppVersion("2", "1.0", "1.5");
  EXPECT_TRUE(sink.Lines().empty());
}

class CountingPool : public MORVThreadPoolProtocol {
 public:
  void runInSimpleQueue(PalloxTask task) override { Take(0, task); }
  void runInUtilityQueue(PalloxTask task) override { Take(1, task); }
  void runInIOQueue(PalloxTask task) override { Take(2, task); }
  std::atomic<int> slots[3] = {0, 0, 0};

 private:
  void Take(int slot, PalloxTask& task) {
    ++slots[slot];
    task();
  }
};

class PolicyNo : public PalloxAutoUnzipProtocol {
 public:
  bool shouldAutoUnzip(std::shared_ptr<PalloxAppInfo>,
                       std::shared_ptr<PalloxConfigItem>) override {
    return false;
  }
};

class PolicyYes : public PalloxAutoUnzipProtocol {
 public:
  bool shouldAutoUnzip(std::shared_ptr<PalloxAppInfo>,
                       std::shared_ptr<PalloxConfigItem>) override {
    return true;
  }
};

TEST(PalloxMediatorCenterTest, FourServicesGiveAllEightMediators) {
  util::file::TempDirForTest dir;
  auto param = MakeParam(dir.path());
  PalloxMediatorCenter center(param->protocols, param->downloadDir,
                              param->storageDir, false);
  EXPECT_TRUE(center.fileMediator);
  EXPECT_TRUE(center.kvStorageFactoryMediator);
  EXPECT_TRUE(center.downloadMediator);
  EXPECT_TRUE(center.logMediator);
  EXPECT_TRUE(center.threadMediator);
  EXPECT_TRUE(center.versionControlMediator);
  EXPECT_TRUE(center.downloadStorageMediator);
  EXPECT_TRUE(center.autoUnzipMediator);
  EXPECT_FALSE(center.downloadStorageMediator->hasDelegate());
  EXPECT_EQ(center.versionControlMediator->minResVersion(AppInfo(), "r"), -1);
  // The hub's own queues run the work.
  std::promise<void> ran;
  center.threadMediator->runInIOQueue([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);

  PalloxProtocols none;
  EXPECT_THROW(PalloxMediatorCenter(none, "", "", false), std::runtime_error);
}

TEST(PalloxMediatorsTest, FallbacksOfMissingServices) {
  PalloxLogMediator log(nullptr);
  EXPECT_NO_THROW(log.log(4, "f", 1, "fn", ""));
  try {
    log.log(4, "f", 1, "fn", "line");
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "注入类未实现MORVLogProtocol必要方法");
  }
  PalloxDownloadMediator download(nullptr);
  EXPECT_EQ(download.downloadLimit(), 10);
  bool called = false;
  EXPECT_EQ(download.download(
                "u", "p", 0, [&](int32_t, int32_t) { called = true; },
                [&](int32_t, PalloxErrorPtr) { called = true; }),
            nullptr);
  EXPECT_FALSE(called);
  try {
    PalloxKVStorageFactoryMediator factory(nullptr, "/d", false);
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "注入类未实现MORVKVStorageFactoryProtocol必要方法");
  }
}

class RecordingDownload : public MORVDownloadProtocol {
 public:
  int32_t downloadLimit() override { return 3; }
  std::shared_ptr<MORVDownloadTaskProtocol> download(
      const std::string& url,
      const std::string& path,
      int32_t order,
      PalloxDownloadProgress progress,
      PalloxDownloadCompletion completion) override {
    calls.push_back(url + " " + path + " " + std::to_string(order));
    progress(1, 2);
    completion(0, nullptr);
    return nullptr;
  }
  std::vector<std::string> calls;
};

// A mediator that a task still holds outlives the center that made it.
TEST(PalloxMediatorsTest, AHeldDownloadMediatorOutlivesItsCenter) {
  util::file::TempDirForTest dir;
  auto param = MakeParam(dir.path());
  auto downloader = std::make_shared<RecordingDownload>();
  param->protocols.download = downloader;
  auto center = std::make_unique<PalloxMediatorCenter>(
      param->protocols, param->downloadDir, param->storageDir, false);
  std::shared_ptr<PalloxDownloadMediator> held = center->downloadMediator;
  center.reset();
  EXPECT_EQ(held->downloadLimit(), 3);
  int progress = 0;
  int done = 0;
  held->download(
      "https://h/r.zip", "/p/r.zip", 2, [&](int32_t, int32_t) { ++progress; },
      [&](int32_t, PalloxErrorPtr) { ++done; });
  EXPECT_EQ(downloader->calls,
            (std::vector<std::string>{"https://h/r.zip /p/r.zip 2"}));
  EXPECT_EQ(progress, 1);
  EXPECT_EQ(done, 1);
}

TEST(PalloxMediatorsTest, AutoUnzipDecision) {
  struct Case {
    int32_t no_need;
    const char* url;
    std::shared_ptr<PalloxAutoUnzipProtocol> policy;
    bool unzip;
  };
  const std::vector<Case> cases = {
      {1, "https://h/r.zip", nullptr, false},
      {0, "https://h/r.ZIP", nullptr, true},
      {0, "https://h/r.7z", std::make_shared<PolicyNo>(), true},
      {0, "https://h/r.zip?sig=1", nullptr, true},
      {0, "https://h/r.bin", nullptr, false},
      {0, "https://h/r.bin", std::make_shared<PolicyYes>(), true},
      {1, "https://h/r.bin", std::make_shared<PolicyYes>(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto item = std::make_shared<PalloxConfigItem>();
    item->noNeedUnZip = c.no_need;
    item->downloadUrl = c.url;
    PalloxAutoUnzipMediator mediator(c.policy);
    EXPECT_EQ(mediator.shouldAutoUnzip(AppInfo(), item), c.unzip);
  }
}

TEST(PalloxKeysTest, KeyFormsAndSetting) {
  EXPECT_EQ(AppInfo("ch1")->hubKey(), "a_app_online_ch1");
  EXPECT_EQ(AppInfo("ch1")->relativeFolder(), "a/app/online/ch1");
  EXPECT_EQ(AppInfo()->hubKey(), "a_app_online");
  EXPECT_EQ(AppInfo()->relativeFolder(), "a/app/online");
  EXPECT_EQ(AppInfo("ch1")->description(), AppInfo()->description());
  EXPECT_EQ(AppInfo()->description(), "appId=a_target=app_env=online");
  for (int32_t target : {0, 2, -1}) {
    EXPECT_EQ(AppInfo("", target)->targetName(), "common");
  }

  const std::vector<std::pair<std::string, std::string>> envs = {
      {"test", "1"},
      {"online", ""},
      {"Test", "Test"},
      {"pre", "pre"},
      {"", ""}};
  for (const auto& [env, logic] : envs) {
    EXPECT_EQ(pallox::logicEnvironment(env), logic) << env;
  }

  util::file::TempDirForTest dir;
  auto param = MakeParam(dir.path());
  param->customProperties = {{"channelId", "c"}};
  param->configStoreSuffix = "ch1";
  param->enableMultiProcess = true;
  param->platform = 9;
  for (const auto& [host, expected] : std::vector<std::pair<int32_t, int32_t>>{
           {0, 0}, {1, 1}, {2, 2}, {3, 0}, {-1, 0}}) {
    param->hostEnvironment = host;
    auto info = AppInfo("ch1", 2);
    const auto s = pallox::makeKestrandSettingParam(param, info);
    EXPECT_EQ(s.host_environment, expected) << host;
    EXPECT_EQ(s.system_id, 10010);
    EXPECT_EQ(s.target, 1);
    EXPECT_EQ(s.app_key, "secret");
    EXPECT_EQ(s.user_id, "device-1");
    EXPECT_EQ(s.device_id, "device-1");
    EXPECT_EQ(s.logic_environment, "");
    EXPECT_EQ(s.custom_properties, param->customProperties);
    EXPECT_EQ(s.config_store_suffix, "ch1");
    EXPECT_TRUE(s.multi_process);
    EXPECT_EQ(s.platform, 9);
  }
}

class FixedStorage : public PalloxDownloadStorageProtocol {
 public:
  std::string downloadFilePath(std::shared_ptr<PalloxAppInfo>,
                               const std::string&,
                               int32_t,
                               const std::string&) override {
    return "/fixed/d";
  }
  std::string encryptedFilePath(std::shared_ptr<PalloxAppInfo>,
                                const std::string&,
                                int32_t,
                                const std::string&) override {
    return "/fixed/e";
  }
  std::string unzipFolderPath(std::shared_ptr<PalloxAppInfo>,
                              const std::string&,
                              int32_t,
                              const std::string&) override {
    return "/fixed/u";
  }
  std::string diffFilePath(std::shared_ptr<PalloxAppInfo>,
                           const std::string&,
                           int32_t,
                           const std::string&) override {
    return "/fixed/f";
  }
};

TEST(PalloxDownloadStorageTest, DefaultLayout) {
  util::file::TempDirForTest dir;
  const std::string root = dir.path();
  PalloxDownloadStorageMediator storage(nullptr, root);
  const auto info = AppInfo();
  const std::string app = root + "/pallox/a/app/online";
  EXPECT_EQ(storage.downloadFilePath(info, "R", 7, "https://h/r.zip"),
            app + "/R_7.zip");
  EXPECT_TRUE(fs::is_directory(app + "/R_7"));
  EXPECT_EQ(storage.unzipFolderPath(info, "R", 7, "https://h/r.zip"),
            app + "/R_7");
  EXPECT_EQ(storage.encryptedFilePath(info, "R", 7, ""), app + "/R_7.resc");
  EXPECT_EQ(storage.compressedFilePath(info, "R", 7), app + "/R_7.comp");
  EXPECT_EQ(storage.diffFilePath(info, "R", 7, ""), app + "/R_7.diff");
  EXPECT_EQ(storage.downloadFilePath(info, "R", 0, "https://h/r.zip"),
            app + "/R_0.zip");
  EXPECT_EQ(storage.downloadFilePath(info, "R", -1, "https://h/r.zip"),
            app + "/R_-1.zip");
  EXPECT_EQ(storage.downloadFilePath(info, "R", 1, "https://h/r.PNG"),
            app + "/R_1.PNG");
  EXPECT_EQ(storage.downloadFilePath(info, "R", 2, "https://h/x.zip?y=1"),
            app + "/R_2.zip");
  EXPECT_EQ(storage.downloadFilePath(info, "R", 3, "https://h/x.z/../../e"),
            app + "/R_3.");
  EXPECT_EQ(storage.applicationFolderPath(info), app);
  // An id that is no safe file name gets no path.
  for (const std::string id : {"..", "../x", "a/b", ""}) {
    EXPECT_EQ(storage.downloadFilePath(info, id, 1, "https://h/r.zip"), "")
        << id;
    EXPECT_EQ(storage.unzipFolderPath(info, id, 1, ""), "") << id;
  }
  EXPECT_FALSE(fs::exists(root + "/pallox/a/app/x"));
}

TEST(PalloxDownloadStorageTest, ADelegateMakesNoFolder) {
  util::file::TempDirForTest dir;
  PalloxDownloadStorageMediator storage(std::make_shared<FixedStorage>(),
                                        dir.path());
  const auto info = AppInfo();
  EXPECT_TRUE(storage.hasDelegate());
  EXPECT_EQ(storage.downloadFilePath(info, "R", 7, "u"), "/fixed/d");
  EXPECT_EQ(storage.encryptedFilePath(info, "R", 7, "u"), "/fixed/e");
  EXPECT_EQ(storage.unzipFolderPath(info, "R", 7, "u"), "/fixed/u");
  EXPECT_EQ(storage.diffFilePath(info, "R", 7, "u"), "/fixed/f");
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_EQ(storage.compressedFilePath(info, "R", 7),
            dir.path() + "/pallox/a/app/online/R_7.comp");
}

// Without a root and without HOME there is no place: no path at all, never
// "/pallox/..." at the top of the file system.
TEST(PalloxDownloadStorageTest, NoRootGivesNoPath) {
  if (!PalloxFileHelper::homeDirectory().empty()) {
    // HOME is read once per process; the empty case is held in a child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::unsetenv("HOME");
      // A fresh process image reads HOME anew.
      ::execl("/proc/self/exe", "pallox_tests",
              "--gtest_filter=PalloxDownloadStorageTest.NoRootGivesNoPath",
              nullptr);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    return;
  }
  PalloxDownloadStorageMediator storage(nullptr, "");
  EXPECT_EQ(storage.rootFolder(), "");
  EXPECT_EQ(storage.downloadFilePath(AppInfo(), "R", 7, "https://h/r.zip"), "");
  EXPECT_EQ(storage.unzipFolderPath(AppInfo(), "R", 7, ""), "");
  EXPECT_EQ(storage.applicationFolderPath(AppInfo()), "");
  EXPECT_FALSE(fs::exists("/pallox"));
}

TEST(PalloxThreadMediatorTest, AnInjectedPoolGetsTheSameSlot) {
  auto pool = std::make_shared<CountingPool>();
  PalloxThreadMediator mediator(pool);
  mediator.runInUtilityQueue([] {});
  mediator.runInSimpleQueue([] {});
  mediator.runInIOQueue([] {});
  mediator.runInIOQueue([] {});
  EXPECT_EQ(pool->slots[0], 1);
  EXPECT_EQ(pool->slots[1], 1);
  EXPECT_EQ(pool->slots[2], 2);
}

TEST(PalloxOperationQueueTest, AThrowingTaskLogsOneLineAndTheNextRuns) {
  util::file::TempDirForTest dir;
  LineSink sink;
  ScopedCenter center(MakeParam(dir.path()));
  PalloxOperationQueue queue("q", 1);
  std::promise<void> next;
  queue.addOperation([] { throw std::runtime_error("bad task"); });
  queue.addOperation([&] { next.set_value(); });
  ASSERT_EQ(next.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(sink.CountLine("[Error]", "PalloxOperationQueue::workerThread",
                           "PalloxOperationQueue error: bad task"),
            1u);
  EXPECT_EQ(sink.Lines().size(), 1u);
}

// Four run at once; a fifth waits and, once one worker is free, starts
// before any task added after it.
TEST(PalloxOperationQueueTest, FourAtOnceAndTheFifthNext) {
  std::mutex mutex;
  std::condition_variable cv;
  int running = 0;
  int tickets = 0;  // each lets one blocking task end
  std::vector<int> order;
  // Last, so that it is gone (its workers joined) before what they use.
  PalloxOperationQueue queue("q", 4);
  for (int i = 0; i < 4; ++i) {
    queue.addOperation([&] {
      std::unique_lock<std::mutex> lock(mutex);
      ++running;
      cv.notify_all();
      cv.wait(lock, [&] { return tickets > 0; });
      --tickets;
    });
  }
  for (int i = 5; i <= 6; ++i) {
    queue.addOperation([&, i] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(i);
      cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return running == 4; }));
  EXPECT_TRUE(order.empty());
  tickets = 1;  // one worker free: it takes 5, then 6
  cv.notify_all();
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<int>{5, 6}));
  tickets = 3;
  cv.notify_all();
}

}  // namespace
}  // namespace pallox_mediator_test
