// The memory cache of projects on its own, with a clock the test moves.
#include "kevda/services/project/project_cache_manager.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kevda::project {
namespace {

using base::variant::Variant;

// The defaults give a normal, unpinned project: type 2 and a top time of 0. An empty name becomes
// "name-" plus the id, which the rename and refusal tests rely on.
Variant Project(const std::string& id,
                uint64_t top_time = 0,
                int32_t type = 2,
                const std::string& name = "") {
  Variant project(base::variant::kVariantTypeMap);
  project.Set("project_id", id);
  project.Set("name", name.empty() ? "name-" + id : name);
  project.Set("type", type);
  project.Set("top_time", top_time);
  return project;
}

Variant Page(const std::vector<std::string>& ids) {
  Variant page(base::variant::kVariantTypeArray);
  for (const std::string& id : ids)
    page.Add(Project(id));
  return page;
}

// The cache reads the time through the fixture, so a test moves it by setting now_. The callback
// adds each reported id to removed_ in the order of the reports. cache_ is declared last: now_ and
// removed_, which its two functions use, are constructed before it and destroyed after it.
class ProjectCacheManagerTest : public ::testing::Test {
 protected:
  ProjectCacheManagerTest() : cache_([this] { return now_; }) {
    cache_.SetProjectRemovedCallback(
        [this](const std::string& id) { removed_.push_back(id); });
  }

  std::vector<std::string> Ids() const {
    std::vector<std::string> ids;
    for (const Variant& project : cache_.GetCachedProjectList().AsArray())
      ids.push_back(project.GetString("project_id"));
    return ids;
  }

  // Far above 180, so a list never stored, with time 0, is already due; and not 0, so a time
  // stored from it counts as present.
  uint64_t now_ = 1'000'000;
  std::vector<std::string> removed_;
  ProjectCacheManager cache_;
};

TEST_F(ProjectCacheManagerTest, RefreshIsDueOnlyAfterMoreThan180Seconds) {
  EXPECT_FALSE(cache_.HasProjectListCache());
  EXPECT_FALSE(cache_.HasApplicationListCache());
  EXPECT_TRUE(cache_.ShouldUpdateProjectListCache());
  EXPECT_TRUE(cache_.ShouldUpdateApplicationListCache());
  // One entry with a page size of 20 is a short page, so this single call completes the list.
  cache_.UpdateProjectList(Page({"a"}), 0, 20, false);
  cache_.UpdateApplicationList(Page({"app"}));
  struct Case {
    uint64_t elapsed;
    bool due;
  } cases[] = {{0, false}, {180, false}, {181, true}};
  // The base is fixed here because the loop overwrites now_; each case is measured from the time
  // of storing.
  const uint64_t stored = now_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elapsed);
    now_ = stored + c.elapsed;
    EXPECT_EQ(cache_.ShouldUpdateProjectListCache(), c.due);
    EXPECT_EQ(cache_.ShouldUpdateApplicationListCache(), c.due);
  }
}

TEST_F(ProjectCacheManagerTest, FullShortAndEmptyServerPages) {
  // Both pages are full, two of two, so the list grows to four entries and no time is stored.
  cache_.UpdateProjectList(Page({"a", "b"}), 0, 2, false);
  cache_.UpdateProjectList(Page({"c", "d"}), 2, 2, false);
  EXPECT_FALSE(cache_.HasProjectListCache()) << "full pages never complete";
  // A full page over a longer list leaves what follows.
  cache_.UpdateProjectList(Page({"x", "y"}), 0, 2, false);
  EXPECT_EQ(Ids(), (std::vector<std::string>{"x", "y", "c", "d"}));
  // A short page ends the list behind it and completes the refresh.
  cache_.UpdateProjectList(Page({"e"}), 1, 2, false);
  // Offset 1 plus one entry ends at 2: "y" is overwritten, and "c" and "d" are cut.
  EXPECT_EQ(Ids(), (std::vector<std::string>{"x", "e"}));
  EXPECT_TRUE(cache_.HasProjectListCache());
  // An empty page at a later offset trims nothing; at 0 it empties.
  cache_.ClearProjectListCache();
  cache_.UpdateProjectList(Page({"a", "b"}), 0, 2, false);
  // An empty page at offset 2 is how paging ends when the last page was exactly full: here it only
  // stores the time.
  cache_.UpdateProjectList(Page({}), 2, 2, false);
  EXPECT_EQ(Ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(cache_.HasProjectListCache());
  cache_.UpdateProjectList(Page({}), 0, 2, false);
  EXPECT_TRUE(Ids().empty());
}

TEST_F(ProjectCacheManagerTest,
       DatabasePagesNeverCompleteAndGoneOnesReportOnce) {
  cache_.UpdateProjectList(Page({"a", "b", "c"}), 0, 100, true);
  // Empties the list but not the remembered ids, and returns before a time is stored.
  cache_.UpdateProjectList(Page({}), 0, 100, true);
  EXPECT_FALSE(cache_.HasProjectListCache());
  cache_.UpdateProjectList(Page({"a", "b", "c"}), 0, 100, true);
  EXPECT_TRUE(removed_.empty()) << "database pages never check";
  // The complete server list no longer holds "b".
  cache_.UpdateProjectList(Page({"a", "c"}), 0, 100, false);
  EXPECT_EQ(removed_, (std::vector<std::string>{"b"}));
  cache_.UpdateProjectList(Page({"a", "c"}), 0, 100, false);
  EXPECT_EQ(removed_.size(), 1u) << "reported once";
  // An empty server page still completes and checks.
  cache_.UpdateProjectList(Page({}), 0, 100, false);
  // "a" and "c" were still remembered, so the reports are now 1 + 2. Only the count is tested,
  // since the ids come from an unordered set.
  EXPECT_EQ(removed_.size(), 3u);
}

TEST_F(ProjectCacheManagerTest, NegativeOffsetChangesNothing) {
  cache_.UpdateProjectList(Page({"a", "b"}), 0, 100, true);
  // With a page size of 2 these are an empty, a short and a full page, the three ways a page is
  // handled, and each would otherwise change the list, the time or the reports.
  for (int32_t count : {0, 1, 3}) {
    SCOPED_TRACE(count);
    std::vector<std::string> ids;
    for (int32_t i = 0; i < count; ++i)
      ids.push_back("n" + std::to_string(i));
    cache_.UpdateProjectList(Page(ids), -1, 2, false);
    EXPECT_EQ(Ids(), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(cache_.HasProjectListCache());
    EXPECT_TRUE(removed_.empty());
  }
}

TEST_F(ProjectCacheManagerTest, LocalInsertsGoBehindTheLastPinnedProject) {
  struct Case {
    std::vector<uint64_t> pins;  // of "p0", "p1", ...
    std::vector<std::string> expected;
  } cases[] = {
      {{}, {"new"}},
      {{0, 0}, {"new", "p0", "p1"}},
      {{5, 0, 0}, {"p0", "new", "p1", "p2"}},
      {{5, 4}, {"p0", "p1", "new"}},
      // The scan goes from the end: an unpinned project before a pinned one
      // does not stop it.
      {{0, 7, 0}, {"p0", "p1", "new", "p2"}},
  };
  for (const Case& c : cases) {
    // A cache of its own for each case, as an id added earlier would be refused. It has no
    // callback and runs on the wall clock, which the positions do not depend on.
    ProjectCacheManager cache;
    Variant page(base::variant::kVariantTypeArray);
    for (size_t i = 0; i < c.pins.size(); ++i)
      page.Add(Project("p" + std::to_string(i), c.pins[i]));
    cache.UpdateProjectList(page, 0, 100, false);
    EXPECT_TRUE(cache.AddNormalProjectToCache("new", Project("new")));
    std::vector<std::string> ids;
    for (const Variant& project : cache.GetCachedProjectList().AsArray())
      ids.push_back(project.GetString("project_id"));
    EXPECT_EQ(ids, c.expected);
  }
}

TEST_F(ProjectCacheManagerTest, AddsRefuseWrongTypesAndKnownIds) {
  cache_.UpdateProjectList(Page({"a"}), 0, 100, false);
  EXPECT_FALSE(cache_.AddNormalProjectToCache("s", Project("s", 0, 1)));
  EXPECT_FALSE(cache_.AddSystemProjectToCache("n", Project("n", 0, 2)));
  EXPECT_FALSE(cache_.AddNormalProjectToCache("a", Project("a", 0, 2, "new")));
  EXPECT_EQ(cache_.GetCachedProjectList().AsArray()[0].GetString("name"),
            "name-a");
  // Goes to the front by its type; the top time of 9 plays no part.
  EXPECT_TRUE(cache_.AddSystemProjectToCache("s", Project("s", 9, 1)));
  EXPECT_EQ(Ids(), (std::vector<std::string>{"s", "a"}));
}

TEST_F(ProjectCacheManagerTest, RemoveAndRename) {
  cache_.UpdateProjectList(Page({"a", "b"}), 0, 100, true);
  EXPECT_TRUE(cache_.RemoveProjectFromCache("a"));
  // An unknown id returns false but is reported all the same.
  EXPECT_FALSE(cache_.RemoveProjectFromCache("zz"));
  EXPECT_EQ(removed_, (std::vector<std::string>{"a", "zz"}));
  // "a" is no longer a database id: a complete list without it is quiet.
  cache_.UpdateProjectList(Page({}), 0, 100, false);
  // Only "b" was left among the database ids, so the empty server page adds that one.
  EXPECT_EQ(removed_, (std::vector<std::string>{"a", "zz", "b"}));

  cache_.UpdateProjectList(Page({"c"}), 0, 100, false);
  // The name is already "name-c", so nothing changes and the result is false.
  EXPECT_FALSE(cache_.ModifyProjectNameFromCache("c", "name-c"));
  EXPECT_FALSE(cache_.ModifyProjectNameFromCache("nope", "x"));
  EXPECT_TRUE(cache_.ModifyProjectNameFromCache("c", "renamed"));
  EXPECT_EQ(cache_.GetCachedProjectList().AsArray()[0].GetString("name"),
            "renamed");
}

TEST_F(ProjectCacheManagerTest, ClearingOneListKeepsTheOther) {
  cache_.UpdateProjectList(Page({"a"}), 0, 100, false);
  cache_.UpdateApplicationList(Page({"app"}));
  cache_.ClearApplicationCache();
  EXPECT_FALSE(cache_.HasApplicationListCache());
  EXPECT_TRUE(cache_.GetApplicationList().AsArray().empty());
  EXPECT_EQ(Ids(), (std::vector<std::string>{"a"}));
  cache_.ClearProjectListCache();
  EXPECT_FALSE(cache_.HasProjectListCache());
  EXPECT_TRUE(Ids().empty());
}

}  // namespace
}  // namespace kevda::project
