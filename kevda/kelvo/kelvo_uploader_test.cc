#include "kevda/kelvo/kelvo_uploader.h"

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/kelvo/kelvo_constants.h"
#include "kevda/kelvo/kelvo_fixture_for_test.h"

namespace kevda::test {
namespace kelvo_uploader_test {
namespace {

using kelvo::KelvoUploader;
constexpr size_t kMiB = size_t{1} << 20;

// One upload through the sequential uploader, on the loopers of production:
// work on the file looper, callbacks on the main looper.
class Upload {
 public:
  Upload(std::shared_ptr<KelvoAuthProvider> provider, UploadRecord* record)
      : provider_(std::move(provider)) {
    uploader_ = std::make_unique<kelvo::KelvoUploaderWrapper>(
        base::threading::LooperThread::FileLooper(),
        base::threading::LooperThread::MainLooper(), provider_,
        CompletionOf(record), ProgressOf(record));
    owner_ = uploader_.get();
  }
  KelvoUploader* get() { return uploader_.get(); }
  void Reset() { uploader_.reset(); }

 private:
  KelvoUploader::CompleteCallback CompletionOf(UploadRecord* record) {
    return [this, record](KelvoUploader* uploader,
                          const KelvoUploader::Response* response) {
      std::lock_guard lock(record->mutex);
      record->off_main =
          record->off_main ||
          !base::threading::LooperThread::MainLooper()->IsCurrent();
      record->wrong_owner = record->wrong_owner || uploader != owner_;
      record->completions.push_back(*response);
      record->changed.notify_all();
    };
  }
  static KelvoUploader::ProgressCallback ProgressOf(UploadRecord* record) {
    return [record](KelvoUploader*, int64_t total, int64_t done) {
      std::lock_guard lock(record->mutex);
      record->off_main =
          record->off_main ||
          !base::threading::LooperThread::MainLooper()->IsCurrent();
      record->progress.emplace_back(total, done);
    };
  }

  std::shared_ptr<KelvoAuthProvider> provider_;
  std::unique_ptr<KelvoUploader> uploader_;
  KelvoUploader* owner_ = nullptr;
};

// Every report is of the whole file, none goes back, and the last tells the
// whole file sent: a bar driven by them ends full.
void ExpectProgressEndsAtTheWhole(const UploadRecord& record,
                                  int64_t total,
                                  const char* name = "") {
  ASSERT_FALSE(record.progress.empty()) << name;
  int64_t before = 0;
  for (const auto& [whole, done] : record.progress) {
    EXPECT_EQ(whole, total) << name;
    EXPECT_GE(done, before) << name << ": progress went back";
    before = done;
  }
  EXPECT_EQ(record.progress.back().second, total) << name;
}

class SequentialUploaderTest : public KelvoTest {
 protected:
  std::unique_ptr<KelvoUploader::Request> RequestFor(const std::string& path) {
    auto request = std::make_unique<KelvoUploader::Request>();
    request->file_path = path;
    request->content_type = "application/octet-stream";
    request->start_time_ms =
        static_cast<uint64_t>(util::time::GetTimestampMsec());
    return request;
  }
  // Runs an upload of `path` to its end; its completion, or a failed
  // expectation.
  KelvoUploader::Response Run(std::unique_ptr<KelvoUploader::Request> request,
                              UploadRecord* record = nullptr) {
    UploadRecord own;
    UploadRecord* r = record ? record : &own;
    auto provider = MakeProvider(request->file_path);
    Upload upload(provider, r);
    EXPECT_TRUE(upload.get()->Execute(std::move(request)));
    EXPECT_TRUE(WaitCompletion(*r));
    Settle();
    upload.Reset();
    ReleaseOnMain(provider);
    std::lock_guard lock(r->mutex);
    EXPECT_EQ(r->completions.size(), 1u);
    EXPECT_FALSE(r->off_main);
    EXPECT_FALSE(r->wrong_owner);
    return r->completions.empty() ? KelvoUploader::Response{}
                                  : r->completions[0];
  }
  std::vector<std::string> StoreLines() {
    std::vector<std::string> lines;
    for (const std::string& line : peer_->Lines()) {
      if (line.find("genUploadInfo") == std::string::npos)
        lines.push_back(line);
    }
    return lines;
  }
  // The object path the peer gave the last upload.
  std::string ObjectOf(const KelvoUploader::Response& response) {
    return response.remote_url.substr(peer_->Url("").size());
  }
  // The parts the peer has stored, of every upload of the suite.
  static size_t StoredParts() {
    const std::filesystem::path dir = log_->temp().Path("peer") + "/parts";
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  }
  // A small upload of its own, run to its end after the case's: a request
  // the case's upload still had to send would have reached the peer before
  // this one's credential, digest and body are through.
  struct Sentinel {
    std::string path;
    std::string store_line;
  };
  Sentinel RunSentinel() {
    Sentinel sentinel;
    sentinel.path = WriteFile("sentinel.bin", 10);
    const KelvoUploader::Response response = Run(RequestFor(sentinel.path));
    EXPECT_EQ(response.result, KelvoUploader::kSuccess);
    sentinel.store_line = "PUT " + ObjectOf(response);
    return sentinel;
  }
};

struct SizeCase {
  const char* name;
  size_t size;
  uint64_t single_limit;
  uint64_t part_size;
  // The store requests, by kind: "PUT", or "POST?uploads" and the parts.
  size_t parts;  // 0: one PUT
};
void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << c.name;
}

class SequentialSizesTest : public SequentialUploaderTest,
                            public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SequentialSizesTest, StoresTheFileInOneOrManyRequests) {
  const SizeCase& c = GetParam();
  const std::string path = WriteFile("f.bin", c.size);
  auto request = RequestFor(path);
  request->single_file_limit_size = c.single_limit;
  request->part_file_size = c.part_size;
  UploadRecord record;
  const KelvoUploader::Response response = Run(std::move(request), &record);
  EXPECT_EQ(response.result, KelvoUploader::kSuccess);
  EXPECT_EQ(response.code, 0);
  EXPECT_EQ(response.message, "");
  EXPECT_EQ(response.remote_url.rfind(peer_->Url("/up/"), 0), 0u);
  EXPECT_EQ(peer_->Object(ObjectOf(response)), ReadWhole(path));
  const std::vector<std::string> lines = StoreLines();
  if (c.parts == 0) {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "PUT " + ObjectOf(response));
  } else {
    ASSERT_EQ(lines.size(), c.parts + 2);
    EXPECT_EQ(lines[0], "POST " + ObjectOf(response) + "?uploads");
    for (size_t n = 1; n <= c.parts; ++n) {
      EXPECT_NE(lines[n].find("?partNumber=" + std::to_string(n) + "&"),
                std::string::npos)
          << lines[n];
    }
    EXPECT_NE(lines.back().find("POST /up/"), std::string::npos);
  }
  // One credential request per upload.
  EXPECT_EQ(peer_->Lines().size() - lines.size(), 1u);
  const auto reports = EventsOf(kelvo::kUploadQualityEvent);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].params.size(), 19u);
  EXPECT_EQ(reports[0].params.at("MV506"), std::to_string(c.size >> 10));
  if (c.size == 0)
    EXPECT_TRUE(record.progress.empty());
  else
    ExpectProgressEndsAtTheWhole(record, static_cast<int64_t>(c.size));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes,
    SequentialSizesTest,
    ::testing::Values(SizeCase{"empty_file", 0, 0, 0, 0},
                      SizeCase{"below_the_floor", kMiB - 1, 0, 0, 0},
                      SizeCase{"at_the_floor", kMiB, 0, 0, 1},
                      SizeCase{"below_the_limit", 3 * kMiB - 1, 3 * kMiB, 0, 0},
                      SizeCase{"at_the_limit", 3 * kMiB, 3 * kMiB, 0, 3},
                      SizeCase{"two_and_a_half", 5 * kMiB / 2, 0, 0, 3},
                      SizeCase{"part_size_kept_when_larger", 5 * kMiB, 0,
                               2 * kMiB, 3},
                      SizeCase{"short_last_part", 5 * kMiB + 12345, 0, 0, 6},
                      SizeCase{"whole_parts_only", 12 * kMiB, 0, 0, 12}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SequentialUploaderTest, ProgressCountsTheBytesBeforeEachPartThenAll) {
  const std::string path = WriteFile("p.bin", 5 * kMiB / 2);
  UploadRecord record;
  Run(RequestFor(path), &record);
  const int64_t total = 5 * kMiB / 2;
  const std::vector<std::pair<int64_t, int64_t>> expected = {
      {total, 0}, {total, kMiB}, {total, 2 * kMiB}, {total, total}};
  EXPECT_EQ(record.progress, expected);
  // Each part was read only after the previous one was answered, and the
  // document lists the three in order (the peer checks it).
  EXPECT_EQ(EventsOf(kelvo::kUploadQualityEvent)[0].params.at("MV513"), "0");
}

TEST_F(SequentialUploaderTest, AlreadyStoredFileSendsNothing) {
  const std::string path = WriteFile("stored.bin", 2000);
  ASSERT_EQ(Run(RequestFor(path)).result, KelvoUploader::kSuccess);
  peer_->ClearRecords();
  {
    std::lock_guard lock(EventsMutex());
    Events().clear();
  }
  const KelvoUploader::Response again = Run(RequestFor(path));
  EXPECT_EQ(again.result, KelvoUploader::kSuccess);
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.message, "");
  EXPECT_TRUE(StoreLines().empty());
  const auto reports = EventsOf(kelvo::kUploadQualityEvent);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].params.at("MV518"), "1");
  EXPECT_EQ(reports[0].params.at("MV502"), "0");
}

struct FailureCase {
  const char* name;
  size_t size;
  const char* control;
  int32_t result;
  int32_t code;
  // Store requests expected, as "METHOD" words in order.
  std::vector<std::string> methods;
};
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class SequentialFailuresTest
    : public SequentialUploaderTest,
      public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SequentialFailuresTest, EndsAtTheFirstFailure) {
  const FailureCase& c = GetParam();
  peer_->Control(c.control);
  const std::string path = WriteFile("fail.bin", c.size);
  const KelvoUploader::Response response = Run(RequestFor(path));
  EXPECT_EQ(response.result, c.result);
  EXPECT_EQ(response.code, c.code);
  std::vector<std::string> methods;
  for (const std::string& line : StoreLines())
    methods.push_back(line.substr(0, line.find(' ')));
  EXPECT_EQ(methods, c.methods);
  EXPECT_EQ(EventsOf(kelvo::kUploadQualityEvent).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Failures,
    SequentialFailuresTest,
    ::testing::Values(
        // No retry and no abort after an answer other than 200.
        FailureCase{"part_two_500",
                    5 * kMiB / 2,
                    R"({"answers": {"3": {"status": 500}}})",
                    KelvoUploader::kHttpFailed,
                    500,
                    {"POST", "PUT", "PUT"}},
        FailureCase{"single_put_204",
                    10,
                    R"({"answers": {"1": {"status": 204}}})",
                    KelvoUploader::kHttpFailed,
                    204,
                    {"PUT"}},
        FailureCase{"complete_refused",
                    5 * kMiB / 2,
                    R"({"answers": {"5": {"status": 400}}})",
                    KelvoUploader::kHttpFailed,
                    400,
                    {"POST", "PUT", "PUT", "PUT", "POST"}},
        FailureCase{"initiate_not_xml",
                    2 * kMiB,
                    R"({"answers": {"1": {"status": 200, "body": "x"}}})",
                    KelvoUploader::kInvalidAnswer,
                    -1,
                    {"POST"}},
        // Parts would go to a wrong address.
        FailureCase{"initiate_without_upload_id",
                    2 * kMiB,
                    R"({"initiate_upload_id": ""})",
                    KelvoUploader::kInvalidAnswer,
                    -1,
                    {"POST"}},
        FailureCase{"initiate_without_key",
                    2 * kMiB,
                    R"({"initiate_key": ""})",
                    KelvoUploader::kInvalidAnswer,
                    -1,
                    {"POST"}},
        FailureCase{"initiate_key_with_query",
                    2 * kMiB,
                    R"({"initiate_key": "up/x?acl"})",
                    KelvoUploader::kInvalidAnswer,
                    -1,
                    {"POST"}},
        FailureCase{"initiate_id_with_space",
                    2 * kMiB,
                    R"({"initiate_upload_id": "a b"})",
                    KelvoUploader::kInvalidAnswer,
                    -1,
                    {"POST"}},
        // The authorization never goes to a plain-http bucket.
        FailureCase{"plain_http_bucket",
                    10,
                    R"({"bucket_scheme": "http"})",
                    KelvoUploader::kInvalidAnswer,
                    200,
                    {}},
        FailureCase{"credential_500",
                    10,
                    R"({"auth_plan": [{"status": 500, "body": {}}]})",
                    KelvoUploader::kInvalidAnswer,
                    500,
                    {}},
        FailureCase{"credential_without_token",
                    10,
                    R"({"auth_plan": [{"body": {"kelvoURL":
                        "https://127.0.0.1:1/o"}}]})",
                    KelvoUploader::kAuthMissing,
                    200,
                    {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SequentialUploaderTest, PartTwoErrorReportsTheHttpEvent) {
  peer_->Control(R"({"answers": {"3": {"status": 500}}})");
  Run(RequestFor(WriteFile("e.bin", 5 * kMiB / 2)));
  const auto errors = EventsOf(kelvo::kHttpErrorEvent);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].params.at("MV501"), "500");
}

TEST_F(SequentialUploaderTest, ReadFailureAbortsTheUpload) {
  // Part 2's answer is held while the file shrinks; the third read fails.
  for (const char* abort_answer : {"", "404"}) {
    SCOPED_TRACE(abort_answer);
    peer_->Control(std::string(abort_answer).empty()
                       ? R"({"hold": 3})"
                       : R"({"hold": 3, "answers": {"4": {"status": 404}}})");
    peer_->ClearRecords();
    const std::string path = WriteFile("shrink.bin", 5 * kMiB / 2);
    UploadRecord record;
    auto provider = MakeProvider(path);
    Upload upload(provider, &record);
    ASSERT_TRUE(upload.get()->Execute(RequestFor(path)));
    ASSERT_TRUE(peer_->WaitHeld(3));
    std::filesystem::resize_file(path, 3 * kMiB / 2);
    peer_->Release(3);
    ASSERT_TRUE(WaitCompletion(record));
    Settle();
    upload.Reset();
    ReleaseOnMain(provider);
    const bool answered = std::string(abort_answer).empty();
    EXPECT_EQ(record.completions[0].result,
              answered ? KelvoUploader::kAborted : KelvoUploader::kHttpFailed);
    EXPECT_EQ(record.completions[0].code, answered ? -1 : 404);
    const std::vector<std::string> lines = StoreLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3].substr(0, 7), "DELETE ");
  }
}

TEST_F(SequentialUploaderTest, ReadFailureOfTheSinglePutEndsTheUpload) {
  // The file shrinks while its credentials are on their way, before the
  // body is gathered.
  peer_->Control(R"({"auth_delay_ms": 500})");
  const std::string path = WriteFile("small.bin", 3 * kMiB / 2);
  auto request = RequestFor(path);
  request->single_file_limit_size = 3 * kMiB;
  UploadRecord record;
  auto provider = MakeProvider(path);
  Upload upload(provider, &record);
  ASSERT_TRUE(upload.get()->Execute(std::move(request)));
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return !peer_->Requests().empty(); }, 10000));
  std::filesystem::resize_file(path, kMiB / 2);
  ASSERT_TRUE(WaitCompletion(record));
  Settle();
  upload.Reset();
  ReleaseOnMain(provider);
  EXPECT_EQ(record.completions[0].result, KelvoUploader::kReadFileFailed);
  EXPECT_EQ(record.completions[0].code, -1);
  EXPECT_TRUE(StoreLines().empty());
  EXPECT_EQ(EventsOf(kelvo::kUploadQualityEvent).size(), 1u);
}

TEST_F(SequentialUploaderTest, MissingFileEndsWithAReadFailure) {
  const KelvoUploader::Response response =
      Run(RequestFor(files_.Path("absent.bin")));
  EXPECT_EQ(response.result, KelvoUploader::kReadFileFailed);
  EXPECT_EQ(response.code, -1);
  EXPECT_TRUE(peer_->Requests().empty());
}

TEST_F(SequentialUploaderTest, NoProviderEndsAsIncomplete) {
  UploadRecord record;
  Upload upload(nullptr, &record);
  ASSERT_TRUE(upload.get()->Execute(RequestFor(WriteFile("n.bin", 10))));
  ASSERT_TRUE(WaitCompletion(record));
  EXPECT_EQ(record.completions[0].result, KelvoUploader::kAuthIncomplete);
  EXPECT_EQ(EventsOf(kelvo::kUploadQualityEvent).size(), 1u);
}

// Answers the kind it is told to, whatever is asked.
class WrongKindProvider : public OSTREL_KELVO::KelvoAuthProviderBaseImpl {
 public:
  WrongKindProvider(std::shared_ptr<KelvoAuthProvider> real, int wrong_at)
      : KelvoAuthProviderBaseImpl(nullptr),
        real_(std::move(real)),
        wrong_at_(wrong_at) {}
  void RequestAuth(KelvoAuthType type) override {
    ++asked_;
    auth_type_ = type;
    real_->SetDelegate(base::threading::LooperThread::FileLooper(), &relay_);
    relay_.owner = this;
    relay_.replace = asked_ == wrong_at_ ? kAuthUploadPart : type;
    real_->RequestAuth(type);
  }
  struct Relay : Delegate {
    void OnRequestAuthResponse(const AuthResponse& response) override {
      AuthResponse copy = response;
      copy.auth_type = replace;
      owner->NotifyResult(copy);
    }
    WrongKindProvider* owner = nullptr;
    KelvoAuthType replace = kAuthNone;
  };

 private:
  std::shared_ptr<KelvoAuthProvider> real_;
  Relay relay_;
  int wrong_at_;
  int asked_ = 0;
};

TEST_F(SequentialUploaderTest, AnswerOfAnotherKindIsAuthMissing) {
  // The third question (complete, kind 6) is answered as kind 5.
  const std::string path = WriteFile("k.bin", 5 * kMiB / 2);
  auto real = MakeProvider(path);
  auto provider = std::make_shared<WrongKindProvider>(real, 3);
  UploadRecord record;
  Upload upload(provider, &record);
  ASSERT_TRUE(upload.get()->Execute(RequestFor(path)));
  ASSERT_TRUE(WaitCompletion(record));
  Settle();
  upload.Reset();
  EXPECT_EQ(record.completions[0].result, KelvoUploader::kAuthMissing);
  EXPECT_EQ(record.completions[0].code, 200);
  ReleaseOnMain(provider);
  ReleaseOnMain(real);
}

TEST_F(SequentialUploaderTest, CancelWithAPartInFlightCallsNothing) {
  peer_->Control(R"({"hold": 2})");
  const std::string path = WriteFile("c.bin", 5 * kMiB / 2);
  UploadRecord record;
  auto provider = MakeProvider(path);
  Upload upload(provider, &record);
  ASSERT_TRUE(upload.get()->Execute(RequestFor(path)));
  ASSERT_TRUE(peer_->WaitHeld(2));
  upload.get()->Cancel();
  const size_t parts = StoredParts();
  peer_->Release(2);
  // The peer stores the part just before it answers.
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return StoredParts() > parts; }, 20000));
  const Sentinel sentinel = RunSentinel();
  Settle();
  {
    std::lock_guard lock(record.mutex);
    EXPECT_TRUE(record.completions.empty());
    // Only the progress before part 1 could have come.
    EXPECT_LE(record.progress.size(), 1u);
  }
  const auto reports = EventsOf(kelvo::kUploadQualityEvent);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].params.at("MV510"), sentinel.path);
  // No further part, no abort: the initiate, part 1, then the sentinel.
  const std::vector<std::string> lines = StoreLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines.back(), sentinel.store_line);
  upload.Reset();
  ReleaseOnMain(provider);
}

TEST_F(SequentialUploaderTest, SecondExecuteIsIgnored) {
  const std::string path = WriteFile("twice.bin", 100);
  UploadRecord record;
  auto provider = MakeProvider(path);
  Upload upload(provider, &record);
  ASSERT_TRUE(upload.get()->Execute(RequestFor(path)));
  EXPECT_TRUE(upload.get()->Execute(RequestFor(path)));
  EXPECT_FALSE(upload.get()->Execute(nullptr));
  ASSERT_TRUE(WaitCompletion(record));
  const Sentinel sentinel = RunSentinel();
  Settle();
  EXPECT_EQ(record.completions.size(), 1u);
  // This upload's one PUT, then the sentinel's.
  const std::vector<std::string> lines = StoreLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines.back(), sentinel.store_line);
  upload.Reset();
  ReleaseOnMain(provider);
}

TEST_F(SequentialUploaderTest, DestroyedBeforeExecuteCallsNothing) {
  UploadRecord record;
  auto provider = MakeProvider(WriteFile("d.bin", 10));
  { Upload upload(provider, &record); }
  Settle();
  EXPECT_TRUE(record.completions.empty());
  ReleaseOnMain(provider);
}

struct ReportCase {
  const char* name;
  size_t size;
  uint64_t part_size;
  const char* control;
  std::map<std::string, std::string> expected;
};
void PrintTo(const ReportCase& c, std::ostream* os) {
  *os << c.name;
}

class UploadReportTest : public SequentialUploaderTest,
                         public ::testing::WithParamInterface<ReportCase> {};

TEST_P(UploadReportTest, ReportsTheUpload) {
  const ReportCase& c = GetParam();
  peer_->Control(c.control);
  const std::string path = WriteFile("r.bin", c.size);
  auto request = RequestFor(path);
  request->part_file_size = c.part_size;
  Run(std::move(request));
  const auto reports = EventsOf(kelvo::kUploadQualityEvent);
  ASSERT_EQ(reports.size(), 1u);
  const auto& params = reports[0].params;
  EXPECT_EQ(params.size(), 19u);
  for (const auto& [key, value] : c.expected)
    EXPECT_EQ(params.at(key), value) << key;
  EXPECT_EQ(params.at("MV501"), "kelvo_kevda");
  EXPECT_EQ(params.at("MV504"), "application/octet-stream");
  EXPECT_EQ(params.at("MV510"), path);
  EXPECT_EQ(params.at("MV511").rfind("https://res.test/up/", 0), 0u);
  EXPECT_EQ(params.at("MV519"), "1");
  EXPECT_LE(std::stoll(params.at("MV508")), std::stoll(params.at("MV507")));
}

INSTANTIATE_TEST_SUITE_P(
    Reports,
    UploadReportTest,
    ::testing::Values(
        ReportCase{"success",
                   3 * kMiB,
                   0,
                   "{}",
                   {{"MV502", "0"},
                    {"MV503", ""},
                    {"MV506", "3072"},
                    {"MV513", "0"},
                    {"MV518", "0"},
                    {"MV512", "0"}}},
        ReportCase{"part_404",
                   2 * kMiB,
                   0,
                   R"({"answers": {"2": {"status": 404}}})",
                   {{"MV502", "404"}, {"MV513", "3"}}},
        ReportCase{"small_1023", 1023, 0, "{}", {{"MV506", "0"}}},
        ReportCase{"small_1024", 1024, 0, "{}", {{"MV506", "1"}}},
        // Parts are still 1 MiB; the report gives the request's size.
        ReportCase{"half_mib_parts",
                   2 * kMiB,
                   512 * 1024,
                   "{}",
                   {{"MV512", "524288"}, {"MV513", "0"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SequentialUploaderTest, BrokenPointRequestStartsANewUpload) {
  const std::string path = WriteFile("bp.bin", 2 * kMiB);
  auto request = RequestFor(path);
  request->broken_point_enable = true;
  EXPECT_EQ(Run(std::move(request)).result, KelvoUploader::kSuccess);
  // No unfinished upload of the object: the listing, then a new upload.
  const std::vector<std::string> lines = StoreLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, 14), "GET /?uploads&");
  EXPECT_EQ(lines[1].substr(0, 5), "POST ");
}

TEST_F(SequentialUploaderTest, InterruptedUploadResumesWithTheMissingParts) {
  const std::string object =
      "/resume/" + std::to_string(util::time::GetTimestampMsec());
  const std::string path = WriteFile("resume.bin", 6 * kMiB);
  // Parts 1-3 are stored; part 4's connection goes without an answer.
  peer_->Control(R"({"object_path": ")" + object + R"(", "drop_part": 4})");
  auto first = RequestFor(path);
  first->broken_point_enable = true;
  EXPECT_NE(Run(std::move(first)).result, KelvoUploader::kSuccess);
  bool stored = true;
  peer_->Object(object, &stored);
  EXPECT_FALSE(stored);

  peer_->Control(R"({"object_path": ")" + object + R"("})");
  peer_->ClearRecords();
  auto second = RequestFor(path);
  second->broken_point_enable = true;
  UploadRecord record;
  EXPECT_EQ(Run(std::move(second), &record).result, KelvoUploader::kSuccess);
  const std::vector<std::string> lines = StoreLines();
  std::vector<std::string> parts;
  for (const std::string& line : lines) {
    const size_t at = line.find("?partNumber=");
    if (at != std::string::npos)
      parts.push_back(line.substr(at + 12, 1));
  }
  EXPECT_EQ(parts, (std::vector<std::string>{"4", "5", "6"}));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, 14), "GET /?uploads&");
  EXPECT_EQ(lines[1].rfind("GET " + object + "?uploadId=", 0), 0u) << lines[1];
  EXPECT_EQ(peer_->Object(object), ReadWhole(path));
  // Progress starts at the resume point and ends with the whole file.
  ASSERT_FALSE(record.progress.empty());
  EXPECT_EQ(record.progress.front().second, static_cast<int64_t>(3 * kMiB));
  ExpectProgressEndsAtTheWhole(record, static_cast<int64_t>(6 * kMiB));
}

TEST_F(SequentialUploaderTest, ResumeWithEveryPartStoredOnlyCompletes) {
  const std::string object =
      "/resume-all/" + std::to_string(util::time::GetTimestampMsec());
  const std::string path = WriteFile("all.bin", 2 * kMiB);
  // The listing, the initiate, parts 1 and 2, then the complete request
  // is refused: every part stays stored.
  peer_->Control(R"({"object_path": ")" + object +
                 R"(", "answers": {"5": {"status": 500}}})");
  auto first = RequestFor(path);
  first->broken_point_enable = true;
  EXPECT_EQ(Run(std::move(first)).result, KelvoUploader::kHttpFailed);
  peer_->Control(R"({"object_path": ")" + object + R"("})");
  peer_->ClearRecords();
  auto second = RequestFor(path);
  second->broken_point_enable = true;
  UploadRecord record;
  EXPECT_EQ(Run(std::move(second), &record).result, KelvoUploader::kSuccess);
  // Nothing was left to send: the one report is of the whole file.
  EXPECT_EQ(record.progress, (std::vector<std::pair<int64_t, int64_t>>{
                                 {int64_t{2 * kMiB}, int64_t{2 * kMiB}}}));
  const std::vector<std::string> lines = StoreLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].rfind("POST " + object + "?uploadId=", 0), 0u);
  EXPECT_EQ(peer_->Object(object), ReadWhole(path));
}

// The upload ids of the store's unfinished uploads of `object`.
std::vector<std::string> OpenUploadsOf(const ObjectStorePeer& peer,
                                       const std::string& object) {
  std::vector<std::string> ids;
  for (const auto& upload : peer.OpenUploads()) {
    if ("/" + upload["key"].AsString() == object)
      ids.push_back(upload["upload_id"].AsString());
  }
  return ids;
}

TEST_F(SequentialUploaderTest, StoreWithoutListingKeepsNoUnfinishedUpload) {
  const std::string object =
      "/no-listing/" + std::to_string(util::time::GetTimestampMsec());
  const std::string path = WriteFile("nolist.bin", 3 * kMiB);
  // The store cannot list its multipart uploads; the first run's part 2
  // goes without an answer, so its upload could never be found again.
  peer_->Control(R"({"object_path": ")" + object +
                 R"(", "uploads_listing_status": 501, "drop_part": 2})");
  auto first = RequestFor(path);
  first->broken_point_enable = true;
  // The caller still learns of the failure, not of an abort.
  EXPECT_EQ(Run(std::move(first)).result, KelvoUploader::kHttpFailed);
  std::vector<std::string> lines = StoreLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("DELETE " + object + "?uploadId=", 0), 0u)
      << lines.back();
  EXPECT_EQ(OpenUploadsOf(*peer_, object), std::vector<std::string>{});

  peer_->Control(R"({"object_path": ")" + object +
                 R"(", "uploads_listing_status": 501})");
  peer_->ClearRecords();
  auto second = RequestFor(path);
  second->broken_point_enable = true;
  EXPECT_EQ(Run(std::move(second)).result, KelvoUploader::kSuccess);
  lines = StoreLines();
  // Nothing to resume: the refused listing, then a whole new upload.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].substr(0, 14), "GET /?uploads&");
  EXPECT_EQ(lines[1], "POST " + object + "?uploads");
  EXPECT_EQ(OpenUploadsOf(*peer_, object), std::vector<std::string>{});
  EXPECT_EQ(peer_->Object(object), ReadWhole(path));
}

class KilledRunTest : public SequentialUploaderTest {
 protected:
  // A run that ends mid-upload without a word to the store (killed: it is
  // cancelled here while part 2 is on its way; the part is stored once the
  // run is gone) and leaves its multipart upload of `object`, whose id this
  // returns. `controls` go to the peer with the object path.
  std::string LeaveAKilledUpload(const std::string& object,
                                 const std::string& path,
                                 bool broken_point,
                                 const std::string& controls) {
    // The initiate and part 1, behind the listing when there is one.
    const int part_two = broken_point ? 4 : 3;
    peer_->Control(R"({"object_path": ")" + object + "\"" + controls +
                   R"(, "hold": )" + std::to_string(part_two) + "}");
    UploadRecord record;
    auto provider = MakeProvider(path);
    auto upload = std::make_unique<Upload>(provider, &record);
    auto request = RequestFor(path);
    request->broken_point_enable = broken_point;
    EXPECT_TRUE(upload->get()->Execute(std::move(request)));
    EXPECT_TRUE(peer_->WaitHeld(part_two));
    upload.reset();
    Settle();
    ReleaseOnMain(provider);
    peer_->Release(part_two);
    const std::vector<std::string> left = OpenUploadsOf(*peer_, object);
    EXPECT_EQ(left.size(), 1u);
    return left.empty() ? "" : left[0];
  }
  static std::string NewObject(const char* folder) {
    static int n = 0;
    return std::string("/") + folder + "/" + std::to_string(++n) + "-" +
           std::to_string(util::time::GetTimestampMsec());
  }
};

// Nothing names a killed run's upload again when the store keeps no
// listing or the next run does not ask for one; the next run aborts it
// from its own record before it starts anew.
TEST_F(KilledRunTest, NextRunAbortsTheUploadItLeft) {
  struct Case {
    const char* name;
    bool broken_point;
    // Controls of the store besides the object path.
    const char* controls;
  };
  const Case cases[] = {
      {"store without listing", true, R"(, "uploads_listing_status": 501)"},
      {"resume turned off", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string object = NewObject("killed");
    const std::string path = WriteFile("killed.bin", 3 * kMiB);
    const std::string left =
        LeaveAKilledUpload(object, path, c.broken_point, c.controls);
    ASSERT_FALSE(left.empty());

    peer_->Control(R"({"object_path": ")" + object + "\"" + c.controls + "}");
    peer_->ClearRecords();
    auto second = RequestFor(path);
    second->broken_point_enable = c.broken_point;
    UploadRecord record;
    EXPECT_EQ(Run(std::move(second), &record).result, KelvoUploader::kSuccess);
    std::vector<std::string> lines = StoreLines();
    if (c.broken_point) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0].substr(0, 14), "GET /?uploads&");
      lines.erase(lines.begin());
    }
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "DELETE " + object + "?uploadId=" + left);
    EXPECT_EQ(lines[1], "POST " + object + "?uploads");
    EXPECT_EQ(OpenUploadsOf(*peer_, object), std::vector<std::string>{});
    EXPECT_EQ(peer_->Object(object), ReadWhole(path));
    ExpectProgressEndsAtTheWhole(record, static_cast<int64_t>(3 * kMiB));

    // Completed, the upload leaves no record: a third run aborts nothing.
    peer_->ClearRecords();
    WriteFile("killed.bin", 3 * kMiB);
    auto third = RequestFor(path);
    third->broken_point_enable = c.broken_point;
    EXPECT_EQ(Run(std::move(third)).result, KelvoUploader::kSuccess);
    for (const std::string& line : StoreLines())
      EXPECT_NE(line.rfind("DELETE ", 0), 0u) << line;
  }
}

// A credential answer without the abort's token cannot remove what the
// killed run left; the new upload goes ahead all the same.
TEST_F(KilledRunTest, NoAbortCredentialStillUploads) {
  const std::string object = NewObject("killed-no-delete");
  const std::string path = WriteFile("killed.bin", 3 * kMiB);
  const std::string left = LeaveAKilledUpload(object, path, false, "");
  ASSERT_FALSE(left.empty());

  peer_->Control(R"({"object_path": ")" + object +
                 R"(", "auth_omit": ["deleteAuthorization"]})");
  peer_->ClearRecords();
  EXPECT_EQ(Run(RequestFor(path)).result, KelvoUploader::kSuccess);
  const std::vector<std::string> lines = StoreLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "POST " + object + "?uploads");
  EXPECT_EQ(OpenUploadsOf(*peer_, object), std::vector<std::string>{left});
  EXPECT_EQ(peer_->Object(object), ReadWhole(path));
}

TEST_F(SequentialUploaderTest, NewUploadAbortsTheUnfinishedOneItReplaces) {
  const std::string object =
      "/replaced/" + std::to_string(util::time::GetTimestampMsec());
  // Parts 1 and 2 of the first content are stored, then the run fails.
  const std::string path = WriteFile("changed.bin", 4 * kMiB);
  peer_->Control(R"({"object_path": ")" + object + R"(", "drop_part": 3})");
  auto first = RequestFor(path);
  first->broken_point_enable = true;
  EXPECT_NE(Run(std::move(first)).result, KelvoUploader::kSuccess);
  const std::vector<std::string> stale = OpenUploadsOf(*peer_, object);
  ASSERT_EQ(stale.size(), 1u);

  // The file changed since: the stored parts do not match it, so the
  // unfinished upload cannot be continued and a new one replaces it.
  WriteFile("changed.bin", 4 * kMiB);
  peer_->Control(R"({"object_path": ")" + object + R"("})");
  peer_->ClearRecords();
  auto second = RequestFor(path);
  second->broken_point_enable = true;
  EXPECT_EQ(Run(std::move(second)).result, KelvoUploader::kSuccess);
  const std::vector<std::string> lines = StoreLines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[2], "DELETE " + object + "?uploadId=" + stale[0]);
  EXPECT_EQ(lines[3], "POST " + object + "?uploads");
  EXPECT_EQ(OpenUploadsOf(*peer_, object), std::vector<std::string>{});
  EXPECT_EQ(peer_->Object(object), ReadWhole(path));
}

// The same uploads against s3rver, an S3 stand-in nobody here wrote,
// behind the object-store peer (tests/peers/npm/s3rver_gate.py): the peer
// checks the uploader's tokens and hands s3rver the requests without them.
class S3rverUploaderTest : public SequentialUploaderTest {
 protected:
  static void SetUpTestSuite() {
    peer_script_ = "tests/peers/npm/s3rver_gate.py";
    KelvoTest::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    KelvoTest::TearDownTestSuite();
    peer_script_.clear();
  }
  // The object as s3rver keeps it; `found` false when it has none.
  static std::string StoredObject(const std::string& object, bool* found) {
    const std::string path = log_->temp().Path("peer") + "/s3rver/bucket" +
                             object + "._S3rver_object";
    *found = std::filesystem::exists(path);
    return ReadWhole(path);
  }
};

TEST_F(S3rverUploaderTest, TheFileIsStoredWhole) {
  struct Case {
    const char* name;
    size_t size;
    // The controls of a first run that fails; none: one run only.
    const char* failing_run;
  };
  const Case cases[] = {
      {"one request", 300 * 1024, nullptr},
      {"three parts", 3 * kMiB, nullptr},
      // Part 3's connection goes without an answer.
      {"interrupted, then resumed", 4 * kMiB, R"("drop_part": 3)"},
      // Every part is stored; the complete request is refused.
      {"completion refused, then resumed", 2 * kMiB,
       R"("answers": {"5": {"status": 500}})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string object = "/s3rver/" + std::to_string(++n) + "-" +
                               std::to_string(util::time::GetTimestampMsec());
    const std::string path = WriteFile("s3rver.bin", c.size);
    const std::string named = R"({"object_path": ")" + object + R"(")";
    std::vector<std::string> left;
    if (c.failing_run) {
      peer_->Control(named + ", " + c.failing_run + "}");
      auto first = RequestFor(path);
      first->broken_point_enable = true;
      EXPECT_NE(Run(std::move(first)).result, KelvoUploader::kSuccess);
      bool stored = true;
      StoredObject(object, &stored);
      EXPECT_FALSE(stored);
      left = OpenUploadsOf(*peer_, object);
      ASSERT_EQ(left.size(), 1u);
    }
    peer_->Control(named + "}");
    peer_->ClearRecords();
    auto request = RequestFor(path);
    request->broken_point_enable = true;
    UploadRecord record;
    EXPECT_EQ(Run(std::move(request), &record).result, KelvoUploader::kSuccess);
    bool stored = false;
    const std::string kept = StoredObject(object, &stored);
    EXPECT_TRUE(stored);
    EXPECT_TRUE(kept == ReadWhole(path)) << kept.size() << " bytes stored";
    ExpectProgressEndsAtTheWhole(record, static_cast<int64_t>(c.size));
    const std::vector<std::string> lines = StoreLines();
    if (c.size < 1 * kMiB) {
      EXPECT_EQ(lines, std::vector<std::string>{"PUT " + object});
      continue;
    }
    ASSERT_GE(lines.size(), 2u);
    // s3rver keeps no listing of its uploads (501): nothing to resume.
    EXPECT_EQ(lines[0].rfind("GET /?uploads&", 0), 0u) << lines[0];
    size_t initiate = 1;
    if (c.failing_run) {
      // The first run's upload, known from the uploader's own record, is
      // aborted before the new one starts. s3rver has no abort (it answers
      // 405), so it alone stays open there; the new one was completed.
      ASSERT_GE(lines.size(), 3u);
      EXPECT_EQ(lines[1], "DELETE " + object + "?uploadId=" + left[0]);
      initiate = 2;
    }
    EXPECT_EQ(lines[initiate], "POST " + object + "?uploads");
    EXPECT_EQ(OpenUploadsOf(*peer_, object), left);
  }
}

}  // namespace
}  // namespace kelvo_uploader_test
}  // namespace kevda::test
