// The log upload against the object-store peer and its log web service: the
// credentials, the collector, the compressor, the controller's checks and
// the service's record-log request, with the runtime's loopers as in
// production.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "base/file/dir_cleaner.h"
#include "base/log/log.h"
#include "base/zkv/zkv.h"
#include "kevda/composition/app_common_services.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "kevda/generated/upload_log_tables.h"
#include "kevda/kelvo/kelvo_fixture_for_test.h"
#include "kevda/kelvo/upload_log_kelvo_auth_provider.h"
#include "kevda/services/common/common_biz_service.h"
#include "kevda/services/upload_log/log_collector.h"
#include "kevda/services/upload_log/log_compress.h"
#include "kevda/services/upload_log/log_controller.h"
#include "kevda/services/upload_log/upload_log_biz_service_impl.h"
#include "kevda/services/upload_log/upload_log_peer_for_test.h"
#include "kevda/util/log_collector.h"
#include "kevda/util/net_settings.h"
#include "kevda/util/net_settings_for_test.h"
#include "util/crypto/digest.h"
#include "util/file/file_util.h"
#include "util/time/time_util.h"

namespace kevda::test {
namespace {

constexpr char kSecret[] = "UnitRecordSecret0123456789abcdef";

// What the listeners heard, in order.
class Listener : public UploadLogBizListener {
 public:
  void OnUploadLogComplete(const char* log_code,
                           int status,
                           int from) override {
    std::lock_guard lock(mutex);
    if (!base::threading::LooperThread::MainLooper()->IsCurrent())
      off_main = true;
    completions.push_back({log_code ? log_code : "", status, from});
    changed.notify_all();
  }
  void OnUploadLogProgress(const char* log_code,
                           bool ziping,
                           bool uploading,
                           int64_t current,
                           int64_t total) override {
    std::lock_guard lock(mutex);
    if (!base::threading::LooperThread::MainLooper()->IsCurrent())
      off_main = true;
    progress.push_back(
        {log_code ? log_code : "", ziping, uploading, current, total});
  }
  bool WaitCompletions(size_t n, int ms = 30000) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(ms),
                            [&] { return completions.size() >= n; });
  }
  struct Completion {
    std::string code;
    int status;
    int from;
  };
  struct Progress {
    std::string code;
    bool ziping;
    bool uploading;
    int64_t current;
    int64_t total;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Completion> completions;
  std::vector<Progress> progress;
  bool off_main = false;
};

class UploadLogTest : public KelvoTest {
 protected:
  static void SetUpTestSuite() {
    peer_record_secret_ = kSecret;
    // The bundles are gathered from the folder the common service reports
    // through its runtime slot. The first runtime of the process fills that
    // slot, once; a case before this suite may have emptied it with its own
    // stand-in, and every bundle would then be empty. Fill it as that start
    // did.
    RegisterAppCommonServices();
    KelvoTest::SetUpTestSuite();
    LogControllerTestPeer::SetFirstCheckDelayMs(3600 * 1000);
  }

  void SetUp() override {
    KelvoTest::SetUp();
    peer_->ClearLogRecords();
    UploadLogBizServiceTestPeer::SetRecordSecret(kSecret);
    settings_before_ = utils::GetNetSettings();
    UseLogOrigin(peer_->Url(""));
    OnMain([&] {
      CommonBizService* common = QueryCommonBizService();
      ASSERT_NE(common, nullptr);
      // A data string naming another origin is not asked: the log road
      // takes its origin from the build's settings only.
      common->SetDataString("dkey_ow_env", "https://127.0.0.1:9");
      // Always this suite's folders: the configuration outlives runtimes,
      // and folders an earlier case named there may be gone with its
      // temporary directory (a bundle could then not even be written).
      common->SetDataString("dkey_root_data_dir", log_->temp().Path("root"));
      common->SetDataString("dkey_temp_dir", log_->temp().Path("logtmp"));
      log_dir_ = common->GetLogDir();
    });
    ASSERT_FALSE(log_dir_.empty());
    std::filesystem::create_directories(log_dir_);
  }

  void TearDown() override {
    utils::SetNetSettingsForTest(settings_before_);
    KelvoTest::TearDown();
  }

  // The settings' web service of updates and log uploads.
  static void UseLogOrigin(const std::string& origin) {
    utils::NetSettings settings = utils::GetNetSettings();
    settings.update.web_service_origin = origin;
    utils::SetNetSettingsForTest(settings);
  }

  UploadLogBizServiceImpl* Service() {
    UploadLogBizServiceImpl* service = nullptr;
    OnMain([&] {
      service =
          dynamic_cast<UploadLogBizServiceImpl*>(QueryUploadLogBizService());
    });
    return service;
  }

  // The hour's log file of the base logger's naming, with some lines in it.
  std::string WriteHourLog() {
    const std::string name =
        "tavelin_" +
        base::log::FormatLogFileName(
            util::time::MakeBeijingTime(util::time::GetTimestamp())) +
        ".log";
    const std::string path = log_dir_ + "/" + name;
    std::ofstream(path, std::ios::trunc) << "a line of the hour\n";
    return name;
  }

  // A whole upload through the service with `listener` registered.
  void Upload(Listener& listener, const std::string& code) {
    UploadLogBizServiceImpl* service = Service();
    ASSERT_NE(service, nullptr);
    const uint64_t now = static_cast<uint64_t>(util::time::GetTimestamp());
    OnMain([&] {
      service->InitLogCollectFiles();
      service->AddListener(&listener);
      UploadLogParams params;
      params.begin_time = now - 3600;
      params.end_time = now + 60;
      params.description = "it broke";
      params.from = 7;
      service->ActiveUploadLog(params, code);
    });
    EXPECT_TRUE(listener.WaitCompletions(1));
    OnMain([&] { service->RemoveListener(&listener); });
  }

  std::string log_dir_;
  utils::NetSettings settings_before_;
};

TEST_F(UploadLogTest, WholeUploadIsStoredRecordedAndSigned) {
  WriteHourLog();
  Listener listener;
  Upload(listener, "code-whole");
  ASSERT_EQ(listener.completions.size(), 1u);
  EXPECT_EQ(listener.completions[0].code, "code-whole");
  EXPECT_EQ(listener.completions[0].status, 1);
  EXPECT_EQ(listener.completions[0].from, 7);
  EXPECT_FALSE(listener.off_main);
  ASSERT_FALSE(listener.progress.empty());
  EXPECT_TRUE(listener.progress.front().ziping);

  // The peer checked the order, the empty values and the signature; the
  // record names the stored bundle without its leading slash.
  std::vector<base::json::JsonValue> records = peer_->Records();
  ASSERT_EQ(records.size(), 1u);
  const base::json::JsonValue& body = records[0]["body"];
  EXPECT_EQ(body["id"].AsString(), "code-whole");
  EXPECT_EQ(body["description"].AsString(), "it broke");
  EXPECT_EQ(body["appType"].AsString(), "tavelin");
  const std::string key = body["kelvoKey"].AsString();
  EXPECT_EQ(key.rfind("TavelinApp/", 0), 0u) << key;
  bool stored = false;
  peer_->Object("/" + key, &stored);
  EXPECT_TRUE(stored) << key;
  EXPECT_EQ(records[0]["query"]["c_app_uid"].AsString(), "kelvo-user");
  EXPECT_FALSE(records[0]["signature"].AsString().empty());
  EXPECT_EQ(UploadLogBizServiceTestPeer::active_upload(*Service()).progress,
            100);
}

// Every record-log answer but a 200 with a true result ends the upload with
// status 0, so that the page does not wait for ever.
TEST_F(UploadLogTest, RecordLogAnswersOtherThanSuccessEndWithStatusZero) {
  const struct {
    const char* name;
    const char* plan;
  } cases[] = {
      {"status 500", R"({"record_answers": [{"status": 500, "body": "no"}]})"},
      {"not json", R"({"record_answers": [{"status": 200, "body": "<x>"}]})"},
      {"no data", R"({"record_answers": [{"status": 200, "body": {}}]})"},
      {"result false",
       R"({"record_answers": [{"status": 200, "body": {"data": {"result": false}}}]})"},
  };
  WriteHourLog();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_->Control(c.plan);
    Listener listener;
    Upload(listener, std::string("code-") + c.name);
    ASSERT_EQ(listener.completions.size(), 1u);
    EXPECT_EQ(listener.completions[0].status, 0);
    EXPECT_FALSE(listener.off_main);
  }
}

// Without a secret nothing is sent unsigned: status 0 and no record.
TEST_F(UploadLogTest, WithoutSecretNoRecordLogIsSent) {
  UploadLogBizServiceTestPeer::SetRecordSecret("");
  WriteHourLog();
  Listener listener;
  Upload(listener, "code-unsigned");
  ASSERT_EQ(listener.completions.size(), 1u);
  EXPECT_EQ(listener.completions[0].status, 0);
  EXPECT_TRUE(peer_->Records().empty());
  EXPECT_NE(log_->Text().find("record-log secret not configured"),
            std::string::npos);
}

// The requests carry the device and user ids and a signature: without an
// https origin in the settings none goes out, and the page hears the
// failure; the signed address never reaches the log.
TEST_F(UploadLogTest, OnlyAnHttpsOriginOfTheSettingsIsAsked) {
  WriteHourLog();
  {
    Listener listener;
    Upload(listener, "code-signed");
    ASSERT_EQ(listener.completions.size(), 1u);
    EXPECT_EQ(listener.completions[0].status, 1);
    EXPECT_EQ(log_->Text().find("c_signature"), std::string::npos);
  }
  const size_t records = peer_->Records().size();
  const std::string http = "http://" + peer_->Url("").substr(8);
  for (const std::string& origin : {http, std::string("ftp://127.0.0.1:9")}) {
    SCOPED_TRACE(origin);
    UseLogOrigin(origin);
    Listener listener;
    Upload(listener, "code-plain");
    ASSERT_EQ(listener.completions.size(), 1u);
    EXPECT_EQ(listener.completions[0].status, 0);
    EXPECT_EQ(peer_->Records().size(), records);
  }
  EXPECT_NE(log_->Text().find("has no https origin"), std::string::npos);
}

// Two uploads asked in one go: the first never becomes the active one, is
// cancelled, and only the second ends.
TEST_F(UploadLogTest, SecondUploadBeforeTheFirstIdReplacesIt) {
  WriteHourLog();
  UploadLogBizServiceImpl* service = Service();
  Listener listener;
  const uint64_t now = static_cast<uint64_t>(util::time::GetTimestamp());
  OnMain([&] {
    service->InitLogCollectFiles();
    service->AddListener(&listener);
    UploadLogParams params;
    params.begin_time = now - 3600;
    params.end_time = now + 60;
    service->ActiveUploadLog(params, "first");
    service->ActiveUploadLog(params, "second");
  });
  EXPECT_TRUE(listener.WaitCompletions(1));
  OnMain([&] { service->RemoveListener(&listener); });
  // A whole upload of its own after them: what the replaced one would still
  // have bundled and sent would have reached the peer before this one's
  // bundle, credentials and record. Its listener hears every upload.
  Listener after;
  Upload(after, "after");
  ASSERT_EQ(after.completions.size(), 1u);
  EXPECT_EQ(after.completions[0].code, "after");
  EXPECT_EQ(after.completions[0].status, 1);
  ASSERT_EQ(listener.completions.size(), 1u);
  EXPECT_EQ(listener.completions[0].code, "second");
  EXPECT_EQ(listener.completions[0].status, 1);
  const std::vector<base::json::JsonValue> records = peer_->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["body"]["id"].AsString(), "second");
  EXPECT_EQ(records[1]["body"]["id"].AsString(), "after");
  // The replaced upload was cancelled, not left to run unseen: one bundle
  // stored for "second", one for "after".
  int stored = 0;
  for (const std::string& line : peer_->Lines())
    stored += line.rfind("PUT /TavelinApp/", 0) == 0;
  EXPECT_EQ(stored, 2);
}

// A span that holds no log file: the zip fails at once on the file looper,
// and that end may reach the main looper before the task's id does. The
// upload still ends, with status 0, every time. Which of the two comes first
// is the threads' choice, hence many uploads in a row.
TEST_F(UploadLogTest, AnUploadWithNothingToBundleStillEnds) {
  for (const LogCollectRule& rule : kLogCollectRules) {
    if (rule.file)
      std::filesystem::remove(log_dir_ + "/" + rule.file);
  }
  UploadLogBizServiceImpl* service = Service();
  ASSERT_NE(service, nullptr);
  // Two days back: no hourly file of the run is that old.
  const uint64_t begin =
      static_cast<uint64_t>(util::time::GetTimestamp()) - 2 * 86400;
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    const std::string code = "code-empty-" + std::to_string(i);
    Listener listener;
    OnMain([&] {
      service->InitLogCollectFiles();
      service->AddListener(&listener);
      UploadLogParams params;
      params.begin_time = begin;
      params.end_time = begin + 60;
      params.from = 3;
      service->ActiveUploadLog(params, code);
    });
    EXPECT_TRUE(listener.WaitCompletions(1));
    OnMain([&] { service->RemoveListener(&listener); });
    ASSERT_EQ(listener.completions.size(), 1u);
    EXPECT_EQ(listener.completions[0].code, code);
    EXPECT_EQ(listener.completions[0].status, 0);
    EXPECT_EQ(listener.completions[0].from, 3);
  }
  EXPECT_TRUE(peer_->Records().empty());
}

TEST_F(UploadLogTest, CancelMatchesOnlyTheCurrentLogCode) {
  UploadLogBizServiceImpl* service = Service();
  OnMain([&] {
    UploadLogParams params;  // an invalid span: no task is queued
    service->ActiveUploadLog(params, "mine");
    EXPECT_EQ(UploadLogBizServiceTestPeer::active_upload(*service).status, 2);
    EXPECT_FALSE(service->CancelUploadWithLogCode("foreign"));
    EXPECT_TRUE(service->CancelUploadWithLogCode("mine"));
  });
}

TEST_F(UploadLogTest, ProgressShareOfTheUploadPhase) {
  const struct {
    int64_t done, total;
    double progress;
  } cases[] = {{512, 1024, 50}, {1024, 1024, 99}, {0, 0, 0}, {5, 10, 50}};
  UploadLogBizServiceImpl* service = Service();
  for (const auto& c : cases) {
    Listener listener;
    OnMain([&] {
      service->AddListener(&listener);
      service->OnLogUploadProgress(0, 2, c.total, c.done);
      service->RemoveListener(&listener);
      EXPECT_EQ(UploadLogBizServiceTestPeer::active_upload(*service).progress,
                c.progress)
          << c.done << " of " << c.total;
      EXPECT_EQ(UploadLogBizServiceTestPeer::active_upload(*service).status, 3);
    });
    ASSERT_EQ(listener.progress.size(), 1u);
    EXPECT_TRUE(listener.progress[0].uploading);
    EXPECT_EQ(listener.progress[0].current, c.done);
    EXPECT_EQ(listener.progress[0].total, c.total);
  }
}

// The rules are registered once however often the model asks, so a bundle
// lists each file once.
TEST_F(UploadLogTest, CollectRulesRegisteredOnce) {
  const std::string name = WriteHourLog();
  std::ofstream(log_dir_ + "/tavelin.log.mmap3") << "mapped";
  UploadLogBizServiceImpl* service = Service();
  std::promise<std::vector<std::string>> listed;
  base::AsyncTaskScope scope;
  const uint64_t now = static_cast<uint64_t>(util::time::GetTimestamp());
  OnMain([&] {
    service->InitLogCollectFiles();
    service->InitLogCollectFiles();
    utils::log_collection::CollectLogFile(
        scope, now - 60, now + 60,
        [&](std::vector<std::string>& files) { listed.set_value(files); });
  });
  auto future = listed.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  std::vector<std::string> files = future.get();
  const std::set<std::string> unique(files.begin(), files.end());
  EXPECT_EQ(unique.size(), files.size());
  EXPECT_EQ(std::count_if(files.begin(), files.end(),
                          [&](const std::string& f) {
                            return f.find(name) != std::string::npos;
                          }),
            1);
  EXPECT_EQ(std::count_if(files.begin(), files.end(),
                          [&](const std::string& f) {
                            return f.find("tavelin.log.mmap3") !=
                                   std::string::npos;
                          }),
            1);
}

TEST_F(UploadLogTest, ProviderAsksOncePerKindWithItsMethod) {
  const struct {
    KelvoAuthType kind;
    const char* method;
  } cases[] = {{kAuthPutObject, "put"},
               {kAuthUploadPart, "put"},
               {kAuthInitiateMultipartUpload, "post"},
               {kAuthCompleteMultipartUpload, "post"},
               {kAuthAbortMultipartUpload, "delete"},
               {kAuthListMultipartUploads, " "}};
  for (const auto& c : cases)
    EXPECT_EQ(kelvo::UploadLogKelvoAuthProviderImpl::HttpMethodFor(c.kind),
              c.method);
}

struct AuthRecord : KelvoAuthProvider::Delegate {
  void OnRequestAuthResponse(
      const KelvoAuthProvider::AuthResponse& response) override {
    std::lock_guard lock(mutex);
    answers.push_back(response);
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<KelvoAuthProvider::AuthResponse> answers;
};

TEST_F(UploadLogTest, TwoAsksBeforeTheAnswerSendOneRequest) {
  auto config = std::make_unique<KelvoAuthConfig>();
  config->file = "/TavelinApp/two.zip";
  auto provider = std::make_shared<kelvo::UploadLogKelvoAuthProviderImpl>(
      std::move(config));
  AuthRecord record;
  provider->SetDelegate(Main(), &record);
  provider->RequestAuth(kAuthPutObject);
  provider->RequestAuth(kAuthInitiateMultipartUpload);
  {
    std::unique_lock lock(record.mutex);
    ASSERT_TRUE(record.changed.wait_for(lock, std::chrono::seconds(20), [&] {
      return !record.answers.empty();
    }));
  }
  Settle();
  // A third ask once the first is answered goes out on the same client,
  // after anything the second could have sent: its answer comes after that
  // one's would have.
  provider->RequestAuth(kAuthAbortMultipartUpload);
  {
    std::unique_lock lock(record.mutex);
    ASSERT_TRUE(record.changed.wait_for(lock, std::chrono::seconds(20), [&] {
      return record.answers.size() >= 2;
    }));
  }
  Settle();
  ASSERT_EQ(record.answers.size(), 2u);
  EXPECT_EQ(record.answers[0].auth_type, kAuthPutObject);
  EXPECT_EQ(record.answers[0].code, 200);
  EXPECT_EQ(record.answers[0].bucket_uri, peer_->Url(""));
  EXPECT_FALSE(record.answers[0].token.empty());
  EXPECT_EQ(record.answers[0].object_path, "/TavelinApp/two.zip");
  EXPECT_EQ(record.answers[1].auth_type, kAuthAbortMultipartUpload);
  // The first ask's request and the third's; none of the second.
  int sent = 0;
  for (const std::string& line : peer_->Lines())
    sent += line.find("get-kelvo-token") != std::string::npos;
  EXPECT_EQ(sent, 2);
  provider->ClearDelegate();
  ReleaseOnMain(provider);
}

TEST_F(UploadLogTest, AnswerWithoutUrlIsDeliveredEmptyAndRefused) {
  peer_->Control(R"({"token_omit_url": true})");
  const std::string bundle = WriteFile("bundle.zip", 4096);
  std::promise<std::pair<std::string, LogCollector::Result>> done;
  std::unique_ptr<LogCollector> collector;
  OnMain([&] {
    collector = std::make_unique<LogCollectorWrapper>(nullptr);
    auto request = std::make_unique<LogCollector::Request>();
    request->local_path = files_.Path("out.zip");
    request->object_key = "/TavelinApp/nourl.zip";
    request->file_paths = {bundle};
    const int id = collector->Execute(
        std::move(request),
        [&](int, const std::string& key, LogCollector::Result result) {
          done.set_value({key, result});
        },
        nullptr);
    EXPECT_EQ(id, 2);
  });
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)),
            std::future_status::ready);
  auto [key, result] = future.get();
  EXPECT_EQ(key, "/TavelinApp/nourl.zip");
  EXPECT_EQ(result, LogCollector::kResultInvalidAnswer);
  EXPECT_FALSE(std::filesystem::exists(files_.Path("out.zip")));
  OnMain([&] { collector.reset(); });
}

TEST(LogCollectorResultTest, UploaderResultsChangePlaces) {
  const std::pair<int32_t, LogCollector::Result> cases[] = {
      {kelvo::KelvoUploader::kSuccess, LogCollector::kResultSuccess},
      {kelvo::KelvoUploader::kAborted, LogCollector::kResultAborted},
      {kelvo::KelvoUploader::kReadFileFailed,
       LogCollector::kResultReadFileFailed},
      {kelvo::KelvoUploader::kHttpFailed, LogCollector::kResultHttpFailed},
      {kelvo::KelvoUploader::kInvalidAnswer,
       LogCollector::kResultInvalidAnswer},
      {kelvo::KelvoUploader::kAuthMissing, LogCollector::kResultAuthMissing},
  };
  for (const auto& [uploader, collector] : cases)
    EXPECT_EQ(MapUploaderResult(uploader), collector) << uploader;
}

TEST(LogControllerNameTest, ArchiveDatesOrderTheCleaning) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_isdst = 0;
  const uint64_t hour_ms = static_cast<uint64_t>(std::mktime(&tm)) * 1000;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  const uint64_t second_ms = static_cast<uint64_t>(std::mktime(&tm)) * 1000;
  const struct {
    const char* path;
    const char* text;
    uint64_t ms;
  } cases[] = {
      {"/l/tavelin_2024010203.log.zip", "2024010203", hour_ms},
      {"/l/tavelin_202401020304.log.zip", "202401020304", hour_ms},
      {"/l/tavelin_20240102030405.log.zip", "20240102030405", second_ms},
      {"/l/tavelin_20240102.log.zip", "20240102", 0},
      {"/l/tavelin_2024010203.dwelp.zip", "", 0},
      {"/l/tavelin_2024010203.log", "", 0},
      {"/l/tavelin.log.zip_x", "", 0},
  };
  for (const auto& c : cases) {
    base::file::DirCleaner::CompareEntity entity;
    entity.path = c.path;
    const std::string text = LogController::ParseMtimeFromFileName(entity);
    EXPECT_EQ(text, c.text) << c.path;
    EXPECT_EQ(text.empty() ? 0 : LogController::ConvertMTimeToMs(text), c.ms)
        << c.path;
  }
  // An archive named for an earlier hour goes before a newer plain file,
  // whatever their own times.
  base::file::DirCleaner::CompareEntity archive{"/l/tavelin_2024010203.log.zip",
                                                10, second_ms + 10000000};
  base::file::DirCleaner::CompareEntity plain{"/l/other.txt", 10,
                                              second_ms + 5000};
  EXPECT_TRUE(LogController::CompareCleanEntity(archive, plain));
  EXPECT_FALSE(LogController::CompareCleanEntity(plain, archive));
}

TEST_F(UploadLogTest, ControllerRefusesBadSpansTagsAndDurations) {
  std::shared_ptr<LogController> controller;
  OnMain([&] { controller = std::make_shared<LogController>(); });
  const std::string tag20(20, 't');
  const std::string tag21(21, 't');
  struct Case {
    const char* name;
    std::function<base::threading::Future<int>()> call;
    int expected;  // 1: a task id (2 or more)
  };
  const uint64_t now = static_cast<uint64_t>(util::time::GetTimestamp());
  const Case cases[] = {
      {"duration 0",
       [&] {
         return controller->CollectRecentlyLog(0, "t", "", true, nullptr, true);
       },
       -1},
      {"duration 86401",
       [&] {
         return controller->CollectRecentlyLog(86401, "t", "", true, nullptr,
                                               true);
       },
       -1},
      {"duration 86400",
       [&] {
         return controller->CollectRecentlyLog(86400, "t", "", true, nullptr,
                                               true);
       },
       1},
      {"tag 21",
       [&] {
         return controller->CollectRecentlyLog(60, tag21, "", true, nullptr,
                                               true);
       },
       -1},
      {"empty tag",
       [&] {
         return controller->CollectRecentlyLog(60, "", "", true, nullptr, true);
       },
       -1},
      {"tag 20",
       [&] {
         return controller->CollectRecentlyLog(60, tag20, "", true, nullptr,
                                               true);
       },
       1},
      {"equal times",
       [&] {
         return controller->CollectRecentlyLog(now, now, "t", "", true, "",
                                               nullptr, true);
       },
       -1},
      {"begin 0",
       [&] {
         return controller->CollectRecentlyLog(0, now, "t", "", true, "",
                                               nullptr, true);
       },
       -1},
      {"automatic",
       [&] {
         return controller->CollectRecentlyLog(now - 1, now, "t", "", true, "",
                                               nullptr, false);
       },
       0},
  };
  for (const auto& c : cases) {
    std::promise<int> value;
    OnMain([&] {
      c.call().Then(Main(), [&](const int& v) { value.set_value(v); });
    });
    auto future = value.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)),
              std::future_status::ready)
        << c.name;
    const int v = future.get();
    if (c.expected == 1)
      EXPECT_GE(v, 2) << c.name;
    else
      EXPECT_EQ(v, c.expected) << c.name;
  }
  Settle();
  OnMain([&] { controller.reset(); });
}

TEST(LogControllerNameTest, BundleNameParts) {
  const std::string name = LogController::MakeCollectFileName(
      "feedback", "", 1704067200, 1704070800);
  // date, then the empty uid leaves two separators side by side.
  EXPECT_EQ(name.find("__"), 8u) << name;
  EXPECT_NE(name.find("_feedback_"), std::string::npos) << name;
}

// Compression: the name table, the file being written, leftovers, archives
// that unzip accepts.
TEST_F(UploadLogTest, CompressesFinishedModuleLogsOnly) {
  util::file::TempDirForTest dir;
  const std::string current =
      "tavelin_" +
      base::log::FormatLogFileName(
          util::time::MakeBeijingTime(util::time::GetTimestamp())) +
      ".dwelp";
  const struct {
    const char* name;
    bool compressed;
  } cases[] = {
      {"tavelin_20240101.log", true},
      {"quic_7.dwelp", true},
      {"tavelin_20240101.log.zip", false},
      {"tavelin.log.mmap3", false},
      {"other_1.log", false},
      {"tavelin_x.log", false},
  };
  for (const auto& c : cases)
    std::ofstream(dir.Path(c.name)) << "content of " << c.name;
  std::ofstream(dir.Path(current)) << "being written";
  // A leftover archive of an earlier pass is replaced.
  std::ofstream(dir.Path("quic_7.dwelp.zip")) << "not a zip";
  std::promise<void> done;
  auto request = std::make_unique<LogCompressRequest>();
  request->log_dir = dir.Path("");
  request->file_pattern = GetLogCompressPattern();
  auto compress = std::make_unique<LogCompressWrapper>(
      std::move(request), [&] { done.set_value(); });
  compress->Run();
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)),
            std::future_status::ready);
  for (const auto& c : cases) {
    const std::string path = dir.Path(c.name);
    EXPECT_EQ(std::filesystem::exists(path), !c.compressed) << c.name;
    if (!c.compressed)
      continue;
    const std::string archive = path + ".zip";
    ASSERT_TRUE(std::filesystem::exists(archive)) << c.name;
    EXPECT_EQ(std::system(("unzip -tq '" + archive + "' >/dev/null").c_str()),
              0)
        << c.name;
  }
  EXPECT_TRUE(std::filesystem::exists(dir.Path(current)));
  EXPECT_FALSE(std::filesystem::exists(dir.Path(current + ".zip")));
  compress.reset();
  Settle();
}

// The member names the user signed in at the time of each request, not the
// one of the process's first request.
TEST_F(UploadLogTest, RecordQueryNamesTheUserOfEachRequest) {
  auto uid = [] {
    auto params = UploadLogBizServiceImpl::BuildQueryParams(true, true);
    auto found = params.find("c_app_uid");
    return found == params.end() ? std::string() : found->second;
  };
  auto sign_in = [](const std::string& user, const std::string& token) {
    base::variant::Variant info(base::variant::kVariantTypeMap);
    info["user_id"] = user;
    info["token"] = token;
    PlatformLoginSucceeded(info);
    return base::threading::test::WaitUntil(
        [&] { return utils::GetCurrentAccountToken() == token; }, 10000);
  };
  EXPECT_EQ(uid(), "kelvo-user");
  ASSERT_TRUE(sign_in("second-user", "token-of-the-second"));
  EXPECT_EQ(uid(), "second-user");
  ASSERT_TRUE(sign_in("kelvo-user", kToken));
  EXPECT_EQ(uid(), "kelvo-user");
  const auto params = UploadLogBizServiceImpl::BuildQueryParams(true, true);
  for (const char* key : {"c_instance_id", "c_os", "c_district", "c_cpu_arch",
                          "c_device_id", "c_nonce", "c_timestamp"})
    EXPECT_TRUE(params.count(key)) << key;
}

TEST(RecordQueryTest, EmptyMembersAreLeftOutOfQueryAndSignature) {
  const std::map<std::string, std::string> params = {
      {"c_b", "2"}, {"c_a", "1"}, {"c_device_name", ""}, {"", "x"}};
  EXPECT_EQ(UploadLogBizServiceImpl::MapToQueryString(params), "c_a=1&c_b=2");
  EXPECT_EQ(UploadLogBizServiceImpl::MakeSignature(params, "s"),
            util::crypto::Sha256(std::string("c_a=1&c_b=2s")));
  EXPECT_EQ(UploadLogBizServiceImpl::FormatRecordTime(1704067503),
            "2024-1-1 0:5:3");
}

// The daily cleaning: compress, clean to 100 MiB oldest first by the date in
// an archive's name, store the time, remove "filePreviewLog" -- only when a
// day has passed since the stored time, and never on a folder that is not
// an absolute path.
class LogCleaningTest : public UploadLogTest {
 protected:
  static constexpr uint64_t kMiB = 1 << 20;

  void SetUp() override {
    UploadLogTest::SetUp();
    LogControllerTestPeer::SetFirstCheckDelayMs(0);
  }
  void TearDown() override {
    LogControllerTestPeer::SetFirstCheckDelayMs(3600 * 1000);
    UploadLogTest::TearDown();
  }

  static std::string StorePath() {
    return util::file::MakeFilePath(GetTempDirPath(), "upload_log");
  }
  static void Store(std::optional<uint64_t> time) {
    auto zkv = base::zkv::ZKV::Create(
        StorePath(),
        base::zkv::ZKVVersionConfig::ClearIncompatibleVersionData(2));
    ASSERT_NE(zkv, nullptr);
    if (time)
      zkv->SetUInt64("log_dir_last_clean_timestamp", *time);
    else
      zkv->Remove("log_dir_last_clean_timestamp");
  }
  static uint64_t Stored() {
    auto zkv = base::zkv::ZKV::Create(
        StorePath(),
        base::zkv::ZKVVersionConfig::ClearIncompatibleVersionData(2));
    return zkv ? zkv->GetUInt64("log_dir_last_clean_timestamp", 0) : 0;
  }
  static void Sparse(const std::string& path, uint64_t size, int64_t age_s) {
    std::ofstream(path, std::ios::trunc).close();
    std::filesystem::resize_file(path, size);
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() -
                  std::chrono::seconds(age_s));
  }
  // Makes a controller over `dir`, lets its check run and ends it; true when
  // it cleaned (reported "auto_clean_log").
  bool RunCheck(const std::string& dir) {
    std::shared_ptr<LogController> controller;
    OnMain([&] { controller = std::make_shared<LogController>(dir); });
    OnMain([&] { controller->Start(); });
    const bool cleaned = base::threading::test::WaitUntil(
        [] { return !EventsOf("auto_clean_log").empty(); }, 1500);
    Settle();
    OnMain([&] { controller.reset(); });
    Settle();
    return cleaned;
  }
};

TEST_F(LogCleaningTest, CleansOnceADayOldestArchiveFirst) {
  // The stored time as an age in seconds at the start of the case.
  const struct {
    const char* name;
    std::optional<int64_t> age;
    bool cleans;
  } cases[] = {
      {"never cleaned", std::nullopt, true}, {"just over a day", 86405, true},
      {"just under a day", 86390, false},    {"fresh", 10, false},
      {"in the future", -1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t now = util::time::GetTimestamp();
    std::optional<uint64_t> stored;
    if (c.age)
      stored = static_cast<uint64_t>(now - *c.age);
    util::file::TempDirForTest dir;
    const std::string archive = dir.Path("tavelin_2024010203.log.zip");
    const std::string plain = dir.Path("notes.txt");
    // By their own times the plain file is older; by the archive's name the
    // archive is.
    Sparse(archive, 60 * kMiB, 10);
    Sparse(plain, 60 * kMiB, 1000);
    std::filesystem::create_directories(dir.Path("filePreviewLog/x"));
    Store(stored);
    {
      std::lock_guard lock(EventsMutex());
      Events().clear();
    }
    EXPECT_EQ(RunCheck(dir.Path("")), c.cleans);
    EXPECT_EQ(std::filesystem::exists(archive), !c.cleans);
    EXPECT_TRUE(std::filesystem::exists(plain));
    EXPECT_EQ(std::filesystem::exists(dir.Path("filePreviewLog")), !c.cleans);
    if (c.cleans) {
      const auto events = EventsOf("auto_clean_log");
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].params.at("MV502"), "1");
      EXPECT_EQ(events[0].params.at("MV503"), "1");
      EXPECT_GE(Stored(), static_cast<uint64_t>(now));
      // A later process reads the stored time and leaves the folder alone.
      Sparse(archive, 60 * kMiB, 10);
      {
        std::lock_guard lock(EventsMutex());
        Events().clear();
      }
      EXPECT_FALSE(RunCheck(dir.Path("")));
      EXPECT_TRUE(std::filesystem::exists(archive));
    } else {
      EXPECT_EQ(Stored(), stored.value_or(0));
    }
  }
}

// Without a usable folder nothing is compressed or cleaned, and nothing is
// stored, so that the next process tries again.
TEST_F(LogCleaningTest, NoCleaningWithoutAnAbsoluteFolder) {
  for (const char* dir : {"", "relative_logs"}) {
    SCOPED_TRACE(dir);
    Store(std::nullopt);
    {
      std::lock_guard lock(EventsMutex());
      Events().clear();
    }
    EXPECT_FALSE(RunCheck(dir));
    EXPECT_EQ(Stored(), 0u);
  }
}

}  // namespace
}  // namespace kevda::test
