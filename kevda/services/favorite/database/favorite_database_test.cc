// The favorites database through its manager and routes on the real runtime:
// the page query's rules, the file's upgrade, the all-or-nothing writes, the
// failed read, and the clearing states; files checked with the sqlite3 tool.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/services/favorite/favorite_service_fixture_for_test.h"

namespace kevda {
namespace {

using base::variant::Variant;

// Manager calls are made inside OnMain, the looper the manager must be used on, while the test
// thread blocks in Answer::Wait for the callback. The callbacks capture locals of the waiting
// function by reference, so a helper must not return before its answer has come.
class FavoriteDatabaseTest : public test::FavoriteServiceTest {
 protected:
  FavoriteDatabaseManager* Manager() {
    return FavoriteDatabaseManager::GetInstance();
  }

  // The texts are built from the id, so a row read back can be recognised by any of them: "big"
  // has the desc "desc big". The version keeps its default of 0.
  static FavoriteColumnSaveInfo Row(uint64_t seq,
                                    uint32_t type,
                                    const std::string& id) {
    FavoriteColumnSaveInfo row;
    row.seq_id = seq;
    row.type = type;
    row.title = "title " + id;
    row.timestamp = 7;
    row.desc = "desc " + id;
    row.ext = "{\"k\": 1}";
    row.favorite_id = id;
    return row;
  }

  // Sends all the rows as one request and returns the manager's verdict on the whole list, so
  // false says that the list was refused, not which row caused it.
  bool Insert(const std::vector<FavoriteColumnSaveInfo>& rows) {
    FavoriteColumnSaveInfoList list;
    list.column_info_list = rows;
    test::Answer answer;
    OnMain([&] {
      Manager()->InsertOrUpdateFavorites(
          list, [&](bool ok, Variant& data) { answer.Set(ok, data); });
    });
    // An EXPECT and not an ASSERT: gtest's fatal assertions return without a value and do not
    // compile in a function that returns bool.
    EXPECT_TRUE(answer.Wait());
    return answer.success;
  }

  // The page's sequences, or "failed".
  std::string Page(uint64_t cursor, int32_t type, int32_t limit) {
    // All three fields are set, so the struct's defaults (type 1, limit 40) play no part in the
    // cases built on this helper.
    FavoriteListReqInfo request;
    request.seq_id = cursor;
    request.type = type;
    request.limit = limit;
    test::Answer answer;
    OnMain([&] {
      Manager()->QueryFavoriteList(
          request, [&](bool ok, Variant& data) { answer.Set(ok, data); });
    });
    EXPECT_TRUE(answer.Wait());
    // An empty page gives "" and a failed request "failed"; the failed-read test depends on the
    // two being different.
    return answer.success ? SeqsOf(answer.data) : "failed";
  }
};

TEST_F(FavoriteDatabaseTest, ThePageQueryRules) {
  // The rows go in out of sequence order, so a descending page can only come from the query's own
  // sorting. Row 40 has type 0 and must not show up in any page. The two large rows are 8589934592
  // (2^33) and 8589934587.
  ASSERT_TRUE(Insert({Row(10, 1, "a"), Row(20, 2, "b"), Row(30, 1, "c"),
                      Row(40, 0, "z"), Row(50, 1, "d"),
                      Row(uint64_t{1} << 33, 1, "big"),
                      Row((uint64_t{1} << 33) - 5, 1, "big2")}));
  // The 2^33 cursor is chosen because its low 32 bits are all zero: cut to them it would become 0,
  // which means "from the newest", and the page would wrongly begin with 8589934592 itself. Cursor
  // 31 is not stored, which shows that the cursor is a plain upper bound and need not name a row.
  const struct {
    uint64_t cursor;
    int32_t type;
    int32_t limit;
    const char* seqs;
  } cases[] = {
      {0, 1, 40, "8589934592,8589934587,50,30,10"},     // from the newest
      {0, 0, 40, "8589934592,8589934587,50,30,20,10"},  // never type 0
      {0, 1, 0, ""},                                    // limit 0
      {0, 1, 2, "8589934592,8589934587"},
      {50, 1, 40, "30,10"},  // a stored sequence is left out
      {31, 0, 40, "30,20,10"},
      // A cursor above 2^32 is not cut to its low bits.
      {uint64_t{1} << 33, 1, 40, "8589934587,50,30,10"},
      {5, 1, 40, ""},
  };
  // EXPECT keeps the loop going after a mismatch, and the streamed values tell which case failed.
  for (const auto& c : cases) {
    EXPECT_EQ(Page(c.cursor, c.type, c.limit), c.seqs)
        << "cursor " << c.cursor << " type " << c.type << " limit " << c.limit;
  }
  // The row maps carry the seven keys, not the version.
  FavoriteListReqInfo request;
  // The request keeps its defaults, type 1 from the newest, so the first map has to be the row
  // with the highest sequence, "big".
  test::Answer answer;
  OnMain([&] {
    Manager()->QueryFavoriteList(
        request, [&](bool ok, Variant& data) { answer.Set(ok, data); });
  });
  ASSERT_TRUE(answer.Wait());
  ASSERT_TRUE(answer.data.IsArray());
  const Variant& first = answer.data.AsArray()[0];
  EXPECT_EQ(first.GetString("favorite_id"), "big");
  EXPECT_EQ(first.GetString("desc"), "desc big");
  EXPECT_EQ(first.GetString("ext"), "{\"k\": 1}");
  // The version is a column of the table, but the query does not copy it into the maps.
  EXPECT_FALSE(first.Has("version"));
}

TEST_F(FavoriteDatabaseTest, TheTableHasItsEightColumnsAndReplacesById) {
  ASSERT_TRUE(Insert({Row(10, 1, "a")}));
  // Same favorite id with another sequence and type: since the id is the primary key, this must
  // overwrite the first row instead of adding a second.
  ASSERT_TRUE(Insert({Row(11, 3, "a")}));
  EXPECT_EQ(Query(favorite_file_,
                  "SELECT group_concat(name || ':' || type || ':' || pk, ',') "
                  "FROM pragma_table_info('favorite_list')"),
            "seq_id:INTEGER:0,type:INTEGER:0,title:TEXT:0,timestamp:INTEGER:"
            "0,desc:TEXT:0,ext:TEXT:0,favorite_id:TEXT:1,version:INTEGER:0");
  // With a count of 1 the two maxima are simply that row's values, so "1|11|3" proves that the
  // second insert's sequence and type won.
  EXPECT_EQ(Query(favorite_file_,
                  "SELECT count(*), max(seq_id), max(type) FROM favorite_list"),
            "1|11|3");
}

TEST_F(FavoriteDatabaseTest, AnOlderFileGainsItsMissingColumnAndKeepsRows) {
  // The sign-in opened the database on the worker; let that finish before
  // the file is replaced by an older one.
  ASSERT_TRUE(WaitForLog("Create favorite database, ret: 1", 1));
  // Closing the router makes the next manager call open the database again, and that opening is
  // what upgrades the file.
  OnMain(
      [] { FavoriteDatabaseManager::GetInstance()->UnInitDatabaseManager(); });
  // The "-wal" and "-shm" files belong to the SQLite database beside them; left in place they
  // would be paired with the newly made file.
  for (const char* suffix : {"", "-wal", "-shm"})
    std::filesystem::remove(favorite_file_ + suffix);
  // The table as it is without the version column. The name desc is an SQL keyword and has to be
  // quoted.
  ASSERT_EQ(Query(favorite_file_,
                  "CREATE TABLE favorite_list (seq_id INTEGER, type INTEGER, "
                  "title TEXT, timestamp INTEGER, \\\"desc\\\" TEXT, ext TEXT, "
                  "favorite_id TEXT PRIMARY KEY); INSERT INTO favorite_list "
                  "VALUES (5, 1, 'old', 1, 'd', '', 'old1')"),
            "");
  // The first request since the router was closed, so it reopens the file; "5" shows that the old
  // row survived the upgrade.
  EXPECT_EQ(Page(0, 1, 40), "5");
  EXPECT_EQ(Query(favorite_file_,
                  "SELECT group_concat(name, ',') FROM "
                  "pragma_table_info('favorite_list')"),
            "seq_id,type,title,timestamp,desc,ext,favorite_id,version");
  // An insert writes the version as well, so it could not succeed if the column had not been
  // added.
  ASSERT_TRUE(Insert({Row(6, 1, "new")}));
  EXPECT_EQ(StoredSeqs(), "6,5");
}

TEST_F(FavoriteDatabaseTest, RowRoutesAreAllOrNothing) {
  ASSERT_TRUE(Insert({Row(1, 1, "keep")}));
  // An empty list changes nothing and succeeds.
  EXPECT_TRUE(Insert({}));
  // The trigger makes SQLite itself refuse one particular id, which gives a failure in the middle
  // of a list without touching the code under test.
  ASSERT_EQ(Query(favorite_file_,
                  "CREATE TRIGGER refuse BEFORE INSERT ON favorite_list WHEN "
                  "NEW.favorite_id = 'bad' BEGIN SELECT RAISE(ABORT, 'no'); "
                  "END"),
            "");
  // "good" is written before "bad" fails, so only a rollback of the whole transaction can leave
  // sequence 1 as the sole row.
  EXPECT_FALSE(Insert({Row(2, 1, "good"), Row(3, 1, "bad")}));
  EXPECT_EQ(StoredSeqs(), "1");

  // Deleting ids that are not stored succeeds.
  FavoriteColumnSaveInfoList list;
  // Only the ids count here: "keep" was stored with sequence 1 and type 1 and is still deleted by
  // a row that carries 0 for both.
  list.column_info_list = {Row(0, 0, "nobody"), Row(0, 0, "keep")};
  test::Answer answer;
  OnMain([&] {
    Manager()->DeleteFavorites(
        list, [&](bool ok, Variant& data) { answer.Set(ok, data); });
  });
  ASSERT_TRUE(answer.Wait());
  EXPECT_TRUE(answer.success);
  EXPECT_EQ(StoredSeqs(), "");
}

TEST_F(FavoriteDatabaseTest, AFailedReadIsAFailureNotAnEmptyPage) {
  ASSERT_TRUE(Insert({Row(1, 1, "a")}));
  // Renaming the table behind the open database makes the select itself fail, while the router and
  // its handle stay usable.
  ASSERT_EQ(Query(favorite_file_,
                  "ALTER TABLE favorite_list RENAME TO favorite_list_gone"),
            "");
  EXPECT_EQ(Page(0, 1, 40), "failed");
}

TEST_F(FavoriteDatabaseTest, ClearingStates) {
  ASSERT_TRUE(Insert({Row(1, 1, "a")}));
  ASSERT_TRUE(std::filesystem::exists(favorite_file_));

  // With the router open: operations are refused until the answer, which
  // comes once the file is gone.
  test::Answer cleared;
  test::Answer during;
  // Starts as true, so the later check fails unless the callback has run and found the file
  // missing.
  bool exists_when_done = true;
  OnMain([&] {
    Manager()->ClearDatabase([&](bool ok) {
      // Looked up inside the callback, because the promise is about that moment: the file must be
      // gone before the caller is told.
      exists_when_done = std::filesystem::exists(favorite_file_);
      cleared.Set(ok, Variant());
    });
    // Still in the same turn of the main looper, so the flag must have been set before
    // ClearDatabase returned.
    EXPECT_TRUE(Manager()->is_clearing());
    Manager()->QueryFavoriteList(
        FavoriteListReqInfo(),
        [&](bool ok, Variant& data) { during.Set(ok, data); });
    // The refusal does not go through the looper: the callback has run by the time
    // QueryFavoriteList returns.
    EXPECT_EQ(during.calls, 1);  // at once
  });
  ASSERT_TRUE(cleared.Wait());
  EXPECT_TRUE(cleared.success);
  EXPECT_FALSE(during.success);
  EXPECT_FALSE(exists_when_done);
  // Starts as true so that the check rests on what the manager reports once clearing has ended:
  // neither open nor clearing.
  bool open = true;
  OnMain([&] { open = Manager()->is_open() || Manager()->is_clearing(); });
  EXPECT_FALSE(open);
  // The next operation opens a new, empty database.
  EXPECT_EQ(Page(0, 1, 40), "");
  // Puts a file with a row back on disk, so the next clearing has something to remove.
  ASSERT_TRUE(Insert({Row(2, 1, "b")}));

  // Router closed, file present: done comes after the removal.
  OnMain(
      [] { FavoriteDatabaseManager::GetInstance()->UnInitDatabaseManager(); });
  test::Answer removed;
  OnMain([&] {
    Manager()->ClearDatabase([&](bool ok) {
      exists_when_done = std::filesystem::exists(favorite_file_);
      removed.Set(ok, Variant());
    });
  });
  ASSERT_TRUE(removed.Wait());
  EXPECT_TRUE(removed.success);
  EXPECT_FALSE(exists_when_done);

  // Neither router nor file: done at once, no clearing.
  test::Answer nothing;
  // The previous step left the router closed and the file removed. Having nothing to delete counts
  // as success, since `done` tells whether the database is gone.
  OnMain([&] {
    Manager()->ClearDatabase([&](bool ok) { nothing.Set(ok, Variant()); });
    EXPECT_FALSE(Manager()->is_clearing());
  });
  ASSERT_TRUE(nothing.Wait());
  EXPECT_TRUE(nothing.success);
}

TEST_F(FavoriteDatabaseTest, WithoutAUserOperationsAreRefusedAtOnce) {
  // The open router is dropped before the logout; otherwise the requests could still find it. With
  // nobody signed in, no new one can be opened.
  OnMain([] {
    FavoriteDatabaseManager::GetInstance()->UnInitDatabaseManager();
    PlatformLogout();
  });
  test::Answer insert;
  test::Answer query;
  OnMain([&] {
    FavoriteColumnSaveInfoList list;
    list.column_info_list = {Row(1, 1, "a")};
    Manager()->InsertOrUpdateFavorites(
        list, [&](bool ok, Variant& data) { insert.Set(ok, data); });
    Manager()->QueryFavoriteList(
        FavoriteListReqInfo(),
        [&](bool ok, Variant& data) { query.Set(ok, data); });
    // Counted before the main looper gets another turn, so an answer that was posted for later
    // would fail here.
    EXPECT_EQ(insert.calls, 1);
    EXPECT_EQ(query.calls, 1);
  });
  EXPECT_FALSE(insert.success);
  EXPECT_FALSE(query.success);
}

TEST_F(FavoriteDatabaseTest, EveryAnswerIsReported) {
  // Drops events recorded earlier, such as those of the set-up, so the count below covers this
  // test's two requests.
  database::test::EventSink::Clear();
  ASSERT_TRUE(Insert({Row(1, 1, "a")}));
  EXPECT_EQ(Page(0, 1, 40), "1");
  const auto events =
      database::test::EventSink::With("favorite_database_error");
  // Both requests succeed and yet each leaves an event: successes are reported too. Insert waits
  // for its answer before the page is asked for, which makes the insert's event the first.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].params.at("MV501"), "dataroute:favorite_list:insert");
  EXPECT_EQ(events[0].params.at("MV502"), "0");
}

}  // namespace
}  // namespace kevda
