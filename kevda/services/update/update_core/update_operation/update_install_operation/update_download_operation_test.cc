// The package download through the real download service from the updater
// peer over TLS, with packages signed here by the minisign tool; kevda's
// main looper on its own thread as in the application.
#include "kevda/services/update/update_core/update_operation/update_install_operation/update_download_operation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_for_test.h"
#include "kevda/services/downloader/download_service_impl.h"
#include "kevda/services/downloader/download_service_peer_for_test.h"
#include "kevda/services/update/update_core/update_operation/signed_package_for_test.h"
#include "kevda/services/update/update_core/update_operation/update_install_operation/update_download_operation_peer_for_test.h"
#include "kevda/util/net_settings.h"
#include "kevda/util/net_settings_for_test.h"
#include "tests/peers/updater/updater_peer_for_test.h"
#include "util/crypto/crypto.h"
#include "util/crypto/minisign_for_test.h"

namespace UPDATE_CORE {
namespace {

namespace fs = std::filesystem;
using base::threading::LooperThread;
using base::threading::test::OnMainLooper;
using base::threading::test::RunOnMainLooper;
using base::threading::test::WaitUntil;
using updater_peer::UpdaterPeer;
using util::crypto::test::MinisignKeyPair;
using util::crypto::test::ReadWholeFile;
using util::crypto::test::WriteWholeFile;

constexpr char kVersion[] = "2.1.0";

// Runs what is due on the loopers a download's end goes through: the
// transfer (IO), the download and the package check (file), the result
// (main); twice over, so that what one handed to another has run too.
void FlushLoopers() {
  for (int round = 0; round < 2; ++round) {
    for (const auto& looper :
         {LooperThread::IOLooper(), LooperThread::FileLooper(),
          LooperThread::MainLooper()}) {
      ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(looper));
    }
  }
}

// What one operation reported.
struct Heard {
  std::mutex mutex;
  std::vector<int32_t> results;
  std::vector<DownloadProgress> progress;
  bool off_main = false;
  size_t Results() {
    std::lock_guard lock(mutex);
    return results.size();
  }
};

// Public: the cases' edits call Serve.
class UpdateDownloadOperationTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    log_ = new kevda::test::LogCaptureForTest(/*start=*/false);
    peer_ = new UpdaterPeer(log_->temp().Path("served"));
    key_ = new MinisignKeyPair(
        MinisignKeyPair::Make(log_->temp().path(), "release"));
    saved_net_settings_ =
        new kevda::utils::NetSettings(kevda::utils::GetNetSettings());
    kevda::utils::NetSettings settings;
    settings.update.public_key = util::crypto::Encode64(key_->PublicText());
    kevda::utils::SetNetSettingsForTest(settings);
    kevda::test::StartRuntimeForTest(*log_);
  }
  static void TearDownTestSuite() {
    kevda::Runtime::ShutdownRuntime();
    kevda::utils::SetNetSettingsForTest(*saved_net_settings_);
    delete saved_net_settings_;
    saved_net_settings_ = nullptr;
    delete key_;
    delete peer_;
    delete log_;
  }

  void SetUp() override {
    ASSERT_NE(peer_->port(), 0) << "updater_peer.py did not start";
    ASSERT_TRUE(peer_->trusted());
    ASSERT_TRUE(key_->ok()) << "minisign made no keys";
    ASSERT_TRUE(RunOnMainLooper([] {
      kevda::DownloadServiceTestPeer::SetRetryStep(
          *static_cast<kevda::DownloadServiceImpl*>(
              kevda::QueryDownloadService()),
          50);
    }));
  }
  void TearDown() override {
    EXPECT_TRUE(RunOnMainLooper([&] {
      ops_.clear();
      kevda::DownloadServiceTestPeer::SetRetryStep(
          *static_cast<kevda::DownloadServiceImpl*>(
              kevda::QueryDownloadService()),
          kevda::DownloadServiceImpl::kRetryStepMs);
      UPDATE_CORE::UpdateDownloadOperationTestPeer::SetProgressClock(nullptr);
    }));
  }

  // A package served as `name`, with the parameters that fetch it; signed
  // for `signed_version`.
  DownloadParam Serve(const std::string& name,
                      const std::string& signed_version = kVersion) {
    const std::string content = test::PackageBytes(200 * 1024, name.size());
    peer_->Serve(name, content);
    const std::string file = log_->temp().Path("to_sign_" + name);
    WriteWholeFile(file, content);
    DownloadParam param;
    param.url = peer_->FileUrl(name);
    param.save_path = PackageSavePath(log_->temp().Path("updtmp"), param.url);
    param.md5 = util::crypto::Md5(content);
    param.size = static_cast<int64_t>(content.size());
    param.version = kVersion;
    param.signature = test::SignPackage(*key_, file, signed_version, name);
    contents_[name] = content;
    return param;
  }

  // Starts a download on the main looper; the fixture keeps the operation.
  bool Start(const DownloadParam& param, Heard& heard) {
    return OnMainLooper([&] {
      auto op = std::make_shared<UpdateDownloadOperation>();
      ops_.push_back(op);
      return op->Download(
          param,
          [&heard](DownloadProgress p) {
            std::lock_guard lock(heard.mutex);
            heard.progress.push_back(p);
          },
          [&heard](int32_t result) {
            std::lock_guard lock(heard.mutex);
            if (!LooperThread::MainLooper()->IsCurrent())
              heard.off_main = true;
            heard.results.push_back(result);
          });
    });
  }

  static inline kevda::test::LogCaptureForTest* log_ = nullptr;
  static inline UpdaterPeer* peer_ = nullptr;
  static inline MinisignKeyPair* key_ = nullptr;
  // The process's own settings (ctest's loopback hosts), for the cases after.
  static inline kevda::utils::NetSettings* saved_net_settings_ = nullptr;
  std::vector<std::shared_ptr<UpdateDownloadOperation>> ops_;
  std::map<std::string, std::string> contents_;
};

TEST(PackageSavePathTest, NamesTheFileByTheDigestOfTheAddressOnly) {
  // Text of the server's (slashes, "..", a query) never reaches the name.
  for (const std::string url :
       {"https://dl.test/p/tavelin.zip", "https://dl.test/a/../../etc/x?y=/..",
        "https://dl.test/p/tavelin.exe?token=a/b"}) {
    const std::string path = PackageSavePath("/tmp/upd", url);
    EXPECT_EQ(path,
              "/tmp/upd/UpdatePackages/" + util::crypto::Md5(url) + ".zip")
        << url;
    EXPECT_EQ(fs::path(path).parent_path(), "/tmp/upd/UpdatePackages");
  }
}

TEST_F(UpdateDownloadOperationTest, ResultOfTransferAndVerification) {
  struct Case {
    const char* name;
    std::function<void(UpdateDownloadOperationTest*, DownloadParam&)> change;
    int32_t result;
  };
  const Case cases[] = {
      {"signed package with its MD5", [](auto*, DownloadParam&) {}, 0},
      {"no MD5 given: the signature still decides",
       [](auto*, DownloadParam& p) { p.md5.clear(); }, 0},
      {"no size given", [](auto*, DownloadParam& p) { p.size = 0; }, 0},
      {"upper-case MD5",
       [](auto*, DownloadParam& p) {
         for (char& c : p.md5)
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       0},
      {"no MD5 and a signature for another version",
       [](auto* t, DownloadParam& p) {
         const std::string name = fs::path(p.url).filename();
         const DownloadParam other = t->Serve(name, "9.9.9");
         p.signature = other.signature;
         p.md5.clear();
       },
       1},
      {"no signature", [](auto*, DownloadParam& p) { p.signature.clear(); }, 1},
      {"wrong MD5",
       [](auto*, DownloadParam& p) { p.md5 = std::string(32, 'a'); }, 1},
      {"not served", [](auto*, DownloadParam& p) { p.url += "_gone"; }, 4},
      {"plain http is refused",
       [](auto*, DownloadParam& p) { p.url.replace(0, 5, "http"); }, 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadParam param = Serve("pkg" + std::to_string(++n) + ".zip");
    c.change(this, param);
    Heard heard;
    ASSERT_TRUE(Start(param, heard));
    ASSERT_TRUE(WaitUntil([&] { return heard.Results() >= 1; }, 20000));
    FlushLoopers();
    std::lock_guard lock(heard.mutex);
    EXPECT_EQ(heard.results, std::vector<int32_t>{c.result});
    EXPECT_FALSE(heard.off_main);
    // Only a verified package reaches its path; nothing unchecked stays.
    EXPECT_EQ(fs::exists(param.save_path), c.result == 0);
    EXPECT_FALSE(fs::exists(param.save_path + ".tmp"));
    if (c.result == 0) {
      EXPECT_EQ(ReadWholeFile(param.save_path),
                contents_[fs::path(param.url).filename()]);
    }
  }
}

TEST_F(UpdateDownloadOperationTest, RetriesABrokenTransferOnlyWhenAsked) {
  for (const bool retry : {false, true}) {
    SCOPED_TRACE(retry ? "with retries" : "without");
    const std::string name = retry ? "retry_on.zip" : "retry_off.zip";
    DownloadParam param = Serve(name);
    param.enable_retry = retry;
    peer_->Drop(name, 2);
    Heard heard;
    ASSERT_TRUE(Start(param, heard));
    ASSERT_TRUE(WaitUntil([&] { return heard.Results() >= 1; }, 20000));
    std::lock_guard lock(heard.mutex);
    EXPECT_EQ(heard.results, std::vector<int32_t>{retry ? 0 : 6});
    EXPECT_EQ(peer_->DropsLeft(name), retry ? 0 : 1);
  }
}

// A package whose description gave neither size nor MD5, from a server
// whose body does not stop: the transfer ends at the package ceiling, well
// before the downloader's general one, and nothing of it stays.
TEST_F(UpdateDownloadOperationTest, APackageWithoutASizeEndsAtTheCeiling) {
  DownloadParam param = Serve("endless.zip");
  // 640 MiB, then the peer closes: past the ceiling, within the general one.
  param.url = peer_->FileUrl("endless/" + std::to_string(640ull << 20));
  param.save_path = PackageSavePath(log_->temp().Path("updtmp"), param.url);
  param.size = 0;
  param.md5.clear();
  Heard heard;
  ASSERT_TRUE(Start(param, heard));
  ASSERT_TRUE(WaitUntil([&] { return heard.Results() >= 1; }, 120000));
  FlushLoopers();
  std::lock_guard lock(heard.mutex);
  EXPECT_EQ(heard.results,
            std::vector<int32_t>{kevda::kDownloadResultCheckFailed});
  for (const std::string& left :
       {param.save_path, param.save_path + ".tmp",
        param.save_path + ".tmp.part", param.save_path + ".tmp.part.info"}) {
    EXPECT_FALSE(fs::exists(left)) << left;
  }
}

TEST_F(UpdateDownloadOperationTest, NoResultAfterCancel) {
  DownloadParam param = Serve("held.zip");
  peer_->Hold("held.zip");
  Heard heard;
  ASSERT_TRUE(Start(param, heard));
  // Cancelled while its transfer is on its way: the peer holds its answer.
  ASSERT_TRUE(peer_->WaitHeld("held.zip"));
  ASSERT_TRUE(RunOnMainLooper([&] { ops_.back()->Cancel(); }));
  peer_->Release("held.zip");
  // A download of its own, started once the held one is let go: had the
  // cancelled transfer gone on, its result would have come before this
  // one's, which needs a connection, a request and a check of its own.
  DownloadParam sentinel = Serve("after_held.zip");
  Heard sentinel_heard;
  ASSERT_TRUE(Start(sentinel, sentinel_heard));
  ASSERT_TRUE(WaitUntil([&] { return sentinel_heard.Results() >= 1; }, 20000));
  FlushLoopers();
  EXPECT_EQ(heard.Results(), 0u);
  EXPECT_FALSE(fs::exists(param.save_path));
  std::lock_guard lock(sentinel_heard.mutex);
  EXPECT_EQ(sentinel_heard.results, std::vector<int32_t>{0});
}

// The clock of the progress spacing in ProgressAtMostEvery100Ms..., in
// milliseconds, moved by the test.
std::atomic<int64_t> g_progress_now_ms{1'000'000};
int64_t ProgressNowMs() {
  return g_progress_now_ms.load();
}

TEST_F(UpdateDownloadOperationTest, ProgressAtMostEvery100MsAndOnlyWithATotal) {
  auto op = std::make_shared<UpdateDownloadOperation>();
  Heard heard;
  ASSERT_TRUE(RunOnMainLooper([&] {
    UPDATE_CORE::UpdateDownloadOperationTestPeer::SetProgressClock(
        &ProgressNowMs);
    UPDATE_CORE::UpdateDownloadOperationTestPeer::ResetProgressClock();
    op->Download(
        Serve("progress.zip"),
        [&heard](DownloadProgress p) {
          std::lock_guard lock(heard.mutex);
          heard.progress.push_back(p);
        },
        [](int32_t) {});
    op->Cancel();
  }));
  // Each call after a pause: the first of the process only sets the clock;
  // a report needs 100 ms since the last one; a total of 0 reports nothing
  // but moves the clock; negative sizes report nothing and leave it.
  const struct {
    int pause_ms;
    int64_t downloaded, total;
  } calls[] = {{0, 5, 100},  {20, 10, 100}, {150, 20, 100}, {20, 30, 100},
               {150, 40, 0}, {20, 50, 100}, {150, -1, 100}, {20, 70, 100}};
  for (const auto& call : calls) {
    g_progress_now_ms += call.pause_ms;
    ASSERT_TRUE(RunOnMainLooper(
        [&] { op->OnDownloadProgress(nullptr, call.downloaded, call.total); }));
  }
  ASSERT_TRUE(RunOnMainLooper([] {}));
  std::lock_guard lock(heard.mutex);
  std::vector<int32_t> percentages;
  for (const DownloadProgress& p : heard.progress) {
    percentages.push_back(p.percentage);
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.total, 100);
  }
  EXPECT_EQ(percentages, (std::vector<int32_t>{20, 70}));
  ASSERT_TRUE(RunOnMainLooper([&] { op.reset(); }));
}

}  // namespace
}  // namespace UPDATE_CORE
