// The download and download-failed states fetching packages from the
// updater peer over TLS: the package's name and record, the progress and
// results the application sees, a refused request, leaving mid-transfer, and
// the road from a refused package through the question to a fresh download.
#include "kevda/services/update/update_core/update_policy/update_state/update_download_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kevda/services/downloader/download_service_impl.h"
#include "kevda/services/downloader/download_service_peer_for_test.h"
#include "kevda/services/update/update_core/update_helper/update_event_manager.h"
#include "kevda/services/update/update_core/update_operation/update_install_operation/update_download_operation.h"
#include "kevda/services/update/update_core/update_policy/update_policy.h"
#include "kevda/services/update/update_core/update_policy/update_state/update_state_test_fixture_for_test.h"

namespace kevda::test {
namespace {

namespace fs = std::filesystem;
namespace keys = UPDATE_CORE::zkv_keys;
namespace u = UPDATE_CORE;
using base::variant::Variant;
using util::crypto::test::ReadWholeFile;

constexpr char kResultReport[] = "e#upgrade_download_package_result";
constexpr char kStopReport[] = "e#upgrade_download_stop";

class UpdateDownloadStateTest : public UpdateStateTest {
 public:
  std::string PackagePath(const Package& package) {
    return u::PackageSavePath(TempPath(), package.url);
  }
  // The delegate's calls that start with `prefix`.
  std::vector<std::string> Heard(const std::string& prefix) {
    return FromMain([&] {
      std::vector<std::string> found;
      for (const std::string& call : delegate_.calls) {
        if (call.rfind(prefix, 0) == 0)
          found.push_back(call);
      }
      return found;
    });
  }
};

TEST_F(UpdateDownloadStateTest, ADownloadedPackageIsRecordedByPolicy) {
  for (const int policy : {1, 2, 4}) {
    SCOPED_TRACE(policy);
    ClearHeard();
    const Package package = MakePackage("ok" + std::to_string(policy) + ".zip");
    MainRun run(u::kStateDownloadPackage);
    ASSERT_TRUE(run.Start(Offer(package, policy)));
    ASSERT_TRUE(RunUntil([&] { return run.result().has_value(); }));
    EXPECT_EQ(*run.result(), 0u);

    // The file is named by the address alone and holds what was served.
    const std::string path = PackagePath(package);
    EXPECT_EQ(fs::path(path).filename(),
              util::crypto::Md5(package.url) + ".zip");
    EXPECT_EQ(run.payload().GetString("package_path"), path);
    EXPECT_EQ(ReadWholeFile(path), package.content);
    EXPECT_FALSE(fs::exists(u::PackageTempPath(path)));
    EXPECT_EQ(Stored(keys::kPackagePath), path);
    EXPECT_EQ(Stored(keys::kPackageMd5), package.md5);
    // Only the optional policy leaves the rest of the record unwritten.
    const bool recorded = policy != 2;
    EXPECT_EQ(Stored(keys::kPackageVersion), recorded ? kOffered : "");
    EXPECT_EQ(Stored(keys::kPackageSize),
              recorded ? std::to_string(package.content.size()) : "");
    EXPECT_EQ(
        FromMain([] { return u::ReadZkvInt64(keys::kPackageStrategy, -1); }),
        recorded ? policy : -1);

    const auto progress = Heard("progress");
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), "progress 1 0 3");
    EXPECT_EQ(progress.back(), "progress 1 100 1");
    EXPECT_EQ(Heard("download"), std::vector<std::string>{"download 1"});
    ASSERT_TRUE(RunUntil([&] { return !EventsOf(kResultReport).empty(); }));
    EXPECT_EQ(EventsOf(kResultReport).back().params.at("MV502"), "0");
    run.Stop();
    RunMain();
    OnMain([] {
      for (const char* key :
           {keys::kPackagePath, keys::kPackageMd5, keys::kPackageVersion,
            keys::kPackageSize, keys::kPackageStrategy}) {
        u::UpdateZkvHelper::GetInstance()->Remove(key);
      }
    });
  }
  EXPECT_TRUE(EventsOf(kStopReport).empty()) << "no stop after a result";
}

TEST_F(UpdateDownloadStateTest, AFailedDownloadFinishesWithOne) {
  struct Case {
    const char* name;
    std::function<void(UpdateDownloadStateTest*, Package&, u::UpdateInfo&)>
        change;
    // Whether a transfer is started at all.
    bool started;
  };
  const Case cases[] = {
      {"served bytes are not the signed ones",
       [](auto* t, Package& p, u::UpdateInfo&) {
         std::string other = p.content;
         other[100] ^= 1;
         t->peer_->Serve(p.name, other);
       },
       true},
      {"signed for another version",
       [](auto* t, Package& p, u::UpdateInfo& i) {
         i.Set("signature", Variant(t->MakePackage(p.name, "2.0.9").signature));
       },
       true},
      {"not served",
       [](auto* t, Package& p, u::UpdateInfo&) { t->peer_->Remove(p.name); },
       true},
      {"no package address",
       [](auto*, Package&, u::UpdateInfo& i) {
         i.Set("package_url", Variant(""));
       },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearHeard();
    Package package = MakePackage("bad" + std::to_string(++n) + ".zip");
    u::UpdateInfo info = Offer(package, 1);
    c.change(this, package, info);
    MainRun run(u::kStateDownloadPackage);
    ASSERT_TRUE(run.Start(info));
    ASSERT_TRUE(RunUntil([&] { return run.result().has_value(); }));
    EXPECT_EQ(*run.result(), 1u);
    const std::string path = PackagePath(package);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(u::PackageTempPath(path)));
    if (c.started) {
      EXPECT_EQ(run.payload().GetString("package_path"), path);
      // The record still names the unfinished download.
      EXPECT_EQ(Stored(keys::kPackagePath), u::PackageTempPath(path));
      EXPECT_EQ(Heard("download"), std::vector<std::string>{"download 0"});
      ASSERT_FALSE(Heard("progress").empty());
      const std::string last = Heard("progress").back();
      EXPECT_EQ(last.substr(last.size() - 2), " 2") << last;
    } else {
      EXPECT_EQ(log_.Count("upgrade_info unexpected"), 1u);
      EXPECT_TRUE(Heard("download").empty());
    }
    run.Stop();
    RunMain();
  }
}

TEST_F(UpdateDownloadStateTest, OnlyTheSilentPolicyRetriesABrokenTransfer) {
  auto* service = FromMain([] {
    return static_cast<DownloadServiceImpl*>(kevda::QueryDownloadService());
  });
  ASSERT_NE(service, nullptr);
  OnMain([&] { kevda::DownloadServiceTestPeer::SetRetryStep(*service, 50); });
  for (const int policy : {4, 1}) {
    SCOPED_TRACE(policy);
    const Package package =
        MakePackage("drop" + std::to_string(policy) + ".zip");
    peer_->Drop(package.name, 2);
    MainRun run(u::kStateDownloadPackage);
    ASSERT_TRUE(run.Start(Offer(package, policy)));
    ASSERT_TRUE(RunUntil([&] { return run.result().has_value(); }));
    EXPECT_EQ(*run.result(), policy == 4 ? 0u : 1u);
    run.Stop();
    RunMain();
  }
  OnMain([&] {
    kevda::DownloadServiceTestPeer::SetRetryStep(
        *service, DownloadServiceImpl::kRetryStepMs);
  });
}

// A download service that never takes the request.
class RefusingOperation : public u::IUpdateDownloadOperation {
 public:
  bool Download(const u::DownloadParam&,
                std::function<void(u::DownloadProgress)>&&,
                std::function<void(int32_t)>&&) override {
    return false;
  }
  void Cancel() override {}
};

TEST_F(UpdateDownloadStateTest, ARefusedDownloadFinishesWithOneAtOnce) {
  make_package_download_ = [] { return std::make_shared<RefusingOperation>(); };
  const Package package = MakePackage("refused.zip");
  MainRun run(u::kStateDownloadPackage);
  ASSERT_TRUE(run.Start(Offer(package, 4)));
  RunMain();
  ASSERT_TRUE(run.result().has_value()) << "the state waits for ever";
  EXPECT_EQ(*run.result(), 1u);
  EXPECT_EQ(log_.Count("download invoke result = 0"), 1u);
  // No progress 0 for a transfer that never began.
  EXPECT_EQ(CountHeard("progress 1 0 3"), 0u);
  EXPECT_EQ(Heard("download"), std::vector<std::string>{"download 0"});
  run.Stop();
  RunMain();
}

TEST_F(UpdateDownloadStateTest, LeavingMidTransferCancelsAndReports) {
  const Package package = MakePackage("held.zip");
  peer_->Hold(package.name);
  MainRun run(u::kStateDownloadPackage);
  ASSERT_TRUE(run.Start(Offer(package, 1)));
  ASSERT_TRUE(RunUntil([&] { return delegate_.Count("progress 1 0 3") > 0; }));
  run.Stop();
  ASSERT_TRUE(RunUntil([&] { return !EventsOf(kStopReport).empty(); }));
  EXPECT_EQ(EventsOf(kStopReport).back().params.at("MV501"), "1");
  peer_->Release(package.name);
  // Long enough for the released answer to arrive, were it still wanted.
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
  base::threading::test::WaitUntil(
      [&] {
        RunMain();
        return std::chrono::steady_clock::now() > until;
      },
      2000);
  EXPECT_FALSE(run.result().has_value());
  EXPECT_TRUE(Heard("download").empty());
  EXPECT_FALSE(fs::exists(PackagePath(package)));
}

TEST_F(UpdateDownloadStateTest, AFailedPackageIsFetchedAfreshOnceAccepted) {
  for (const bool accepted : {true, false}) {
    SCOPED_TRACE(accepted ? "accepted" : "refused");
    ClearHeard();
    const Package package =
        MakePackage(accepted ? "again_yes.zip" : "again_no.zip");
    std::string broken = package.content;
    broken[5] ^= 1;
    peer_->Serve(package.name, broken);
    Script({{u::kStateDisplayUpgradeInfo, 0}, {u::kStatePrepareWork, 1}},
           {u::kStateDownloadPackage, u::kStateDownloadPackageFailed});
    ASSERT_TRUE(StartPolicy(Offer(package, 2)));
    ASSERT_TRUE(RunUntil(
        [&] { return PolicyState() == u::kPolicyStateDownloadFailed; }));
    EXPECT_GE(CountHeard("progress 1 -1 2"), 1u);
    EXPECT_FALSE(fs::exists(PackagePath(package)));

    peer_->Serve(package.name, package.content);
    OnMain([&] {
      u::UpdateEventManager::GetInstance()->OnUpdateConfirmation(accepted);
    });
    const int32_t next = accepted ? u::kPolicyStateWaitingConfirmation
                                  : u::kPolicyStateCancelled;
    ASSERT_TRUE(RunUntil([&] { return PolicyState() == next; }));
    if (accepted) {
      EXPECT_EQ(Heard("download"),
                (std::vector<std::string>{"download 0", "download 1"}));
      EXPECT_EQ(ReadWholeFile(PackagePath(package)), package.content);
      // Each entry starts without the progress of the one before.
      EXPECT_EQ(log_.Count("download_progress_info_ not exist"), 2u);
    } else {
      EXPECT_EQ(Heard("download"), std::vector<std::string>{"download 0"});
    }
    AbortPolicy();
    RunMain();
    FreePolicy();
  }
}

}  // namespace
}  // namespace kevda::test
