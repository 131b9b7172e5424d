/*
 * Runs the blocking walk and the asynchronous finder over a small directory tree that is built
 * afresh for each test. The walk is checked from tables of patterns and errors, with each entry
 * reduced to a "type:size" string so that whole results compare as maps. The finder tests use
 * condition variables to follow callbacks made on the looper, and cover repeated searches, refusal
 * while busy and the end after Stop. The last test swaps in a recording analyser to count the
 * reports of bad patterns.
 */
#include "base/file/file_finder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "base/analytics/analyser.h"
#include "base/file/file_looper_for_test.h"
#include "util/file/temp_dir_for_test.h"

namespace base::file {
namespace file_finder_test {
namespace {

namespace fs = std::filesystem;
constexpr auto kTimeout = std::chrono::seconds(30);

// name -> "type:size", as the finder reports entries.
using Found = std::map<std::string, std::string>;

// A file of 5 bytes becomes "1:5" and a directory "2:0", since the finder leaves a directory's
// size at 0.
std::string Describe(const FindElementInfo& element) {
  return std::to_string(element.type) + ":" + std::to_string(element.size);
}

// The names of the log files that the log compressor looks for.
constexpr char kLogPattern[] = R"(^(tavelin|vomrex)_\d+\.(log|dwelp)$)";

class FileFinderTest : public ::testing::Test {
 protected:
  FileLooperForTest file_looper_;

  // The content lengths reappear as sizes in the expected maps, so changing a text here changes
  // the tests below.
  void SetUp() override {
    dir_.Write("tavelin_20240101.log", "12345");
    dir_.Write("vomrex_7.dwelp", "12");
    // The log pattern is anchored at both ends: this name fails on its extra ending, the next one
    // lacks the underscore and digits, and "other_1.log" has the wrong prefix.
    dir_.Write("tavelin_20240101.log.zip", "x");
    dir_.Write("tavelin.log.mmap3", "x");
    dir_.Write("other_1.log", "x");
    dir_.Write("sub/tavelin_2.log", "123");
    dir_.Write("sub/deeper/note.txt", "1234");
    fs::create_directory(
        dir_.Path("tavelin_3.log"));  // a directory that matches
    // The link's name fits the log pattern, so a walk that reported links would show up as an
    // extra entry.
    fs::create_symlink(dir_.Path("tavelin_20240101.log"),
                       dir_.Path("tavelin_9.log"));
    // If the walk followed this link, the files below "sub" would be found a second time under
    // "sub_link".
    fs::create_directory_symlink(dir_.Path("sub"), dir_.Path("sub_link"));
  }

  util::file::TempDirForTest dir_;
};

TEST_F(FileFinderTest, FindFilesMatchesNamesAndWalksDown) {
  const struct {
    std::string pattern;
    bool recursive;
    Found want;
  } cases[] = {
      {kLogPattern,
       false,
       {{"tavelin_20240101.log", "1:5"},
        {"vomrex_7.dwelp", "1:2"},
        {"tavelin_3.log", "2:0"}}},
      {kLogPattern,
       true,
       {{"tavelin_20240101.log", "1:5"},
        {"vomrex_7.dwelp", "1:2"},
        {"tavelin_3.log", "2:0"},
        {"sub/tavelin_2.log", "1:3"}}},
      {"",
       true,  // everything, links neither reported nor followed
       {{"tavelin_20240101.log", "1:5"},
        {"vomrex_7.dwelp", "1:2"},
        {"tavelin_20240101.log.zip", "1:1"},
        {"tavelin.log.mmap3", "1:1"},
        {"other_1.log", "1:1"},
        {"tavelin_3.log", "2:0"},
        {"sub", "2:0"},
        {"sub/tavelin_2.log", "1:3"},
        {"sub/deeper", "2:0"},
        {"sub/deeper/note.txt", "1:4"}}},
      {"note",
       true,
       {{"sub/deeper/note.txt", "1:4"}}},  // searched, not matched whole
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + (c.recursive ? " recursive" : ""));
    Found found;
    EXPECT_EQ(
        FindFiles(dir_.path(), c.pattern, c.recursive,
                  [&](const FindElementInfo& element) {
                    // emplace gives false for a name already present, so an entry visited twice
                    // fails here instead of vanishing in the map.
                    EXPECT_TRUE(
                        found.emplace(element.name, Describe(element)).second);
                  }),
        0);
    EXPECT_EQ(found, c.want);
  }
}

TEST_F(FileFinderTest, FindFilesRefusesBadPatternsAndDirectories) {
  // The cancelled case needs a directory with entries, because the walk looks at the flag once per
  // entry; an empty one would return 0.
  const std::atomic<bool> cancelled{true};
  const struct {
    std::string dir;
    std::string pattern;
    const std::atomic<bool>* cancel;
    int error;
  } cases[] = {
      {dir_.path(), "(", nullptr, EINVAL},
      {dir_.path(), "[a-", nullptr, EINVAL},
      {dir_.path(), "a{2,1}", nullptr, EINVAL},
      {dir_.path(), "\\", nullptr, EINVAL},
      {dir_.Path("missing"), "", nullptr, ENOENT},
      {dir_.Path("other_1.log"), "", nullptr, ENOTDIR},
      {"", "", nullptr, ENOENT},
      {dir_.path(), "", &cancelled, ECANCELED},
  };
  for (const auto& c : cases) {
    int visits = 0;
    EXPECT_EQ(FindFiles(
                  c.dir, c.pattern, true,
                  [&](const FindElementInfo&) { ++visits; }, c.cancel),
              c.error)
        << c.dir << " " << c.pattern;
    // The pattern, the directory and the flag are all tested before the first visit, so no refused
    // case may reach the callback.
    EXPECT_EQ(visits, 0);
  }
}

// Collects the finder's callbacks; the end element ends a search.
class Collector {
 public:
  // The returned callback holds a plain pointer to this collector, so the collector must outlive
  // the finder; tests declare it first.
  FileFinder::Callback Callback() {
    return [this](FileFinder*, const FindElementInfo& element, bool finished) {
      std::lock_guard lock(mutex_);
      if (finished) {
        EXPECT_TRUE(element.name.empty());
        end_error_ = element.error;
        ++ends_;
        changed_.notify_all();
      } else {
        // While a search is under way, `ends_` is one behind `searches_`. An entry that came after
        // the end would find them equal, for example 1 against 1 - 1 = 0.
        EXPECT_EQ(ends_, searches_ - 1) << "an entry after the end";
        found_.emplace(element.name, Describe(element));
      }
    };
  }
  // Call this before Find: the callbacks may begin at once on the other thread, and a late clear()
  // would wipe entries already found.
  void BeginSearch() {
    std::lock_guard lock(mutex_);
    ++searches_;
    found_.clear();
  }
  // The entries of the search, and the error its end element carried.
  std::pair<Found, int> WaitForEnd() {
    std::unique_lock lock(mutex_);
    // With no new BeginSearch the counts are already equal, so a second call returns at once with
    // the last result.
    EXPECT_TRUE(
        changed_.wait_for(lock, kTimeout, [&] { return ends_ == searches_; }));
    return {found_, end_error_};
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Found found_;
  int searches_ = 0;
  int ends_ = 0;
  // Starts at a value that is neither success nor an errno, so a missing end element cannot pass
  // for a result of 0.
  int end_error_ = -1;
};

TEST_F(FileFinderTest, FinderReportsEntriesThenOneEndAndCanSearchAgain) {
  Collector collector;
  auto finder = CreateFileFinder(collector.Callback());
  ASSERT_NE(finder, nullptr);

  collector.BeginSearch();
  ASSERT_EQ(finder->Find(dir_.path(), kLogPattern, 0), 0);
  EXPECT_EQ(collector.WaitForEnd(),
            std::make_pair(Found{{"tavelin_20240101.log", "1:5"},
                                 {"vomrex_7.dwelp", "1:2"},
                                 {"tavelin_3.log", "2:0"}},
                           0));

  collector.BeginSearch();
  // Find still returns 0, because the directory is not looked at until the walk runs; the ENOENT
  // comes with the end element. EBUSY cannot occur here, as `running` is cleared before the end
  // callback that WaitForEnd waits for.
  ASSERT_EQ(finder->Find(dir_.Path("missing"), "", false), 0);
  EXPECT_EQ(collector.WaitForEnd(), std::make_pair(Found{}, ENOENT));

  EXPECT_EQ(finder->Find(dir_.path(), "(", false),
            EINVAL);  // no callback follows
  finder->Stop();
  EXPECT_EQ(finder->Find(dir_.path(), "", false), ECANCELED);
  finder.reset();
  // Both counts stand at 2, so this returns at once. A stray end element would have made them
  // unequal, and the wait would have failed on its timeout.
  EXPECT_EQ(collector.WaitForEnd().second, ENOENT);  // nothing more arrived
  EXPECT_EQ(CreateFileFinder(nullptr), nullptr);
}

TEST_F(FileFinderTest, SecondFindWhileSearchingIsRefused) {
  std::mutex mutex;
  std::condition_variable changed;
  bool in_callback = false;
  bool release = false;
  bool ended = false;
  auto finder =
      CreateFileFinder([&](FileFinder*, const FindElementInfo&, bool finished) {
        std::unique_lock lock(mutex);
        if (finished) {
          // The first entry parks the walk inside the callback, which keeps the finder busy for as
          // long as the test needs. Later entries find `in_callback` set and pass straight
          // through.
          ended = true;
        } else if (!in_callback) {
          in_callback = true;
          changed.notify_all();
          // Waiting gives up the mutex, without which the test thread could not see `in_callback`
          // or set `release`.
          changed.wait_for(lock, kTimeout, [&] { return release; });
        }
        changed.notify_all();
      });
  ASSERT_EQ(finder->Find(dir_.path(), "", false), 0);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kTimeout, [&] { return in_callback; }));
  }
  // The empty pattern is valid, so the call gets past the pattern check and is refused for the
  // running walk.
  EXPECT_EQ(finder->Find(dir_.path(), "", false), EBUSY);
  {
    std::unique_lock lock(mutex);
    release = true;
    changed.notify_all();
    // Waits for the end element, so that the callback has finished its work with the locals before
    // they go out of scope.
    ASSERT_TRUE(changed.wait_for(lock, kTimeout, [&] { return ended; }));
  }
}

// A pattern that cannot be compiled is reported to the program's analytics,
// once per refused search, whether it came to FindFiles or to a finder.
TEST_F(FileFinderTest, BadPatternsAreReportedToAnalytics) {
  class Recorder : public analytics::Analyser {
   public:
    void LogEventWithProperties(
        const std::string& name,
        std::map<std::string, std::string>&& properties) override {
      std::lock_guard lock(mutex);
      events.emplace_back(name, std::move(properties));
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::map<std::string, std::string>>>
        events;
  };
  auto recorder = std::make_shared<Recorder>();
  analytics::InitializeOstrelLogEventReport(recorder);

  EXPECT_EQ(FindFiles(dir_.path(), "(", false, [](const FindElementInfo&) {}),
            EINVAL);
  auto finder =
      CreateFileFinder([](FileFinder*, const FindElementInfo&, bool) {});
  // Find refuses the pattern before it posts a walk, so FindFiles never compiles it again and one
  // event is raised, not two.
  EXPECT_EQ(finder->Find(dir_.path(), "[a-", false), EINVAL);
  EXPECT_EQ(
      FindFiles(dir_.path(), kLogPattern, false, [](const FindElementInfo&) {}),
      0);

  analytics::InitializeOstrelLogEventReport(nullptr);
  std::lock_guard lock(recorder->mutex);
  // One event from the direct call and one from the finder; the search with the good pattern must
  // add none.
  ASSERT_EQ(recorder->events.size(), 2u);
  for (const auto& [name, properties] : recorder->events) {
    EXPECT_EQ(name, "e#file_find_regex_error");
    ASSERT_EQ(properties.count("message"), 1u);
    EXPECT_FALSE(properties.at("message").empty());
  }
}

}  // namespace
}  // namespace file_finder_test
}  // namespace base::file
