/*
 * Puts fake downloaders behind the process-wide PalloxFileDownloader and checks how it hands out
 * its four places. Start installs a fake through a fresh record, Download queues transfers on the
 * shared instance, and Results gathers the answers. HeldDownload lets a test choose when and in
 * which order transfers end, FailingAtOnce answers inside the call, and ThreadedDownload answers
 * from threads of its own. As the downloader outlives each test, a test must end its transfers
 * before TearDown, which checks that both lists are empty.
 */
#include "pallox/core/load_manager/pallox_file_downloader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pallox/core/pallox_center.h"
#include "pallox/core/pallox_test_support.h"
#include "util/file/temp_dir_for_test.h"

namespace {

using pallox::testing::MakeParam;
using pallox::testing::ScopedCenter;

// Agrees to each cancel. A token without a task answers false, so a true from a token shows that
// the call was forwarded here.
class FakeTask : public MORVDownloadTaskProtocol {
 public:
  bool cancel() override {
    ++cancels;
    return true;
  }
  std::atomic<int> cancels{0};
};

// Keeps every transfer it is handed; the test reports their results.
class HeldDownload : public MORVDownloadProtocol {
 public:
  // A transfer's place in `calls` is the order in which it was started, and Report takes that
  // place as its index.
  struct Call {
    std::string url;
    PalloxDownloadCompletion completion;
  };
  // More than kMaxRunning, so the limit of four that the tests see cannot come from this number.
  int32_t downloadLimit() override { return 10; }
  std::shared_ptr<MORVDownloadTaskProtocol> download(
      const std::string& url,
      const std::string&,
      int32_t,
      PalloxDownloadProgress,
      PalloxDownloadCompletion completion) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back({url, std::move(completion)});
    return task;
  }
  std::vector<std::string> Urls() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> urls;
    for (const auto& call : calls) {
      urls.push_back(call.url);
    }
    return urls;
  }
  // Ends the transfer started at `index`. The completion is copied out and called with the mutex
  // released, because it can make the downloader start the next transfer, which enters download()
  // on this same thread and locks the mutex again. It is a copy rather than a move so that one
  // transfer can be reported twice.
  void Report(size_t index, int32_t code) {
    PalloxDownloadCompletion completion;
    {
      std::lock_guard<std::mutex> lock(mutex);
      completion = calls.at(index).completion;
    }
    completion(code, nullptr);
  }
  std::mutex mutex;
  std::vector<Call> calls;
  std::shared_ptr<FakeTask> task = std::make_shared<FakeTask>();
};

// Reports failure inside the call, before it returns a task.
class FailingAtOnce : public MORVDownloadProtocol {
 public:
  int32_t downloadLimit() override { return 10; }
  std::shared_ptr<MORVDownloadTaskProtocol> download(
      const std::string&,
      const std::string&,
      int32_t,
      PalloxDownloadProgress,
      PalloxDownloadCompletion completion) override {
    // The result arrives while the downloader is still inside its start, before it has a task to
    // store, and the null returned afterwards must not produce a second result.
    completion(-7, MakePalloxError(-7, "refused"));
    return nullptr;
  }
};

// Each transfer ends on its own thread after a short while; counts how
// many run at once.
class ThreadedDownload : public MORVDownloadProtocol {
 public:
  // Destroying a thread that is still joinable terminates the process, and the threads use this
  // object's members, so they are joined first.
  ~ThreadedDownload() override {
    for (auto& thread : threads) {
      thread.join();
    }
  }
  int32_t downloadLimit() override { return 10; }
  std::shared_ptr<MORVDownloadTaskProtocol> download(
      const std::string&,
      const std::string&,
      int32_t,
      PalloxDownloadProgress,
      PalloxDownloadCompletion completion) override {
    // Counts this transfer in, then raises `most` if the new count is higher. A failed exchange
    // reloads `seen`: with now at 3 and seen at 2, another thread storing 4 first makes seen 4,
    // and the loop ends without lowering the peak.
    const int now = ++active;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Transfers can be started from a caller's thread and from a thread whose completion has just
    // freed a place, so the list of threads needs the lock.
    std::lock_guard<std::mutex> lock(mutex);
    threads.emplace_back([this, completion = std::move(completion)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // Counted out before the completion, which may start the next transfer before it returns. In
      // the other order the ended transfer would still be counted beside its successor, and `most`
      // could read 5.
      --active;
      completion(200, nullptr);
    });
    return std::make_shared<FakeTask>();
  }
  std::atomic<int> active{0};
  std::atomic<int> most{0};
  std::mutex mutex;
  std::vector<std::thread> threads;
};

// Collects results from whichever threads deliver them. The three vectors grow together under the
// mutex, so one index refers to the same result in each.
struct Results {
  void Add(const std::string& name, int32_t code, PalloxErrorPtr error) {
    std::lock_guard<std::mutex> lock(mutex);
    names.push_back(name);
    codes.push_back(code);
    errors.push_back(std::move(error));
    changed.notify_all();
  }
  // The callback copies the name but keeps a plain pointer to this object, which must therefore
  // outlive the transfers it is given to.
  PalloxDownloadCompletion For(const std::string& name) {
    return [this, name](int32_t code, PalloxErrorPtr error) {
      Add(name, code, std::move(error));
    };
  }
  // Counts results that came before the call too, since the condition is tested before waiting.
  // Returns false if fewer than `count` have arrived after 20 seconds.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20),
                            [&] { return names.size() >= count; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> names;
  std::vector<int32_t> codes;
  std::vector<PalloxErrorPtr> errors;
};

class PalloxFileDownloaderTest : public ::testing::Test {
 protected:
  // The downloader is the process's: each test hands it its own record and
  // leaves no transfer behind.
  void Start(std::shared_ptr<MORVDownloadProtocol> download) {
    auto param = MakeParam(dir_.path());
    param->protocols.download = std::move(download);
    // make_unique would build the new center before the assignment destroyed the old one.
    // Resetting first keeps the two from overlapping when a test calls Start more than once.
    center_.reset();
    center_ = std::make_unique<ScopedCenter>(param);
    PalloxFileDownloader::shared()->setParam(
        PalloxCenter::GetInstance()->param());
  }
  // A transfer left behind would occupy a place in the next test, as all tests share one
  // downloader. The null record then replaces this test's, whose folder is about to go.
  void TearDown() override {
    EXPECT_EQ(PalloxFileDownloader::shared()->runningCount(), 0u);
    EXPECT_EQ(PalloxFileDownloader::shared()->waitingCount(), 0u);
    PalloxFileDownloader::shared()->setParam(nullptr);
  }
  std::shared_ptr<PalloxFileDownloadToken> Download(
      const std::string& name,
      PalloxDownloadCompletion c) {
    return PalloxFileDownloader::shared()->download("https://127.0.0.1/" + name,
                                                    dir_.path() + "/" + name, 0,
                                                    nullptr, std::move(c));
  }
  std::string Url(const std::string& name) {
    return "https://127.0.0.1/" + name;
  }

  // Declared before the center so that it is destroyed after it: members go in reverse order.
  util::file::TempDirForTest dir_;
  std::unique_ptr<ScopedCenter> center_;
};

TEST_F(PalloxFileDownloaderTest, FourRunAndTheOldestWaitingTakesAFreedPlace) {
  auto held = std::make_shared<HeldDownload>();
  Start(held);
  Results results;
  std::vector<std::shared_ptr<PalloxFileDownloadToken>> tokens;
  for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
    tokens.push_back(Download(name, results.For(name)));
  }
  // Read without waiting: the first four are handed over inside their own Download calls, while
  // "e" and "f" stay queued.
  EXPECT_EQ(held->Urls(),
            (std::vector<std::string>{Url("a"), Url("b"), Url("c"), Url("d")}));
  EXPECT_EQ(PalloxFileDownloader::shared()->waitingCount(), 2u);
  // Tokens forward to the injected task once started, not before.
  EXPECT_TRUE(tokens[0]->cancel());
  // "e" has no task yet, so the cancel is refused. It also keeps its turn, as the next freed place
  // still goes to it.
  EXPECT_FALSE(tokens[4]->cancel());

  // Index 2 is "c". Its end frees a place, and "e" is started as index 4 before Report returns.
  held->Report(2, 200);
  EXPECT_EQ(held->Urls().size(), 5u);
  EXPECT_EQ(held->Urls().back(), Url("e"));
  // A failed transfer frees its place just as a successful one does, so "f" becomes index 5.
  held->Report(0, 404);
  EXPECT_EQ(held->Urls().back(), Url("f"));
  // The four still running, by order of start: "b", "d", "e" and "f".
  for (size_t i : {1u, 3u, 4u, 5u}) {
    held->Report(i, 200);
  }
  EXPECT_EQ(results.names,
            (std::vector<std::string>{"c", "a", "b", "d", "e", "f"}));
  EXPECT_EQ(results.codes[1], 404);
}

TEST_F(PalloxFileDownloaderTest, AnEmptyCompletionStillFreesItsPlace) {
  auto held = std::make_shared<HeldDownload>();
  Start(held);
  Results results;
  for (const char* name : {"a", "b", "c", "d"}) {
    Download(name, nullptr);
  }
  Download("e", results.For("e"));
  // Ends "d", which was queued with a null completion. Calling an empty std::function throws, so
  // the downloader has to hand over a callable one and skip the caller's.
  held->Report(3, 200);
  ASSERT_EQ(held->Urls().size(), 5u);
  // Index 3 has already ended. Index 4 is "e", the one request here with a callback, hence the
  // single name below.
  for (size_t i : {0u, 1u, 2u, 4u}) {
    held->Report(i, 200);
  }
  EXPECT_EQ(results.names, std::vector<std::string>{"e"});
}

TEST_F(PalloxFileDownloaderTest, AResultReportedTwiceFreesOnePlace) {
  auto held = std::make_shared<HeldDownload>();
  Start(held);
  Results results;
  for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
    Download(name, results.For(name));
  }
  held->Report(0, 200);
  // The first report took "a" off the running list and started "e". Now "a" is no longer there, so
  // no place is freed; otherwise "f" would start as a fifth running transfer.
  held->Report(0, 200);
  // The second report finds no free place: "f" still waits.
  EXPECT_EQ(held->Urls().size(), 5u);
  EXPECT_EQ(PalloxFileDownloader::shared()->runningCount(), 4u);
  // Index 5 exists by the time the loop reaches it, because ending "b" at index 1 starts "f".
  for (size_t i = 1; i < 6; ++i) {
    held->Report(i, 200);
  }
  // Two answers for "a" and one each for "b" to "f": a repeated report still reaches the caller,
  // though it frees nothing.
  EXPECT_EQ(results.names.size(), 7u);
}

// Without a downloader to hand them to, every request ends at once with
// 2002 instead of holding one of the four places for good; the same for a
// downloader that reports inside the call.
TEST_F(PalloxFileDownloaderTest, ATransferThatCannotStartEndsAtOnce) {
  struct Case {
    const char* name;
    std::shared_ptr<MORVDownloadProtocol> download;
    int32_t code;
    const char* message;
  };
  const Case cases[] = {
      {"no downloader", nullptr, 2002,
       "全量文件下载其他传输错误, no downloader"},
      {"fails inside the call", std::make_shared<FailingAtOnce>(), -7,
       "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.download);
    // New for each case, so that a result's index is also the number of its request.
    Results results;
    // More than the places, so a held place would leave some unanswered.
    for (int i = 0; i < 40; ++i) {
      Download("p" + std::to_string(i), results.For(std::to_string(i)));
    }
    // There is no wait, so the answers must have come inside the Download calls. The loop below
    // also expects them in the order of the requests.
    ASSERT_EQ(results.names.size(), 40u);
    for (int i = 0; i < 40; ++i) {
      EXPECT_EQ(results.names[i], std::to_string(i));
      EXPECT_EQ(results.codes[i], c.code);
      ASSERT_TRUE(results.errors[i]);
      EXPECT_EQ(results.errors[i]->code, c.code);
      EXPECT_EQ(results.errors[i]->message, c.message);
    }
    EXPECT_EQ(PalloxFileDownloader::shared()->runningCount(), 0u);
    EXPECT_EQ(PalloxFileDownloader::shared()->waitingCount(), 0u);
  }
}

TEST_F(PalloxFileDownloaderTest, NoRecordAtAllEndsAtOnceToo) {
  // Start is not called here, so there is no record at all, whereas the case above has a record
  // without a downloader.
  PalloxFileDownloader::shared()->setParam(nullptr);
  Results results;
  Download("a", results.For("a"));
  ASSERT_EQ(results.codes, std::vector<int32_t>{2002});
}

// Requests from several threads while results arrive on others: never
// more than four at once, each caller answered once.
TEST_F(PalloxFileDownloaderTest, NeverMoreThanFourAcrossThreads) {
  auto threaded = std::make_shared<ThreadedDownload>();
  Start(threaded);
  Results results;
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        // Names stay distinct across the callers because i stops at 14: caller 2's request 7 is
        // "207", and caller 3 begins at "300".
        Download("p", results.For(std::to_string(t * 100 + i)));
      }
    });
  }
  for (auto& caller : callers) {
    caller.join();
  }
  // Four callers with 15 requests each make 60.
  ASSERT_TRUE(results.WaitFor(60));
  EXPECT_LE(threaded->most.load(), 4);
  // Shows merely that transfers ran. How many overlap depends on timing, so a peak of four cannot
  // be demanded.
  EXPECT_GE(threaded->most.load(), 1);
  std::vector<std::string> names = results.names;
  std::sort(names.begin(), names.end());
  // After sorting, unique returns the end only if no two neighbours are equal, so no request was
  // answered twice.
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
  // The last result may still be leaving the downloader's bookkeeping.
  for (int i = 0; i < 2000 && PalloxFileDownloader::shared()->runningCount();
       ++i) {
    // Gives up after 2000 rounds, at least two seconds. TearDown then fails if a transfer is still
    // counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace
