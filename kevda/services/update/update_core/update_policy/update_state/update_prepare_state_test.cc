// The prepare state on package records and files left by an earlier run:
// which stored package is reused (only one that passes the verification
// against the current answer, signature included), which is removed, and
// which answers stop the run.
#include "kevda/services/update/update_core/update_policy/update_state/update_prepare_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "kevda/services/update/update_core/update_operation/update_install_operation/update_download_operation.h"
#include "kevda/services/update/update_core/update_policy/update_policy.h"
#include "kevda/services/update/update_core/update_policy/update_state/update_state_test_fixture_for_test.h"

namespace kevda::test {
namespace {

namespace fs = std::filesystem;
namespace keys = UPDATE_CORE::zkv_keys;
using base::variant::Variant;
using util::crypto::test::WriteWholeFile;

constexpr char kUsableReport[] =
    "e#upgrade_check_can_use_downloaded_package_in_pre_work";

// What an earlier run left: the record in "update_db" and the file.
struct Left {
  // Empty means that no package is recorded. `no_file` must then be set too, because Leave would
  // otherwise try to write a file without a name.
  std::string path;
  std::string md5;
  std::string version;
  std::string size;
  // Written at `path` unless `no_file`.
  std::string content;
  bool no_file = false;
};

class UpdatePrepareStateTest : public UpdateStateTest {
 public:
  // Puts the file on disk and the four keys in the store before the state starts. The folder is
  // created even with `no_file`, so such a case lacks only the file itself.
  void Leave(const Left& left) {
    if (!left.path.empty())
      fs::create_directories(fs::path(left.path).parent_path());
    if (!left.no_file)
      WriteWholeFile(left.path, left.content);
    OnMain([&] {
      UPDATE_CORE::WriteZkvValue(keys::kPackagePath, Variant(left.path));
      UPDATE_CORE::WriteZkvValue(keys::kPackageMd5, Variant(left.md5));
      UPDATE_CORE::WriteZkvValue(keys::kPackageVersion, Variant(left.version));
      UPDATE_CORE::WriteZkvValue(keys::kPackageSize, Variant(left.size));
    });
  }
  // All four keys have to be empty, so a record cleared only in part counts as not cleared.
  bool RecordCleared() {
    return Stored(keys::kPackagePath).empty() &&
           Stored(keys::kPackageMd5).empty() &&
           Stored(keys::kPackageVersion).empty() &&
           Stored(keys::kPackageSize).empty();
  }
};

// Each case starts from a package that would be reused and spoils one thing about the record, the
// file or the offer. The prepare state then runs alone, and its result, the file, the record, the
// payload and the usability report are compared. The cases take 2.0.0 as the running version.
TEST_F(UpdatePrepareStateTest, ReusesOnlyAVerifiedPackageOfTheOffer) {
  struct Case {
    const char* name;
    // Edits the left record and the offer (a policy 2 offer of 2.1.0 whose
    // package `left` holds whole, under the name the download gives it).
    std::function<
        void(UpdatePrepareStateTest*, Left&, UPDATE_CORE::UpdateInfo&)>
        change;
    unsigned result;
    // Looked at only when the left path is not empty. The two cases that clear the path carry a
    // value here that is not checked.
    bool file_stays;
    // Otherwise the record stays as it was left.
    bool record_cleared;
    // The usability report's value; -1: none sent.
    int report;
  };
  using Info = UPDATE_CORE::UpdateInfo;
  const Case cases[] = {
      {"the verified package is reused", [](auto*, Left&, Info&) {}, 0, true,
       false, 1},
      {"stored size not a number: the answer's size decides",
       [](auto*, Left& l, Info&) { l.size = "abc"; }, 0, true, false, 1},
      {"equal versions",
       [](auto*, Left&, Info& i) { i.Set("version", Variant("2.0.0")); }, 2,
       true, false, -1},
      {"older offer",
       [](auto*, Left&, Info& i) { i.Set("version", Variant("1.9.0")); }, 2,
       true, false, -1},
      {"versions not comparable",
       [](auto*, Left&, Info& i) { i.Set("version", Variant("2.x")); }, 2, true,
       false, -1},
      {"policy 5 passes the version check",
       [](auto*, Left& l, Info& i) {
         // An offer equal to the running version would end with 2. With policy 5 the run gets past
         // that check and meets the empty path, which gives 1.
         i.Set("version", Variant("2.0.0"));
         i.Set("upgrade_policy", Variant(5));
         l.no_file = true;
         l.path.clear();
       },
       1, true, true, -1},
      {"policy 6 stops without reading the store",
       [](auto*, Left&, Info& i) { i.Set("upgrade_policy", Variant(6)); }, 3,
       true, false, -1},
      {"no stored path",
       [](auto*, Left& l, Info&) {
         l.no_file = true;
         l.path.clear();
       },
       1, false, true, -1},
      {"stored file missing", [](auto*, Left& l, Info&) { l.no_file = true; },
       1, false, true, -1},
      {"no stored version", [](auto*, Left& l, Info&) { l.version.clear(); }, 1,
       false, true, -1},
      {"stored version older than the offer",
       [](auto*, Left& l, Info&) { l.version = "2.0.5"; }, 1, false, true, -1},
      {"finished file of another MD5",
       [](auto*, Left& l, Info&) { l.md5 = std::string(32, 'a'); }, 1, false,
       true, -1},
      {"partial download of the offer stays for the download to resume",
       [](auto*, Left& l, Info&) {
         // The stored MD5 still equals the offered one, yet the file is not verified because of
         // its partial name. That is why no report is expected.
         l.path = UPDATE_CORE::PackageTempPath(l.path);
         l.content.resize(l.content.size() / 2);
       },
       1, true, true, -1},
      {"partial download of another MD5, same version",
       [](auto*, Left& l, Info&) {
         // The same MD5 mismatch removes a finished file. A partial one stays, since only its
         // version has to match.
         l.path = UPDATE_CORE::PackageTempPath(l.path);
         l.md5 = std::string(32, 'a');
       },
       1, true, true, -1},
      {"partial download of another version",
       [](auto*, Left& l, Info&) {
         // Here the version differs, and that check holds for partial files too, so the file is
         // removed.
         l.path = UPDATE_CORE::PackageTempPath(l.path);
         l.version = "2.0.5";
       },
       1, false, true, -1},
      {"stored MD5 matches the answer, the file does not",
       [](auto*, Left& l, Info&) { l.content[l.content.size() / 3] ^= 1; }, 1,
       false, true, 0},
      {"stored file with a signature for another version",
       [](auto* t, Left&, Info& i) {
         // The signature comes from a package made for 2.0.9 under the same file name, while the
         // offer stays at 2.1.0. The stored MD5 still matches, so the state does get as far as the
         // verification, and the report is 0.
         const std::string name =
             fs::path(i.GetPackageUrl()).filename().string();
         i.Set("signature",
               Variant(t->MakePackage(name, "2.0.9", false).signature));
       },
       1, false, true, 0},
      {"answer without a signature",
       [](auto*, Left&, Info& i) { i.Set("signature", Variant("")); }, 1, false,
       true, 0},
      {"stored path outside the package folder is left alone",
       [](auto* t, Left& l, Info&) {
         l.path = t->TempPath() + "/elsewhere.zip";
       },
       1, true, true, -1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new name for each case, prep1.zip, prep2.zip and so on, so a file that one case leaves in
    // place is not met by the next.
    const Package package = MakePackage("prep" + std::to_string(++n) + ".zip",
                                        kOffered, /*serve=*/false);
    UPDATE_CORE::UpdateInfo info = Offer(package, 2);
    Left left{UPDATE_CORE::PackageSavePath(TempPath(), package.url),
              package.md5, kOffered, std::to_string(package.content.size()),
              package.content};
    // Runs after `left` took its MD5 and size from the whole package. A case that alters the
    // content therefore leaves the record claiming the original, as a file damaged on disk would.
    c.change(this, left, info);
    Leave(left);
    // The events pile up over the cases, so a new report is told by the count having grown.
    const size_t reports = EventsOf(kUsableReport).size();

    MainRun run(UPDATE_CORE::kStatePrepareWork);
    ASSERT_TRUE(run.Start(info));
    ASSERT_TRUE(RunUntil([&] { return run.result().has_value(); }));
    RunMain();
    EXPECT_EQ(*run.result(), c.result);
    if (!left.path.empty()) {
      EXPECT_EQ(fs::exists(left.path), c.file_stays);
    }
    if (c.record_cleared) {
      EXPECT_TRUE(RecordCleared());
    } else {
      EXPECT_EQ(Stored(keys::kPackagePath), left.path);
      EXPECT_EQ(Stored(keys::kPackageMd5), left.md5);
    }
    // Only result 0 hands a path on. The other results must leave the field empty, even when a
    // file stays on disk.
    EXPECT_EQ(run.payload().GetString("package_path"),
              c.result == 0 ? left.path : "");
    if (c.report < 0) {
      EXPECT_EQ(EventsOf(kUsableReport).size(), reports);
    } else {
      ASSERT_TRUE(
          RunUntil([&] { return EventsOf(kUsableReport).size() > reports; }));
      EXPECT_EQ(EventsOf(kUsableReport).back().params.at("MV504"),
                std::to_string(c.report));
    }
    run.Stop();
    RunMain();
  }
}

TEST_F(UpdatePrepareStateTest, LeavingDuringTheRemovalDropsItsOutcome) {
  const Package package = MakePackage("leave.zip", kOffered, false);
  const std::string path =
      UPDATE_CORE::PackageSavePath(TempPath(), package.url);
  // The foreign MD5 on a finished file sends the state into the removal branch, the one whose
  // completion is to be dropped.
  Leave({path, std::string(32, 'a'), kOffered,
         std::to_string(package.content.size()), package.content});
  MainRun run(UPDATE_CORE::kStatePrepareWork);
  // Stopped before the file looper's removal comes back: one task on the
  // main looper, so the answer cannot arrive in between.
  bool started = false;
  OnMain([&] {
    started = run.on_main().Start(Offer(package, 2));
    run.on_main().Stop();
  });
  ASSERT_TRUE(started);
  // The order follows the removal: the main looper is drained, then the file looper does its work,
  // then the main looper runs again. A completion that was not dropped would arrive in that last
  // step and clear the record.
  RunMain();
  base::threading::test::RunLooperUntilIdle(
      base::threading::LooperThread::FileLooper());
  RunMain();
  EXPECT_FALSE(run.result().has_value());
  EXPECT_EQ(Stored(keys::kPackagePath), path) << "record cleared after leave";
}

TEST_F(UpdatePrepareStateTest, ARunReusesTheStoredPackageOrDownloads) {
  // Through the optional machine: a reused package goes straight to the
  // question, a removed one to the download.
  for (const bool intact : {true, false}) {
    SCOPED_TRACE(intact ? "intact" : "altered");
    const Package package =
        MakePackage(intact ? "run_ok.zip" : "run_bad.zip", kOffered, false);
    std::string content = package.content;
    // One flipped bit keeps the length, and the record still names the offered MD5, so only the
    // verification of the content can tell the two rounds apart.
    if (!intact)
      content[10] ^= 1;
    Leave({UPDATE_CORE::PackageSavePath(TempPath(), package.url), package.md5,
           kOffered, std::to_string(package.content.size()), content});
    // Only the prepare state is real here. The announcement is scripted to finish with 0, and the
    // state that follows the prepare state has no script, so the run rests there to be looked at.
    Script({{UPDATE_CORE::kStateDisplayUpgradeInfo, 0}},
           {UPDATE_CORE::kStatePrepareWork});
    ASSERT_TRUE(StartPolicy(Offer(package, 2)));
    // Result 0 of the prepare state leads to the question and result 1 to the download.
    const int32_t expected = intact
                                 ? UPDATE_CORE::kPolicyStateWaitingConfirmation
                                 : UPDATE_CORE::kPolicyStateDownloading;
    EXPECT_TRUE(RunUntil([&] { return PolicyState() == expected; }));
    // The run is stopped and its pending tasks are drained before the policy is freed, so the
    // second round starts with nothing left over.
    AbortPolicy();
    RunMain();
    FreePolicy();
  }
}

}  // namespace
}  // namespace kevda::test
