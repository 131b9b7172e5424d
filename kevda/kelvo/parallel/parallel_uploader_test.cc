#include "kevda/kelvo/parallel/parallel_kelvo_uploader.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/kelvo/kelvo_constants.h"
#include "kevda/kelvo/kelvo_fixture_for_test.h"
#include "kevda/kelvo/parallel/upload_controllers.h"
#include "util/time/time_util.h"

namespace kevda::test {
namespace parallel_uploader_test {
namespace {

using kelvo::KelvoUploader;
constexpr uint64_t kMiB = uint64_t{1} << 20;

// What a controller told its owner, in order.
class ControllerEvents : public kelvo::IControllerDelegate {
 public:
  void OnFileUploadProgress(int64_t total, int64_t uploaded) override {
    Add("progress " + std::to_string(total) + " " + std::to_string(uploaded));
  }
  void OnFileUploadError(const KelvoUploader::Result& result,
                         int status) override {
    Add("error " + std::to_string(result) + " " + std::to_string(status));
  }
  void OnFileUploadSuccess() override { Add("success"); }

  // Waits for an event that begins with `prefix`; false after 20 s.
  bool WaitFor(const std::string& prefix) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const std::string& e : events_)
        if (e.rfind(prefix, 0) == 0)
          return true;
      return false;
    });
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  size_t Count(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const std::string& e : events_)
      n += e.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  void Add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

class AuthWaiter : public KelvoAuthProvider::Delegate {
 public:
  void OnRequestAuthResponse(
      const KelvoAuthProvider::AuthResponse& response) override {
    promise_.set_value(response);
  }
  std::future<KelvoAuthProvider::AuthResponse> Future() {
    return promise_.get_future();
  }

 private:
  std::promise<KelvoAuthProvider::AuthResponse> promise_;
};

// A credential provider whose one answer the test gives, when it wants.
class HeldAuth : public KelvoAuthProvider {
 public:
  void RequestAuth(KelvoAuthType) override { ++asked_; }
  void SetDelegate(std::shared_ptr<base::threading::Looper> looper,
                   Delegate* delegate) override {
    std::lock_guard lock(mutex_);
    looper_ = std::move(looper);
    delegate_ = delegate;
  }
  void ClearDelegate() override {
    std::lock_guard lock(mutex_);
    delegate_ = nullptr;
  }
  bool UseResponseETag() override { return false; }
  // Posts the answer to the delegate's looper.
  void Answer(const AuthResponse& response) {
    std::shared_ptr<base::threading::Looper> looper;
    {
      std::lock_guard lock(mutex_);
      looper = looper_;
    }
    std::weak_ptr<KelvoAuthProvider> weak = weak_from_this();
    looper->PostTask(FROM_HERE, [weak, response] {
      auto self = std::static_pointer_cast<HeldAuth>(weak.lock());
      if (!self)
        return;
      std::lock_guard lock(self->mutex_);
      if (self->delegate_)
        self->delegate_->OnRequestAuthResponse(response);
    });
  }
  int asked() const { return asked_; }

 private:
  std::mutex mutex_;
  std::shared_ptr<base::threading::Looper> looper_;
  Delegate* delegate_ = nullptr;
  std::atomic<int> asked_{0};
};

class ParallelPathTest : public KelvoTest {
 protected:
  // Real credentials of one upload, fetched from the peer.
  KelvoAuthProvider::AuthResponse Credentials() {
    KelvoAuthProvider::AuthResponse auth = AskCredentials();
    peer_->ClearRecords();
    return auth;
  }
  KelvoAuthProvider::AuthResponse AskCredentials() {
    auto provider = MakeProvider(WriteFile("thumb.bin", 10));
    AuthWaiter waiter;
    auto future = waiter.Future();
    provider->SetDelegate(base::threading::LooperThread::FileLooper(), &waiter);
    provider->RequestAuth(kAuthPutObject);
    EXPECT_EQ(future.wait_for(std::chrono::seconds(20)),
              std::future_status::ready);
    KelvoAuthProvider::AuthResponse auth = future.get();
    provider->ClearDelegate();
    ReleaseOnMain(provider);
    return auth;
  }
  // Runs what is due on the loopers an upload's work goes through, in the
  // order it travels there (IO, file, main), twice over: what one posts to
  // another has then run as well.
  static void FlushLoopers() {
    using base::threading::LooperThread;
    for (int round = 0; round < 2; ++round) {
      for (const auto& looper :
           {LooperThread::IOLooper(), LooperThread::FileLooper(),
            LooperThread::MainLooper()}) {
        ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(looper));
      }
    }
  }
  std::shared_ptr<kelvo::UploadPartFileRequest> PartRecord(
      const std::string& path,
      uint64_t size,
      uint64_t part_size,
      int32_t parallel) {
    auto record = std::make_shared<kelvo::UploadPartFileRequest>();
    const KelvoAuthProvider::AuthResponse auth = Credentials();
    record->file_path = path;
    record->bucket_uri = auth.bucket_uri;
    record->object_path = auth.object_path;
    record->put_authorization = auth.put_authorization;
    record->post_authorization = auth.post_authorization;
    record->delete_authorization = auth.delete_authorization;
    record->parallel_count = parallel;
    record->file_size = size;
    record->part_file_size = part_size;
    return record;
  }
  std::vector<std::string> PartLines() {
    std::vector<std::string> lines;
    for (const std::string& line : peer_->Lines())
      if (line.find("?partNumber=") != std::string::npos)
        lines.push_back(line);
    return lines;
  }
  // Blocks the file looper until the returned promise is set.
  static std::shared_ptr<std::promise<void>> GateFileLooper() {
    auto gate = std::make_shared<std::promise<void>>();
    auto opened =
        std::make_shared<std::shared_future<void>>(gate->get_future().share());
    std::promise<void> entered;
    auto entered_future = entered.get_future();
    base::threading::LooperThread::FileLooper()->PostTask(FROM_HERE,
                                                          [opened, &entered] {
                                                            entered.set_value();
                                                            opened->wait();
                                                          });
    entered_future.wait();
    return gate;
  }
};

// Part-file controller.

struct ControllerCase {
  const char* name;
  uint64_t size;
  uint64_t part_size;
  int32_t parallel;
  size_t parts;
};
void PrintTo(const ControllerCase& c, std::ostream* os) {
  *os << c.name;
}
class ControllerSizesTest
    : public ParallelPathTest,
      public ::testing::WithParamInterface<ControllerCase> {};

TEST_P(ControllerSizesTest, SendsEveryPartThenCompletes) {
  const ControllerCase& c = GetParam();
  const std::string path = WriteFile("c.bin", c.size);
  auto record = PartRecord(path, c.size, c.part_size, c.parallel);
  ControllerEvents events;
  auto controller =
      std::make_shared<kelvo::PartFileUploadController>(record, &events);
  EXPECT_EQ(controller->total_slice_count(), c.parts);
  controller->StartUpload();
  ASSERT_TRUE(events.WaitFor("success"));
  const std::vector<std::string> seen = events.events();
  // Progress only after parts, the last one counting what is left.
  ASSERT_EQ(seen.size(), c.parts + 1);
  EXPECT_EQ(seen[c.parts - 1], "progress " + std::to_string(c.size) + " " +
                                   std::to_string(c.size));
  EXPECT_EQ(seen.back(), "success");
  EXPECT_EQ(PartLines().size(), c.parts);
  EXPECT_EQ(peer_->Object(record->object_path), ReadWhole(path));
  // The complete request came last, once every part was answered.
  EXPECT_EQ(peer_->Lines().back().rfind(
                "POST " + record->object_path + "?uploadId=", 0),
            0u);
  controller.reset();
  Settle();
}

INSTANTIATE_TEST_SUITE_P(
    Controller,
    ControllerSizesTest,
    ::testing::Values(
        ControllerCase{"exact_multiple", 3 * kMiB, kMiB, 2, 3},
        ControllerCase{"one_part", kMiB / 2, kMiB, 2, 1},
        ControllerCase{"more_parallel_than_parts", 5 * kMiB / 2, kMiB, 8, 3},
        // A part size of 0 would divide by zero; 1 MiB parts instead.
        ControllerCase{"part_size_zero", 2 * kMiB, 0, 2, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ParallelPathTest, FailingPartPausesAndResumeSendsOnlyWhatIsMissing) {
  const uint64_t size = 4 * kMiB;
  const std::string path = WriteFile("f.bin", size);
  auto record = PartRecord(path, size, kMiB, 2);
  // Store request 1 is the initiate, 2 and 3 the first two parts. 2 is
  // answered, so the third part goes out as 4 and is refused while 3 is
  // still held: the pause finds one part on its way, and every part sent
  // before it has reached the peer (each is recorded as it arrives).
  peer_->Control(R"({"hold": 3, "answers": {"4": {"status": 500}}})");
  ControllerEvents events;
  auto controller =
      std::make_shared<kelvo::PartFileUploadController>(record, &events);
  controller->StartUpload();
  ASSERT_TRUE(events.WaitFor("error"));
  Settle();
  EXPECT_EQ(events.Count("error"), 1u);
  EXPECT_EQ(events.Count("error 3 500"), 1u);
  EXPECT_TRUE(controller->IsState(kelvo::Paused));
  // A second pause changes nothing.
  controller->PauseUpload();
  EXPECT_TRUE(controller->IsState(kelvo::Paused));
  ASSERT_TRUE(peer_->WaitHeld(3));
  const size_t sent_before = PartLines().size();
  EXPECT_EQ(sent_before, 3u);
  // The held part's answer goes to an uploader the pause has dropped.
  peer_->Release(3);
  const size_t progress_before = events.Count("progress");
  controller->ResumeUpload();
  ASSERT_TRUE(events.WaitFor("success"));
  EXPECT_EQ(peer_->Object(record->object_path), ReadWhole(path));
  // Parts that had succeeded were not sent again, and the progress kept
  // counting to the whole size.
  EXPECT_EQ(PartLines().size() - sent_before, 4 - progress_before);
  EXPECT_EQ(events.events()[events.events().size() - 2],
            "progress " + std::to_string(size) + " " + std::to_string(size));
  controller->CancelUpload();
  controller->CancelUpload();
  EXPECT_TRUE(controller->IsState(kelvo::Cancelled));
}

TEST_F(ParallelPathTest, PauseDuringCompleteSendsTheSameDocumentAgain) {
  const uint64_t size = 2 * kMiB;
  const std::string path = WriteFile("p.bin", size);
  auto record = PartRecord(path, size, kMiB, 2);
  // Initiate, two parts, then the complete request is held and, once let
  // go, refused: only the repeated one completes the upload.
  peer_->Control(R"({"hold": 4, "answers": {"4": {"status": 500}}})");
  ControllerEvents events;
  auto controller =
      std::make_shared<kelvo::PartFileUploadController>(record, &events);
  controller->StartUpload();
  ASSERT_TRUE(peer_->WaitHeld(4));
  EXPECT_TRUE(controller->IsState(kelvo::Completing));
  controller->PauseUpload();
  peer_->Release(4);
  Settle();
  controller->ResumeUpload();
  ASSERT_TRUE(events.WaitFor("success"));
  EXPECT_EQ(events.Count("success"), 1u);
  EXPECT_EQ(peer_->Object(record->object_path), ReadWhole(path));
  const auto requests = peer_->Requests();
  ASSERT_GE(requests.size(), 2u);
  // Both complete documents were the same.
  EXPECT_EQ(requests[requests.size() - 1]["body_md5"].AsString(),
            requests[requests.size() - 2]["body_md5"].AsString());
}

TEST_F(ParallelPathTest, ReportsOfUploadersNoLongerRunningAreIgnored) {
  auto record = std::make_shared<kelvo::UploadPartFileRequest>();
  record->file_size = 3 * kMiB;
  ControllerEvents events;
  kelvo::PartFileUploadController controller(record, &events);
  // A cancelled part that reports late must not count twice.
  auto stray = std::make_shared<kelvo::PartSliceUploaderRequest>();
  stray->type = 3;
  stray->part_number = 1;
  controller.OnPartSliceSuccess(stray, "etag");
  controller.OnUploadError(stray, KelvoUploader::kHttpFailed, 500);
  controller.OnUploadSuccess(stray);
  controller.OnPartInitSuccess(stray, "key", "id");
  EXPECT_TRUE(events.events().empty());
  EXPECT_TRUE(controller.IsState(kelvo::Idle));
}

TEST_F(ParallelPathTest, StartWhileUploadingIsRefused) {
  const std::string path = WriteFile("s.bin", 2 * kMiB);
  auto record = PartRecord(path, 2 * kMiB, kMiB, 1);
  peer_->Control(R"({"hold": 2})");
  ControllerEvents events;
  auto controller =
      std::make_shared<kelvo::PartFileUploadController>(record, &events);
  controller->StartUpload();
  ASSERT_TRUE(peer_->WaitHeld(2));
  controller->StartUpload();
  EXPECT_NE(log_->Text().find("part file upload start failed"),
            std::string::npos);
  controller->CancelUpload();
  peer_->Release(2);
  Settle();
  EXPECT_TRUE(events.events().empty());
}

// Parallel uploader.

struct ParallelRun {
  UploadRecord record;
  std::shared_ptr<HeldAuth> auth = std::make_shared<HeldAuth>();
  std::unique_ptr<kelvo::ParallelKelvoUploaderWrapper> uploader;

  explicit ParallelRun(int32_t parallel = 4) {
    uploader = std::make_unique<kelvo::ParallelKelvoUploaderWrapper>(
        auth,
        [this](KelvoUploader*, const KelvoUploader::Response* response) {
          std::lock_guard lock(record.mutex);
          record.off_main =
              record.off_main ||
              !base::threading::LooperThread::MainLooper()->IsCurrent();
          record.completions.push_back(*response);
          record.changed.notify_all();
        },
        [this](KelvoUploader*, int64_t total, int64_t done) {
          std::lock_guard lock(record.mutex);
          record.progress.emplace_back(total, done);
        },
        parallel);
  }
  static std::unique_ptr<KelvoUploader::Request> RequestFor(
      const std::string& path,
      uint64_t limit = 0,
      uint64_t part = kMiB) {
    auto request = std::make_unique<KelvoUploader::Request>();
    request->file_path = path;
    request->single_file_limit_size = limit;
    request->part_file_size = part;
    return request;
  }
};

TEST_F(ParallelPathTest, CredentialsAndSizeMeetOnceInEitherOrder) {
  for (bool credentials_first : {true, false}) {
    const std::string path = WriteFile("o.bin", 2 * kMiB);
    const KelvoAuthProvider::AuthResponse auth = Credentials();
    ParallelRun run;
    std::shared_ptr<std::promise<void>> gate;
    if (credentials_first)
      gate = GateFileLooper();
    OnMain([&] { EXPECT_TRUE(run.uploader->Execute(run.RequestFor(path))); });
    if (!credentials_first)
      Settle();
    run.auth->Answer(auth);
    OnMain([] {});
    if (gate)
      gate->set_value();
    ASSERT_TRUE(WaitCompletion(run.record)) << credentials_first;
    Settle();
    std::lock_guard lock(run.record.mutex);
    EXPECT_EQ(run.record.completions.size(), 1u);
    EXPECT_EQ(run.record.completions[0].result, KelvoUploader::kSuccess);
    EXPECT_FALSE(run.record.off_main);
    ASSERT_FALSE(run.record.progress.empty());
    EXPECT_EQ(run.record.progress[0],
              std::make_pair(static_cast<int64_t>(2 * kMiB), int64_t{0}));
    EXPECT_EQ(std::count(run.record.progress.begin(), run.record.progress.end(),
                         run.record.progress[0]),
              1);
    EXPECT_EQ(peer_->Object(auth.object_path), ReadWhole(path));
    EXPECT_EQ(run.auth->asked(), 1);
  }
}

TEST_F(ParallelPathTest, ThresholdChoosesOnePutOrManyParts) {
  struct Case {
    uint64_t size;
    uint64_t limit;
    bool multipart;
  };
  for (const Case& c :
       {Case{kMiB, 0, true}, Case{kMiB - 1, 0, false}, Case{0, 0, false},
        Case{2 * kMiB - 1, 2 * kMiB, false}, Case{2 * kMiB, 2 * kMiB, true}}) {
    const std::string path = WriteFile("t.bin", c.size);
    const KelvoAuthProvider::AuthResponse auth = Credentials();
    ParallelRun run;
    OnMain([&] {
      EXPECT_TRUE(run.uploader->Execute(run.RequestFor(path, c.limit)));
    });
    run.auth->Answer(auth);
    ASSERT_TRUE(WaitCompletion(run.record));
    Settle();
    EXPECT_EQ(run.record.completions[0].result, KelvoUploader::kSuccess)
        << c.size;
    const std::vector<std::string> lines = peer_->Lines();
    const bool multipart =
        !lines.empty() && lines[0].find("?uploads") != std::string::npos;
    EXPECT_EQ(multipart, c.multipart) << c.size;
    EXPECT_EQ(peer_->Object(auth.object_path), ReadWhole(path));
  }
}

TEST_F(ParallelPathTest, UploadedFileEndsWithoutRequests) {
  const std::string path = WriteFile("u.bin", 3 * kMiB);
  KelvoAuthProvider::AuthResponse auth = Credentials();
  auth.is_uploaded = true;
  ParallelRun run(3);
  OnMain([&] { run.uploader->Execute(run.RequestFor(path)); });
  run.auth->Answer(auth);
  ASSERT_TRUE(WaitCompletion(run.record));
  Settle();
  EXPECT_EQ(run.record.completions[0].result, KelvoUploader::kSuccess);
  EXPECT_TRUE(peer_->Lines().empty());
  const auto reports = EventsOf(kelvo::kUploadQualityEvent);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].params.at("MV518"), "1");
  EXPECT_EQ(reports[0].params.at("MV519"), "3");
}

TEST_F(ParallelPathTest, EachUploadCompletesOnceWhateverFails) {
  struct Case {
    const char* name;
    bool missing_file;
    int auth_code;
    KelvoUploader::Result result;
  };
  for (const Case& c : {Case{"credential_failure_then_size", false, 500,
                             KelvoUploader::kAuthRequestFailed},
                        Case{"read_failure_then_credential_failure", true, 500,
                             KelvoUploader::kReadFileFailed}}) {
    peer_->ClearRecords();
    {
      std::lock_guard lock(EventsMutex());
      Events().clear();
    }
    const std::string path =
        c.missing_file ? files_.Path("none.bin") : WriteFile("x.bin", 2 * kMiB);
    KelvoAuthProvider::AuthResponse auth;
    auth.code = c.auth_code;
    ParallelRun run;
    std::shared_ptr<std::promise<void>> gate;
    if (!c.missing_file)
      gate = GateFileLooper();
    OnMain([&] { run.uploader->Execute(run.RequestFor(path)); });
    if (c.missing_file)
      Settle();
    run.auth->Answer(auth);
    OnMain([] {});
    if (gate)
      gate->set_value();
    ASSERT_TRUE(WaitCompletion(run.record)) << c.name;
    Settle();
    FlushLoopers();
    // A credential request of its own: a store request the failed upload
    // had started would have reached the peer before this one is answered.
    AskCredentials();
    Settle();
    std::lock_guard lock(run.record.mutex);
    EXPECT_EQ(run.record.completions.size(), 1u) << c.name;
    EXPECT_EQ(run.record.completions[0].result, c.result) << c.name;
    EXPECT_EQ(EventsOf(kelvo::kUploadQualityEvent).size(), 1u) << c.name;
    // Nothing was sent after the failure: the peer saw the sentinel alone.
    EXPECT_EQ(peer_->Lines(),
              std::vector<std::string>{"POST /api/resource/genUploadInfo"})
        << c.name;
  }
}

TEST_F(ParallelPathTest, CancelRightAfterExecuteCallsNothingBack) {
  const std::string path = WriteFile("k.bin", 2 * kMiB);
  const KelvoAuthProvider::AuthResponse auth = Credentials();
  ParallelRun run;
  OnMain([&] {
    run.uploader->Execute(run.RequestFor(path));
    run.auth->Answer(auth);
    run.uploader->Cancel();
  });
  // Cancel took the callbacks away at once; what was under way when it came
  // (the credentials' answer, the file's size, the release of the parts)
  // has run once these loopers are idle.
  Settle();
  FlushLoopers();
  Settle();
  std::lock_guard lock(run.record.mutex);
  EXPECT_TRUE(run.record.completions.empty());
  EXPECT_TRUE(run.record.progress.empty());
}

TEST_F(ParallelPathTest, FailingPartsWhileOthersCompleteEndOnce) {
  // Eight parts, four in flight; two of them fail while the others are
  // answered: the lock order of uploader, controller and state is checked
  // by ThreadSanitizer on this path.
  const uint64_t size = 8 * kMiB;
  const std::string path = WriteFile("m.bin", size);
  const KelvoAuthProvider::AuthResponse auth = Credentials();
  peer_->Control(
      R"({"answers": {"4": {"status": 500}, "5": {"status": 503}}})");
  ParallelRun run;
  OnMain([&] { run.uploader->Execute(run.RequestFor(path)); });
  run.auth->Answer(auth);
  ASSERT_TRUE(WaitCompletion(run.record));
  // The first failure paused the controller, which cancelled the parts
  // still in flight there and then: their late answers end in the
  // cancelled clients, and what those had already handed on has run once
  // the loopers are idle.
  Settle();
  FlushLoopers();
  Settle();
  std::lock_guard lock(run.record.mutex);
  EXPECT_EQ(run.record.completions.size(), 1u);
  EXPECT_EQ(run.record.completions[0].result, KelvoUploader::kHttpFailed);
  EXPECT_EQ(EventsOf(kelvo::kUploadQualityEvent).size(), 1u);
}

// A run that ends mid-upload without a word to the store (killed: the
// uploader goes while part 2 is on its way; the part is stored once it has
// gone) leaves its multipart upload; the next upload of the object aborts
// it from its own record before it initiates, and once complete leaves no
// record for a third to act on.
TEST_F(ParallelPathTest, NextUploadAbortsWhatAKilledRunLeft) {
  const uint64_t size = 3 * kMiB;
  const std::string path = WriteFile("k.bin", size);
  const std::string object =
      "/parallel-killed/" + std::to_string(util::time::GetTimestampMsec());
  const std::string named = R"({"object_path": ")" + object + "\"";
  const auto open_uploads = [&] {
    std::vector<std::string> ids;
    for (const auto& upload : peer_->OpenUploads()) {
      if ("/" + upload["key"].AsString() == object)
        ids.push_back(upload["upload_id"].AsString());
    }
    return ids;
  };
  peer_->Control(named + "}");
  KelvoAuthProvider::AuthResponse auth = Credentials();
  // The initiate, part 1, then part 2 is held.
  peer_->Control(named + R"(, "hold": 3})");
  {
    ParallelRun run(1);
    OnMain([&] { EXPECT_TRUE(run.uploader->Execute(run.RequestFor(path))); });
    run.auth->Answer(auth);
    ASSERT_TRUE(peer_->WaitHeld(3));
    OnMain([&] { run.uploader.reset(); });
    Settle();
    peer_->Release(3);
  }
  const std::vector<std::string> left = open_uploads();
  ASSERT_EQ(left.size(), 1u);

  for (const bool again : {false, true}) {
    SCOPED_TRACE(again ? "third upload" : "second upload");
    peer_->Control(named + "}");
    auth = Credentials();
    ParallelRun run(2);
    OnMain([&] { EXPECT_TRUE(run.uploader->Execute(run.RequestFor(path))); });
    run.auth->Answer(auth);
    ASSERT_TRUE(WaitCompletion(run.record));
    Settle();
    EXPECT_EQ(run.record.completions[0].result, KelvoUploader::kSuccess);
    const std::vector<std::string> lines = peer_->Lines();
    ASSERT_GE(lines.size(), 2u);
    if (!again) {
      EXPECT_EQ(lines[0], "DELETE " + object + "?uploadId=" + left[0]);
      EXPECT_EQ(lines[1], "POST " + object + "?uploads");
    } else {
      EXPECT_EQ(lines[0], "POST " + object + "?uploads");
    }
    EXPECT_EQ(open_uploads(), std::vector<std::string>{});
    EXPECT_EQ(peer_->Object(object), ReadWhole(path));
  }
}

}  // namespace
}  // namespace parallel_uploader_test
}  // namespace kevda::test
