/*
 * Tests the download steps against a fake transfer service that writes chosen bytes, reports
 * chosen progress and returns a chosen result from a thread of its own. The fixture puts this fake
 * into the hub's record and gives that record to the process-wide PalloxFileDownloader. Start then
 * runs a step directly, without a chain around it, and returns an AsyncEnd that gathers progress
 * and completion under a lock. A test sets fake_->transfer before Start, waits for the end, and
 * joins the transfer threads before it prepares the next case.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pallox/core/load_manager/pallox_batch_coordinator.h"
#include "pallox/core/load_manager/pallox_file_downloader.h"
#include "pallox/core/load_manager/pallox_res_load_task.h"
#include "pallox/core/local/pallox_local_res_manager.h"
#include "pallox/core/processor/pallox_download_processors.h"
#include "pallox/core/processor/pallox_package_fixture.h"

namespace pallox_download_processor_test {
namespace {

namespace fs = std::filesystem;
using pallox::testing::LineSink;
using pallox::testing::Read;
using pallox::testing::Write;

// What the fake transfer does: the bytes it leaves at the path, the
// progress it reports, and its result.
struct Transfer {
  std::string bytes;
  std::vector<std::pair<int32_t, int32_t>> progress;
  int32_t status = 200;
  // When set, the completion gets an error with code -1 and this text; when unset, it gets a null
  // error.
  std::optional<std::string> error;
};

// Runs each transfer on its own thread, as the desktop's downloader does;
// with `hold` set, keeps the result until Release.
class FakeDownload : public MORVDownloadProtocol {
 public:
  struct Call {
    std::string url;
    std::string path;
    int32_t order;
  };
  // Destroying a std::thread that is still joinable ends the process, so started transfers are
  // joined first.
  ~FakeDownload() override { Join(); }
  int32_t downloadLimit() override { return 10; }
  std::shared_ptr<MORVDownloadTaskProtocol> download(
      const std::string& url,
      const std::string& path,
      int32_t order,
      PalloxDownloadProgress progress,
      PalloxDownloadCompletion completion) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls.push_back({url, path, order});
    // Copies the transfer at the time of the call, so a test may set up another one while this
    // thread still runs. The file is written before progress and completion, as the step may read
    // it as soon as it hears of the end.
    auto run = [transfer = transfer, path, progress, completion] {
      Write(path, transfer.bytes);
      for (const auto& [done, total] : transfer.progress) {
        progress(done, total);
      }
      completion(transfer.status, transfer.error
                                      ? MakePalloxError(-1, *transfer.error)
                                      : nullptr);
    };
    if (hold) {
      held_.push_back(run);
    } else {
      threads_.emplace_back(run);
    }
    // A task that is not null, which lets a test see a download token on the load task while the
    // transfer is open.
    return std::make_shared<Task>();
  }
  // Starts the transfers kept back by hold, each on its own thread. With none kept back it does
  // nothing, so TearDown can call it after any test.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& run : held_) {
      threads_.emplace_back(run);
    }
    held_.clear();
  }
  void Join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The threads are taken out under the lock but joined without it. A completion running on
      // one of them could ask for another download, which needs the same mutex.
      threads.swap(threads_);
    }
    for (auto& thread : threads) {
      thread.join();
    }
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls;
  }

  // Read when a download starts, so it has to be set before Start.
  Transfer transfer;
  bool hold = false;
  std::vector<Call> calls;

 private:
  class Task : public MORVDownloadTaskProtocol {
   public:
    // Says yes but stops nothing: the transfer still runs to its end.
    bool cancel() override { return true; }
  };
  std::mutex mutex_;
  std::vector<std::function<void()>> held_;
  std::vector<std::thread> threads_;
};

// A step's end, waited for across threads.
struct AsyncEnd {
  void Progress(float value) {
    std::lock_guard<std::mutex> lock(mutex);
    progress.push_back(value);
  }
  void End(bool is_ok, PalloxErrorPtr err) {
    std::lock_guard<std::mutex> lock(mutex);
    ok = is_ok;
    error = std::move(err);
    ++calls;
    changed.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers an end that came before the wait began. It returns false after 20
    // seconds, and it returns at the first end, so a test that wants to rule out a second one
    // joins the threads before it reads calls.
    return changed.wait_for(lock, std::chrono::seconds(20),
                            [&] { return calls > 0; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool ok = false;
  PalloxErrorPtr error;
  std::vector<float> progress;
  int calls = 0;
};

class PalloxDownloadStepTest : public pallox::testing::PackageFixture {
 public:
  // The hub's downloader hands transfers to the fake.
  void ChangeHub(PalloxParam& hub) override { hub.protocols.download = fake_; }
  void SetUp() override {
    PackageFixture::SetUp();
    // The downloader is shared by the whole process, which is why TearDown takes this record away
    // again.
    PalloxFileDownloader::shared()->setParam(hub_);
    // Keeps the bytes of the fixture's package, so that tests can remove or overwrite the file and
    // still serve the right content.
    zip_ = Read(param_->downloadPath);
    param_->loadTask = std::make_shared<PalloxResLoadTask>(app_, "r");
  }
  void TearDown() override {
    // Held transfers are started first, or their threads would not exist to be joined. Once all
    // have ended, no callback can reach the fixture while it is taken apart.
    fake_->Release();
    fake_->Join();
    PalloxFileDownloader::shared()->setParam(nullptr);
  }
  std::shared_ptr<AsyncEnd> Start(
      std::shared_ptr<PalloxProcessorProtocol> step) {
    auto end = std::make_shared<AsyncEnd>();
    // Held as the chain would hold it.
    steps_.push_back(step);
    // The 0 stands for inline mode, so the step begins on the test's thread. Both callbacks share
    // ownership of end, which keeps it valid for a late call from a transfer thread.
    step->processWithParam(
        param_, 0, [end](float v) { end->Progress(v); },
        [end](bool ok, PalloxErrorPtr error,
              std::shared_ptr<PalloxProcessorParam>) {
          end->End(ok, std::move(error));
        });
    return end;
  }

 protected:
  std::shared_ptr<FakeDownload> fake_ = std::make_shared<FakeDownload>();
  std::string zip_;
  LineSink sink_;
  std::vector<std::shared_ptr<PalloxProcessorProtocol>> steps_;
};

TEST_F(PalloxDownloadStepTest, APackageInPlaceWithTheRightDigestIsReused) {
  struct Case {
    const char* name;
    int32_t encrypted;
    bool inPlaceIsRight;
    bool reused;
  };
  const Case cases[] = {
      {"plain, right", 0, true, true},
      {"encrypted, right secret", 1, true, true},
      {"wrong digest", 0, false, false},
  };
  const std::string right = item_->md5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->calls.clear();
    item_->isEncrypted = c.encrypted;
    // For an encrypted item, md5 gets an unrelated text and secretMd5 the package's digest. The
    // package in place is then reused only if the check goes by secretMd5.
    item_->md5 = c.encrypted ? "0123456789abcdef0123456789abcdef" : right;
    item_->secretMd5 = c.encrypted ? right : "";
    const std::string expected_path = pallox::packageDownloadPath(*param_);
    Write(expected_path, c.inPlaceIsRight ? zip_ : "stale bytes");
    // The fake serves the right package, so after "stale bytes" the file must hold zip_ again at
    // the end.
    fake_->transfer = {zip_, {}, 200, std::nullopt};
    param_->downloadPath.clear();
    auto end = Start(std::make_shared<PalloxResDownloadProcessor>());
    ASSERT_TRUE(end->Wait());
    EXPECT_TRUE(end->ok);
    EXPECT_EQ(param_->downloadPath, expected_path);
    EXPECT_EQ(Read(expected_path), zip_);
    if (c.reused) {
      EXPECT_TRUE(fake_->Calls().empty());
      // A reused package reports no progress. A real transfer reports 0.5 at its start and, as the
      // fake's progress list is empty, nothing more.
      EXPECT_TRUE(end->progress.empty());
    } else {
      ASSERT_EQ(fake_->Calls().size(), 1u);
      EXPECT_EQ(fake_->Calls()[0].path, expected_path);
      EXPECT_EQ(end->progress, std::vector<float>{0.5f});
    }
    // The thread has to be gone before the next case clears calls, which is done without the lock.
    fake_->Join();
  }
}

TEST_F(PalloxDownloadStepTest, TheTransfersResultDecidesTheStep) {
  struct Case {
    const char* name;
    Transfer transfer;
    bool ok;
    int32_t code;
    std::string message;
    std::vector<float> progress;
  };
  const std::string http = "全量文件下载HTTP错误, 错误码:";
  const std::string other = "全量文件下载其他传输错误, ";
  const Case cases[] = {
      {"complete",
       {"bytes", {{50, 100}, {0, 0}}, 200, {}},
       true,
       0,
       "",
       {0.5f, 0.65f, 0.5f}},
      {"404",
       {"", {}, 404, "not found"},
       false,
       2001,
       http + "404, not found",
       {0.5f, 0.8f}},
      {"200 with an error",
       {"", {}, 200, "timeout"},
       false,
       2002,
       other + "timeout",
       {0.5f, 0.8f}},
      {"500 without an error",
       {"", {}, 500, {}},
       false,
       2001,
       http + "500",
       {0.5f, 0.8f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_.Clear();
    fake_->transfer = c.transfer;
    param_->downloadPath.clear();
    // With no package in place, each case has to go through the transfer.
    fs::remove(pallox::packageDownloadPath(*param_));
    auto end = Start(std::make_shared<PalloxResDownloadProcessor>());
    ASSERT_TRUE(end->Wait());
    // Wait returns at the first completion. Joining lets the thread finish, so the count of 1 also
    // rules out a second call and the token has had time to be cleared.
    fake_->Join();
    std::lock_guard<std::mutex> lock(end->mutex);
    EXPECT_EQ(end->calls, 1);
    EXPECT_EQ(end->ok, c.ok);
    EXPECT_EQ(end->progress, c.progress);
    EXPECT_EQ(param_->loadTask->downloadToken(), nullptr);
    if (c.ok) {
      EXPECT_EQ(end->error, nullptr);
      EXPECT_EQ(param_->downloadPath, pallox::packageDownloadPath(*param_));
      continue;
    }
    EXPECT_TRUE(param_->downloadPath.empty());
    ASSERT_NE(end->error, nullptr);
    EXPECT_EQ(end->error->code, c.code);
    EXPECT_EQ(end->error->message, c.message);
    if (c.code == 2001) {
      // The log line names the status and stops there.
      const std::string logged = http + std::to_string(c.transfer.status);
      size_t found = 0;
      for (const auto& line : sink_.Lines()) {
        // Counts the lines that end with the logged text; the size test comes first because the
        // subtraction would wrap for a shorter line. For 404, a line that went on with ", not
        // found" would not match.
        found += line.size() >= logged.size() &&
                 line.compare(line.size() - logged.size(), logged.size(),
                              logged) == 0;
      }
      EXPECT_EQ(found, 1u);
    }
  }
}

// In the preload scene the item's own order, 7, gives way to -1. A batch coordinator changes the
// order in neither scene.
TEST_F(PalloxDownloadStepTest, APreloadDownloadsFirst) {
  struct Case {
    const char* name;
    int32_t scene;
    bool batch;
    int32_t order;
  };
  const Case cases[] = {
      {"update", kPalloxSceneUpdate, false, 7},
      {"preload", kPalloxScenePreload, false, -1},
      {"preload in a batch", kPalloxScenePreload, true, -1},
      {"update in a batch", kPalloxSceneUpdate, true, 7},
  };
  item_->downloadOrder = 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->calls.clear();
    fake_->transfer = {"bytes", {}, 200, {}};
    param_->scene = c.scene;
    param_->downloadPath.clear();
    fs::remove(pallox::packageDownloadPath(*param_));
    // Reset for each case, as param_ is shared and would carry the coordinator of an earlier one
    // along.
    param_->batchCoordinator = nullptr;
    if (c.batch) {
      param_->batchCoordinator = std::make_shared<PalloxBatchCoordinator>();
      param_->batchCoordinator->addResource("r");
    }
    auto end = Start(std::make_shared<PalloxResDownloadProcessor>());
    ASSERT_TRUE(end->Wait());
    ASSERT_EQ(fake_->Calls().size(), 1u);
    EXPECT_EQ(fake_->Calls()[0].order, c.order);
    fake_->Join();
  }
}

// The package's digest comes over the configuration's TLS; a package
// fetched in the clear could be anything an attacker on the way chose.
TEST_F(PalloxDownloadStepTest, OnlyHttpsPackagesAreFetched) {
  // Besides other schemes, the list has a prefix that lacks its second slash and an empty text.
  for (const char* url : {"http://127.0.0.1/r.zip", "ftp://h/r.zip",
                          "file:///etc/passwd", "https:/", ""}) {
    SCOPED_TRACE(url);
    item_->downloadUrl = url;
    // A right package left in place could be reused, and the step would then succeed whatever the
    // url says.
    fs::remove(param_->downloadPath);
    auto end = Start(std::make_shared<PalloxResDownloadProcessor>());
    ASSERT_TRUE(end->Wait());
    EXPECT_FALSE(end->ok);
    ASSERT_NE(end->error, nullptr);
    EXPECT_EQ(end->error->code, 2002);
    EXPECT_EQ(end->error->message,
              "全量文件下载其他传输错误, not an https url");
  }
  EXPECT_TRUE(fake_->Calls().empty());
  // The scheme is accepted in capitals too. Only the call is counted here, not the step's result.
  item_->downloadUrl = "HTTPS://127.0.0.1/r.zip";
  auto end = Start(std::make_shared<PalloxResDownloadProcessor>());
  ASSERT_TRUE(end->Wait());
  EXPECT_EQ(fake_->Calls().size(), 1u);
}

// A load whose chain went away while its package downloads: a success still
// reaches the stored completion (the package is in place for later loads),
// a failure reaches nobody.
TEST_F(PalloxDownloadStepTest, ADroppedStepStillDeliversASuccess) {
  struct Case {
    const char* name;
    int32_t status;
    int calls;
  };
  const Case cases[] = {{"success", 200, 1}, {"failure", 404, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the transfer open until the step has been dropped, so the order of events does not
    // depend on thread timing.
    fake_->hold = true;
    fake_->transfer = {"bytes", {}, c.status, {}};
    param_->downloadPath.clear();
    fs::remove(pallox::packageDownloadPath(*param_));
    auto end = Start(std::make_shared<PalloxResDownloadProcessor>());
    EXPECT_NE(param_->loadTask->downloadToken(), nullptr);
    // Gives up the reference that Start stored in place of a chain, while the transfer is still
    // held.
    steps_.clear();
    fake_->Release();
    fake_->Join();
    // Wait would run into its time limit in the failure case, where no end comes. The completion
    // runs on the transfer's thread, so after Join the count is final in both cases.
    EXPECT_EQ(end->calls, c.calls);
    EXPECT_EQ(param_->downloadPath.empty(), c.calls == 0);
    EXPECT_EQ(param_->loadTask->downloadToken(), nullptr);
  }
}

TEST_F(PalloxDownloadStepTest, TryDownloadRunsTheWholeChildChain) {
  fs::remove(param_->downloadPath);
  fake_->transfer = {zip_, {}, 200, {}};
  auto end = Start(std::make_shared<PalloxTryResDownloadProcessor>());
  ASSERT_TRUE(end->Wait());
  fake_->Join();
  EXPECT_TRUE(end->ok) << (end->error ? end->error->message : "");
  EXPECT_EQ(param_->unzipPath, folder_);
  EXPECT_EQ(Read(folder_ + "/d/b.txt"), "beta");
  // The last value is 1.0, the one a chain reports when it ends.
  EXPECT_EQ(end->progress.back(), 1.0f);

  // A package that arrives with other bytes fails its check, and the
  // step passes that failure on.
  fs::remove_all(folder_);
  // Both paths and the package are cleared, so the second run cannot pass on what the first one
  // left.
  param_->unzipPath.clear();
  param_->downloadPath.clear();
  fs::remove(pallox::packageDownloadPath(*param_));
  fake_->transfer = {"other bytes", {}, 200, {}};
  end = Start(std::make_shared<PalloxTryResDownloadProcessor>());
  ASSERT_TRUE(end->Wait());
  fake_->Join();
  EXPECT_FALSE(end->ok);
  ASSERT_NE(end->error, nullptr);
  EXPECT_EQ(end->error->code, 2006);
  // The refused package is removed as well, so a later load does not find it in place.
  EXPECT_FALSE(fs::exists(pallox::packageDownloadPath(*param_)));
}

}  // namespace
}  // namespace pallox_download_processor_test
