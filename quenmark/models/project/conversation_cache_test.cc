// The conversation cache on its own: list order, merging of database and
// server pages, batch deletes and moves with their counts, renames, moves
// between projects and the lookups the loads use. No runtime: the history
// database writes are skipped, as without a project service.
#include "quenmark/models/project/conversation_cache.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace tv {
namespace {

using base::variant::Variant;

// The three values that identify and place a conversation, so a list can be written in braces. The
// id is a borrowed pointer, so the string behind it has to outlive the Rec; literals do, and built
// ids need an owner that stays put.
struct Rec {
  const char* id;
  uint64_t top_time;
  uint64_t last_replied_at;
};

// Builds a list record whose title is derived from its id: record "d" gets "t-d", which the rename
// test relies on for its same-title case. The default description is not empty, so a rename of
// such a record does not ask for a reload.
Variant Record(const Rec& rec, const char* description = "said") {
  Variant map(base::variant::kVariantTypeMap);
  map.Set("id", rec.id);
  // Both times go in as uint64, the type a later test reads back from the cache's copy.
  map.Set("top_time", Variant(rec.top_time));
  map.Set("last_replied_at", Variant(rec.last_replied_at));
  map.Set("title", std::string("t-") + rec.id);
  map.Set("description", description);
  return map;
}

// Keeps the given order and any repeated ids, so a test can hand the cache pages that are unsorted
// or hold duplicates.
Variant Page(const std::vector<Rec>& recs) {
  Variant list(base::variant::kVariantTypeArray);
  for (const Rec& rec : recs)
    list.Add(Record(rec));
  return list;
}

// Joins the ids with commas in list order, so one string comparison checks content and order
// together. An element without an id adds an empty string after its comma: a, b and a non-record
// give "a,b,".
std::string Ids(const Variant& list) {
  std::string out;
  for (const Variant& record : list.AsArray())
    out += (out.empty() ? "" : ",") + record.GetString("id");
  return out;
}

class ConversationCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Flattens each report into one string: project p with a and b, a total of 5 and notify set
    // becomes "p:a,b#5", and a trailing "!" marks a report with notify false.
    cache_.SetRefreshCallback([this](const std::string& project,
                                     const Variant& list, uint64_t total,
                                     bool notify) {
      refreshes_.push_back(project + ":" + Ids(list) + "#" +
                           std::to_string(total) + (notify ? "" : "!"));
    });
    // A page is refused for a project without an entry, so "p" has to be opened before a test can
    // put anything into it.
    cache_.InitOrActiveProject("p");
  }
  // Puts a server page and requires success. A failed ASSERT leaves only this helper, not the
  // calling test, and it compiles only because the helper returns void.
  void Server(const std::string& project,
              const std::vector<Rec>& recs,
              uint64_t total) {
    ASSERT_TRUE(cache_
                    .PutConversationListLoadMoreDataToCache(project, Page(recs),
                                                            total, false)
                    .ok);
  }
  std::string Merged(const std::string& project = "p") {
    return Ids(cache_.GetUIMergeData(project));
  }

  ConversationCache cache_;
  std::vector<std::string> refreshes_;
};

TEST_F(ConversationCacheTest, SortsPinnedByPinTimeThenTheRestByLastReply) {
  // The records are chosen so that the pin decides first: p7 has the oldest reply, 0, yet leads,
  // and p3 with reply 1 still precedes u9 with reply 9.
  Variant list = Page({{"u5", 0, 5}, {"p3", 3, 1}, {"p7", 7, 0}, {"u9", 0, 9}});
  ConversationCache::SortConversationList(list);
  EXPECT_EQ(Ids(list), "p7,p3,u9,u5");
  // An unpinned record sorts after a pinned one however recent its reply is: 99 does not outweigh
  // a pin time of 1.
  EXPECT_TRUE(
      ConversationCache::ComesAfter(Record({"u", 0, 99}), Record({"p", 1, 0})));
  // Two pinned records with equal pin times are a tie. If the last reply broke it, "a" with 1
  // would come after "b" with 9 and this would be true.
  EXPECT_FALSE(
      ConversationCache::ComesAfter(Record({"a", 4, 1}), Record({"b", 4, 9})));
  EXPECT_FALSE(
      ConversationCache::ComesAfter(Variant("x"), Record({"b", 1, 1})));
}

// Records as the server sends them: a pinned one may carry no
// "last_replied_at" at all, and a list that is not an array stays as it is.
TEST_F(ConversationCacheTest, SortsRecordsThatLackKeysAndLeavesAMapAlone) {
  Variant list(base::variant::kVariantTypeArray);
  // A reply time of -1 means the key is left out of the record, which is why this column is signed
  // while the stored value is not.
  for (const auto& [id, top, replied] :
       std::vector<std::tuple<const char*, uint64_t, int64_t>>{
           {"r5", 0, 5}, {"p7", 7, -1}, {"p9", 9, -1}, {"r8", 0, 8}}) {
    Variant record(base::variant::kVariantTypeMap);
    record.Set("id", id);
    record.Set("top_time", Variant(top));
    if (replied >= 0)
      record.Set("last_replied_at", Variant(static_cast<uint64_t>(replied)));
    list.Add(std::move(record));
  }
  ConversationCache::SortConversationList(list);
  EXPECT_EQ(Ids(list), "p9,p7,r8,r5");

  Variant map = Record({"m", 1, 2});
  ConversationCache::SortConversationList(map);
  ASSERT_TRUE(map.IsMap());
  EXPECT_EQ(map.GetString("id"), "m");
  // Questions about a project without an entry are answered with false.
  EXPECT_FALSE(cache_.IsShowStartNewConv("no entry"));
  EXPECT_FALSE(cache_.IsActiveProject("no entry"));
}

TEST_F(ConversationCacheTest, MergesDatabaseAndServerPagesWithoutRepeats) {
  // A database page first: shown, and its total taken while none is set.
  auto db = cache_.PutConversationListLoadMoreDataToCache(
      "p", Page({{"d1", 0, 50}, {"d2", 0, 40}}), 30, true);
  ASSERT_TRUE(db.ok);
  EXPECT_EQ(Ids(db.result.Get("list")), "d1,d2");
  // The count was still 0, so the database page's 30 is taken.
  EXPECT_EQ(cache_.GetTotalCount("p"), 30u);
  EXPECT_FALSE(db.result.GetBoolean("show_start_new_conv", true));
  // A later database page leaves the count alone, yet reports its own.
  auto again = cache_.PutConversationListLoadMoreDataToCache(
      "p", Page({{"d3", 0, 30}}), 99, true);
  // The result repeats the total passed with this page, while the cache keeps the 30 it already
  // had; the two may differ.
  EXPECT_EQ(again.result.GetUint64("total_count"), 99u);
  EXPECT_EQ(cache_.GetTotalCount("p"), 30u);
  EXPECT_EQ(cache_.GetDBDataCount("p"), 3u);
  // The server's page drops every database record and sets the count.
  Server("p", {{"s1", 0, 60}, {"d1", 0, 50}}, 12);
  // d1 came from both sources and is now a server record; d2 and d3 were known only from the
  // database and are gone until a database page brings them again.
  EXPECT_EQ(Merged(), "s1,d1");
  EXPECT_EQ(cache_.GetDBDataCount("p"), 0u);
  EXPECT_EQ(cache_.GetTotalCount("p"), 12u);
  // A repeated id replaces its record and the list is sorted again.
  Server("p", {{"d1", 0, 70}, {"s2", 5, 1}}, 12);
  // d1 moves from 50 to 70 and so passes s1 at 60, while s2 leads because it is pinned, although
  // its reply time is 1.
  EXPECT_EQ(Merged(), "s2,d1,s1");
  // Database records the server already holds are shown once, in the
  // server's place.
  cache_.PutConversationListLoadMoreDataToCache(
      "p", Page({{"s1", 0, 60}, {"d9", 0, 2}}), 12, true);
  // From this page s1 is skipped because the server's part has it, and d9 is appended behind that
  // part as the only database record.
  EXPECT_EQ(Merged(), "s2,d1,s1,d9");
  EXPECT_TRUE(refreshes_.empty()) << "the caller shows what it put";
}

// A page that lands out of place in a long list (a pinned record among
// older ones, records newer than the list's tail, ties with records already
// there) ends up where a stable sort of the whole list would put it: a
// record that ties comes after the one already listed.
TEST_F(ConversationCacheTest, PlacesAnOutOfOrderPageInALongList) {
  struct Case {
    const char* name;
    bool from_db;
    std::vector<Rec> page;
    const char* head;  // the first records of the merged list
  };
  // The long list has pin times 100, 75, 50, 25 and then replies from 996 down to 961. So n2 (95)
  // falls between s0 and s1, n3 (1001) leads the unpinned but stays behind s3, and t1 (996)
  // follows s4, which it ties with. n1, n4 and d1 are older than the tail and end up last.
  const Case cases[] = {
      {"pinned at the end of a server page",
       false,
       {{"n1", 0, 5}, {"n2", 95, 4}},
       "s0,n2,s1,s2,s3,s4"},
      {"newer than the list's head and older than its tail",
       false,
       {{"n3", 0, 1001}, {"n4", 0, 500}},
       "s0,s1,s2,s3,n3,s4"},
      {"tying with the list",
       false,
       {{"t1", 0, 996}, {"t2", 75, 1}},
       "s0,s1,t2,s2,s3,s4,t1,s5"},
      {"a database page into the database's part",
       true,
       {{"d1", 0, 1}, {"d2", 7, 1}},
       "s0,s1,s2,s3,d2,s4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConversationCache cache;
    cache.InitOrActiveProject("p");
    // s0..s39, newest first; s0..s3 pinned, by pin time 100, 75, 50, 25.
    std::vector<std::string> ids;
    // All ids are built before any pointer to them is taken below. Growing the vector afterwards
    // could move the strings and leave the Rec pointers dangling.
    for (int n = 0; n < 40; ++n)
      ids.push_back("s" + std::to_string(n));
    std::vector<Rec> long_list;
    for (int n = 0; n < 40; ++n) {
      long_list.push_back({ids[n].c_str(),
                           n < 4 ? static_cast<uint64_t>(100 - n * 25) : 0,
                           static_cast<uint64_t>(1000 - n)});
    }
    ASSERT_TRUE(cache
                    .PutConversationListLoadMoreDataToCache(
                        "p", Page(long_list), 40, c.from_db)
                    .ok);
    auto put = cache.PutConversationListLoadMoreDataToCache("p", Page(c.page),
                                                            50, c.from_db);
    ASSERT_TRUE(put.ok);
    const std::string merged = Ids(cache.GetUIMergeData("p"));
    EXPECT_EQ(merged.substr(0, std::string(c.head).size()), c.head);
    // The expected list is made without the cache's merging: the page is appended to the long list
    // and the whole is sorted. Appending matters, because a stable sort then leaves a tying page
    // record behind the one already listed.
    Variant all = Page(long_list);
    const Variant page = Page(c.page);
    for (const Variant& record : page.AsArray())
      all.Add(record);
    // The arguments are swapped on purpose: "b comes after a" is the "a before b" that the sort
    // needs.
    std::stable_sort(all.AsArray().begin(), all.AsArray().end(),
                     [](const Variant& a, const Variant& b) {
                       return ConversationCache::ComesAfter(b, a);
                     });
    EXPECT_EQ(merged, Ids(all));
    EXPECT_EQ(Ids(put.result.Get("list")), merged);
    // In the database case both puts count as database records, 40 + 2 = 42; server records do not
    // count here.
    EXPECT_EQ(cache.GetDBDataCount("p"), c.from_db ? 42u : 0u);
  }
}

// The list a put hands out is the cache's list, value for value, yet a copy
// of its own: the caller sends it on and may change it.
TEST_F(ConversationCacheTest, HandsOutAnEqualListOfItsOwn) {
  // The record carries one value of each of several kinds, plus a long key, a long string and a
  // nested map, so a copy that loses or converts one of them shows up.
  Variant record = Record({"a", 0, 9});
  record.Set("flag", true);
  record.Set("small", -3);
  record.Set("count", 7u);
  // This is -2^40, too large for 32 bits, so it has to be held as an int64.
  record.Set("big", Variant(int64_t{-1} << 40));
  record.Set("score", 0.5);
  record.Set("nothing", Variant());
  record.Set("a_rather_long_key_name", std::string(100, 'x'));
  Variant nested(base::variant::kVariantTypeMap);
  nested.Set("inner", "value");
  record.Set("ext", nested);
  Variant page(base::variant::kVariantTypeArray);
  page.Add(record);
  page.Add(Record({"b", 0, 8}));
  // An element that is not a map is accepted and kept; it ends up last here.
  page.Add(Variant("not a record"));
  auto put = cache_.PutConversationListLoadMoreDataToCache("p", page, 3, false);
  ASSERT_TRUE(put.ok);
  // This is a reference into the result, so the edits below change the caller's list itself and
  // not a temporary. The equality check has to come before them.
  Variant& list = put.result["list"];
  EXPECT_EQ(list, cache_.GetUIMergeData("p"));
  const Variant& first = list.AsArray().front();
  // The copy has to keep each number's exact type as well as its value.
  EXPECT_EQ(first.Get("small").GetType(), base::variant::kVariantTypeInt32);
  EXPECT_EQ(first.Get("count").GetType(), base::variant::kVariantTypeUint32);
  EXPECT_EQ(first.Get("big").GetType(), base::variant::kVariantTypeInt64);
  EXPECT_EQ(first.Get("last_replied_at").GetType(),
            base::variant::kVariantTypeUint64);
  EXPECT_EQ(first.Get("ext").GetString("inner"), "value");
  // One edit is made at the top level and one in the nested map, since a copy that shared only the
  // inner map would pass the first check.
  list.AsArray().front().Set("title", "changed");
  list.AsArray().front()["ext"].Set("inner", "changed");
  EXPECT_EQ(cache_.GetUIMergeData("p").AsArray().front().GetString("title"),
            "t-a");
  EXPECT_EQ(cache_.GetUIMergeData("p").AsArray().front().Get("ext").GetString(
                "inner"),
            "value");
  // Freed long after the put, as the page's event is.
  put = {};
  // The result has been released, and the cache's list still reads in full. The last comma stands
  // for the element without an id.
  EXPECT_EQ(Merged(), "a,b,");
}

TEST_F(ConversationCacheTest, RefusesPagesItCannotTake) {
  EXPECT_FALSE(cache_
                   .PutConversationListLoadMoreDataToCache(
                       "unknown", Page({{"a", 0, 1}}), 1, false)
                   .ok);
  auto not_array = cache_.PutConversationListLoadMoreDataToCache(
      "p", Variant("x"), 1, false);
  EXPECT_FALSE(not_array.ok);
  EXPECT_TRUE(not_array.result.IsNull());
  // A refused page leaves the count alone, although a total of 1 was passed with it.
  EXPECT_EQ(cache_.GetTotalCount("p"), 0u);
}

TEST_F(ConversationCacheTest, BatchDeletesAndMovesSetTheCount) {
  struct Case {
    const char* name;
    int32_t action;
    int32_t operation_type;
    std::vector<std::string> ids;
    const char* left;
    uint64_t count;
  };
  // Five of ten conversations are loaded. Deleting listed ids subtracts the number of ids, loaded
  // or not: with "zz" it is 10 - 3 = 7. Keeping only the listed ids makes the count their number,
  // 4, though x and y are not loaded. Operation 0 ignores the ids and empties the list.
  const std::vector<Case> cases = {
      {"whole list", 1, 0, {"a"}, "", 0},
      {"listed ids, two of three loaded", 0, 1, {"a", "b", "zz"}, "c,d,e", 7},
      {"four listed ids", 0, 1, {"a", "b", "c", "d"}, "e", 6},
      {"all but the listed", 0, 2, {"a", "b", "x", "y"}, "a,b", 4},
      {"move of listed ids", 1, 1, {"c"}, "a,b,d,e", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConversationCache cache;
    std::vector<uint64_t> totals;
    cache.SetRefreshCallback([&](const std::string&, const Variant&,
                                 uint64_t total,
                                 bool) { totals.push_back(total); });
    cache.InitOrActiveProject("p");
    cache.InitOrActiveProject("t");
    cache.PutConversationListLoadMoreDataToCache(
        "p",
        Page({{"a", 0, 9}, {"b", 0, 8}, {"c", 0, 7}, {"d", 0, 6}, {"e", 0, 5}}),
        10, false);
    cache.BatchMoveOrDeleteConversationList("p", "t", c.ids, c.action,
                                            c.operation_type);
    EXPECT_EQ(Ids(cache.GetUIMergeData("p")), c.left);
    EXPECT_EQ(cache.GetTotalCount("p"), c.count);
    // Puts report nothing, so the one entry comes from the batch call, and it already carries the
    // new count.
    EXPECT_EQ(totals, std::vector<uint64_t>{c.count});
    EXPECT_EQ(Ids(cache.GetUIMergeData("t")), "") << "the target is untouched";
  }
}

TEST_F(ConversationCacheTest, RemovalLowersTheCountOnceAndNeverBelowTheRest) {
  Server("p", {{"a", 0, 3}, {"b", 0, 2}}, 5);
  // A page that holds a conversation twice is stored with it once.
  cache_.InitOrActiveProject("q");
  // The total passed is 0, so the removal below starts from a count of 0, where an unsigned
  // subtraction would wrap round.
  auto put = cache_.PutConversationListLoadMoreDataToCache(
      "q", Page({{"x", 0, 1}, {"x", 0, 1}}), 0, false);
  ASSERT_TRUE(put.ok);
  EXPECT_EQ(Merged("q"), "x");
  cache_.HandleConversationRemoved("q", "x");
  EXPECT_EQ(Merged("q"), "");
  EXPECT_EQ(cache_.GetTotalCount("q"), 0u) << "0 stays 0";
  cache_.HandleConversationRemoved("p", "a");
  EXPECT_EQ(Merged(), "b");
  EXPECT_EQ(cache_.GetTotalCount("p"), 4u);
  refreshes_.clear();
  // Removing an id the project does not hold is not a change, so nothing is reported.
  cache_.HandleConversationRemoved("p", "none");
  EXPECT_TRUE(refreshes_.empty());
}

TEST_F(ConversationCacheTest, MovesOnlyIntoTheLoadedPartOfTheTarget) {
  cache_.InitOrActiveProject("");
  cache_.InitOrActiveProject("t");
  cache_.InitOrActiveProject("empty");
  // The move calls below name only the target; the cache has to find the source, here the home
  // drawer, by the id.
  Server("", {{"h1", 0, 50}, {"h2", 0, 10}, {"old", 0, 1}}, 3);
  // Two of eight conversations are loaded and the last has reply time 20. h1 (50) is within that
  // range, while "old" (1) lies beyond it, among records not loaded yet, where inserting it would
  // leave a gap in the list.
  Server("t", {{"t1", 0, 40}, {"t2", 0, 20}}, 8);
  // Newer than the target's last loaded record: inserted in order.
  cache_.HandleConversationMoved("t", "h1");
  EXPECT_EQ(Merged(""), "h2,old");
  EXPECT_EQ(Merged("t"), "h1,t1,t2");
  EXPECT_EQ(cache_.GetTotalCount("t"), 9u);
  // Older than it: removed from its source, not inserted.
  cache_.HandleConversationMoved("t", "old");
  EXPECT_EQ(Merged(""), "h2");
  EXPECT_EQ(Merged("t"), "h1,t1,t2");
  // Into a target with nothing loaded: inserted.
  cache_.HandleConversationMoved("empty", "h2");
  EXPECT_EQ(Merged("empty"), "h2");
  EXPECT_EQ(cache_.GetTotalCount("empty"), 1u);
  // An id no project holds changes nothing.
  refreshes_.clear();
  cache_.HandleConversationMoved("t", "nobody");
  EXPECT_TRUE(refreshes_.empty());
}

TEST_F(ConversationCacheTest, MoveIntoTheFirstHolderOnlyDropsTheOtherCopies) {
  cache_.InitOrActiveProject("a");
  cache_.InitOrActiveProject("b");
  Server("a", {{"x", 0, 5}}, 1);
  Server("b", {{"x", 0, 5}, {"y", 0, 4}}, 2);
  // The lookup goes by project id, so it meets "a" first, which is also the target. The copy there
  // has to stay and only the one in "b" may go.
  cache_.HandleConversationMoved("a", "x");
  EXPECT_EQ(Merged("a"), "x");
  EXPECT_EQ(Merged("b"), "y");
  EXPECT_EQ(cache_.FindConversationInCache("x").first, "a");
}

TEST_F(ConversationCacheTest, RenameAsksForAReloadOnlyWithoutDescription) {
  Variant page(base::variant::kVariantTypeArray);
  page.Add(Record({"d", 0, 2}, "has text"));
  page.Add(Record({"n", 0, 1}, ""));
  cache_.PutConversationListLoadMoreDataToCache("p", page, 2, false);
  // The record's title is already "t-d", so this changes nothing and reports nothing.
  EXPECT_FALSE(cache_.HandleConversationRename("p", "d", "t-d"))
      << "same title";
  EXPECT_TRUE(refreshes_.empty());
  EXPECT_FALSE(cache_.HandleConversationRename("p", "d", "New"));
  EXPECT_EQ(refreshes_.size(), 1u);
  EXPECT_EQ(cache_.GetUIMergeData("p").AsArray()[0].GetString("title"), "New");
  // The description is empty, so the new title is written to both fields and the owner is told by
  // the return value instead of the callback.
  EXPECT_TRUE(cache_.HandleConversationRename("p", "n", "Named"));
  EXPECT_EQ(refreshes_.size(), 1u) << "the owner reloads it instead";
  const auto [project, record] = cache_.FindConversationInCache("n");
  EXPECT_EQ(record.GetString("title"), "Named");
  EXPECT_EQ(record.GetString("description"), "Named");
  // An unknown id and an unknown project both give false, so no reload is asked for.
  EXPECT_FALSE(cache_.HandleConversationRename("p", "gone", "x"));
  EXPECT_FALSE(cache_.HandleConversationRename("nope", "d", "x"));
}

TEST_F(ConversationCacheTest, AnswersTheLookupsTheLoadsUse) {
  EXPECT_EQ(cache_.GetCursorFromMergedData("p", true), ConversationCursor{});
  Server("p", {{"pin", 7, 70}, {"s", 0, 60}}, 9);
  // With next false the cursor is that of the first record, with next true that of the last.
  EXPECT_EQ(cache_.GetCursorFromNetData("p", false),
            (ConversationCursor{7, 70}));
  EXPECT_EQ(cache_.GetCursorFromNetData("p", true),
            (ConversationCursor{0, 60}));
  cache_.PutConversationListLoadMoreDataToCache("p", Page({{"d", 0, 30}}), 9,
                                                true);
  // The database record extends only the merged list, so its cursor moves on to 30.
  EXPECT_EQ(cache_.GetCursorFromMergedData("p", true),
            (ConversationCursor{0, 30}));
  EXPECT_EQ(cache_.GetCursorFromMergedData("p", false),
            (ConversationCursor{7, 70}));
  EXPECT_EQ(cache_.GetCursorFromNetData("none", true), ConversationCursor{});
  // The first project in byte order wins a lookup.
  cache_.InitOrActiveProject("B");
  // "B" sorts before "p" because uppercase letters have the lower byte values, although "p" was
  // opened first.
  Server("B", {{"s", 0, 60}}, 1);
  EXPECT_EQ(cache_.FindConversationInCache("s").first, "B");
  EXPECT_TRUE(cache_.FindConversationInCache("d").second.IsNull())
      << "database records are not searched";
}

TEST_F(ConversationCacheTest, OffersANewConversationOnlyToAnEmptyProject) {
  struct Case {
    const char* name;
    // One server record is made per entry, with the entry as its "conversation_type".
    std::vector<int> server_types;
    bool db_record;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"both lists empty", {}, false, true},
      {"one record of type 1", {1}, false, true},
      {"one record of another type", {0}, false, false},
      {"two records of type 1", {1, 1}, false, false},
      {"database records only", {}, true, false},
  };
  EXPECT_FALSE(cache_.ShouldShowStartNewConv("no entry"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConversationCache cache;
    cache.InitOrActiveProject("p");
    Variant page(base::variant::kVariantTypeArray);
    int n = 0;
    for (int type : c.server_types) {
      Variant record = Record({"", 0, static_cast<uint64_t>(++n)});
      // The ids have to differ: records with the same id are merged into one, which would turn the
      // case of two records into the case of one.
      record.Set("id", "s" + std::to_string(n));
      record.Set("conversation_type", type);
      page.Add(std::move(record));
    }
    if (c.db_record) {
      cache.PutConversationListLoadMoreDataToCache("p", Page({{"d", 0, 1}}), 1,
                                                   true);
    } else {
      // The empty case also comes here and puts an empty page with a total of 1, so the answer
      // true rests on the lists and not on the count.
      cache.PutConversationListLoadMoreDataToCache("p", page, 1, false);
    }
    EXPECT_EQ(cache.ShouldShowStartNewConv("p"), c.expected);
  }
}

TEST_F(ConversationCacheTest, ClearingKeepsEntriesAndWithoutCallbackStillActs) {
  cache_.InitOrActiveProject("q");
  Server("p", {{"a", 0, 1}}, 1);
  Server("q", {{"b", 0, 1}}, 1);
  cache_.ClearAllCache();
  EXPECT_TRUE(cache_.IsActiveProject("p"));
  EXPECT_FALSE(cache_.HasCacheData("p"));
  EXPECT_FALSE(cache_.HasCacheData("q"));
  // Calling an empty std::function throws, so the cache has to check for one before it reports the
  // removal below.
  cache_.SetRefreshCallback({});
  Server("p", {{"a", 0, 1}, {"b", 0, 0}}, 2);
  cache_.RemoveConvListFromCache("p", {"a"});
  EXPECT_EQ(Merged(), "b");
  EXPECT_EQ(cache_.GetTotalCount("p"), 2u) << "a removal keeps the count";
  cache_.DeactiveProject("p");
  EXPECT_FALSE(cache_.IsActiveProject("p"));
  // Reading the list of a project without an entry is allowed and gives no records.
  EXPECT_EQ(Merged(), "");
}

}  // namespace
}  // namespace tv
