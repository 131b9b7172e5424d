#include "vinsora_sdk/transport/request.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/analytics/collector_peer_for_test.h"
#include "vinsora_sdk/client/stored_config_for_test.h"

namespace vinsora {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A transport manager's stand-in: running or stopping, and the verdicts it
// was given.
class RecordingSink : public RequestVerdictSink {
 public:
  explicit RecordingSink(bool running) : running_(running) {}
  bool IsRunning() const override { return running_; }
  void RequestSucceed(std::shared_ptr<VinsoraRequest> r) override {
    succeeded.push_back(r);
  }
  void RequestFailed(std::shared_ptr<VinsoraRequest> r) override {
    failed.push_back(r);
  }
  std::vector<std::shared_ptr<VinsoraRequest>> succeeded;
  std::vector<std::shared_ptr<VinsoraRequest>> failed;

 private:
  bool running_;
};

class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vinsora_req_XXXXXX");
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    peer_ = std::make_unique<test::CollectorPeer>(dir_);
    ASSERT_GT(peer_->port(), 0);
    config_.app_key = "config-app-key";
    config_.upload_channel = 1;
    config_.server_host = "127.0.0.1";
    config_.server_port = peer_->port();
    config_.server_public_key = test::CollectorPeer::PublicKey();
    test::StoreConfig(config_);
  }
  void TearDown() override {
    SetRequestVerdictSink({});
    peer_.reset();
    fs::remove_all(dir_);
  }

  std::shared_ptr<VinsoraRequest> Request(const std::string& app_key = "") {
    auto request = VinsoraRequest::Create(
        "kevda_test_event", {{"MV2", "b"}, {"MV1", "a"}, {"A34", "1700"}},
        app_key);
    EXPECT_FALSE(request->frame().empty());
    return request;
  }

  std::string dir_;
  std::unique_ptr<test::CollectorPeer> peer_;
  VinsoraConfig config_;
};

TEST_F(RequestTest, CollectorDecodesTheEventAndTheClientFields) {
  auto with_config_key = Request();
  auto with_own_key = Request("own-app-key");
  ASSERT_TRUE(with_config_key->Run());
  ASSERT_TRUE(with_own_key->Run());
  const auto frames = peer_->Frames();
  ASSERT_EQ(frames.size(), 2u);
  const auto& f = frames[0];
  ASSERT_TRUE(f["ok"].AsBoolean()) << f["error"].AsString();
  EXPECT_EQ(f["platformCode"].AsInteger(), 3);
  EXPECT_EQ(f["appKey"].AsString(), "config-app-key");
  EXPECT_EQ(frames[1]["appKey"].AsString(), "own-app-key");
  EXPECT_EQ(f["sdkVersion"].AsString(), "1.1.2.3");
  EXPECT_EQ(f["osName"].AsString(), "windows");
  EXPECT_EQ(f["platformName"].AsString(), "win");
  EXPECT_EQ(f["osVersion"].AsString(), GetOsVersionText());
  EXPECT_EQ(f["session_key"].AsString(), SessionKeys().key_text);
  EXPECT_EQ(f["headers"][4][1].AsString(),
            frames[1]["headers"][4][1].AsString());
  ASSERT_EQ(f["events"].Size(), 1u);
  const auto& event = f["events"][0];
  EXPECT_EQ(event["eventCode"].AsString(), "kevda_test_event");
  EXPECT_EQ(event["eventTime"].AsInteger(), 1700);
  EXPECT_EQ(event["reserved8"].AsInteger(), 1);
  EXPECT_EQ(event["reserved9"].AsInteger(), 1);
  const auto& params = event["params"];
  ASSERT_EQ(params.Size(), 3u);
  const char* keys[] = {"A34", "MV1", "MV2"};
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(params[i][0].AsString(), keys[i]);
  EXPECT_EQ(params[2][1].AsString(), "b");
}

TEST_F(RequestTest, VerdictFollowsTheAnswer) {
  struct Case {
    const char* mode;
    bool accepted;
  };
  const Case cases[] = {
      {"accept", true},
      {"reject", false},
      // The server read the whole frame and closed: its acknowledgement.
      {"close", true},
      // An answer that cannot be read: the server had the whole frame, and
      // sending again would count the event twice.
      {"garbage", true},
      {"reset", false},
      // Past the response bound of 64 KiB.
      {"flood", false},
  };
  auto sink = std::make_shared<RecordingSink>(true);
  SetRequestVerdictSink(sink);
  size_t failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    peer_->SetMode(c.mode);
    auto request = Request();
    const auto started = Clock::now();
    EXPECT_EQ(request->Run(), c.accepted);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(request->attempt_count(), 1u);
    if (!c.accepted)
      ++failures;
    ASSERT_EQ(sink->failed.size(), failures);
    ASSERT_EQ(sink->succeeded.size() + sink->failed.size(),
              static_cast<size_t>(&c - cases + 1));
    EXPECT_EQ((c.accepted ? sink->succeeded : sink->failed).back(), request);
  }
  EXPECT_EQ(peer_->Frames().size(), std::size(cases));
}

TEST_F(RequestTest, WorkersRunRequestsAtOnce) {
  // As the transport's worker pool does: several requests, each on its own
  // thread and socket, the first of them making the session key.
  auto sink = std::make_shared<RecordingSink>(true);
  std::mutex mutex;
  struct LockedSink : RequestVerdictSink {
    LockedSink(std::mutex& m, RecordingSink& s) : mutex(m), sink(s) {}
    bool IsRunning() const override { return true; }
    void RequestSucceed(std::shared_ptr<VinsoraRequest> r) override {
      std::lock_guard lock(mutex);
      sink.RequestSucceed(r);
    }
    void RequestFailed(std::shared_ptr<VinsoraRequest> r) override {
      std::lock_guard lock(mutex);
      sink.RequestFailed(r);
    }
    std::mutex& mutex;
    RecordingSink& sink;
  };
  auto locked = std::make_shared<LockedSink>(mutex, *sink);
  SetRequestVerdictSink(locked);
  constexpr int kWorkers = 4;
  std::vector<std::thread> workers;
  std::vector<int> accepted(kWorkers, 0);
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&, i] {
      auto request = VinsoraRequest::Create("worker_event",
                                            {{"MV1", std::to_string(i)}}, "");
      accepted[i] = request->Run() ? 1 : 0;
    });
  }
  for (auto& worker : workers)
    worker.join();
  EXPECT_EQ(accepted, std::vector<int>(kWorkers, 1));
  EXPECT_EQ(sink->succeeded.size(), static_cast<size_t>(kWorkers));
  const auto frames = peer_->Frames();
  ASSERT_EQ(frames.size(), static_cast<size_t>(kWorkers));
  for (const auto& frame : frames) {
    EXPECT_TRUE(frame["ok"].AsBoolean()) << frame["error"].AsString();
    EXPECT_EQ(frame["session_key"].AsString(), SessionKeys().key_text);
  }
}

TEST_F(RequestTest, SilenceFailsAfterTheReceiveTimeout) {
  // No running manager: the stopping time-outs.
  EXPECT_EQ(CurrentUploadTimeouts().receive_ms, 500);
  auto running = std::make_shared<RecordingSink>(true);
  SetRequestVerdictSink(running);
  EXPECT_EQ(CurrentUploadTimeouts().connect_ms, 3000);
  EXPECT_EQ(CurrentUploadTimeouts().receive_ms, 3000);
  auto stopping = std::make_shared<RecordingSink>(false);
  SetRequestVerdictSink(stopping);
  EXPECT_EQ(CurrentUploadTimeouts().receive_ms, 500);

  peer_->SetMode("silence");
  auto request = Request();
  testing::internal::CaptureStdout();
  const auto started = Clock::now();
  EXPECT_FALSE(request->Run());
  const auto took = Clock::now() - started;
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_GE(took, std::chrono::milliseconds(450));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_EQ(out, "recv failed with error: 11\n");
  EXPECT_EQ(stopping->failed.size(), 1u);
}

TEST_F(RequestTest, EndlessTrickleFailsAtTheAttemptBound) {
  // A byte every 50 ms never trips the receive time-out.
  SetRequestVerdictSink(std::make_shared<RecordingSink>(true));
  peer_->SetMode("trickle");
  auto request = Request();
  const auto started = Clock::now();
  EXPECT_FALSE(request->Run());
  const auto took = Clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(kAttemptBoundMs - 100));
  EXPECT_LT(took, std::chrono::milliseconds(kAttemptBoundMs + 3000));
}

TEST_F(RequestTest, NothingIsSentWithoutAHostKeyOrTcpChannel) {
  struct Case {
    const char* name;
    void (*change)(VinsoraConfig&);
  };
  const Case cases[] = {
      {"http channel", [](VinsoraConfig& c) { c.upload_channel = 2; }},
      {"no host", [](VinsoraConfig& c) { c.server_host.clear(); }},
      {"no public key", [](VinsoraConfig& c) { c.server_public_key.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VinsoraConfig config = config_;
    c.change(config);
    test::StoreConfig(config);
    auto request = VinsoraRequest::Create("ev", {{"MV1", "a"}}, "");
    EXPECT_FALSE(request->Run());
    EXPECT_EQ(request->attempt_count(), 1u);
  }
  EXPECT_TRUE(peer_->Frames().empty());
}

TEST_F(RequestTest, RebuildKeepsTheFrameOnlyWhileItCanBeBuilt) {
  auto request = Request();
  request->SetParam("report_count", "2");
  EXPECT_TRUE(request->Rebuild());
  EXPECT_FALSE(request->frame().empty());
  VinsoraConfig without_key = config_;
  without_key.server_public_key.clear();
  test::StoreConfig(without_key);
  EXPECT_FALSE(request->Rebuild());
  EXPECT_TRUE(request->frame().empty());
  EXPECT_FALSE(request->Run());
  EXPECT_TRUE(peer_->Frames().empty());
}

}  // namespace
}  // namespace vinsora
