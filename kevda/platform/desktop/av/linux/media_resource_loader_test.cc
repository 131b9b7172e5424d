/*
 * Exercises the adapter against a scripted in-memory loader that records the request id of each
 * open, read, seek and close. Most cases run on the test thread: they set what has arrived or what
 * the loader will answer, call the adapter, then compare the loader's records with the adapter's
 * id. The last case sets the file looper against the main looper to check that destroying an
 * adapter cuts off its progress reports. Destruction counts as a step of its own here, because it
 * removes the callback and closes a request left open.
 */
#include "kevda/platform/desktop/av/linux/media_resource_loader.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/location.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/platform/desktop/av/linux/audio_engine_for_test.h"

namespace kevda {
namespace media_resource_loader_test {
namespace {

using audio::test::GrowingLoader;
using base::threading::LooperThread;
using base::threading::test::RunOnMainLooper;
using base::threading::test::WaitUntil;

TEST(KEVDAMediaResourceLoaderTest, EachAdapterCarriesItsOwnConsecutiveId) {
  auto loader = std::make_shared<GrowingLoader>("abcdef");
  loader->Arrive(6);
  KEVDAMediaResourceLoader first(loader);
  KEVDAMediaResourceLoader second(loader);
  EXPECT_EQ(second.request_id(), first.request_id() + 1);

  // Calls alternate between two adapters on one loader, so an id kept in the loader instead of in
  // each adapter would land in the wrong list.
  EXPECT_TRUE(second.Open("/x"));
  int32_t status = -1;
  EXPECT_EQ(first.Read(3, status), (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(status, ReadResult::kSuccess);
  EXPECT_TRUE(second.SeekTo(1));
  second.Close();
  // The first adapter read without opening, so its id appears only among the reads.
  EXPECT_EQ(loader->opened(), std::vector<uint64_t>{second.request_id()});
  EXPECT_EQ(loader->reads(), std::vector<uint64_t>{first.request_id()});
  EXPECT_EQ(loader->seeks(), std::vector<uint64_t>{second.request_id()});
  EXPECT_EQ(loader->closed(), std::vector<uint64_t>{second.request_id()});
}

TEST(KEVDAMediaResourceLoaderTest, ReadPassesTheStatusOnWithACopy) {
  struct Case {
    const char* name;
    std::optional<int32_t> forced;
    uint64_t arrived;
    int32_t status;
    std::vector<uint8_t> bytes;
  };
  // The expected statuses are written as plain numbers, so renumbering the constants fails here
  // even though both sides would still compile.
  const Case cases[] = {
      {"try again", ReadResult::kTryAgain, 0, 1, {}},
      {"error", ReadResult::kError, 0, 3, {}},
      {"success with nothing", ReadResult::kSuccess, 0, 0, {}},
      {"end", std::nullopt, 4, 2, {}},
      {"bytes", std::nullopt, 2, 0, {'w', 'x'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loader = std::make_shared<GrowingLoader>("wxyz");
    loader->Arrive(c.arrived);
    loader->set_forced_status(c.forced);
    KEVDAMediaResourceLoader adapter(loader);
    // Four bytes arrive only in the "end" row. Reading all of "wxyz" first puts the position at
    // the end, so the read under test returns nothing with status 2.
    if (c.arrived == 4) {
      int32_t ignored = -1;
      adapter.Read(4, ignored);  // to the end
    }
    // No row expects -1, so a read that leaves the status unwritten fails.
    int32_t status = -1;
    EXPECT_EQ(adapter.Read(16, status), c.bytes);
    EXPECT_EQ(status, c.status);
  }
}

TEST(KEVDAMediaResourceLoaderTest, FailedSeekIsLoggedWithTheLoadersCode) {
  kevda::test::LogCaptureForTest log;
  auto loader = std::make_shared<GrowingLoader>("ab");
  loader->set_seek_result(-1);
  KEVDAMediaResourceLoader adapter(loader);
  EXPECT_FALSE(adapter.SeekTo(1));
  EXPECT_EQ(log.Count("seek err\xEF\xBC\x9A-1"), 1u);
}

TEST(KEVDAMediaResourceLoaderTest, WithoutALoaderNothingOpensOrSeeks) {
  KEVDAMediaResourceLoader adapter(nullptr);
  EXPECT_TRUE(adapter.FileIsFinished());
  EXPECT_FALSE(adapter.Open("/x"));
  EXPECT_FALSE(adapter.SeekTo(0));
  int32_t status = -1;
  EXPECT_TRUE(adapter.Read(10, status).empty());
  adapter.Close();
}

// A request is closed once for each open: the engine's close at the end of
// its playback and the adapter's as it goes are one; an adapter that never
// opened closes nothing (the loader takes an unknown request for a fault).
TEST(KEVDAMediaResourceLoaderTest, EachOpenIsClosedOnce) {
  auto loader = std::make_shared<GrowingLoader>(std::string(100, 'a'));
  const struct {
    const char* what;
    int opens;
    int closes;  // before the adapter goes
    size_t closed;
  } rows[] = {
      {"never opened", 0, 0, 0},
      {"closed as it goes", 1, 0, 1},
      {"closed, then gone", 1, 1, 1},
      {"closed twice", 1, 2, 1},
      {"opened again after a close", 2, 1, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The loader and its record of closes are shared by all rows, so each row counts only what it
    // added.
    const size_t before = loader->closed().size();
    auto adapter = std::make_unique<KEVDAMediaResourceLoader>(loader);
    for (int i = 0; i < row.opens; ++i) {
      // With two opens the sequence is open, close, open; the row's one later close makes two, and
      // destruction adds none.
      if (i > 0)
        adapter->Close();
      EXPECT_TRUE(adapter->Open("/p"));
    }
    for (int i = 0; i < row.closes; ++i)
      adapter->Close();
    adapter.reset();
    EXPECT_EQ(loader->closed().size() - before, row.closed);
  }
}

TEST(KEVDAMediaResourceLoaderTest, ProgressReachesTheEngineOnlyOnceSet) {
  auto loader = std::make_shared<GrowingLoader>(std::string(100, 'a'));
  std::vector<std::pair<uint64_t, bool>> seen;
  auto adapter = std::make_unique<KEVDAMediaResourceLoader>(loader);
  loader->Arrive(10);  // dropped: no engine function yet
  adapter->SetProgressCallback([&](uint64_t loaded, bool finished) {
    seen.emplace_back(loaded, finished);
  });
  loader->Arrive(90);
  EXPECT_TRUE(loader->has_callback());
  // Saved now, since the adapter cannot be asked once it is destroyed.
  const uint64_t id = adapter->request_id();
  EXPECT_TRUE(adapter->Open("/p"));
  // Gone: the loader's function is removed and the request closed.
  adapter.reset();
  EXPECT_FALSE(loader->has_callback());
  EXPECT_EQ(loader->closed(), std::vector<uint64_t>{id});
  // Reported after the adapter is gone, this must add nothing: the single expected entry comes
  // from the arrival of 90 bytes on top of the dropped 10.
  loader->Report(100, true);
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, bool>>{{100, true}}));
}

// The loader reports from the file looper while adapters come and go on the
// main looper: no report reaches an adapter, or the function it forwards to,
// once the adapter is gone.
TEST(KEVDAMediaResourceLoaderTest, AdapterGoesWhileTheLoaderReports) {
  base::threading::test::LooperEnvironment loopers;
  auto loader = std::make_shared<GrowingLoader>(std::string(1 << 20, 'a'));
  std::atomic<bool> done{false};
  std::atomic<int> reports{0};
  std::function<void()> report;
  // Each report posts the next one, so the file looper stays busy through all the rounds until
  // `done` is set.
  report = [&] {
    loader->Report(reports.fetch_add(1), false);
    if (!done)
      LooperThread::FileLooper()->PostTask(FROM_HERE, [&] { report(); });
  };
  LooperThread::FileLooper()->PostTask(FROM_HERE, [&] { report(); });
  for (int round = 0; round < 200; ++round) {
    // Held by shared pointer and copied into the callback, so a call that came too late would
    // still read valid memory and fail the expectation.
    auto alive = std::make_shared<std::atomic<bool>>(true);
    ASSERT_TRUE(RunOnMainLooper([&] {
      auto adapter = std::make_unique<KEVDAMediaResourceLoader>(loader);
      adapter->SetProgressCallback(
          [alive](uint64_t, bool) { EXPECT_TRUE(alive->load()); });
      adapter.reset();
      // Cleared only after the destructor has returned: a call that overlaps destruction still
      // sees true, a later one sees false.
      alive->store(false);
    }));
  }
  ASSERT_TRUE(WaitUntil([&] { return reports.load() > 200; }, 10000));
  // Must precede the drain, because a task that keeps reposting itself would never let the looper
  // go idle.
  done = true;
  // The posted tasks refer to locals of this test, so the queue has to be empty before they go out
  // of scope.
  ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(
      LooperThread::FileLooper(), 10000));
}

}  // namespace
}  // namespace media_resource_loader_test
}  // namespace kevda
