/*
 * Builds a data tree of sparse files under the runtime's root, starts a count on the main looper
 * and reads the outcome from the log, the captured events and the stored count time. The count
 * finishes after DoCount has returned, so the tests that run one poll with WaitUntil, for up to 20
 * seconds, before they check its results. The DiskReportTest cases need neither tree nor looper:
 * they pass literal paths straight to the static steps of the report.
 */
#include "kevda/services/performance/disk_monitor.h"

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/zkv/zkv.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "kevda/services/performance/performance_fixture_for_test.h"
#include "kevda/services/performance/performance_peer_for_test.h"
#include "kevda/util/kevda_utils.h"
#include "util/time/time_util.h"

namespace kevda {
namespace {

using base::threading::test::OnMainLooper;
using base::threading::test::RunOnMainLooper;
using base::threading::test::WaitUntil;

namespace fs = std::filesystem;
// The 64-bit type matters: the sizes summed below pass 7 GiB, which would not fit into 32 bits.
constexpr uint64_t kMiB = 1 << 20;

class DiskMonitorTest : public test::PerformanceTest {
 protected:
  void SetUp() override {
    test::PerformanceTest::SetUp();
    global_ = GetGlobalDirPath();
    // On a path that ends in '/', the first parent_path() only drops the slash, so two steps lead
    // from "x/Global/" to "x".
    root_ = fs::path(global_).parent_path().parent_path().string();
    // What the runtime itself left there is small; count it in.
    base_bytes_ = 0;
    for (auto& e : fs::recursive_directory_iterator(root_)) {
      // is_regular_file() looks through a link at its target, so links have to be excluded
      // separately; the monitor does not follow them either.
      if (e.is_regular_file() && !e.is_symlink())
        base_bytes_ += e.file_size();
    }
  }
  // Makes a file of the given logical size without writing its content. The order counts: ofstream
  // creates no directories, and resize_file needs a file that already exists.
  void Sparse(const std::string& relative, uint64_t bytes) {
    fs::path path = fs::path(root_) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path.string()).close();
    fs::resize_file(path, bytes);
  }
  // Fills the tree up to `total` bytes with one more file.
  void FillTo(uint64_t total, uint64_t used) {
    // The subtraction is unsigned, so `total` must be at least `used` plus base_bytes_. With 3 MiB
    // already present, a total of 1023 MiB gives a filler of 1020 MiB.
    Sparse("Global/Caches/filler.bin", total - used - base_bytes_);
  }
  // The default of 0 makes a key that was never written read as 0, which the tests take as "not
  // counted yet".
  uint64_t Gate() {
    return OnMainLooper([] {
      return utils::GetSharedZkv()->GetUInt64(DiskMonitor::kLastCountKey, 0);
    });
  }
  // Counts now; true once the report's gate was written.
  bool CountAndWaitForGate(const std::shared_ptr<DiskMonitor>& monitor) {
    // The stored time must be 0 before this call: the wait ends at the first nonzero value, so an
    // older one would end it before the count is done.
    EXPECT_TRUE(
        RunOnMainLooper([&] { PerformanceTestPeer::DoCount(*monitor); }));
    return WaitUntil(
        [&] {
          return OnMainLooper([] {
            return utils::GetSharedZkv()->GetUInt64(DiskMonitor::kLastCountKey,
                                                    0) != 0;
          });
        },
        20000);
  }

  std::string global_;
  std::string root_;
  uint64_t base_bytes_ = 0;
};

TEST_F(DiskMonitorTest, BelowAGibibyteNothingIsWalkedOrGated) {
  // One MiB short of the 1024 MiB from which the detailed walk starts.
  FillTo(1023 * kMiB, 0);
  auto monitor = std::make_shared<DiskMonitor>();
  ASSERT_TRUE(RunOnMainLooper([&] { PerformanceTestPeer::DoCount(*monitor); }));
  // The checks below are for things that must be absent, so they say something only after the
  // count has got as far as this log line.
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return log_.Count("get_root_dir_path = ") == 1; }, 20000));
  EXPECT_EQ(log_.Count("need report start to count detail info"), 0u);
  EXPECT_EQ(Gate(), 0u);
}

TEST_F(DiskMonitorTest, ReportsTenLargestFilesRelativeToTheRoot) {
  // Twelve files of 600 to 611 MiB, all over the 512 MiB threshold, compete for ten places.
  for (int i = 0; i < 12; ++i)
    Sparse("Global/Logs/big" + std::to_string(i) + ".log", (600 + i) * kMiB);
  // One byte under the threshold for the largest files: it adds to the total but must not appear
  // among the top ten.
  Sparse("Global/almost.bin", 512 * kMiB - 1);
  // Exactly 10 MiB (10 * 1048576), the smallest size that is logged as a file of its own; the next
  // file is one byte smaller and must stay out of the log.
  Sparse("Global/large.bin", 10485760);
  Sparse("Global/small.bin", 10485759);
  fs::create_directory_symlink("/", fs::path(root_) / "Global" / "to_root");
  auto monitor = std::make_shared<DiskMonitor>();
  ASSERT_TRUE(CountAndWaitForGate(monitor));

  auto counts = EventsOf("e#disk_memory_count");
  ASSERT_EQ(counts.size(), 1u);
  // The 66 is 0 + 1 + ... + 11, the MiB by which the twelve logs exceed 600 each. Without the base
  // bytes the sum is 7798 MiB less two bytes, which the shift rounds down to 7797; the tolerance
  // of 1 below leaves room for small changes in the runtime's own files.
  const uint64_t expected_mb =
      (base_bytes_ + (600 * 12 + 66 + 512) * kMiB - 1 + 10485760 + 10485759) >>
      20;
  // The link to "/" is not followed: the whole disk would be far more.
  EXPECT_NEAR(static_cast<double>(std::stoull(counts[0].params["MV501"])),
              static_cast<double>(expected_mb), 1.0);
  EXPECT_GE(std::stoull(counts[0].params["MV513"]), 600u * 12);
  EXPECT_LE(counts[0].params["MV520"].size(), 512u);
  EXPECT_EQ(log_.Count("Global/large.bin; file_dir_size= 10 MB"), 1u);
  EXPECT_EQ(log_.Count("Global/small.bin"), 0u);

  auto tops = EventsOf("e#disk_top_file_size");
  ASSERT_EQ(tops.size(), 10u);
  for (size_t i = 0; i < tops.size(); ++i) {
    // The ten largest, smallest first; the two smallest were pushed out.
    EXPECT_EQ(tops[i].params["MV501"],
              "Global/Logs/big" + std::to_string(i + 2) + ".log");
    // Name and size must belong to the same file: i = 0 is big2.log with 602 MiB, i = 9 is
    // big11.log with 611 MiB.
    EXPECT_EQ(tops[i].params["MV502"], std::to_string(602 + i));
    EXPECT_EQ(tops[i].params["MV503"], "Global/Logs");
  }
  EXPECT_GT(Gate(), 0u);
}

TEST_F(DiskMonitorTest, AGateInTheFutureCountsAgainAndTheNextStartWaits) {
  FillTo(1024 * kMiB, 0);
  // A stored time ahead of the clock must not hold the count back until that time comes.
  ASSERT_TRUE(RunOnMainLooper([] {
    utils::GetSharedZkv()->SetUInt64(DiskMonitor::kLastCountKey,
                                     util::time::GetTimestamp() + 3600);
  }));
  auto monitor = std::make_shared<DiskMonitor>();
  ASSERT_TRUE(RunOnMainLooper([&] { PerformanceTestPeer::DoCount(*monitor); }));
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return EventsOf("e#disk_memory_count").size() == 1; }, 20000));
  // Waiting for a nonzero value would end at once here, because the key already holds the future
  // time. Only a value at or below the present shows that the count has replaced it.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return OnMainLooper([] {
          return utils::GetSharedZkv()->GetUInt64(DiskMonitor::kLastCountKey,
                                                  0) <=
                 static_cast<uint64_t>(util::time::GetTimestamp());
        });
      },
      20000));
  // The time just stored makes this second call decide against counting. Its log line is looked up
  // without a wait, so it must be written before DoCount returns.
  ASSERT_TRUE(RunOnMainLooper([&] { PerformanceTestPeer::DoCount(*monitor); }));
  EXPECT_EQ(log_.Count("is_need_count = 0"), 1u);
}

TEST_F(DiskMonitorTest, ASecondCallKeepsTheOneStartTimer) {
  auto monitor = std::make_shared<DiskMonitor>();
  EXPECT_TRUE(OnMainLooper([&] { return monitor->CountDirSizeInfo(); }));
  EXPECT_TRUE(OnMainLooper([&] { return monitor->CountDirSizeInfo(); }));
  EXPECT_TRUE(
      OnMainLooper([&] { return PerformanceTestPeer::has_timer(*monitor); }));
  EXPECT_EQ(log_.Count("call start"), 2u);
  EXPECT_EQ(log_.Count("start timer count"), 0u);  // 6 s away
  // The reference is dropped on the main looper so that the destructor runs there and not on the
  // test's thread.
  ASSERT_TRUE(RunOnMainLooper([&] { monitor.reset(); }));
}

TEST(DiskReportTest, NamesDirectoriesByTheirPlaceInTheTree) {
  const std::string root = "/h/u/app";
  const std::string global = root + "/Global";
  // The trailing slash decides a case below: "Database" itself does not start with this prefix and
  // is named as an ordinary child of Global, while entries under it get "disk_f_g_db_". A path
  // outside the root, such as "/h/u", keeps only the bare "disk_".
  const std::string db = global + "/Database/";
  const struct {
    std::string dir;
    std::string name;
  } cases[] = {
      {root, "disk_root"},
      {global, "disk_f_global"},
      {global + "/Logs", "disk_f_g_logs"},
      {global + "/Logs/2024", "disk_f_g_logs_2024"},
      {global + "/Database", "disk_f_g_database"},
      {db + "chat.db", "disk_f_g_db_chat_db"},
      {root + "/Caches", "disk_root_caches"},
      {global + "/Backup.Old", "disk_f_g_backup_old"},
      {"/h/u", "disk_"},
  };
  for (const auto& c : cases) {
    DiskMonitor::DirSizes sizes{{c.dir, 1}};
    auto items = DiskMonitor::BuildReportItems(sizes, root, global, db);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].first, c.name) << c.dir;
  }
}

TEST(DiskReportTest, AggregatesUpToTheDirectoryAboveTheRoot) {
  // The 5 of Logs is added to the 2 of Global, giving 7, and that 7 moves on to the root and its
  // parent, which had no entries before. Nothing is added for "/h".
  DiskMonitor::DirSizes sizes{{"/h/u/app/Global/Logs", 5},
                              {"/h/u/app/Global", 2}};
  DiskMonitor::AggregateDirSizes(sizes, "/h/u/app");
  EXPECT_EQ(sizes, (DiskMonitor::DirSizes{{"/h/u", 7},
                                          {"/h/u/app", 7},
                                          {"/h/u/app/Global", 7},
                                          {"/h/u/app/Global/Logs", 5}}));
}

TEST(DiskReportTest, OtherNamesStopShortOf512Characters) {
  std::string list;
  // Each name costs one more character for its ';'. The first takes 301, the second would bring
  // the list to 602 and is skipped, and the third still fits with 301 + 201 = 502, so one name
  // that is too long does not close the list.
  DiskMonitor::AppendOtherName(list, std::string(300, 'a'));
  DiskMonitor::AppendOtherName(list, std::string(300, 'b'));  // left out
  DiskMonitor::AppendOtherName(list, std::string(200, 'c'));
  EXPECT_EQ(list, ";" + std::string(300, 'a') + ";" + std::string(200, 'c'));
  EXPECT_LE(list.size(), 512u);
}

}  // namespace
}  // namespace kevda
