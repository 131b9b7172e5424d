#include "kevda/services/downloader/download_service.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_for_test.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/services/downloader/download_service_impl.h"
#include "kevda/services/downloader/download_service_peer_for_test.h"
#include "tests/peers/updater/updater_peer_for_test.h"
#include "util/crypto/crypto.h"

namespace kevda::test {
namespace download_service_test {
namespace {

using base::threading::LooperThread;
using base::threading::test::ManualClock;
using base::threading::test::OnMainLooper;
using base::threading::test::RunLooperUntilIdle;
using base::threading::test::RunOnMainLooper;
using base::threading::test::WaitUntil;
using updater_peer::UpdaterPeer;

struct Report {
  std::string code;
  std::unordered_map<std::string, std::string> params;
};

std::mutex& ReportsMutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<Report>& Reports() {
  static std::vector<Report> reports;
  return reports;
}

// Everything the delegates of one case heard, in order, as "<name> start",
// "<name> finish <result>"; progress and hints are counted per name.
class Journal {
 public:
  void Add(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (!LooperThread::MainLooper()->IsCurrent())
      off_looper_ = true;
    lines_.push_back(line);
  }
  void Count(std::unordered_map<std::string, int>& counts,
             const std::string& name) {
    std::lock_guard lock(mutex_);
    if (!LooperThread::MainLooper()->IsCurrent())
      off_looper_ = true;
    ++counts[name];
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Index of `line`, -1 when absent.
  int IndexOf(const std::string& line) {
    std::lock_guard lock(mutex_);
    auto it = std::find(lines_.begin(), lines_.end(), line);
    return it == lines_.end() ? -1 : static_cast<int>(it - lines_.begin());
  }
  bool Has(const std::string& line) { return IndexOf(line) >= 0; }
  bool WaitFor(const std::string& line, uint64_t timeout_ms = 20000) {
    return WaitUntil([&] { return Has(line); }, timeout_ms);
  }
  int Progress(const std::string& name) {
    std::lock_guard lock(mutex_);
    return progress_[name];
  }
  int Hints(const std::string& name) {
    std::lock_guard lock(mutex_);
    return hints_[name];
  }
  bool off_looper() {
    std::lock_guard lock(mutex_);
    return off_looper_;
  }

  std::unordered_map<std::string, int> progress_;
  std::unordered_map<std::string, int> hints_;

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  bool off_looper_ = false;
};

class Recorder : public DownloadResponseDelegate {
 public:
  Recorder(std::string name, Journal* journal)
      : name_(std::move(name)), journal_(journal) {}
  void OnDownloadStart(DownloadRequest*) override {
    journal_->Add(name_ + " start");
  }
  void OnDownloadProgress(DownloadRequest*, int64_t, int64_t) override {
    journal_->Count(journal_->progress_, name_);
  }
  void OnDownloadFinish(DownloadRequest*,
                        int32_t result,
                        const char*) override {
    journal_->Add(name_ + " finish " + std::to_string(result));
  }
  void OnBadConnectionHint(DownloadRequest*,
                           const char*,
                           const char*,
                           int32_t) override {
    journal_->Count(journal_->hints_, name_);
  }

 private:
  std::string name_;
  Journal* journal_;
};

class Refuser : public DownloadCheckHandler {
 public:
  bool CheckDownloadedFile(DownloadRequest*, const char*, bool) override {
    asked = true;
    return false;
  }
  std::atomic<bool> asked{false};
};

// A request of another implementation.
class ForeignRequest : public DownloadRequest {
 public:
  void SetUrl(const char*) override {}
  void SetFilePath(const char*) override {}
  void SetMode(int32_t) override {}
  void SetCheckHandler(DownloadCheckHandler*) override {}
  void SetFileSize(uint64_t) override {}
  void SetMaxSize(uint64_t) override {}
  void SetUserData(uint64_t) override {}
  void SetMd5(const char*) override {}
  void SetRetryNum(int32_t) override {}
  void SetStartImmediately(bool) override {}
  bool IsStartImmediately() override { return false; }
  void AddHeader(const char*, const char*) override {}
  const base::net::HttpDownloader::Request& GetRequest() override {
    return request_;
  }
  std::string GetFilePath() override { return {}; }
  uint64_t GetUserData() override { return 0; }
  bool IsRetrying() override { return false; }

 private:
  base::net::HttpDownloader::Request request_;
};

std::string Content(size_t size, int seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>((i * 13 + static_cast<size_t>(seed)) % 251);
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A loopback port nobody listens on.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

class DownloadServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    log_ = new LogCaptureForTest(/*start=*/false);
    peer_ = new UpdaterPeer(log_->temp().Path("served"));
    MutableRuntimeHooks().report_event =
        [](int32_t type, const std::string& code,
           std::unordered_map<std::string, std::string>&& params) {
          if (type != 1)
            return;
          std::lock_guard lock(ReportsMutex());
          Reports().push_back({code, std::move(params)});
        };
    StartRuntimeForTest(*log_);
  }

  static void TearDownTestSuite() {
    Runtime::ShutdownRuntime();
    MutableRuntimeHooks().report_event = nullptr;
    delete peer_;
    delete log_;
  }

  void SetUp() override {
    ASSERT_NE(peer_->port(), 0) << "updater_peer.py did not start";
    ASSERT_TRUE(peer_->trusted());
    ASSERT_TRUE(RunOnMainLooper([&] {
      service_ = dynamic_cast<DownloadServiceImpl*>(QueryDownloadService());
    }));
    ASSERT_TRUE(service_) << "the download service is not registered";
    std::lock_guard lock(ReportsMutex());
    Reports().clear();
  }

  void TearDown() override {
    EXPECT_FALSE(journal_.off_looper()) << "a delegate call off its looper";
    EXPECT_TRUE(RunOnMainLooper([&] {
      requests_.clear();
      service_->CancelAll();
      service_->SetMaxConcurrentCount(3);
      kevda::DownloadServiceTestPeer::SetRetryStep(
          *service_, DownloadServiceImpl::kRetryStepMs);
    }));
    recorders_.clear();
  }

  // Runs what the main and file loopers hold, in the order work travels
  // between them (a start goes main, file, main; an end file, main), twice
  // over.
  static void Settle() {
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(RunLooperUntilIdle(LooperThread::MainLooper()));
      ASSERT_TRUE(RunLooperUntilIdle(LooperThread::FileLooper()));
    }
    ASSERT_TRUE(RunLooperUntilIdle(LooperThread::MainLooper()));
  }

  // A file served under a name unique to the run.
  std::string Name(const std::string& base) {
    static int counter = 0;
    return base + "_" + std::to_string(++counter) + ".bin";
  }

  std::string OutPath(const std::string& name) const {
    return log_->temp().Path("out") + "/" + name;
  }

  // A request of the served file `name`, on the main looper; the fixture
  // keeps it.
  DownloadServiceRequest* Make(const std::string& name,
                               const std::string& url = "") {
    auto* request = DownloadServiceRequestImpl::Create();
    request->SetUrl((url.empty() ? peer_->FileUrl(name) : url).c_str());
    request->SetFilePath(OutPath(name).c_str());
    requests_[name].reset(request);
    return request;
  }

  Recorder* Delegate(const std::string& name) {
    recorders_.push_back(std::make_unique<Recorder>(name, &journal_));
    return recorders_.back().get();
  }

  // Starts a request of `name` on the main looper.
  bool Start(const std::string& name, bool immediately = false) {
    return OnMainLooper([&] {
      DownloadServiceRequest* request = Make(name);
      request->SetStartImmediately(immediately);
      return request->Download(Delegate(name));
    });
  }

  std::vector<size_t> Queues() {
    return OnMainLooper([&] {
      return std::vector<size_t>{
          kevda::DownloadServiceTestPeer::running(*service_),
          kevda::DownloadServiceTestPeer::waiting(*service_),
          kevda::DownloadServiceTestPeer::retrying(*service_)};
    });
  }

  static std::vector<Report> ReportsOf(const std::string& url) {
    std::lock_guard lock(ReportsMutex());
    std::vector<Report> found;
    for (const Report& report : Reports()) {
      auto it = report.params.find("MV501");
      if (report.code == "kevda_download_result" && it != report.params.end() &&
          it->second == url)
        found.push_back(report);
    }
    return found;
  }

  static inline LogCaptureForTest* log_ = nullptr;
  static inline UpdaterPeer* peer_ = nullptr;
  DownloadServiceImpl* service_ = nullptr;
  Journal journal_;
  std::vector<std::unique_ptr<Recorder>> recorders_;
  std::unordered_map<std::string, std::unique_ptr<DownloadServiceRequest>>
      requests_;
};

TEST_F(DownloadServiceTest, RunsThreeAtOnceAndQueuesTheRestInOrder) {
  const std::string a = Name("a"), b = Name("b"), c = Name("c"), d = Name("d"),
                    e = Name("e"), f = Name("f");
  for (const std::string& name : {a, b, c, d, e, f})
    peer_->Serve(name, Content(2048, 1));
  for (const std::string& name : {a, b, c, e})
    peer_->Hold(name);

  for (const std::string& name : {a, b, c})
    ASSERT_TRUE(Start(name));
  for (const std::string& name : {a, b, c})
    ASSERT_TRUE(journal_.WaitFor(name + " start")) << name;
  ASSERT_TRUE(Start(d));
  EXPECT_EQ(Queues(), (std::vector<size_t>{3, 1, 0}));
  // Start-immediately goes past the limit, and then counts against it.
  ASSERT_TRUE(Start(e, /*immediately=*/true));
  ASSERT_TRUE(journal_.WaitFor(e + " start"));
  ASSERT_TRUE(Start(f));
  EXPECT_EQ(Queues(), (std::vector<size_t>{4, 2, 0}));
  bool moved = false, running_moved = true;
  ASSERT_TRUE(RunOnMainLooper([&] {
    moved = requests_[f]->Prioritize();
    running_moved = requests_[a]->Prioritize();
  }));
  EXPECT_TRUE(moved);
  EXPECT_FALSE(running_moved);

  peer_->Release(a);
  ASSERT_TRUE(journal_.WaitFor(a + " finish 0"));
  Settle();
  // Three still run (b, c, e): nothing waiting may start yet.
  EXPECT_FALSE(journal_.Has(d + " start"));
  EXPECT_FALSE(journal_.Has(f + " start"));

  peer_->Release(b);
  ASSERT_TRUE(journal_.WaitFor(f + " start"));
  EXPECT_LT(journal_.IndexOf(b + " finish 0"), journal_.IndexOf(f + " start"));
  EXPECT_FALSE(journal_.Has(d + " start"));

  // Deleting the handle of a running download ends it and frees its slot.
  ASSERT_TRUE(RunOnMainLooper([&] { requests_.erase(c); }));
  ASSERT_TRUE(journal_.WaitFor(d + " start"));
  peer_->Release(c);
  peer_->Release(e);
  for (const std::string& name : {d, e, f})
    ASSERT_TRUE(journal_.WaitFor(name + " finish 0")) << name;
  Settle();
  EXPECT_FALSE(journal_.Has(c + " finish 0"));
  EXPECT_EQ(ReadAll(OutPath(f)), Content(2048, 1));
  EXPECT_EQ(Queues(), (std::vector<size_t>{0, 0, 0}));
  EXPECT_FALSE(journal_.off_looper());
}

TEST_F(DownloadServiceTest, ZeroLimitParksAndANegativeOneLiftsIt) {
  const std::string g = Name("g"), h = Name("h"), i = Name("i");
  for (const std::string& name : {g, h, i})
    peer_->Serve(name, Content(512, 2));
  ASSERT_TRUE(RunOnMainLooper([&] { service_->SetMaxConcurrentCount(0); }));
  ASSERT_TRUE(Start(g));
  EXPECT_EQ(Queues(), (std::vector<size_t>{0, 1, 0}));
  ASSERT_TRUE(Start(i, /*immediately=*/true));
  ASSERT_TRUE(journal_.WaitFor(i + " finish 0"));
  Settle();
  EXPECT_EQ(Queues(), (std::vector<size_t>{0, 1, 0}));

  // Compared as an unsigned number, a negative count lifts every limit; a
  // new limit starts nothing by itself.
  ASSERT_TRUE(RunOnMainLooper([&] { service_->SetMaxConcurrentCount(-1); }));
  Settle();
  EXPECT_EQ(Queues(), (std::vector<size_t>{0, 1, 0}));
  EXPECT_NE(log_->Text().find("Set max download concurrent  count to -1."),
            std::string::npos);
  ASSERT_TRUE(Start(h));
  ASSERT_TRUE(journal_.WaitFor(h + " finish 0"));
  // The finish schedules the parked download.
  ASSERT_TRUE(journal_.WaitFor(g + " finish 0"));
  Settle();
  EXPECT_EQ(Queues(), (std::vector<size_t>{0, 0, 0}));
  EXPECT_EQ(ReadAll(OutPath(g)), Content(512, 2));
}

TEST_F(DownloadServiceTest, ConnectionFailuresAreRetriedAfterGrowingDelays) {
  constexpr int64_t kStepMs = 150;
  struct Case {
    const char* name;
    int drops;
    int retry_num;  // -100: not set
    int result;
    const char* mv507;
    int min_steps;  // the delays before the last transfer, in steps
  };
  for (const Case& c : {
           Case{"three_retries_then_reported", 4, 3, 6, "3", 1 + 2 + 3},
           Case{"second_retry_succeeds", 2, 3, 0, "2", 1 + 2},
           Case{"no_retry_num", 1, -100, 6, "0", 0},
           Case{"retry_num_zero", 1, 0, 6, "0", 0},
       }) {
    SCOPED_TRACE(c.name);
    const std::string name = Name(c.name);
    peer_->Serve(name, Content(4096, 3));
    peer_->Drop(name, c.drops);
    ASSERT_TRUE(RunOnMainLooper([&] {
      kevda::DownloadServiceTestPeer::SetRetryStep(*service_, kStepMs);
    }));
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(RunOnMainLooper([&] {
      DownloadServiceRequest* request = Make(name);
      if (c.retry_num != -100)
        request->SetRetryNum(c.retry_num);
      ASSERT_TRUE(request->Download(Delegate(name)));
    }));
    const std::string finish = name + " finish " + std::to_string(c.result);
    ASSERT_TRUE(journal_.WaitFor(finish));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - began)
                          .count();
    EXPECT_GE(took, c.min_steps * kStepMs);
    EXPECT_EQ(peer_->DropsLeft(name), 0);
    // A retry is never announced as a start.
    std::vector<std::string> lines = journal_.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), name + " start"), 1);
    Settle();
    lines = journal_.Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) {
                              return line.rfind(name + " finish", 0) == 0;
                            }),
              1);
    const std::vector<Report> reports = ReportsOf(peer_->FileUrl(name));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].params.at("MV507"), c.mv507);
    EXPECT_EQ(reports[0].params.at("MV503"), c.result == 0 ? "0" : "8");
  }
}

TEST_F(DownloadServiceTest, ProgressGivesTheRetryBudgetBack) {
  const std::string name = Name("progress");
  peer_->Serve(name, Content(64 * 1024, 4));
  // Three breaks, each after the headers and some bytes.
  peer_->Drop(name, 3, 1000);
  ASSERT_TRUE(RunOnMainLooper([&] {
    kevda::DownloadServiceTestPeer::SetRetryStep(*service_, 100);
    DownloadServiceRequest* request = Make(name);
    request->SetRetryNum(1);
    ASSERT_TRUE(request->Download(Delegate(name)));
  }));
  ASSERT_TRUE(journal_.WaitFor(name + " finish 0"));
  EXPECT_EQ(peer_->DropsLeft(name), 0);
  EXPECT_GT(journal_.Progress(name), 0);
  EXPECT_EQ(ReadAll(OutPath(name)), Content(64 * 1024, 4));
  const std::vector<Report> reports = ReportsOf(peer_->FileUrl(name));
  ASSERT_EQ(reports.size(), 1u);
  // The retry number is not given back: the success was a first retry.
  EXPECT_EQ(reports[0].params.at("MV507"), "1");
}

TEST_F(DownloadServiceTest, ARequestWaitingForItsRetryLeavesOnCancel) {
  // The retry timer runs by this clock: no retry comes before the test
  // moves it on.
  ManualClock clock;
  const std::string a = Name("retry_a"), b = Name("retry_b"),
                    c = Name("retry_c");
  ASSERT_TRUE(RunOnMainLooper(
      [&] { kevda::DownloadServiceTestPeer::SetRetryStep(*service_, 1000); }));
  const std::vector<std::string> names = {a, b, c};
  for (size_t k = 0; k < names.size(); ++k) {
    const std::string& name = names[k];
    peer_->Serve(name, Content(1024, 5));
    peer_->Drop(name, 5);
    ASSERT_TRUE(RunOnMainLooper([&] {
      DownloadServiceRequest* request = Make(name);
      request->SetRetryNum(3);
      ASSERT_TRUE(request->Download(Delegate(name)));
    }));
    ASSERT_TRUE(WaitUntil([&] { return Queues()[2] == k + 1; }));
  }
  bool again = true, cancelled = false;
  ASSERT_TRUE(RunOnMainLooper([&] {
    // Waiting for a retry counts as queued.
    again = requests_[a]->Download(Delegate(a));
    cancelled = requests_[a]->Cancel(false);
    // A destroyed request leaves the map too.
    requests_.erase(c);
  }));
  EXPECT_FALSE(again);
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(Queues(), (std::vector<size_t>{0, 0, 1}));
  // The timer now serves b, whose retry succeeds.
  peer_->Drop(b, 0);
  clock.Advance(std::chrono::milliseconds(1000));
  ASSERT_TRUE(journal_.WaitFor(b + " finish 0"));
  // Past the retries a and c had: had either stayed, it would be running
  // or waiting for its next retry now.
  clock.Advance(std::chrono::milliseconds(2500));
  Settle();
  EXPECT_EQ(peer_->DropsLeft(a), 4);
  EXPECT_EQ(peer_->DropsLeft(c), 4);
  for (const std::string& line : journal_.Lines())
    EXPECT_TRUE(line == a + " start" || line == b + " start" ||
                line == c + " start" || line == b + " finish 0")
        << line;
  EXPECT_EQ(Queues(), (std::vector<size_t>{0, 0, 0}));
}

TEST_F(DownloadServiceTest, TheSameRequestTwiceIsRefused) {
  const std::string shared = Name("shared"), held = Name("held");
  peer_->Serve(shared, Content(1500, 6));
  peer_->Serve(held, Content(1500, 6));
  peer_->Hold(held);
  bool first = false, twice = true, waiting_twice = true, foreign = true,
       null = true, other = false;
  ForeignRequest foreign_request;
  ASSERT_TRUE(RunOnMainLooper([&] {
    DownloadServiceRequest* request = Make(held);
    first = request->Download(Delegate(held));
    twice = request->Download(Delegate(held));
    service_->SetMaxConcurrentCount(0);
    DownloadServiceRequest* parked = Make(shared);
    parked->Download(Delegate(shared + "#1"));
    waiting_twice = parked->Download(Delegate(shared + "#1"));
    service_->SetMaxConcurrentCount(3);
    foreign = service_->Download(&foreign_request, Delegate("foreign"));
    null = service_->Download(nullptr, Delegate("null"));
    // Another request of the same address is a download of its own.
    auto* second = DownloadServiceRequestImpl::Create();
    second->SetUrl(peer_->FileUrl(shared).c_str());
    second->SetFilePath((OutPath(shared) + ".second").c_str());
    requests_["second"].reset(second);
    other = second->Download(Delegate(shared + "#2"));
  }));
  EXPECT_TRUE(first);
  EXPECT_FALSE(twice);
  EXPECT_FALSE(waiting_twice);
  EXPECT_FALSE(foreign);
  EXPECT_FALSE(null);
  EXPECT_TRUE(other);
  const std::string text = log_->Text();
  for (const char* line :
       {"request is already in running_queue!",
        "request is already in waiting_queue!", "invalid request"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  ASSERT_TRUE(journal_.WaitFor(shared + "#2 finish 0"));
  peer_->Release(held);
  ASSERT_TRUE(journal_.WaitFor(held + " finish 0"));
  // The parked one started once a download finished.
  ASSERT_TRUE(journal_.WaitFor(shared + "#1 finish 0"));
  EXPECT_EQ(ReadAll(OutPath(shared) + ".second"), Content(1500, 6));
}

TEST_F(DownloadServiceTest, EndingsAreMappedAndReportedWithoutTheQuery) {
  Refuser refuser;
  struct Case {
    const char* name;
    // What the request and the peer are given.
    std::function<void(const std::string& name, DownloadServiceRequest*)>
        prepare;
    int downloader_result;
    int result;
    const char* http_status;
  };
  const std::string body = Content(3000, 7);
  const std::string md5 = util::crypto::Md5(body);
  for (const Case& c : std::vector<Case>{
           {"success", [](auto&, auto*) {}, 0, 0, "200"},
           {"already_there",
            [&](const std::string&name, DownloadServiceRequest*r) {
              std::filesystem::create_directories(OutPath(""));
              std::ofstream(OutPath(name), std::ios::binary) << body;
              r->SetMd5(md5.c_str());
            },
            1, 0, "0"},
           {"not_found",
            [](const std::string&name, auto*) { peer_->Remove(name); }, 4, 4,
            "404"},
           {"status_500",
            [](const std::string&name, auto*) {
              peer_->Serve(name + ".status", "500");
            },
            4, 4, "500"},
           {"md5_mismatch",
            [](auto&, DownloadServiceRequest*r) {
              r->SetMd5("00000000000000000000000000000000");
            },
            5, 1, "200"},
           {"size_mismatch",
            [](auto&, DownloadServiceRequest*r) { r->SetFileSize(77); }, 6, 5,
            "200"},
           {"check_refused",
            [&](auto&, DownloadServiceRequest*r) {
              r->SetCheckHandler(&refuser);
            },
            7, 5, "200"},
           {"plain_http",
            [](const std::string&name, DownloadServiceRequest*r) {
              r->SetUrl(("http://127.0.0.1:" + std::to_string(peer_->port()) +
                         "/" + name + "?token=s3cr3t-token")
                            .c_str());
            },
            2, 2, "0"},
       }) {
    SCOPED_TRACE(c.name);
    const std::string name = Name(c.name);
    peer_->Serve(name, body);
    const std::string url = peer_->FileUrl(name);
    ASSERT_TRUE(RunOnMainLooper([&] {
      DownloadServiceRequest* request =
          Make(name, url + "?token=s3cr3t-token&x=1");
      c.prepare(name, request);
      ASSERT_TRUE(request->Download(Delegate(name)));
    }));
    ASSERT_TRUE(journal_.WaitFor(name + " finish " + std::to_string(c.result)));
    const std::string plain =
        "http://127.0.0.1:" + std::to_string(peer_->port()) + "/" + name;
    std::vector<Report> reports =
        ReportsOf(std::string(c.name) == "plain_http" ? plain : url);
    ASSERT_EQ(reports.size(), 1u);
    const auto& p = reports[0].params;
    EXPECT_EQ(p.at("MV502"), "127.0.0.1");
    EXPECT_EQ(p.at("MV503"), std::to_string(c.downloader_result));
    EXPECT_EQ(p.at("MV504"), "bin");
    const bool kept = c.result == 0;
    EXPECT_EQ(p.at("MV505"), kept                                     ? "3000"
                             : std::string(c.name) == "size_mismatch" ? "77"
                                                                      : "0");
    EXPECT_GE(std::stoll(p.at("MV506")), 0);
    EXPECT_EQ(p.at("MV507"), "0");
    EXPECT_EQ(p.at("MV510"), c.http_status);
    EXPECT_TRUE(p.count("MV508") && p.count("MV509"));
  }
  EXPECT_TRUE(refuser.asked);
  EXPECT_EQ(log_->Text().find("s3cr3t-token"), std::string::npos)
      << "an address's query reached the log";
}

TEST_F(DownloadServiceTest, ALateEndOfACancelledAttemptIsNotTheNextOnes) {
  const std::string name = Name("late");
  peer_->Serve(name, Content(2000, 8));
  Refuser refuser;
  ASSERT_TRUE(RunOnMainLooper([&] {
    DownloadServiceRequest* request = Make(name);
    request->SetCheckHandler(&refuser);
    ASSERT_TRUE(request->Download(Delegate(name)));
    // The first attempt ends (refused by the check) while this task holds
    // the looper, so its end is still queued when the request starts again.
    // The end is handed over on the file looper, in the check's task.
    ASSERT_TRUE(WaitUntil([&] { return refuser.asked.load(); }));
    ASSERT_TRUE(RunLooperUntilIdle(LooperThread::FileLooper()));
    request->Cancel(false);
    request->SetCheckHandler(nullptr);
    ASSERT_TRUE(request->Download(Delegate(name)));
  }));
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& line : journal_.Lines())
      if (line.rfind(name + " finish", 0) == 0)
        return true;
    return false;
  }));
  Settle();
  // The first attempt's own start is as late as its end: neither counts.
  EXPECT_EQ(journal_.Lines(),
            (std::vector<std::string>{name + " start", name + " finish 0"}));
  EXPECT_EQ(ReadAll(OutPath(name)), Content(2000, 8));
}

TEST_F(DownloadServiceTest, AConnectionHintWaitsUntilNoRetryIsLeft) {
  const int port = ClosedPort();
  // The hints of one attempt, heard without retries, then with one retry:
  // only the last attempt's reach the caller.
  std::vector<int> hints;
  for (int retries : {0, 1}) {
    SCOPED_TRACE(retries);
    const std::string name = Name("hint");
    ASSERT_TRUE(RunOnMainLooper([&] {
      kevda::DownloadServiceTestPeer::SetRetryStep(*service_, 100);
      DownloadServiceRequest* request =
          Make(name, "https://127.0.0.1:" + std::to_string(port) + "/" + name);
      request->SetRetryNum(retries);
      ASSERT_TRUE(request->Download(Delegate(name)));
    }));
    ASSERT_TRUE(journal_.WaitFor(name + " finish 6"));
    Settle();
    hints.push_back(journal_.Hints(name));
  }
  EXPECT_GT(hints[0], 0);
  EXPECT_EQ(hints[1], hints[0]);
}

TEST(DownloadServiceRequestTest, WithoutTheServiceTheHandleDoesNothing) {
  LogCaptureForTest log;
  std::unique_ptr<DownloadServiceRequest> request(
      DownloadServiceRequestImpl::Create());
  request->SetUrl("https://127.0.0.1/x");
  request->SetFilePath("/nonexistent/x");
  request->SetRetryNum(3);
  request->AddHeader("a", "b");
  Journal journal;
  Recorder recorder("x", &journal);
  EXPECT_FALSE(request->Download(&recorder));
  EXPECT_FALSE(request->Cancel(false));
  EXPECT_FALSE(request->Prioritize());
  EXPECT_FALSE(request->IsSameRequest(nullptr));
  EXPECT_EQ(request->GetRequest().url, "");
  EXPECT_NE(log.Text().find("download service is null, please check if the "
                            "call is too early!"),
            std::string::npos);
}

}  // namespace
}  // namespace download_service_test
}  // namespace kevda::test
