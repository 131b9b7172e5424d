#include "base/net/download/http_downloader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/analytics/analyser.h"
#include "base/net/download/endless_body_server_for_test.h"
#include "base/net/http_client.h"
#include "base/net/net_types.h"
#include "base/net/sse/test_peer_for_test.h"
#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "util/crypto/crypto.h"
#include "util/file/file_util.h"
#include "util/file/temp_dir_for_test.h"
#include "util/system/resident_peak_for_test.h"

namespace base::net::http_downloader_test {
namespace {

using threading::Looper;
using threading::LooperThread;
using threading::test::RunLooperUntilIdle;
using threading::test::WaitUntil;

// The peer's content: byte i is (i * 7 + seed) % 251.
std::string Pattern(size_t size, int seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed)) % 251);
  return out;
}

// Bytes of the files below `root`.
uint64_t BytesBelow(const std::string& root) {
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code size_ec;
    const auto size = it->is_regular_file(size_ec) ? it->file_size(size_ec) : 0;
    if (!size_ec)
      total += size;
  }
  return total;
}

std::string ReadFile(const std::string& path) {
  std::vector<uint8_t> out;
  if (util::file::ReadFileContent(path, 0, out) != 0)
    return "<unreadable>";
  return std::string(out.begin(), out.end());
}

class Recorder : public HttpDownloader::Delegate {
 public:
  explicit Recorder(std::shared_ptr<Looper> looper)
      : looper_(std::move(looper)) {}

  void OnDownloadStart(HttpDownloader*) override {
    std::lock_guard<std::mutex> lock(mu_);
    Check();
    ++starts_;
  }
  void OnDownloadProcess(HttpDownloader*,
                         int64_t total,
                         int64_t done) override {
    std::lock_guard<std::mutex> lock(mu_);
    Check();
    if (!progress_.empty() && done < progress_.back().second && done != 0)
      monotonic_ = false;
    progress_.push_back({total, done});
  }
  void OnBadConnectionHint(HttpDownloader*,
                           const std::string&,
                           const std::string&,
                           int32_t code) override {
    std::lock_guard<std::mutex> lock(mu_);
    hints_.push_back(code);
  }
  void OnDownloadComplete(HttpDownloader*,
                          const HttpDownloader::Result& result) override {
    std::lock_guard<std::mutex> lock(mu_);
    Check();
    ++completions_;
    result_ = result;
  }

  bool WaitComplete() {
    return WaitUntil([this] {
      std::lock_guard<std::mutex> lock(mu_);
      return completions_ > 0;
    });
  }
  bool WaitProgress(int64_t at_least) {
    return WaitUntil([this, at_least] {
      std::lock_guard<std::mutex> lock(mu_);
      return !progress_.empty() && progress_.back().second >= at_least;
    });
  }

  std::mutex mu_;
  int starts_ = 0;
  int completions_ = 0;
  bool monotonic_ = true;
  bool on_looper_ = true;
  std::vector<std::pair<int64_t, int64_t>> progress_;
  std::vector<int32_t> hints_;
  HttpDownloader::Result result_;

 private:
  void Check() {
    if (!looper_->IsCurrent())
      on_looper_ = false;
  }
  std::shared_ptr<Looper> looper_;
};

class HttpDownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(peer_.port(), 0) << "test peer did not start";
    ASSERT_FALSE(dir_.path().empty());
  }
  void TearDown() override {
    downloader_.reset();
    looper_->Quit();
  }

  std::unique_ptr<HttpDownloader::Request> MakeRequest(const std::string& query,
                                                       int32_t mode) {
    auto request = std::make_unique<HttpDownloader::Request>(
        peer_.Url("/dl?" + query), path_, mode);
    request->https_only = false;
    return request;
  }

  // Runs one download to its completion.
  HttpDownloader::Result Download(
      std::unique_ptr<HttpDownloader::Request> request,
      Recorder* recorder = nullptr) {
    Recorder local(looper_);
    Recorder* r = recorder ? recorder : &local;
    downloader_ = CreateHttpDownloader(std::move(request), looper_, r);
    EXPECT_TRUE(downloader_);
    if (!downloader_)
      return {};
    EXPECT_TRUE(downloader_->Start());
    EXPECT_TRUE(r->WaitComplete());
    downloader_.reset();
    std::lock_guard<std::mutex> lock(r->mu_);
    EXPECT_EQ(r->completions_, 1);
    EXPECT_TRUE(r->on_looper_);
    return r->result_;
  }

  // The body the peer answers `path` with, fetched on the test's looper.
  std::string Fetch(const std::string& path) {
    struct Collect : HttpClient::Delegate {
      void OnComplete(HttpClient*, HttpResponse* response) override {
        if (auto body = response->TakeBody())
          text.assign(body->begin(), body->end());
        done = true;
      }
      std::string text;
      std::atomic<bool> done{false};
    } collect;
    auto client = CreateHttpClient(looper_, &collect, nullptr);
    auto request = CreateHttpRequest(peer_.Url(path), HttpMethod::kGet, true);
    request->SetHttpsOnly(false);
    EXPECT_TRUE(client->Execute(std::move(request)));
    EXPECT_TRUE(WaitUntil([&] { return collect.done.load(); }));
    client.reset();
    return collect.text;
  }

  // What the peer saw of `key`: the Range field of every request.
  std::vector<std::string> RangesSeen(const std::string& key) {
    // The peer answers /stats as JSON: {"requests": n, "ranges": [...]}.
    const std::string text = Fetch("/stats?key=" + key);
    std::vector<std::string> ranges;
    const size_t list = text.find("\"ranges\": [");
    if (list == std::string::npos)
      return ranges;
    for (size_t pos = list + 11; pos < text.size() && text[pos] != ']';) {
      if (text.compare(pos, 4, "null") == 0) {
        ranges.push_back("");
        pos += 4;
      } else if (text[pos] == '"') {
        const size_t end = text.find('"', pos + 1);
        ranges.push_back(text.substr(pos + 1, end - pos - 1));
        pos = end + 1;
      } else {
        ++pos;
      }
    }
    return ranges;
  }

  test::SSETestPeer peer_;
  util::file::TempDirForTest dir_;
  std::string path_ = dir_.Path("out/file.bin");
  std::shared_ptr<Looper> looper_ = LooperThread::Create("dl-test");
  std::unique_ptr<HttpDownloader> downloader_;
};

TEST_F(HttpDownloaderTest, DownloadsWithChecksAndProgress) {
  const std::string content = Pattern(300000, 3);
  auto request = MakeRequest("key=a&size=300000&seed=3&piece=65536",
                             HttpDownloader::kModeResume);
  request->md5 = util::crypto::Md5(content);
  for (char& c : request->md5)
    c = static_cast<char>(toupper(c));  // either case is accepted
  request->file_size = content.size();
  bool checked = false;
  request->check_callback = [&](const std::string& file, bool md5_checked) {
    checked = md5_checked && ReadFile(file) == content;
    return true;
  };
  Recorder recorder(looper_);
  const auto result = Download(std::move(request), &recorder);
  EXPECT_EQ(result.code, HttpDownloader::kSuccess);
  EXPECT_EQ(result.http_status, 200);
  EXPECT_EQ(ReadFile(path_), content);
  EXPECT_TRUE(checked);
  EXPECT_FALSE(util::file::IsFileExist(path_ + ".part"));
  EXPECT_FALSE(util::file::IsFileExist(path_ + ".part.info"));
  EXPECT_EQ(recorder.starts_, 1);
  ASSERT_FALSE(recorder.progress_.empty());
  EXPECT_TRUE(recorder.monotonic_);
  EXPECT_EQ(recorder.progress_.back(),
            (std::pair<int64_t, int64_t>(300000, 300000)));
}

// Failures never leave a file under the final name, and a file that was
// there before is left alone.
TEST_F(HttpDownloaderTest, FailuresLeaveNoFileUnderTheFinalName) {
  const std::string content = Pattern(5000, 1);
  struct {
    const char* name;
    std::string query;
    std::string md5;
    uint64_t size;
    bool refuse;
    int32_t code;
    int32_t status;
  } cases[] = {
      {"md5 mismatch", "size=5000&seed=1", util::crypto::Md5("other"), 0, false,
       HttpDownloader::kMd5Mismatch, 200},
      {"size mismatch", "size=5000&seed=1", "", 4999, false,
       HttpDownloader::kSizeMismatch, 200},
      {"not found", "status=404", "", 0, false, HttpDownloader::kHttpError,
       404},
      {"server error", "status=500", "", 0, false, HttpDownloader::kHttpError,
       500},
      {"check refuses", "size=5000&seed=1", "", 0, true,
       HttpDownloader::kCheckRefused, 200},
  };
  for (bool file_before : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (file_before ? ", old file" : ""));
      util::file::RemoveFile(path_);
      if (file_before)
        dir_.Write("out/file.bin", "old");
      auto request = MakeRequest(c.query, HttpDownloader::kModeResume);
      request->md5 = c.md5;
      request->file_size = c.size;
      if (c.refuse)
        request->check_callback = [](const std::string&, bool) {
          return false;
        };
      const auto result = Download(std::move(request));
      EXPECT_EQ(result.code, c.code);
      EXPECT_EQ(result.http_status, c.status);
      EXPECT_EQ(util::file::IsFileExist(path_), file_before);
      if (file_before) {
        EXPECT_EQ(ReadFile(path_), "old");
      }
      // Bytes that failed a check are not kept for a resume.
      EXPECT_FALSE(util::file::IsFileExist(path_ + ".part"));
    }
  }
}

// An answer with an error status is reported to the base analytics.
TEST_F(HttpDownloaderTest, ErrorStatusIsRaisedAsAnalyticsEvent) {
  struct Recorder : base::analytics::Analyser {
    void LogEventWithProperties(
        const std::string& name,
        std::map<std::string, std::string>&& properties) override {
      std::lock_guard<std::mutex> lock(mutex);
      events.emplace_back(name, std::move(properties));
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::map<std::string, std::string>>>
        events;
  };
  auto recorder = std::make_shared<Recorder>();
  base::analytics::InitializeOstrelLogEventReport(recorder);
  const auto result =
      Download(MakeRequest("status=503", HttpDownloader::kModeNormal));
  base::analytics::InitializeOstrelLogEventReport(nullptr);
  EXPECT_EQ(result.code, HttpDownloader::kHttpError);
  std::lock_guard<std::mutex> lock(recorder->mutex);
  ASSERT_EQ(recorder->events.size(), 1u);
  EXPECT_EQ(recorder->events[0].first, "download_error_status_code");
  EXPECT_EQ(recorder->events[0].second["download_error_status_code"], "503");
}

// A connection cut mid-body is retried, and the retry asks only for the
// missing bytes.
TEST_F(HttpDownloaderTest, RetryResumesWithRange) {
  const std::string content = Pattern(100000, 5);
  auto request = MakeRequest("key=r&size=100000&seed=5&cut=30000",
                             HttpDownloader::kModeResume);
  request->retry_count = 2;
  request->md5 = util::crypto::Md5(content);
  const auto result = Download(std::move(request));
  EXPECT_EQ(result.code, HttpDownloader::kSuccess);
  EXPECT_EQ(result.http_status, 206);
  EXPECT_EQ(ReadFile(path_), content);
  EXPECT_EQ(RangesSeen("r"), (std::vector<std::string>{"", "bytes=30000-"}));
}

// Without retries the break is reported as a network failure; the next
// download of the same URL to the same path picks up the kept part.
// The resumed part's Content-Range is read strictly: numbers that do not
// fit and ranges outside the total fail the transfer as a response with
// broken framing would; an unknown total is fine.
TEST_F(HttpDownloaderTest, ResumedRangeIsReadStrictly) {
  const std::string content = Pattern(50000, 8);
  struct {
    const char* total;
    int32_t code;
    int32_t status;
    int32_t detail;
  } cases[] = {
      {"50000", HttpDownloader::kSuccess, 206, 0},
      {"%2A", HttpDownloader::kSuccess, 206, 0},
      {"99999999999999999999", HttpDownloader::kNetworkError, kHttpBadResponse,
       kDetailMalformedResponse},
      {"9223372036854775808", HttpDownloader::kNetworkError, kHttpBadResponse,
       kDetailMalformedResponse},
      {"20000", HttpDownloader::kNetworkError, kHttpBadResponse,
       kDetailMalformedResponse},
      {"%2B50000", HttpDownloader::kNetworkError, kHttpBadResponse,
       kDetailMalformedResponse},
      {"50000x", HttpDownloader::kNetworkError, kHttpBadResponse,
       kDetailMalformedResponse},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    util::file::RemoveFile(path_);
    util::file::RemoveFile(path_ + ".part");
    util::file::RemoveFile(path_ + ".part.info");
    const std::string key = "t" + std::to_string(round++);
    auto request = MakeRequest(
        "key=" + key + "&size=50000&seed=8&cut=30000&range_total=" + c.total,
        HttpDownloader::kModeResume);
    request->retry_count = 1;
    // The retry's wait is not what the rows are about.
    request->retry_delay_ms = 10;
    const auto result = Download(std::move(request));
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.http_status, c.status);
    EXPECT_EQ(result.detail_error_code, c.detail);
    if (c.code == HttpDownloader::kSuccess) {
      EXPECT_EQ(ReadFile(path_), content);
    } else {
      EXPECT_FALSE(util::file::IsFileExist(path_));
    }
    EXPECT_EQ(RangesSeen(key), (std::vector<std::string>{"", "bytes=30000-"}));
  }
}

TEST_F(HttpDownloaderTest, ResumesAPartKeptByAnEarlierDownload) {
  const std::string content = Pattern(80000, 9);
  const std::string query = "key=k&size=80000&seed=9&cut=20000";
  auto first = Download(MakeRequest(query, HttpDownloader::kModeResume));
  EXPECT_EQ(first.code, HttpDownloader::kNetworkError);
  EXPECT_LT(first.http_status, 0);
  EXPECT_FALSE(util::file::IsFileExist(path_));
  EXPECT_EQ(util::file::GetFileLength(path_ + ".part"), 20000);

  auto second = MakeRequest(query, HttpDownloader::kModeResume);
  second->md5 = util::crypto::Md5(content);
  EXPECT_EQ(Download(std::move(second)).code, HttpDownloader::kSuccess);
  EXPECT_EQ(ReadFile(path_), content);
  EXPECT_EQ(RangesSeen("k"), (std::vector<std::string>{"", "bytes=20000-"}));
}

// A kept part is only resumed for the URL it came from, and normal mode
// never resumes.
TEST_F(HttpDownloaderTest, KeptPartOfAnotherUrlOrNormalModeStartsAfresh) {
  dir_.Write("out/file.bin.part", "junk bytes");
  dir_.Write("out/file.bin.part.info", "http://127.0.0.1:1/elsewhere\n\n");
  const std::string content = Pattern(4000, 2);
  auto request =
      MakeRequest("key=u&size=4000&seed=2", HttpDownloader::kModeResume);
  EXPECT_EQ(Download(std::move(request)).code, HttpDownloader::kSuccess);
  EXPECT_EQ(ReadFile(path_), content);

  // A cut transfer in normal mode leaves nothing behind.
  util::file::RemoveFile(path_);
  auto cut = MakeRequest("key=v&size=4000&seed=2&cut=1000",
                         HttpDownloader::kModeNormal);
  EXPECT_EQ(Download(std::move(cut)).code, HttpDownloader::kNetworkError);
  EXPECT_FALSE(util::file::IsFileExist(path_ + ".part"));
  EXPECT_EQ(RangesSeen("u"), (std::vector<std::string>{""}));
}

// A server that ignores Range sends the whole file; the kept part is dropped
// instead of being glued to a second copy.
TEST_F(HttpDownloaderTest, IgnoredRangeRestartsCleanly) {
  const std::string content = Pattern(60000, 4);
  auto request = MakeRequest("key=i&size=60000&seed=4&cut=25000&ignore_range=1",
                             HttpDownloader::kModeResume);
  request->retry_count = 1;
  request->file_size = content.size();
  const auto result = Download(std::move(request));
  EXPECT_EQ(result.code, HttpDownloader::kSuccess);
  EXPECT_EQ(result.http_status, 200);
  EXPECT_EQ(ReadFile(path_), content);
  EXPECT_EQ(RangesSeen("i"), (std::vector<std::string>{"", "bytes=25000-"}));
}

TEST_F(HttpDownloaderTest, AlreadyDownloadedFileIsNotFetched) {
  const std::string content = Pattern(3000, 6);
  dir_.Write("out/file.bin", content);
  auto request =
      MakeRequest("key=d&size=3000&seed=6", HttpDownloader::kModeResume);
  request->md5 = util::crypto::Md5(content);
  Recorder recorder(looper_);
  EXPECT_EQ(Download(std::move(request), &recorder).code,
            HttpDownloader::kAlreadyDownloaded);
  EXPECT_EQ(recorder.starts_, 0);
  EXPECT_TRUE(RangesSeen("d").empty());
}

TEST_F(HttpDownloaderTest, CancelWithAndWithoutNotice) {
  for (bool notify : {true, false}) {
    SCOPED_TRACE(notify ? "notify" : "silent");
    const std::string key = notify ? "c1" : "c2";
    auto request =
        MakeRequest("key=" + key + "&size=200000&seed=7&piece=4096&delay_ms=20",
                    HttpDownloader::kModeResume);
    Recorder recorder(looper_);
    downloader_ = CreateHttpDownloader(std::move(request), looper_, &recorder);
    ASSERT_TRUE(downloader_->Start());
    ASSERT_TRUE(recorder.WaitProgress(8192));
    downloader_->Cancel(notify);
    size_t reports = 0;
    {
      std::lock_guard<std::mutex> lock(recorder.mu_);
      reports = recorder.progress_.size();
    }
    if (notify) {
      ASSERT_TRUE(recorder.WaitComplete());
    }
    // Two pieces of the same pace, asked for after the cancel and read on
    // the same looper, end after the next piece of the cancelled transfer
    // would have come.
    EXPECT_EQ(Fetch("/dl?key=" + key +
                    "w&size=8192&seed=7&piece=4096"
                    "&delay_ms=20")
                  .size(),
              8192u);
    ASSERT_TRUE(RunLooperUntilIdle(looper_));
    {
      std::lock_guard<std::mutex> lock(recorder.mu_);
      EXPECT_EQ(recorder.progress_.size(), reports);
      EXPECT_EQ(recorder.completions_, notify ? 1 : 0);
      if (notify) {
        EXPECT_EQ(recorder.result_.code, HttpDownloader::kCancelled);
      }
    }
    EXPECT_FALSE(util::file::IsFileExist(path_));
    // Resume mode keeps what arrived for a later transfer.
    EXPECT_GT(util::file::GetFileLength(path_ + ".part"), 0);
    downloader_.reset();
    util::file::RemoveFile(path_ + ".part");
    util::file::RemoveFile(path_ + ".part.info");
  }
}

TEST_F(HttpDownloaderTest, RefusedRequests) {
  Recorder recorder(looper_);
  EXPECT_FALSE(CreateHttpDownloader(nullptr, looper_, &recorder));
  EXPECT_FALSE(CreateHttpDownloader(MakeRequest("", 0), nullptr, &recorder));
  EXPECT_FALSE(CreateHttpDownloader(MakeRequest("", 0), looper_, nullptr));

  auto https_only = MakeRequest("key=h&size=10", HttpDownloader::kModeNormal);
  https_only->https_only = true;
  EXPECT_EQ(Download(std::move(https_only)).code,
            HttpDownloader::kInvalidRequest);

  auto no_path = MakeRequest("key=h&size=10", HttpDownloader::kModeNormal);
  no_path->file_path.clear();
  EXPECT_EQ(Download(std::move(no_path)).code, HttpDownloader::kInvalidRequest);

  downloader_ =
      CreateHttpDownloader(MakeRequest("key=h&size=10", 0), looper_, &recorder);
  ASSERT_TRUE(downloader_->Start());
  EXPECT_FALSE(downloader_->Start());
  ASSERT_TRUE(recorder.WaitComplete());
  EXPECT_EQ(recorder.result_.code, HttpDownloader::kSuccess);
}

// Failures that another attempt cannot mend end the download at once: a
// certificate that does not verify, and a redirect to plain HTTP refused by
// an HTTPS-only request (an invalid request, not a network failure).
TEST_F(HttpDownloaderTest, FailuresThatRetriesCannotMendAreNotRetried) {
  util::file::TempDirForTest certs;
  ASSERT_TRUE(test::MakeTestCertificates(certs.path(), "good", "127.0.0.1"));
  ASSERT_TRUE(
      test::MakeTestCertificates(certs.path(), "stranger", "127.0.0.1"));
  ASSERT_TRUE(AddTrustedCaFile(certs.Path("good_ca.pem")));
  test::TestPeer trusted({"--cert", certs.Path("good_cert.pem"), "--key",
                          certs.Path("good_key.pem")});
  test::TestPeer untrusted({"--cert", certs.Path("stranger_cert.pem"), "--key",
                            certs.Path("stranger_key.pem")});
  test::TestPeer plain;
  ASSERT_GT(trusted.port(), 0);
  ASSERT_GT(untrusted.port(), 0);
  ASSERT_GT(plain.port(), 0);

  struct {
    const char* name;
    std::string url;
    int32_t code;
    int32_t status;
    int32_t connect_error;
    int32_t detail;
    size_t hints;
  } cases[] = {
      {"unknown issuer", untrusted.Url("/hello", "127.0.0.1", true),
       HttpDownloader::kNetworkError, kHttpNetworkError,
       kConnectionSslVerifyFailed, 0, 1},
      {"redirect to http",
       trusted.Url("/redirect?to=" + plain.Url("/hello"), "127.0.0.1", true),
       HttpDownloader::kInvalidRequest, kHttpBadResponse, 0, kDetailHttpsOnly,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = std::make_unique<HttpDownloader::Request>(
        c.url, path_, HttpDownloader::kModeResume);
    request->retry_count = 2;
    Recorder recorder(looper_);
    const auto result = Download(std::move(request), &recorder);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.http_status, c.status);
    EXPECT_EQ(result.connect_error_code, c.connect_error);
    if (c.connect_error == 0) {
      EXPECT_EQ(result.detail_error_code, c.detail);
    }
    EXPECT_EQ(recorder.hints_.size(), c.hints);
    EXPECT_FALSE(util::file::IsFileExist(path_));
    EXPECT_FALSE(util::file::IsFileExist(path_ + ".part"));
  }
}

// A server whose body never ends: the download stops before a byte past the
// file's expected size, or past the request's ceiling when nobody gave a
// size; its part is removed (resume mode too), and neither the disk nor the
// memory grew past that on the way.
TEST_F(HttpDownloaderTest, ABodyThatNeverEndsStopsAtTheSizeOrTheCeiling) {
  constexpr uint64_t kMiB = 1ull << 20;
  // What a server may have pushed into the loopback's socket buffers and
  // the client's reads beyond what the downloader took.
  constexpr uint64_t kInFlight = 32 * kMiB;
  // The note beside a resumable part (a digest and a version tag).
  constexpr uint64_t kPartNote = 1024;
  // Far above what any case may keep (the transfer streams to the disk),
  // and far below what a download that held the body would: the sanitizer
  // build keeps freed pieces resident for a while (its quarantine), which
  // here came to 64 MiB and a little more.
  constexpr int64_t kResidentGrowthKiB = 128 * 1024;
  struct {
    const char* name;
    std::string fields;  // of the server's answer
    uint64_t file_size;
    uint64_t max_size;
    uint64_t limit;  // the most bytes the part may ever hold
    const char* message;
  } cases[] = {
      {"expected size, no length", "", 3 * kMiB, 0, 3 * kMiB,
       "larger than the expected size"},
      {"expected size above the ceiling", "", 9 * kMiB, 2 * kMiB, 9 * kMiB,
       "larger than the expected size"},
      {"no size: the ceiling", "", 0, 5 * kMiB, 5 * kMiB,
       "larger than the size ceiling"},
      {"a length past the ceiling", "Content-Length: 1073741824\r\n", 0,
       5 * kMiB, 0, "larger than the size ceiling"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::EndlessBodyServer server(c.fields);
    ASSERT_GT(server.port(), 0);
    auto request = std::make_unique<HttpDownloader::Request>(
        server.Url("/endless"), path_, HttpDownloader::kModeResume);
    request->https_only = false;
    request->file_size = c.file_size;
    request->max_size = c.max_size;
    request->retry_count = 2;

    util::system::test::ResidentPeak resident;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> peak_disk{0};
    std::thread sampler([&] {
      while (!done) {
        peak_disk = std::max<uint64_t>(peak_disk, BytesBelow(dir_.path()));
        std::this_thread::yield();
      }
    });
    const auto result = Download(std::move(request));
    done = true;
    sampler.join();

    EXPECT_EQ(result.code, HttpDownloader::kSizeMismatch);
    EXPECT_EQ(result.message, c.message);
    EXPECT_LE(peak_disk.load(), c.limit + kPartNote);
    EXPECT_EQ(BytesBelow(dir_.path()), 0u);
    EXPECT_FALSE(util::file::IsFileExist(path_));
    EXPECT_FALSE(util::file::IsFileExist(path_ + ".part"));
    EXPECT_FALSE(util::file::IsFileExist(path_ + ".part.info"));
    // One answer, not retried; the server was stopped soon after the limit.
    EXPECT_EQ(server.answers(), 1);
    EXPECT_LE(server.sent(), c.limit + kInFlight);
    EXPECT_LT(resident.GrowthKiB(), kResidentGrowthKiB);
  }
}

// A download follows a redirect to another origin too, but what its
// headers carry stays with the first one.
TEST_F(HttpDownloaderTest, RedirectToAnotherOriginDropsTheHeaders) {
  test::TestPeer first;
  ASSERT_GT(first.port(), 0);
  auto escaped = [](const std::string& text) {
    std::string out;
    for (char ch : text) {
      if (ch == '?' || ch == '&' || ch == '=' || ch == ':' || ch == '/') {
        char hex[4];
        std::snprintf(hex, sizeof(hex), "%%%02X", ch);
        out += hex;
      } else {
        out += ch;
      }
    }
    return out;
  };
  struct {
    const char* name;
    std::string to;
    bool headers_arrive;
  } cases[] = {
      {"same origin", "/headers", true},
      {"another origin", escaped(peer_.Url("/sse/echo?all=1")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::file::RemoveFile(path_);
    auto request = std::make_unique<HttpDownloader::Request>(
        first.Url("/redirect?to=" + c.to), path_, HttpDownloader::kModeNormal);
    request->https_only = false;
    request->headers = {{"X-Test", "caller-secret"}};
    const auto result = Download(std::move(request));
    ASSERT_EQ(result.code, HttpDownloader::kSuccess) << result.message;
    const std::string body = ReadFile(path_);
    EXPECT_FALSE(body.empty());
    EXPECT_EQ(body.find("caller-secret") != std::string::npos, c.headers_arrive)
        << body;
  }
}

}  // namespace
}  // namespace base::net::http_downloader_test
