/*
 * Checks the process-wide PalloxCenter through the hubs it hands out: which records it accepts,
 * when two requests share a hub, and what a hub still does after removeAllHubs. A test usually
 * initialises the singleton with a record from MakeParam, whose stores live in the fixture's
 * temporary folder, then asks for hubs with hubWithAppId. The center outlives a test, so the
 * fixture's TearDown empties it for the next one. Loads run on the queues of the record's thread
 * mediator, so a test that expects silence has to flush these before it counts callbacks.
 */
#include "pallox/core/pallox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "base/threading/looper.h"
#include "pallox/core/load_manager/pallox_file_downloader.h"
#include "pallox/core/mediator/pallox_mediator_center.h"
#include "pallox/core/mediator/thread/pallox_thread_mediator.h"
#include "pallox/core/pallox_center.h"
#include "pallox/core/pallox_test_support.h"
#include "util/file/temp_dir_for_test.h"

namespace {

using namespace std::chrono_literals;
using pallox::testing::FlushHubQueues;
using pallox::testing::LineSink;
using pallox::testing::MakeParam;
namespace fs = std::filesystem;

// Leaves the process's center empty whatever a test did.
class CenterTest : public ::testing::Test {
 protected:
  // gtest calls this before the members are destroyed, so dir_ still exists and sink_ still takes
  // log lines while the center is emptied.
  void TearDown() override {
    PalloxCenter::GetInstance()->removeAllHubs();
    PalloxCenter::GetInstance()->initWithParam(nullptr);
  }
  util::file::TempDirForTest dir_;
  LineSink sink_;
};

TEST_F(CenterTest, HubsNeedARecordAnAppIdAndAnEnvironment) {
  auto center = PalloxCenter::GetInstance();
  // Asked before initWithParam: without a record even complete arguments give null.
  EXPECT_EQ(center->hubWithAppId("a", "k", "online"), nullptr);
  center->initWithParam(MakeParam(dir_.path()));
  EXPECT_EQ(center->hubWithAppId("", "k", "online"), nullptr);
  EXPECT_EQ(center->hubWithAppId("a", "k", ""), nullptr);
  // An empty app key is accepted, unlike an empty app id or environment.
  EXPECT_NE(center->hubWithAppId("a", "", "online"), nullptr);
}

TEST_F(CenterTest, OneHubPerIdentityKey) {
  auto center = PalloxCenter::GetInstance();
  auto param = MakeParam(dir_.path());
  center->initWithParam(param);
  auto hub = center->hubWithAppId("a", "key-1", "online");
  ASSERT_NE(hub, nullptr);
  // The app key is no part of the identity: the first one stays.
  auto same = center->hubWithAppId("a", "key-2", "online");
  EXPECT_EQ(same, hub);
  EXPECT_EQ(same->appInfo()->appKey, "key-1");
  // Passing 1 here names the same hub as leaving the argument out, and a fresh PalloxExtraParam
  // makes no difference. With 2 in the same place the hub differs, so that number is part of the
  // identity.
  EXPECT_EQ(center->hubWithAppId("a", "key-1", "online", 1,
                                 std::make_shared<PalloxExtraParam>()),
            hub);
  EXPECT_NE(center->hubWithAppId("a", "key-1", "online", 2, nullptr), hub);
  EXPECT_NE(center->hubWithAppId("a", "key-1", "test"), hub);
  EXPECT_NE(center->hubWithAppId("b", "key-1", "online"), hub);

  // Another store suffix: another hub for the same app id and environment.
  center->removeAllHubs();
  auto suffixed = MakeParam(dir_.path());
  suffixed->configStoreSuffix = "chan";
  center->initWithParam(suffixed);
  auto other = center->hubWithAppId("a", "key-1", "online");
  ASSERT_NE(other, nullptr);
  // The suffix comes last in the key: app id a, environment online and suffix chan give
  // a_app_online_chan.
  EXPECT_EQ(other->appInfo()->hubKey(), "a_app_online_chan");
}

TEST_F(CenterTest, RemovedHubsDoNothingAndANewOneIsMade) {
  auto center = PalloxCenter::GetInstance();
  center->initWithParam(MakeParam(dir_.path()));
  auto hub = center->hubWithAppId("a", "k", "online");
  ASSERT_NE(hub, nullptr);
  center->removeAllHubs();
  // The test's own pointer keeps the hub object alive after the center dropped it. Its loader and
  // fetch manager are null from then on, and the calls below must cope with that.
  EXPECT_EQ(hub->resLoader(), nullptr);
  EXPECT_EQ(hub->configFetchManager(), nullptr);
  // Atomic because a load's callbacks could come from queue threads. They refer to this local, so
  // the flush below also has to end before the test returns.
  std::atomic<int> calls{0};
  hub->loadLatestWithId(
      "r", [&](float) { ++calls; },
      [&](bool, PalloxErrorPtr, std::shared_ptr<PalloxModel>) { ++calls; });
  hub->setCustomProperty("v", "k");
  hub->refreshAll([&](PalloxModelMap) { ++calls; });
  hub->addResRefreshListener(std::make_shared<PalloxResRefreshListener>());
  // Nothing was started: once the record's queues, where a load would run,
  // have ended what they took, still nobody was called.
  ASSERT_TRUE(FlushHubQueues(center->param()->mediatorCenter->threadMediator));
  EXPECT_EQ(calls.load(), 0);

  auto again = center->hubWithAppId("a", "k", "online");
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, hub);
  ASSERT_NE(again->resLoader(), nullptr);
  // The new hub works: an empty id is answered at once.
  PalloxErrorPtr error;
  // The error is checked right after the call, with no waiting, so this completion has to run
  // before loadLatestWithId returns.
  again->loadLatestWithId(
      "", nullptr,
      [&](bool ok, PalloxErrorPtr e, std::shared_ptr<PalloxModel>) {
        EXPECT_FALSE(ok);
        error = e;
      });
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 1009);
}

TEST_F(CenterTest, CustomPropertiesNeedAKeyAndAValue) {
  auto center = PalloxCenter::GetInstance();
  auto param = MakeParam(dir_.path());
  param->customProperties = {{"channelId", "c0"}};
  center->initWithParam(param);
  auto hub = center->hubWithAppId("a", "k", "online");
  ASSERT_NE(hub, nullptr);
  // The value comes first and the key second: this call stores user_id = u1. The next two, with an
  // empty value and an empty key, must change nothing, and channelId from the record stays.
  hub->setCustomProperty("u1", "user_id");
  hub->setCustomProperty("", "user_id");
  hub->setCustomProperty("x", "");
  const std::map<std::string, std::string> expected = {{"channelId", "c0"},
                                                       {"user_id", "u1"}};
  EXPECT_EQ(hub->configFetchManager()->customProperties(), expected);
}

// A record without a required service stops the initialisation (hubs are
// refused); a missing text is only logged.
TEST_F(CenterTest, ParameterCheckDecidesWhetherHubsAreMade) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas below capture nothing and so convert
    // to it.
    void (*change)(PalloxParam&);
    bool initialised;
  };
  const Case cases[] = {
      {"complete", [](PalloxParam&) {}, true},
      {"no lorvid", [](PalloxParam& p) { p.lorvid.clear(); }, true},
      {"no app version", [](PalloxParam& p) { p.appVersion.clear(); }, true},
      {"no storage",
       [](PalloxParam& p) { p.protocols.kvStorageFactory.reset(); }, false},
      {"no file", [](PalloxParam& p) { p.protocols.file.reset(); }, false},
      {"no download", [](PalloxParam& p) { p.protocols.download.reset(); },
       false},
      {"no lorvid, no download",
       [](PalloxParam& p) {
         p.lorvid.clear();
         p.protocols.download.reset();
       },
       false},
  };
  auto center = PalloxCenter::GetInstance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    center->removeAllHubs();
    // Clears the record of the case before; otherwise a refused record could leave the older one
    // in place and param() would not be null.
    center->initWithParam(nullptr);
    // A fresh record for each case, so that a service reset in one is present again in the next.
    auto param = MakeParam(dir_.path());
    c.change(*param);
    center->initWithParam(param);
    EXPECT_EQ(center->param() != nullptr, c.initialised);
    EXPECT_EQ(center->hubWithAppId("a", "k", "online") != nullptr,
              c.initialised);
  }
}

// A downloader that records what reaches it.
class CountingDownload : public MORVDownloadProtocol {
 public:
  int32_t downloadLimit() override { return 10; }
  std::shared_ptr<MORVDownloadTaskProtocol> download(
      const std::string& url,
      const std::string&,
      int32_t,
      PalloxDownloadProgress,
      PalloxDownloadCompletion completion) override {
    // The url is stored before the completion runs. The test waits for a promise that this
    // completion sets, so its later read of urls needs no lock.
    urls.push_back(url);
    completion(200, nullptr);
    return nullptr;
  }
  std::vector<std::string> urls;
};

// The downloader is reached through its own singleton and not through a hub, so finding
// CountingDownload behind it shows that initWithParam passed the record on.
TEST_F(CenterTest, InitialisationHandsTheRecordToThePackageDownloader) {
  auto param = MakeParam(dir_.path());
  auto download = std::make_shared<CountingDownload>();
  param->protocols.download = download;
  PalloxCenter::GetInstance()->initWithParam(param);
  std::promise<int32_t> done;
  PalloxFileDownloader::shared()->download(
      "https://h/p.zip", dir_.Path("p.zip"), 0, nullptr,
      [&](int32_t code, PalloxErrorPtr) { done.set_value(code); });
  auto future = done.get_future();
  // The limited wait turns a completion that is not called into a failed test instead of a hang.
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(future.get(), 200);
  EXPECT_EQ(download->urls, std::vector<std::string>{"https://h/p.zip"});
}

}  // namespace
